// The registration group: xlfRegister (Form 1 with every argument, through
// xlAutoRegister12/xlAutoRegister without a type text, and Form 2 that opens
// an XLL), xlfRegisterId, xlfUnregister (register ids and modules, with use
// counts and unloading) and xlfSetName (the calling XLL's hidden names).
#include <cmath>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/invoke.h"
#include "xllhost/bridge/registry.h"
#include "xllhost/bridge/requests.h"
#include "xllhost/bridge/type_text.h"
#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

constexpr int kRegisterIdNumber = 267, kUnregisterNumber = 201;
constexpr int kMaxRequestArguments = 255;
constexpr size_t kMaxRegisterText = 255;
constexpr double kFirstRegisterId = 1000;

// xlfRegister's arguments by position, for messages.
constexpr const char *kRoles[] = {"module",        "procedure",    "type text", "function text",
                                  "argument text", "macro type",   "category",  "shortcut",
                                  "help topic",    "function help"};
enum Position : size_t {
  kModule,
  kProcedure,
  kType,
  kFunction,
  kArguments,
  kMacro,
  kCategory,
  kShortcut,
  kTopic,
  kHelp,
  kFirstArgumentHelp
};

// Excel's function categories by number (1 Financial ... 14 User Defined).
constexpr const char16_t *kCategories[] = {
    u"Financial",          u"Date & Time", u"Math & Trig",   u"Text",        u"Logical",
    u"Lookup & Reference", u"Database",    u"Statistical",   u"Information", u"Commands",
    u"DDE/External",       u"Customizing", u"Macro Control", u"User Defined"};
constexpr size_t kUserDefinedIndex = 13;

// xlfRegister's arguments as read, before the module and procedure are
// looked up.
struct Request {
  std::u16string module, procedure, typeText, functionText, argumentText, category, shortcut,
      helpTopic, functionHelp;
  std::vector<std::u16string> argumentHelp;
  std::optional<uint32_t> ordinal;  // the procedure given by its ordinal
  bool hasTypeText = false;
  int macroType = kMacroTypeFunction;
};

// Where each plain text argument goes, by position; null for the ones read
// apart (procedure, macro type, category).
std::u16string Request::*const kTextFields[] = {
    &Request::module, nullptr, &Request::typeText, &Request::functionText, &Request::argumentText,
    nullptr,          nullptr, &Request::shortcut, &Request::helpTopic,    &Request::functionHelp};
static_assert(std::size(kTextFields) == kFirstArgumentHelp);

// True for an argument left out (Missing) or given as an empty cell (Nil).
bool Omitted(const Value &v) {
  return v.kind() == Value::Kind::Missing || v.kind() == Value::Kind::Empty;
}

// The name of xlfRegister's argument `i` (0-based), for messages.
std::string RoleOf(size_t i) { return i < kFirstArgumentHelp ? kRoles[i] : "argument help"; }

// The procedure: an export name, or an ordinal (a whole number from 1; the
// loader finds none past 16 bits).
std::string ReadProcedure(const Value &v, Request &out) {
  if (v.kind() == Value::Kind::Text) {
    out.procedure = v.asText();
    return out.procedure.empty() ? "no procedure named" : "";
  }
  if (v.kind() == Value::Kind::Number) {
    double n = v.asNumber();
    if (!(n >= 1 && n <= double(UINT32_MAX) && n == std::floor(n)))
      return "procedure ordinal " + NumberToText(n) + " is no ordinal";
    out.ordinal = uint32_t(n);
    out.procedure = u"#" + FromUtf8(NumberToText(n));
    return "";
  }
  return "procedure (argument 2) is neither a name nor an ordinal";
}

// The macro type: 0, 1 or 2 as a number, or as a text that reads as one.
std::string ReadMacroType(const Value &v, Request &out) {
  if (Omitted(v)) return "";
  std::optional<double> n;
  if (v.kind() == Value::Kind::Number) n = v.asNumber();
  if (v.kind() == Value::Kind::Text) n = NumberOf(v, false);
  if (n && *n >= kMacroTypeHidden && *n <= kMacroTypeCommand && *n == std::floor(*n)) {
    out.macroType = int(*n);
    return "";
  }
  return "macro type (argument 6) is none of 0, 1, 2";
}

