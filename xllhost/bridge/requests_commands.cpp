// The commands group: requests that act on the workbook or the session
// (xlSet, xlcAlert, the other xlc commands, which xllhost refuses by name),
// the user break (xlAbort) and the event handlers (xlEventRegister); and
// the bridge's running of commands, by name or after a recalculation.
#include <algorithm>
#include <cstdio>
#include <string>

#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/crash_guard.h"
#include "xllhost/bridge/invoke.h"
#include "xllhost/bridge/registry.h"
#include "xllhost/bridge/requests.h"
#include "xllhost/bridge/user_break.h"
#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

// The request numbers of this group that xlcall.h does not name.
constexpr int kSetNumber = 0x4003, kAbortNumber = 0x4006, kEventRegisterNumber = 0x4011;
constexpr int kAlertInformation = 2;
// The most cells one xlSet writes: the cells all the arrays of one formula
// may hold.
constexpr int64_t kMaxSetCells = int64_t(1) << 22;

// xlcAlert(text, [type]): the text on the report sink; TRUE. A text that is
// none, or a type outside 1..3: xlretFailed.
Answer Alert(RequestContext &ctx, std::span<const Value> args) {
  Value text = ScalarOf(ctx.ev, args[0]);
  std::optional<std::u16string> t = TextOf(text);
  if (!t) return Answer::fail(xlretFailed);
  int type = kAlertInformation;
  if (args.size() > 1 && args[1].kind() != Value::Kind::Missing) {
    std::optional<double> n = NumberOf(args[1], ctx.ev.workbook().date1904());
    if (!n || *n < 1 || *n > 3) return Answer::fail(xlretFailed);
    type = int(*n);
  }
  static const char *const kKinds[] = {"", "confirmation", "information", "error"};
  ctx.say(std::string("xllhost: alert (") + kKinds[type] + "): " + ToUtf8(*t));
  return Answer::of(Value::boolean(true));
}

// "Foo (probe.xll)": the call making the request, for messages.
std::string Caller(const RequestContext &ctx) {
  if (ctx.frame == nullptr) return "outside any call";
  return std::string(ctx.frame->what) + " (" + ctx.host.addins[ctx.frame->addin].fileName + ")";
}

// Whether xlSet may write `v` into a cell: a constant, or an empty value.
bool IsConstant(const Value &v) {
  switch (v.kind()) {
    case Value::Kind::Empty:
    case Value::Kind::Missing:
    case Value::Kind::Number:
    case Value::Kind::Text:
    case Value::Kind::Bool:
    case Value::Kind::Error:
      return true;
    default:
      return false;
  }
}

bool Overlaps(const Area &a, const Area &b) {
  return a.firstRow <= b.lastRow && b.firstRow <= a.lastRow && a.firstColumn <= b.lastColumn &&
         b.firstColumn <= a.lastColumn;
}

bool Contains(const Area &outer, const Area &inner) {
  return outer.firstRow <= inner.firstRow && inner.lastRow <= outer.lastRow &&
         outer.firstColumn <= inner.firstColumn && inner.lastColumn <= outer.lastColumn;
}

// An array formula (not a dynamic one, whose spill a write only blocks)
// that `area` of `sheet` cuts through: Excel changes no part of an array.
std::optional<CellAddress> ArrayCutBy(Evaluator &ev, uint32_t sheet, const Area &area) {
  for (const CellAddress &at : ev.formulaCells()) {
    if (at.sheetId != sheet) continue;
    const FormulaForm *form = ev.workbook().formulaForm(at);
    if (form == nullptr || !form->isArray || form->isDynamic) continue;
    std::optional<Area> range = ev.arrayRange(at);
    if (range && Overlaps(*range, area) && !Contains(area, *range)) return at;
  }
  return std::nullopt;
}

// xlSet(reference, [value]): writes constants into the cells of a
// single-area reference: one value into every cell, an array from the
// top-left corner (#N/A in the cells past it, its elements past the
// reference dropped), nothing clears them. Formulas there are replaced.
// TRUE; a reference that is none, has several areas or names no sheet of
// the book, or a value that is no constant: xlretInvXloper; more than kMaxSetCells cells, or part
// of an array formula: xlretFailed.
Answer Set(RequestContext &ctx, std::span<const Value> args) {
  if (args[0].kind() != Value::Kind::Reference) return Answer::fail(xlretInvXloper);
  const Reference &ref = args[0].asReference();
  const std::vector<uint32_t> &sheets = ctx.book.sheets();
  if (ref.areas.size() != 1 || std::find(sheets.begin(), sheets.end(), ref.sheetId) == sheets.end())
    return Answer::fail(xlretInvXloper);
  const Area &area = ref.areas[0];
  static const Value kCleared;
  const Value &source = args.size() > 1 ? args[1] : kCleared;
  const Array *array = source.kind() == Value::Kind::Array ? &source.asArray() : nullptr;
  if (array != nullptr) {
    for (const Value &e : array->cells)
      if (!IsConstant(e)) return Answer::fail(xlretInvXloper);
  } else if (!IsConstant(source)) {
    return Answer::fail(xlretInvXloper);
  }
  if (area.rows() * area.columns() > kMaxSetCells) {
    ctx.say("xllhost: " + Caller(ctx) + ": xlSet of " +
            std::to_string(area.rows() * area.columns()) + " cells refused: at most " +
            std::to_string(kMaxSetCells) + " at once");
    return Answer::fail(xlretFailed);
  }
  if (std::optional<CellAddress> anchor = ArrayCutBy(ctx.ev, ref.sheetId, area)) {
    ctx.say("xllhost: " + Caller(ctx) + ": xlSet refused: it would change part of the array " +
            "formula at '" + ToUtf8(ctx.book.sheetName(anchor->sheetId)) + "'!" +
            CellName(anchor->row, anchor->column));
    return Answer::fail(xlretFailed);
  }
  const Value notAvailable = Value::error(ErrorCode::NA);
  for (int32_t r = 0; r < area.rows(); r++) {
    for (int32_t c = 0; c < area.columns(); c++) {
      const Value &v = array == nullptr                        ? source
                       : r < array->rows && c < array->columns ? array->at(r, c)
                                                               : notAvailable;
      ctx.book.setValue(CellAddress{ref.sheetId, area.firstRow + r, area.firstColumn + c}, v);
    }
  }
  return Answer::of(Value::boolean(true));
}