// The category: Excel's number 1..14 or any text (a new one when unknown).
std::string ReadCategory(const Value &v, Request &out) {
  if (v.kind() == Value::Kind::Number) {
    double n = v.asNumber();
    if (!(n >= 1 && n <= double(std::size(kCategories)) && n == std::floor(n)))
      return "category number " + NumberToText(n) + " is none of 1 to 14";
    out.category = kCategories[size_t(n) - 1];
    return "";
  }
  if (v.kind() == Value::Kind::Text && !v.asText().empty()) {
    out.category = v.asText();
    return "";
  }
  if (Omitted(v) || v.kind() == Value::Kind::Text) return "";
  return "category (argument 7) is neither a number nor a text";
}

// Reads every argument of xlfRegister (or xlfRegisterId, which takes the
// first three). Returns the first problem as a sentence, empty when none.
std::string ReadRequest(std::span<const Value> args, Request &out) {
  out.category = kCategories[kUserDefinedIndex];
  for (size_t i = 0; i < args.size(); i++) {
    const Value &v = args[i];
    std::string problem;
    if (v.kind() == Value::Kind::Text && v.asText().size() > kMaxRegisterText)
      return RoleOf(i) + " is " + std::to_string(v.asText().size()) +
             " characters long, more than " + std::to_string(kMaxRegisterText);
    if (i == kProcedure) {
      problem = ReadProcedure(v, out);
    } else if (i == kMacro) {
      problem = ReadMacroType(v, out);
    } else if (i == kCategory) {
      problem = ReadCategory(v, out);
    } else if (v.kind() != Value::Kind::Text && !Omitted(v)) {
      problem = RoleOf(i) + " (argument " + std::to_string(i + 1) + ") is not a text";
    } else {
      std::u16string text = Omitted(v) ? std::u16string() : v.asText();
      if (i >= kFirstArgumentHelp)
        out.argumentHelp.push_back(std::move(text));
      else
        out.*kTextFields[i] = std::move(text);
      if (i == kType) out.hasTypeText = !Omitted(v);
    }
    if (!problem.empty()) return problem;
  }
  return "";
}

// The loaded XLL that `module` names (its path, or another path of the
// same file), nullopt when none.
std::optional<size_t> FindModule(const HostState &host, std::u16string_view module) {
  std::filesystem::path path = ToUtf8(module);
  for (size_t i = 0; i < host.addins.size(); i++) {
    const Addin &a = host.addins[i];
    if (!a.library->isOpen()) continue;
    std::error_code ec;
    if (a.path == path.string() || std::filesystem::equivalent(a.path, path, ec)) return i;
  }
  return std::nullopt;
}

// A refused registration: reported (and counted as a finding with
// --check); the answer is #VALUE! with xlretSuccess, as Excel's.
Answer Refuse(RequestContext &ctx, std::optional<size_t> addin, std::u16string_view function,
              const std::string &problem) {
  ctx.host.refused++;
  std::string who = addin ? ctx.host.addins[*addin].fileName : std::string("an XLL");
  ctx.say("xllhost: " + who + ": registration of " + Quote(function) + " refused: " + problem);
  if (ctx.check) ctx.countFinding();
  return Answer::of(Value::error(ErrorCode::Value));
}

// The export `r` names in XLL `addin`, null when there is none.
RawProc FindProcedure(const HostState &host, size_t addin, const Request &r) {
  const LoadedLibrary &library = *host.addins[addin].library;
  if (r.ordinal) return library.findOrdinal(*r.ordinal);
  return library.find(ToUtf8(r.procedure).c_str());
}

// The registration of `proc` of XLL `addin` still in use, under
// `functionText` when one is given (any case), the newest of them; nullopt
// when none is.
std::optional<size_t> FindInUse(const HostState &host, size_t addin, RawProc proc,
                                const std::u16string *functionText) {
  for (size_t i = host.registrations.size(); i-- > 0;) {
    const Registration &r = host.registrations[i];
    if (r.addin == addin && r.proc == proc && r.useCount > 0 &&
        (functionText == nullptr || SameName(r.functionText, *functionText)))
      return i;
  }
  return std::nullopt;
}

// Writes the texts of request `q` into registration `r`.
void Describe(Registration &r, Request &&q, TypeText type) {
  r.procedure = std::move(q.procedure);
  r.procedureUtf8 = ToUtf8(r.procedure);
  r.typeText = std::move(q.typeText);
  r.functionText = std::move(q.functionText);
  r.functionUtf8 = ToUtf8(r.functionText);
  r.argumentText = std::move(q.argumentText);
  r.macroType = q.macroType;
  r.category = std::move(q.category);
  r.shortcut = std::move(q.shortcut);
  r.helpTopic = std::move(q.helpTopic);
  r.functionHelp = std::move(q.functionHelp);
  r.argumentHelp = std::move(q.argumentHelp);
  r.type = std::move(type);
}

// Registers the procedure of request `q` (with its type text) for XLL
// `addin`: one more use of its registration under the same function text
// when it has one, else a new registration. Its function text becomes a
// worksheet function (macro types 0 and 1) and a hidden name of the XLL
// holding the register id. Answers the register id, or #VALUE! with the
// refusal reported.
Answer RegisterProcedure(RequestContext &ctx, size_t addin, Request q) {
  HostState &host = ctx.host;
  RawProc proc = FindProcedure(host, addin, q);
  if (proc == nullptr)
    return Refuse(
        ctx, addin, q.functionText,
        "procedure " + Quote(q.procedure) + " is not exported by " + host.addins[addin].fileName);
  std::string error;
  std::optional<TypeText> type = ParseTypeText(q.typeText, MaxCallArguments(), error);
  if (!type)
    return Refuse(ctx, addin, q.functionText, error + " (type text " + Quote(q.typeText) + ")");
  if (!q.functionText.empty() && !IsValidFunctionName(q.functionText))
    return Refuse(ctx, addin, q.functionText,
                  "function text " + Quote(q.functionText) + " is not a valid name");
  size_t names = CountArgumentNames(q.argumentText);
  if (!q.argumentText.empty() && names != type->formulaArguments())
    return Refuse(ctx, addin, q.functionText,
                  "argument text " + Quote(q.argumentText) + " names " + std::to_string(names) +
                      " arguments, type text " + Quote(q.typeText) + " has " +
                      std::to_string(type->formulaArguments()));
  std::optional<size_t> index = FindInUse(host, addin, proc, &q.functionText);
  {
    // A function's xlfRegisterId adds one while $ functions look others up.
    std::unique_lock<std::shared_mutex> writing(host.registry);
    if (index) {
      host.registrations[*index].useCount++;
    } else {
      Registration r;
      r.addin = addin;
      r.proc = proc;
      r.registerId = kFirstRegisterId + double(host.registrations.size());
      host.registrations.push_back(std::move(r));
      index = host.registrations.size() - 1;
    }
    Registration &r = host.registrations[*index];
    Describe(r, std::move(q), std::move(*type));
    r.active = true;
    if (!r.functionText.empty())
      host.addins[addin].hiddenNames[UpperName(r.functionText)] = Value::number(r.registerId);
  }
  const Registration &r = host.registrations[*index];
  if (!r.functionText.empty() && !r.isCommand()) ctx.defineWorksheetFunction(*index);
  return Answer::of(Value::number(r.registerId));
}