// xlAbort([keep]): whether a user break is pending; with FALSE it is also
// cleared (from a $ function: xlretNotThreadSafe).
Answer Abort(RequestContext &ctx, std::span<const Value> args) {
  bool keep = true;
  if (!args.empty() && args[0].kind() != Value::Kind::Missing) {
    std::optional<bool> b = BoolOf(args[0]);
    if (!b) return Answer::fail(xlretInvXloper);
    keep = *b;
  }
  bool pending = UserBreakPending();
  if (!keep) {
    const CallFrame *f = ctx.frame;
    if (f != nullptr && f->registration && ctx.host.registrations[*f->registration].type.threadSafe)
      return Answer::fail(xlretNotThreadSafe);
    ClearUserBreak();
  }
  return Answer::of(Value::boolean(pending));
}

// The command registered under `name` (its function text, else its
// procedure, as some XLLs give the export name); nullopt when none is.
std::optional<size_t> CommandNamed(const RequestContext &ctx, std::u16string_view name) {
  if (std::optional<size_t> i = ctx.bridge.findCommand(name)) return i;
  const auto &all = ctx.host.registrations;
  for (size_t i = 0; i < all.size(); i++)
    if (all[i].active && all[i].isCommand() && SameName(all[i].procedure, name)) return i;
  return std::nullopt;
}

// xlEventRegister(command, event): runs the command after each
// recalculation that raises `event`. Int 1; Int 0 for a name that is no
// registered command or an event that is neither 1 nor 2. Registered twice,
// it runs once.
Answer EventRegister(RequestContext &ctx, std::span<const Value> args) {
  std::optional<double> event = NumberOf(args[1], ctx.book.date1904());
  std::optional<size_t> command;
  if (args[0].kind() == Value::Kind::Text) command = CommandNamed(ctx, args[0].asText());
  if (!command || !event ||
      (*event != kEventCalculationEnded && *event != kEventCalculationCanceled))
    return Answer::ofInt(0);
  EventHandler h{int(*event), ctx.host.registrations[*command].functionText};
  for (const EventHandler &old : ctx.host.eventHandlers)
    if (old.event == h.event && SameName(old.command, h.command)) return Answer::ofInt(1);
  ctx.host.eventHandlers.push_back(std::move(h));
  return Answer::ofInt(1);
}

constexpr RequestSpec kRows[] = {
    {kSetNumber, "xlSet", 1, 2, kCommandCaller, false, false, Set},
    {kAbortNumber, "xlAbort", 0, 1, kAnyCaller, true, false, Abort},
    {kEventRegisterNumber, "xlEventRegister", 2, 2, kAnyCaller, false, false, EventRegister},
    {xlcAlert, "xlcAlert", 1, 3, kCommandCaller, false, false, Alert},
};

}  // namespace

Answer UnsupportedCommand(RequestContext &ctx, int number) {
  char text[64];
  std::snprintf(text, sizeof text, "0x%04X (number %d of Excel's command table)", unsigned(number),
                number - kFirstCommandNumber);
  ctx.say("xllhost: " + Caller(ctx) + ": the command " + text +
          " is not carried out by xllhost: xlretInvXlfn");
  return Answer::fail(xlretInvXlfn);
}

std::span<const RequestSpec> CommandRequests() { return kRows; }

std::optional<size_t> Bridge::findCommand(std::u16string_view name) const {
  const auto &all = host_.registrations;
  for (size_t i = all.size(); i-- > 0;)
    if (all[i].active && all[i].isCommand() && SameName(all[i].functionText, name)) return i;
  return std::nullopt;
}

void Bridge::runCommand(size_t index) {
  const Registration &r = host_.registrations[index];
  // A command takes no arguments; zero words for any its type text lists
  // keep a __stdcall callee's stack whole.
  size_t words = 0;
  for (Letter l : r.type.arguments) words += WireSlots(l);
  std::vector<CallArgument> wire(words);
  RecordParts arena;
  if (options_.trace) say("xllhost: trace: call " + r.procedureUtf8 + " for " + r.functionUtf8);
  pushFrame(r.addin, r.functionUtf8, std::nullopt, CallerClass::kCommand, index);
  {
    CrashScope scope(std::string(kCrashLead) + frameText(*HostState::currentFrame()) +
                     ", procedure " + r.procedureUtf8 + "\n");
    bool returnsDouble = r.type.returns == Returns::Value && r.type.result == Letter::Double;
    CallOutcome out = Invoke(r.proc, wire, returnsDouble);
    // Without a type text the answer's form is unknown: it is not read.
    if (!r.typeText.empty() && r.type.returns == Returns::Value)
      readReturned(r.type.result, out, r.addin, arena, book_.activeSheet());
  }
  popFrame();
  ClearUserBreak();
}

void Bridge::raiseEvent(int event) {
  // A handler may register others: they run from the next event on.
  std::vector<EventHandler> handlers = host_.eventHandlers;
  for (const EventHandler &h : handlers) {
    if (h.event != event) continue;
    if (std::optional<size_t> command = findCommand(h.command)) runCommand(*command);
  }
}

}  // namespace xllhost