// A registration without type text: the XLL's xlAutoRegister12 (else
// xlAutoRegister) registers the procedure; its answer is the result.
// Refused from inside that call, which would ask again without end.
Answer RegisterThroughXll(RequestContext &ctx, size_t addin, const Request &q) {
  if (q.ordinal)
    return Refuse(ctx, addin, q.functionText, "a procedure given by ordinal needs a type text");
  if (ctx.host.addins[addin].autoRegistering)
    return Refuse(ctx, addin, q.functionText,
                  "registration of " + Quote(q.procedure) +
                      " without a type text from inside xlAutoRegister12/xlAutoRegister");
  ctx.host.addins[addin].autoRegistering = true;
  std::optional<Value> answer = ctx.bridge.callWithArgument(
      addin, "xlAutoRegister12", "xlAutoRegister", Value::text(q.procedure));
  ctx.host.addins[addin].autoRegistering = false;
  if (!answer)
    return Refuse(ctx, addin, q.functionText,
                  "no type text for " + Quote(q.procedure) +
                      ", and the XLL exports neither xlAutoRegister12 nor xlAutoRegister");
  return Answer::of(std::move(*answer));
}

// Form 2, the module text alone: loads the XLL unless it is loaded and
// calls its xlAutoOpen. Answers its path, #VALUE! when it cannot load.
Answer OpenModule(RequestContext &ctx, const Value &module) {
  if (module.kind() != Value::Kind::Text) return Answer::of(Value::error(ErrorCode::Value));
  std::optional<size_t> addin = FindModule(ctx.host, module.asText());
  if (!addin) {
    std::string error;
    addin = ctx.bridge.load(ToUtf8(module.asText()), error);
    if (!addin) {
      ctx.say("xllhost: xlfRegister: " + error);
      return Answer::of(Value::error(ErrorCode::Value));
    }
  }
  ctx.bridge.callAuto(*addin, "xlAutoOpen");
  return Answer::of(Value::text(FromUtf8(ctx.host.addins[*addin].path)));
}

// True when only the module text is given (Form 2).
bool IsFormTwo(std::span<const Value> args) {
  for (size_t i = 1; i < args.size(); i++)
    if (!Omitted(args[i])) return false;
  return true;
}

// xlfRegister: Form 2 with the module text alone; else Form 1.
Answer Register(RequestContext &ctx, std::span<const Value> args) {
  if (IsFormTwo(args)) return OpenModule(ctx, args[0]);
  Request q;
  std::string problem = ReadRequest(args, q);
  std::optional<size_t> addin;
  if (problem.empty()) {
    addin = FindModule(ctx.host, q.module);
    if (!addin) problem = "module " + Quote(q.module) + " is not a loaded XLL";
  }
  if (!problem.empty()) return Refuse(ctx, addin, q.functionText, problem);
  if (!q.hasTypeText) return RegisterThroughXll(ctx, *addin, q);
  return RegisterProcedure(ctx, *addin, std::move(q));
}

// xlfRegisterId(module, procedure, [type text]): the register id of the
// procedure's registration, else a new registration without function text.
Answer RegisterId(RequestContext &ctx, std::span<const Value> args) {
  Request q;
  std::string problem = ReadRequest(args, q);
  std::optional<size_t> addin;
  if (problem.empty()) {
    addin = FindModule(ctx.host, q.module);
    if (!addin) problem = "module " + Quote(q.module) + " is not a loaded XLL";
  }
  if (!problem.empty()) return Refuse(ctx, addin, q.functionText, problem);
  if (RawProc proc = FindProcedure(ctx.host, *addin, q)) {
    if (std::optional<size_t> i = FindInUse(ctx.host, *addin, proc, nullptr))
      return Answer::of(Value::number(ctx.host.registrations[*i].registerId));
  }
  if (!q.hasTypeText)
    return Refuse(ctx, addin, q.functionText,
                  "procedure " + Quote(q.procedure) + " is not registered and has no type text");
  return RegisterProcedure(ctx, *addin, std::move(q));
}

// Every registration of XLL `addin` unregistered at once; the XLL is
// unloaded as soon as no call into it is in progress.
void UnregisterAll(HostState &host, size_t addin) {
  for (Registration &r : host.registrations) {
    if (r.addin != addin) continue;
    r.useCount = 0;
    r.active = false;
  }
  host.markUnloadPending(addin);
}

// xlfUnregister Form 1: one use less of the registration with register id
// `id`; at none, the function is gone, and an XLL left without any is
// unloaded. FALSE for an id that is not registered.
Answer UnregisterId(RequestContext &ctx, double id) {
  std::optional<size_t> index = FindRegisteredId(ctx, id);
  if (!index) return Answer::of(Value::boolean(false));
  HostState &host = ctx.host;
  Registration &r = host.registrations[*index];
  if (--r.useCount == 0) {
    r.active = false;
    bool inUse = false;
    for (const Registration &other : host.registrations)
      if (other.addin == r.addin && other.useCount > 0) inUse = true;
    if (!inUse) host.markUnloadPending(r.addin);
  }
  FinishPendingUnloads(host);
  return Answer::of(Value::boolean(true));
}

// xlfUnregister Form 2: the XLL's xlAutoClose, then all its registrations,
// whatever their counts, and unloading. From inside its xlAutoClose (XLLs
// unregister themselves there) the close is not repeated.
Answer UnregisterModule(RequestContext &ctx, std::u16string_view module) {
  std::optional<size_t> addin = FindModule(ctx.host, module);
  if (!addin) return Answer::of(Value::boolean(false));
  if (!ctx.host.addins[*addin].closing) {
    ctx.host.addins[*addin].closing = true;
    ctx.bridge.callAuto(*addin, "xlAutoClose");
  }
  UnregisterAll(ctx.host, *addin);
  FinishPendingUnloads(ctx.host);
  return Answer::of(Value::boolean(true));
}

// xlfUnregister(register id | module text): TRUE when something was
// unregistered.
Answer Unregister(RequestContext &ctx, std::span<const Value> args) {
  if (args[0].kind() == Value::Kind::Number) return UnregisterId(ctx, args[0].asNumber());
  if (args[0].kind() == Value::Kind::Text) return UnregisterModule(ctx, args[0].asText());
  return Answer::of(Value::error(ErrorCode::Value));
}

// True when the call in progress is a `$` (thread-safe) function.
bool FromThreadSafeFunction(const RequestContext &ctx) {
  return ctx.frame != nullptr && ctx.frame->threadSafe;
}

// xlfSetName(name, [definition]) in the calling XLL's hidden namespace:
// with a definition (any value, a reference included) defines or replaces
// the name; without one deletes it, and a function whose text it is gives
// #NAME? from then on. TRUE; #VALUE! for a name Excel refuses.
Answer SetName(RequestContext &ctx, std::span<const Value> args) {
  if (FromThreadSafeFunction(ctx)) return Answer::fail(xlretNotThreadSafe);
  std::optional<size_t> addin = ctx.callingAddin();
  if (!addin || args[0].kind() != Value::Kind::Text || !IsValidFunctionName(args[0].asText()))
    return Answer::of(Value::error(ErrorCode::Value));
  std::u16string key = UpperName(args[0].asText());
  Addin &a = ctx.host.addins[*addin];
  // $ functions read hidden names and `active` meanwhile (xlfEvaluate, xlUDF).
  std::unique_lock<std::shared_mutex> writing(ctx.host.registry);
  if (args.size() > 1 && !Omitted(args[1])) {
    a.hiddenNames[key] = args[1];
    return Answer::of(Value::boolean(true));
  }
  a.hiddenNames.erase(key);
  for (Registration &r : ctx.host.registrations)
    if (r.addin == *addin && r.active && SameName(r.functionText, key)) r.active = false;
  return Answer::of(Value::boolean(true));
}

constexpr RequestSpec kRows[] = {
    {xlfSetName, "xlfSetName", 1, 2, kAnyCaller, false, false, SetName},
    {xlfRegister, "xlfRegister", 1, kMaxRequestArguments, kCommandCaller, false, false, Register},
    {kRegisterIdNumber, "xlfRegisterId", 2, 3, kAnyCaller, false, false, RegisterId},
    {kUnregisterNumber, "xlfUnregister", 1, 1, kCommandCaller, false, false, Unregister},
};

}  // namespace

std::span<const RequestSpec> RegistrationRequests() { return kRows; }

}  // namespace xllhost
