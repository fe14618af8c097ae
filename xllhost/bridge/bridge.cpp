// The bridge's requests, registrations and worksheet calls (see bridge.h),
// and the two callbacks the program exports for XLLs to find.
#include "xllhost/bridge/bridge.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "xllhost/bridge/crash_guard.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

#if defined(_WIN32)
#include <io.h>
#define XLLHOST_ISATTY _isatty
#else
#include <unistd.h>
#define XLLHOST_ISATTY isatty
#endif

namespace xllhost {

namespace {

Bridge *g_bridge = nullptr;

constexpr uint32_t kMemoryBits = xlbitXLFree | xlbitDLLFree;
constexpr int kMaxRequestArguments = 255;
constexpr size_t kMaxRegisterText = 255;
constexpr double kFirstRegisterId = 1000;
constexpr int kAlertInformation = 2;

using AutoProc = int(XLSTDCALL *)();
using ManagerProc12 = LPXLOPER12(XLSTDCALL *)(LPXLOPER12);
using ManagerProc4 = LPXLOPER(XLSTDCALL *)(LPXLOPER);
using FreeProc12 = void(XLSTDCALL *)(LPXLOPER12);
using FreeProc4 = void(XLSTDCALL *)(LPXLOPER);

template <class F>
F As(RawProc p) {
  return reinterpret_cast<F>(p);
}

std::u16string Upper(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t &c : out)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return out;
}

bool SameName(std::u16string_view a, std::u16string_view b) { return Upper(a) == Upper(b); }

std::string Quote(std::u16string_view s) {
  std::string out = ToUtf8(s);
  out.insert(out.begin(), '"');
  out.push_back('"');
  return out;
}

Value ErrorValue(ErrorCode e) { return Value::error(e); }

const char *CodeName(int code) {
  switch (code) {
    case xlretSuccess:
      return "xlretSuccess";
    case xlretAbort:
      return "xlretAbort";
    case xlretInvXlfn:
      return "xlretInvXlfn";
    case xlretInvCount:
      return "xlretInvCount";
    case xlretInvXloper:
      return "xlretInvXloper";
    case xlretStackOvfl:
      return "xlretStackOvfl";
    case xlretFailed:
      return "xlretFailed";
    case xlretUncalced:
      return "xlretUncalced";
    default:
      return "?";
  }
}

template <class R>
constexpr bool kIs12 = std::is_same_v<R, XLOPER12>;

// Records that an XLL hands over need not be aligned: copy them in and out.
template <class R>
R LoadRecord(const R *p) {
  R r;
  std::memcpy(&r, static_cast<const void *>(p), sizeof r);
  return r;
}

template <class R>
void StoreRecord(R *p, const R &r) {
  std::memcpy(static_cast<void *>(p), &r, sizeof r);
}

template <class R>
R ErrorRecord(int code) {
  R r{};
  r.xltype = xltypeErr;
  r.val.err = decltype(r.val.err)(code);
  return r;
}

// A scalar for the scalar type letters: a reference's one value for the
// calling cell (implicit intersection, as a formula reads it), a one-cell
// array as its element; a larger array has no scalar (#VALUE!).
Value ScalarOf(Evaluator &ev, const Value &v) {
  if (v.kind() == Value::Kind::Reference)
    return ev.singleValue(v, ev.callingCell().value_or(CellAddress{}));
  if (v.kind() == Value::Kind::Array) {
    const Array &a = v.asArray();
    if (a.rows == 1 && a.columns == 1) return a.at(0, 0);
    return ErrorValue(ErrorCode::Value);
  }
  return v;
}

// The value rules' coercions, without their error codes: a failed one is
// the caller's #VALUE! or failed request.
std::optional<double> NumberOf(const Value &v, bool date1904) {
  ErrorCode unused = ErrorCode::Value;
  return ToNumber(v, unused, date1904);
}

std::optional<bool> BoolOf(const Value &v) {
  ErrorCode unused = ErrorCode::Value;
  return ToLogical(v, unused);
}

std::optional<std::u16string> TextOf(const Value &v) {
  ErrorCode unused = ErrorCode::Value;
  return ToText(v, unused);
}

// Excel's function numbers of the worksheet functions the C API calls here.
constexpr int kMatchNumber = 64, kIndexNumber = 29;

// A worksheet function of the engine's table called through the C API, as
// a formula in the calling cell would call it; trailing omitted arguments
// count as not given.
Value CallBuiltin(Evaluator &ev, int number, std::vector<Value> args) {
  const FunctionSpec *spec = FindFunctionNumber(number);
  assert(spec);
  while (!args.empty() && args.back().kind() == Value::Kind::Missing) args.pop_back();
  Call call(ev, ev.callingCell().value_or(CellAddress{}), false);
  return Dispatch(*spec, call, args);
}

// How a cell shows a result read from a record: an empty or omitted value
// as 0, a number that is not finite as #NUM!.
Value ShownResult(Value v) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Empty:
      return Value::number(0);
    case Value::Kind::Number:
      return std::isfinite(v.asNumber()) ? v : ErrorValue(ErrorCode::Num);
    default:
      return v;  // a reference stays one: the formula reads it as it reads INDEX's
  }
}

}  // namespace

struct Bridge::Answer {
  // Ref: a one-area xltypeRef of `area` on `sheet`, written without an
  // engine reference in between.
  enum class Shape { Value, Int, SheetId, SRef, Ref };
  int code = xlretSuccess;
  Shape shape = Shape::Value;
  Value value;
  int32_t integer = 0;
  uint32_t sheet = 0;
  Area area;

  static Answer of(Value v) {
    Answer a;
    a.value = std::move(v);
    return a;
  }
  static Answer ref(uint32_t sheet, const Area &area) {
    Answer a;
    a.shape = Shape::Ref;
    a.sheet = sheet;
    a.area = area;
    return a;
  }
  static Answer fail(int code) {
    Answer a;
    a.code = code;
    a.value = ErrorValue(ErrorCode::Value);
    return a;
  }
};

struct Bridge::Frame {
  size_t addin = 0;
  std::string what;
  std::optional<CellAddress> cell;
  uint64_t serial = 0;
};

const char *RequestName(int xlfn) {
  switch (xlfn & ~xlIntl) {
    case xlFree:
      return "xlFree";
    case xlCoerce:
      return "xlCoerce";
    case xlSheetId:
      return "xlSheetId";
    case xlGetName:
      return "xlGetName";
    case xlfRegister:
      return "xlfRegister";
    case xlfSetName:
      return "xlfSetName";
    case xlcAlert:
      return "xlcAlert";
    case xlfMatch:
      return "xlfMatch";
    case xlfIndex:
      return "xlfIndex";
    default:
      return "unknown";
  }
}

Bridge::Bridge(Workbook &book, Evaluator &ev, BridgeOptions options)
    : book_(book), ev_(ev), options_(std::move(options)) {
  g_bridge = this;
}

Bridge::~Bridge() {
  closeAll();
  if (g_bridge == this) g_bridge = nullptr;
}

void Bridge::say(const std::string &line) const {
  if (options_.report) {
    options_.report(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

void Bridge::finding(const std::string &message) {
  findings_++;
  std::string where = frames_.empty() ? std::string("outside any call") : frameText(frames_.back());
  say("xllhost: check: " + where + ": " + message);
}

std::string Bridge::frameText(const Frame &f) const {
  std::string text;
  appendFrameText(text, f);
  return text;
}

void Bridge::appendFrameText(std::string &out, const Frame &f) const {
  out += f.what;
  if (f.cell) {
    out += " at '";
    AppendUtf8(book_.sheetName(f.cell->sheetId), out);
    out += "'!";
    AppendCellName(f.cell->row, f.cell->column, out);
  }
  out += " (";
  out += addins_[f.addin].fileName;
  out += ')';
}

std::optional<size_t> Bridge::currentAddin() const {
  if (frames_.empty()) return std::nullopt;
  return frames_.back().addin;
}

uint32_t Bridge::callingSheet() const {
  std::optional<CellAddress> cell = ev_.callingCell();
  return cell ? cell->sheetId : book_.activeSheet();
}

void Bridge::pushFrame(size_t addin, std::string what, std::optional<CellAddress> cell) {
  frames_.push_back(Frame{addin, std::move(what), cell, nextSerial_++});
}

void Bridge::popFrame() {
  if (options_.check) {
    for (const HostMemory::Block &b : memory_.takeBlocksOf(frames_.back().serial))
      finding("leak: the result of " + b.context + " was never handed back with xlFree");
  }
  frames_.pop_back();
}

// ---- loading and the Add-in Manager ----

std::optional<size_t> Bridge::load(const std::string &path, std::string &error) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) full = path;
  Addin a;
  a.path = full.string();
  a.fileName = full.filename().string();
  a.library = std::make_unique<LoadedLibrary>();
  std::string reason;
  if (!a.library->open(a.path, reason)) {
    error = "cannot load the XLL " + path + ": " + reason;
    return std::nullopt;
  }
  if (a.library->find("xlAutoOpen") == nullptr) {
    error = "the file " + path + " is not an XLL: it exports no xlAutoOpen";
    return std::nullopt;
  }
  addins_.push_back(std::move(a));
  return addins_.size() - 1;
}

bool Bridge::callAuto(size_t addin, const char *procedure) {
  RawProc p = addins_[addin].library->find(procedure);
  if (p == nullptr) return false;
  if (options_.trace) say(std::string("xllhost: trace: call ") + procedure);
  pushFrame(addin, procedure, std::nullopt);
  {
    CrashScope scope("xllhost: the XLL " + addins_[addin].fileName + " crashed in " + procedure +
                     "\n");
    As<AutoProc>(p)();
  }
  popFrame();
  return true;
}

std::optional<Value> Bridge::managerInfo(size_t addin, double action) {
  LoadedLibrary &lib = *addins_[addin].library;
  RecordParts arena;
  Value result;
  if (RawProc p12 = lib.find("xlAddInManagerInfo12")) {
    auto *arg = static_cast<XLOPER12 *>(arena.allocate(sizeof(XLOPER12)));
    if (arg == nullptr) return ErrorValue(ErrorCode::Value);
    arg->xltype = xltypeNum;
    arg->val.num = action;
    pushFrame(addin, "xlAddInManagerInfo12", std::nullopt);
    {
      CrashScope scope("xllhost: the XLL " + addins_[addin].fileName +
                       " crashed in xlAddInManagerInfo12\n");
      LPXLOPER12 r = As<ManagerProc12>(p12)(arg);
      result = readResult(r, addin, arena, book_.activeSheet());
    }
    popFrame();
    return result;
  }
  if (RawProc p4 = lib.find("xlAddInManagerInfo")) {
    auto *arg = static_cast<XLOPER *>(arena.allocate(sizeof(XLOPER)));
    if (arg == nullptr) return ErrorValue(ErrorCode::Value);
    arg->xltype = xltypeNum;
    arg->val.num = action;
    pushFrame(addin, "xlAddInManagerInfo", std::nullopt);
    {
      CrashScope scope("xllhost: the XLL " + addins_[addin].fileName +
                       " crashed in xlAddInManagerInfo\n");
      LPXLOPER r = As<ManagerProc4>(p4)(arg);
      result = readResult(r, addin, arena, book_.activeSheet());
    }
    popFrame();
    return result;
  }
  return std::nullopt;
}

void Bridge::closeAll() {
  for (size_t i = addins_.size(); i-- > 0;) {
    Addin &a = addins_[i];
    if (!a.library->isOpen()) continue;
    callAuto(i, "xlAutoClose");
    for (Registration &r : registrations_)
      if (r.addin == i) r.active = false;
    a.library->close();
  }
}

// ---- progress ----

void Bridge::beginRecalculation() {
  recalculating_ = true;
  progressShown_ = false;
  calls_ = 0;
  recalcStart_ = lastProgress_ = std::chrono::steady_clock::now();
}

void Bridge::endRecalculation() {
  if (progressShown_) {
    std::fprintf(stderr, "\rxllhost: recalculated, %zu calls into XLLs\n", calls_);
    std::fflush(stderr);
  }
  recalculating_ = false;
  progressShown_ = false;
}

void Bridge::progress() {
  calls_++;
  if (!recalculating_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - recalcStart_ < std::chrono::seconds(1)) return;
  if (progressShown_ && now - lastProgress_ < std::chrono::milliseconds(250)) return;
  if (!XLLHOST_ISATTY(2)) return;
  lastProgress_ = now;
  progressShown_ = true;
  std::fprintf(stderr, "\rxllhost: recalculating, %zu calls into XLLs so far", calls_);
  std::fflush(stderr);
}

// ---- requests ----

int Bridge::request12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  return handle(xlfn, count, args, result);
}

int Bridge::request4(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  return handle(xlfn, count, args, result);
}

template <class R>
int Bridge::freeRecords(int count, R **args) {
  for (int i = 0; i < count; i++) {
    if (args[i] == nullptr) return xlretInvXloper;
    R r = LoadRecord(args[i]);
    const void *root = RootOf(r);
    if (root == nullptr) continue;
    if (!memory_.release(root) && options_.check) {
      finding("xlFree of " + TypeName(r.xltype) +
              " memory the host does not own (already freed through another copy of the "
              "record, or never the host's)");
    }
    switch (r.xltype & ~kMemoryBits) {
      case xltypeStr:
        r.val.str = nullptr;
        break;
      case xltypeMulti:
        r.val.array.lparray = nullptr;
        break;
      case xltypeRef:
        r.val.mref.lpmref = nullptr;
        break;
      default:
        break;
    }
    StoreRecord(args[i], r);
  }
  return xlretSuccess;
}

namespace {

constexpr int kMaxFastArguments = 3;

// An operand of a fast request as the engine functions read it: a plain
// value as FromRecord reads it, or the values of the one area that a
// reference names. nullopt for any other record. The value is returned, not
// assigned, as an assignment of a Value costs a visit more.
template <class R>
std::optional<Value> ReadOperand(Evaluator &ev, const R &r, uint32_t callingSheet) {
  switch (r.xltype & ~kMemoryBits) {
    case xltypeNum:
      return Value::number(r.val.num);
    case xltypeInt:
      return Value::number(r.val.w);
    case xltypeBool:
      return Value::boolean(r.val.xbool != 0);
    case xltypeMissing:
      return Value::missing();
    case xltypeNil:
      return Value();
    case xltypeStr:
    case xltypeErr:
      return FromRecord(r, callingSheet);
    default: {
      uint32_t sheet = 0;
      Area area;
      if (!OneAreaOf(r, callingSheet, sheet, area)) return std::nullopt;
      return ev.dereference(sheet, area);
    }
  }
}

}  // namespace

// xlCoerce of an SRef to a Ref, and xlfMatch/xlfIndex over one area given
// as SRef or Ref with plain values beside it: the areas are read from the
// records and the answers written straight back, without engine references
// or heap blocks. Every answer and return code is the general path's.
template <class R>
std::optional<int> Bridge::fastRequest(int base, int count, R **args, R *result) {
  if (count < 1 || count > kMaxFastArguments || args == nullptr || result == nullptr)
    return std::nullopt;
  R rec[kMaxFastArguments];
  for (int i = 0; i < count; i++) {
    if (args[i] == nullptr) return std::nullopt;
    rec[i] = LoadRecord(args[i]);
  }
  uint32_t calling = callingSheet(), sheet = 0;
  Area area;
  const char *name = RequestName(base);
  auto reply = [&](const Answer &a) {
    int code = a.code;
    if (!writeAnswer(a, result, name)) code = xlretFailed;
    return code;
  };
  auto operand = [&](int i) -> std::optional<Value> {
    if (i >= count) return Value::missing();
    return ReadOperand(ev_, rec[i], calling);
  };
  switch (base) {
    case xlCoerce: {
      if (count != 2 || (rec[0].xltype & ~kMemoryBits) != xltypeSRef ||
          !OneAreaOf(rec[0], calling, sheet, area))
        return std::nullopt;
      uint32_t type = rec[1].xltype & ~kMemoryBits;
      double m = type == xltypeNum ? rec[1].val.num : type == xltypeInt ? double(rec[1].val.w) : 0;
      if (!(m >= 1 && m <= 0xFFFF) || (uint32_t(m) & xltypeRef) == 0) return std::nullopt;
      return reply(Answer::ref(sheet, area));
    }
    case xlfMatch: {
      if (count < 2 || !OneAreaOf(rec[1], calling, sheet, area)) return std::nullopt;
      // MATCH reads its type before its lookup value.
      std::optional<Value> type = operand(2);
      if (!type) return std::nullopt;
      std::optional<Value> lookup = operand(0);
      if (!lookup) return std::nullopt;
      Value range = Value::reference(Reference{sheet, {area}});
      return reply(Answer::of(CallBuiltin(ev_, kMatchNumber, {*lookup, range, *type})));
    }
    case xlfIndex: {
      if (count < 2 || !OneAreaOf(rec[0], calling, sheet, area)) return std::nullopt;
      std::optional<Value> row = operand(1);
      if (!row) return std::nullopt;
      std::optional<Value> column = operand(2);
      if (!column) return std::nullopt;
      Value reference = Value::reference(Reference{sheet, {area}});
      Value picked = CallBuiltin(ev_, kIndexNumber, {reference, *row, *column});
      if (picked.kind() == Value::Kind::Reference && picked.asReference().areas.size() == 1)
        return reply(Answer::ref(picked.asReference().sheetId, picked.asReference().areas[0]));
      return reply(Answer::of(std::move(picked)));
    }
    default:
      return std::nullopt;
  }
}

template <class R>
int Bridge::handle(int xlfn, int count, R **args, R *result) {
  int base = xlfn & ~xlIntl;
  // A recalculation makes millions of these; the trace needs the general
  // path's record of every argument type.
  if (!options_.trace) {
    if (base == xlFree && count >= 0 && count <= kMaxRequestArguments &&
        (count == 0 || args != nullptr))
      return freeRecords(count, args);
    if (std::optional<int> code = fastRequest(base, count, args, result)) return *code;
  }
  const char *name = RequestName(xlfn);
  std::vector<Value> values;
  std::string types;
  int code = xlretSuccess;
  bool known = std::strcmp(name, "unknown") != 0;
  if (count < 0 || count > kMaxRequestArguments) {
    code = xlretInvCount;
  } else if (count > 0 && args == nullptr) {
    code = xlretInvXloper;
  } else {
    uint32_t sheet = callingSheet();
    if (base != xlFree) values.reserve(size_t(count));
    for (int i = 0; i < count; i++) {
      std::optional<R> record;
      if (args[i] != nullptr) record = LoadRecord(args[i]);
      // Only the trace shows the types; a recalculation makes millions of requests.
      if (options_.trace) {
        if (!types.empty()) types += ", ";
        types += record ? TypeName(record->xltype) : std::string("null");
      }
      if (code != xlretSuccess || base == xlFree) continue;
      std::optional<Value> v = record ? FromRecord(*record, sheet) : std::nullopt;
      if (!v)
        code = xlretInvXloper;
      else
        values.push_back(std::move(*v));
    }
  }
  if (code == xlretSuccess && !known) code = xlretInvXlfn;

  bool wrote = false;
  if (code == xlretSuccess && base == xlFree) {
    code = freeRecords(count, args);
    wrote = true;
  } else if (code == xlretSuccess) {
    Answer a;
    auto counted = [&](int least, int most) {
      if (count < least || count > most) {
        a = Answer::fail(xlretInvCount);
        return false;
      }
      return true;
    };
    switch (base) {
      case xlCoerce:
        if (counted(1, 2)) a = coerce(values, kIs12<R>);
        break;
      case xlSheetId:
        if (counted(0, 1)) a = sheetId(values);
        break;
      case xlGetName:
        if (counted(0, 0)) a = getName();
        break;
      case xlfRegister:
        if (counted(3, kMaxRequestArguments)) a = registerFunction(values);
        break;
      case xlfSetName:
        if (counted(1, 2)) a = setName(values);
        break;
      case xlcAlert:
        if (counted(1, 3)) a = alert(values);
        break;
      case xlfMatch:
        if (counted(2, 3)) a = Answer::of(CallBuiltin(ev_, kMatchNumber, std::move(values)));
        break;
      case xlfIndex:
        if (counted(2, 4)) a = Answer::of(CallBuiltin(ev_, kIndexNumber, std::move(values)));
        break;
    }
    code = a.code;
    if (result != nullptr) {
      if (!writeAnswer(a, result, name)) {
        code = xlretFailed;
      }
      wrote = true;
    }
  }
  if (!wrote && result != nullptr) StoreRecord(result, ErrorRecord<R>(xlerrValue));
  if (options_.trace) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%04X", unsigned(xlfn));
    say(std::string("xllhost: trace: ") + (kIs12<R> ? "MdCallBack12 " : "MdCallBack ") + name +
        " " + number + " (" + types + ") -> " + std::to_string(code) + " " + CodeName(code));
  }
  return code;
}

template <class R>
bool Bridge::writeAnswer(const Answer &a, R *result, const char *request) {
  R out{};
  bool ok = true, pooled = false;
  RecordParts parts;
  if (a.code != xlretSuccess) {
    out = ErrorRecord<R>(xlerrValue);
  } else {
    switch (a.shape) {
      case Answer::Shape::Value:
        ok = ToRecord(a.value, out, parts);
        break;
      case Answer::Shape::Int:
        out.xltype = xltypeInt;
        out.val.w = decltype(out.val.w)(a.integer);
        break;
      case Answer::Shape::SheetId:
        out.xltype = xltypeRef;
        out.val.mref.lpmref = nullptr;
        out.val.mref.idSheet = a.sheet;
        break;
      case Answer::Shape::SRef:
        ok = ToSRef(a.area, out);
        break;
      case Answer::Shape::Ref:
        ok = writeRef(a.sheet, a.area, out, parts, request, pooled);
        break;
    }
    if (!ok) out = ErrorRecord<R>(xlerrValue);
  }
  const void *root = RootOf(out);
  if (root != nullptr && !pooled) memory_.adopt(root, parts, callSerial(), request);
  StoreRecord(result, out);
  return ok;
}

template <class R>
bool Bridge::writeRef(uint32_t sheet, const Area &area, R &out, RecordParts &parts,
                      const char *request, bool &pooled) {
  using MultiRect = std::remove_pointer_t<decltype(out.val.mref.lpmref)>;
  R one;
  if (!ToSRef(area, one)) return false;
  auto *m = static_cast<MultiRect *>(memory_.adoptSmall(sizeof(MultiRect), callSerial(), request));
  if (m == nullptr) return ToRecord(Value::reference(Reference{sheet, {area}}), out, parts);
  pooled = true;
  m->count = 1;
  m->reftbl[0] = one.val.sref.ref;
  std::memset(&out, 0, sizeof out);
  out.xltype = xltypeRef;
  out.val.mref.lpmref = m;
  out.val.mref.idSheet = sheet;
  return true;
}

uint64_t Bridge::callSerial() const { return frames_.empty() ? 0 : frames_.back().serial; }

Bridge::Answer Bridge::sheetId(const std::vector<Value> &args) {
  Answer a;
  a.shape = Answer::Shape::SheetId;
  a.sheet = book_.activeSheet();
  if (!args.empty() && args[0].kind() != Value::Kind::Missing) {
    if (args[0].kind() != Value::Kind::Text) return Answer::fail(xlretFailed);
    std::optional<uint32_t> id = book_.findSheet(args[0].asText());
    if (!id) return Answer::fail(xlretFailed);
    a.sheet = *id;
  }
  if (a.sheet == 0) return Answer::fail(xlretFailed);
  return a;
}

Bridge::Answer Bridge::coerce(const std::vector<Value> &args, bool form12) {
  const Value &source = args[0];
  std::optional<uint32_t> mask;
  if (args.size() > 1 && args[1].kind() != Value::Kind::Missing) {
    std::optional<double> m = args[1].kind() == Value::Kind::Number
                                  ? std::optional<double>(args[1].asNumber())
                                  : std::nullopt;
    if (!m || *m < 1 || *m > 0xFFFF) return Answer::fail(xlretFailed);
    mask = uint32_t(*m) & ~kMemoryBits;
  }
  Value v = source;
  if (source.kind() == Value::Kind::Reference) {
    const Reference &ref = source.asReference();
    if (!mask) {
      if (ref.areas.size() != 1) return Answer::fail(xlretFailed);
      Value d = ev_.dereference(source);
      return Answer::of(std::move(d));
    }
    if (*mask & xltypeRef) {
      if (!form12 && !FitsGrid4(ref)) return Answer::fail(xlretFailed);
      return Answer::of(source);
    }
    if ((*mask & xltypeSRef) && ref.areas.size() == 1 && ref.sheetId == callingSheet()) {
      Answer a;
      a.shape = Answer::Shape::SRef;
      a.area = ref.areas[0];
      if (!form12 && !FitsGrid4(ref)) return Answer::fail(xlretFailed);
      return a;
    }
    if ((*mask & xltypeMulti) && ref.areas.size() == 1) return Answer::of(ev_.dereference(source));
    const Area &first = ref.areas[0];
    v = ev_.cellValue(CellAddress{ref.sheetId, first.firstRow, first.firstColumn});
  }
  if (!mask) return Answer::of(v);
  if (v.kind() == Value::Kind::Array) {
    if (*mask & xltypeMulti) return Answer::of(v);
    Value top = v.asArray().at(0, 0);
    v = top;
  }
  // Errors pass through every coercion unchanged.
  if (v.kind() == Value::Kind::Error) return Answer::of(v);
  auto has = [&](uint32_t bit) { return (*mask & bit) != 0; };
  bool date1904 = ev_.workbook().date1904();
  switch (v.kind()) {
    case Value::Kind::Number:
      if (has(xltypeNum)) return Answer::of(v);
      break;
    case Value::Kind::Text:
      if (has(xltypeStr)) return Answer::of(v);
      break;
    case Value::Kind::Bool:
      if (has(xltypeBool)) return Answer::of(v);
      break;
    case Value::Kind::Empty:
      if (has(xltypeNil)) return Answer::of(v);
      break;
    case Value::Kind::Missing:
      if (has(xltypeMissing)) return Answer::of(v);
      break;
    default:
      break;
  }
  if (has(xltypeNum)) {
    if (std::optional<double> n = NumberOf(v, date1904)) return Answer::of(Value::number(*n));
  }
  if (has(xltypeStr)) {
    if (std::optional<std::u16string> t = TextOf(v)) return Answer::of(Value::text(*t));
  }
  if (has(xltypeBool)) {
    if (std::optional<bool> b = BoolOf(v)) return Answer::of(Value::boolean(*b));
  }
  if (has(xltypeInt)) {
    if (std::optional<double> n = NumberOf(v, date1904)) {
      double r = ToInteger(*n, IntegerRule::Round);
      double lo = form12 ? -2147483648.0 : -32768.0, hi = form12 ? 2147483647.0 : 32767.0;
      if (r >= lo && r <= hi) {
        Answer a;
        a.shape = Answer::Shape::Int;
        a.integer = int32_t(r);
        return a;
      }
    }
  }
  if (has(xltypeMulti)) {
    Array one;
    one.rows = one.columns = 1;
    one.cells.push_back(v);
    return Answer::of(Value::array(std::move(one)));
  }
  return Answer::fail(xlretFailed);
}

Bridge::Answer Bridge::getName() {
  std::optional<size_t> addin = currentAddin();
  if (!addin) return Answer::fail(xlretFailed);
  return Answer::of(Value::text(FromUtf8(addins_[*addin].path)));
}

Bridge::Answer Bridge::registerFunction(const std::vector<Value> &args) {
  static const char *const kRoles[] = {
      "module",     "procedure", "type text", "function text", "argument text",
      "macro type", "category",  "shortcut",  "help topic",    "function help"};
  std::u16string texts[10];
  std::vector<std::u16string> argumentHelp;
  std::string problem;
  for (size_t i = 0; i < args.size() && problem.empty(); i++) {
    const Value &v = args[i];
    std::u16string text;
    if (v.kind() == Value::Kind::Text) {
      text = v.asText();
    } else if (v.kind() == Value::Kind::Number && i == 5) {
      text = FromUtf8(NumberToText(v.asNumber()));
    } else if (v.kind() != Value::Kind::Missing && v.kind() != Value::Kind::Empty) {
      problem = std::string(i < 10 ? kRoles[i] : "argument help") + " (argument " +
                std::to_string(i + 1) + ") is not a text";
      break;
    }
    if (text.size() > kMaxRegisterText)
      problem = std::string(i < 10 ? kRoles[i] : "argument help") + " is " +
                std::to_string(text.size()) + " characters long, more than 255";
    if (i < 10)
      texts[i] = std::move(text);
    else
      argumentHelp.push_back(std::move(text));
  }
  Registration r;
  r.procedure = texts[1];
  r.procedureUtf8 = ToUtf8(r.procedure);
  r.typeText = texts[2];
  r.functionText = texts[3];
  r.functionUtf8 = ToUtf8(r.functionText);
  r.argumentText = texts[4];
  r.macroType = texts[5];
  r.category = texts[6];
  r.shortcut = texts[7];
  r.helpTopic = texts[8];
  r.functionHelp = texts[9];
  r.argumentHelp = std::move(argumentHelp);

  std::optional<size_t> addin;
  if (problem.empty()) {
    std::filesystem::path module = ToUtf8(texts[0]);
    for (size_t i = 0; i < addins_.size() && !addin; i++) {
      std::error_code ec;
      if (addins_[i].path == module.string() ||
          std::filesystem::equivalent(addins_[i].path, module, ec))
        addin = i;
    }
    if (!addin) problem = "module " + Quote(texts[0]) + " is not a loaded XLL";
  }
  if (problem.empty()) {
    r.addin = *addin;
    r.proc = addins_[r.addin].library->find(ToUtf8(r.procedure).c_str());
    if (r.procedure.empty())
      problem = "no procedure named";
    else if (r.proc == nullptr)
      problem =
          "procedure " + Quote(r.procedure) + " is not exported by " + addins_[r.addin].fileName;
  }
  if (problem.empty()) {
    std::string error;
    std::optional<TypeText> t = ParseTypeText(r.typeText, MaxCallArguments(), error);
    if (!t)
      problem = error + " (type text " + Quote(r.typeText) + ")";
    else
      r.type = *t;
  }
  if (problem.empty()) {
    if (r.macroType.empty() || r.macroType == u"1")
      r.isCommand = false;
    else if (r.macroType == u"2")
      r.isCommand = true;
    else if (r.macroType != u"0")
      problem = "macro type " + Quote(r.macroType) + " is none of 0, 1, 2";
  }
  if (problem.empty() && !r.functionText.empty() && !IsValidFunctionName(r.functionText))
    problem = "function text " + Quote(r.functionText) + " is not a valid name";
  if (problem.empty() && CountArgumentNames(r.argumentText) != r.type.arguments.size()) {
    problem = "argument text " + Quote(r.argumentText) + " names " +
              std::to_string(CountArgumentNames(r.argumentText)) + " arguments, type text " +
              Quote(r.typeText) + " has " + std::to_string(r.type.arguments.size());
  }
  if (!problem.empty()) {
    refused_++;
    std::string who = addin ? addins_[*addin].fileName : std::string("an XLL");
    say("xllhost: " + who + ": registration of " + Quote(r.functionText) + " refused: " + problem);
    if (options_.check) {
      findings_++;
    }
    return Answer::of(ErrorValue(ErrorCode::Value));
  }

  // A name registered again replaces its earlier registration; the same
  // procedure of the same XLL keeps its register id.
  double id = kFirstRegisterId + double(registrations_.size());
  for (Registration &old : registrations_) {
    if (old.addin == r.addin && old.procedure == r.procedure) id = old.registerId;
    if (old.active && !r.functionText.empty() && SameName(old.functionText, r.functionText))
      old.active = false;
  }
  r.registerId = id;
  registrations_.push_back(std::move(r));
  size_t index = registrations_.size() - 1;
  const Registration &added = registrations_.back();
  if (!added.functionText.empty() && !added.isCommand) {
    ev_.define(added.functionText, [this, index](Evaluator &ev, std::span<const Value> a) {
      return callWorksheet(index, ev, a);
    });
  }
  return Answer::of(Value::number(id));
}

Bridge::Answer Bridge::setName(const std::vector<Value> &args) {
  if (args[0].kind() != Value::Kind::Text || !IsValidFunctionName(args[0].asText()))
    return Answer::fail(xlretFailed);
  if (args.size() == 1 || args[1].kind() == Value::Kind::Missing) {
    for (Registration &r : registrations_)
      if (r.active && SameName(r.functionText, args[0].asText())) r.active = false;
  }
  return Answer::of(Value::boolean(true));
}

Bridge::Answer Bridge::alert(const std::vector<Value> &args) {
  Value text = ScalarOf(ev_, args[0]);
  std::optional<std::u16string> t = TextOf(text);
  if (!t) return Answer::fail(xlretFailed);
  int type = kAlertInformation;
  if (args.size() > 1 && args[1].kind() != Value::Kind::Missing) {
    std::optional<double> n = NumberOf(args[1], ev_.workbook().date1904());
    if (!n || *n < 1 || *n > 3) return Answer::fail(xlretFailed);
    type = int(*n);
  }
  static const char *const kKinds[] = {"", "confirmation", "information", "error"};
  say(std::string("xllhost: alert (") + kKinds[type] + "): " + ToUtf8(*t));
  return Answer::of(Value::boolean(true));
}

// ---- worksheet calls ----

template <class R>
std::optional<Value> Bridge::prepareRecord(const Value &arg, bool mayRef, uint32_t sheet,
                                           RecordParts &arena, CallArgument &out) {
  auto *rec = static_cast<R *>(arena.record(sizeof(R)));
  if (rec == nullptr) return ErrorValue(ErrorCode::Value);
  // The XLOPER form carries references only inside its grid, a one-cell one
  // too; values carry no address, and arrays up to the grid's size.
  auto tooLarge = [](int64_t rows, int64_t columns) {
    return !kIs12<R> && (rows > kMaxRows4 || columns > kMaxColumns4);
  };
  bool ok = true;
  if (arg.kind() == Value::Kind::Reference) {
    const Reference &ref = arg.asReference();
    if (mayRef) {
      if (!kIs12<R> && !FitsGrid4(ref)) return ErrorValue(ErrorCode::Value);
      if (ref.areas.size() == 1 && ref.sheetId == sheet)
        ok = ToSRef(ref.areas[0], *rec);
      else
        ok = ToRecord(arg, *rec, arena);
    } else {
      if (ref.areas.size() != 1) return ErrorValue(ErrorCode::Value);
      const Area &area = ref.areas[0];
      if (tooLarge(area.rows(), area.columns())) return ErrorValue(ErrorCode::Value);
      ok = ToRecord(ev_.dereference(ref.sheetId, area), *rec, arena);
    }
  } else {
    if (arg.kind() == Value::Kind::Array && tooLarge(arg.asArray().rows, arg.asArray().columns))
      return ErrorValue(ErrorCode::Value);
    ok = ToRecord(arg, *rec, arena);
  }
  if (!ok) return ErrorValue(ErrorCode::Value);
  out.word = reinterpret_cast<uintptr_t>(rec);
  return std::nullopt;
}

std::optional<Value> Bridge::prepare(Letter letter, const Value &arg, uint32_t sheet,
                                     RecordParts &arena, CallArgument &out) {
  switch (letter) {
    case Letter::Value4:
      return prepareRecord<XLOPER>(arg, false, sheet, arena, out);
    case Letter::Value12:
      return prepareRecord<XLOPER12>(arg, false, sheet, arena, out);
    case Letter::Ref4:
      return prepareRecord<XLOPER>(arg, true, sheet, arena, out);
    case Letter::Ref12:
      return prepareRecord<XLOPER12>(arg, true, sheet, arena, out);
    default:
      break;
  }
  Value s = ScalarOf(ev_, arg);
  if (s.kind() == Value::Kind::Error) return s;
  bool date1904 = ev_.workbook().date1904();
  switch (letter) {
    case Letter::Double: {
      std::optional<double> n = NumberOf(s, date1904);
      if (!n) return ErrorValue(ErrorCode::Value);
      out.isDouble = true;
      out.number = *n;
      return std::nullopt;
    }
    case Letter::Int16:
    case Letter::Int32: {
      std::optional<double> n = NumberOf(s, date1904);
      if (!n) return ErrorValue(ErrorCode::Value);
      double t = ToInteger(*n, IntegerRule::Truncate);
      double lo = letter == Letter::Int16 ? -32768.0 : -2147483648.0;
      double hi = letter == Letter::Int16 ? 32767.0 : 2147483647.0;
      if (!(t >= lo && t <= hi)) return ErrorValue(ErrorCode::Num);
      out.word = uintptr_t(intptr_t(int32_t(t)));
      return std::nullopt;
    }
    case Letter::Bool: {
      std::optional<bool> b = BoolOf(s);
      if (!b) return ErrorValue(ErrorCode::Value);
      out.word = *b ? 1 : 0;
      return std::nullopt;
    }
    default:
      break;
  }
  std::optional<std::u16string> text = TextOf(s);
  if (!text) return ErrorValue(ErrorCode::Value);
  bool wide = letter == Letter::WideText || letter == Letter::WideCounted;
  bool counted = letter == Letter::Counted || letter == Letter::WideCounted;
  if (wide) {
    size_t n = text->size() < kMaxText12 ? text->size() : kMaxText12;
    auto *w = static_cast<XCHAR *>(arena.allocate((n + 2) * sizeof(XCHAR)));
    if (w == nullptr) return ErrorValue(ErrorCode::Value);
    XCHAR *chars = counted ? w + 1 : w;
    if (counted) w[0] = XCHAR(n);
    std::memcpy(chars, text->data(), n * sizeof(XCHAR));
    chars[n] = 0;
    out.word = reinterpret_cast<uintptr_t>(w);
  } else {
    std::string bytes = NarrowLatin1(*text, kMaxText4);
    auto *b = static_cast<unsigned char *>(arena.allocate(bytes.size() + 2));
    if (b == nullptr) return ErrorValue(ErrorCode::Value);
    unsigned char *chars = counted ? b + 1 : b;
    if (counted) b[0] = static_cast<unsigned char>(bytes.size());
    std::memcpy(chars, bytes.data(), bytes.size());
    chars[bytes.size()] = 0;
    out.word = reinterpret_cast<uintptr_t>(b);
  }
  return std::nullopt;
}

template <class R>
Value Bridge::readResult(const R *p, size_t addin, const RecordParts &arena, uint32_t sheet) {
  if (p == nullptr) return ErrorValue(ErrorCode::Num);
  R record = LoadRecord(p);
  const void *root = RootOf(record);
  if (options_.check && (arena.contains(p) || (root != nullptr && arena.contains(root))))
    finding("returned a pointer into the host's own argument memory");
  uint32_t bits = record.xltype & kMemoryBits;
  // A one-cell reference shows its cell, read without an engine reference;
  // a larger one stays a reference, which the formula reduces as it does
  // any reference (implicit intersection in a plain formula).
  uint32_t refSheet = 0;
  Area area;
  bool oneArea = bits != kMemoryBits && OneAreaOf(record, sheet, refSheet, area) &&
                 area.rows() == 1 && area.columns() == 1;
  std::optional<Value> v;
  if (!oneArea && bits != kMemoryBits) v = FromRecord(record, sheet);
  if (!oneArea && !v) {
    if (options_.check)
      finding("returned a record with an invalid type code or content (" + TypeName(record.xltype) +
              ")");
    return ErrorValue(ErrorCode::Value);
  }
  Value shown = oneArea ? ev_.dereference(refSheet, area) : ShownResult(std::move(*v));
  if (shown.isEmpty()) shown = Value::number(0);
  if (bits == xlbitXLFree && root != nullptr && !memory_.release(root) && options_.check)
    finding("returned a result flagged xlbitXLFree whose memory the host does not own");
  if (bits == xlbitDLLFree) {
    const char *name = kIs12<R> ? "xlAutoFree12" : "xlAutoFree";
    RawProc f = addins_[addin].library->find(name);
    if (f == nullptr) {
      if (options_.check)
        finding(std::string("returned a result flagged xlbitDLLFree but exports no ") + name);
    } else {
      CrashScope scope("xllhost: the XLL " + addins_[addin].fileName + " crashed in " + name +
                       "\n");
      if constexpr (kIs12<R>)
        As<FreeProc12>(f)(const_cast<R *>(p));
      else
        As<FreeProc4>(f)(const_cast<R *>(p));
    }
  }
  return shown;
}

Value Bridge::readScalarResult(Letter letter, const CallOutcome &out, size_t addin,
                               const RecordParts &arena, uint32_t sheet) {
  switch (letter) {
    case Letter::Value4:
    case Letter::Ref4:
      return readResult(reinterpret_cast<const XLOPER *>(out.word), addin, arena, sheet);
    case Letter::Value12:
    case Letter::Ref12:
      return readResult(reinterpret_cast<const XLOPER12 *>(out.word), addin, arena, sheet);
    case Letter::Double:
      return std::isfinite(out.number) ? Value::number(out.number) : ErrorValue(ErrorCode::Num);
    case Letter::Bool:
      return Value::boolean(int16_t(out.word) != 0);
    case Letter::Int16:
      return Value::number(int16_t(out.word));
    case Letter::Int32:
      return Value::number(int32_t(out.word));
    case Letter::Text:
    case Letter::Counted: {
      auto *b = reinterpret_cast<const unsigned char *>(out.word);
      if (b == nullptr) return ErrorValue(ErrorCode::Num);
      if (letter == Letter::Counted)
        return Value::text(
            WidenLatin1(std::string_view(reinterpret_cast<const char *>(b + 1), b[0])));
      return Value::text(WidenLatin1(reinterpret_cast<const char *>(b)));
    }
    case Letter::WideText:
    case Letter::WideCounted: {
      auto *w = reinterpret_cast<const XCHAR *>(out.word);
      if (w == nullptr) return ErrorValue(ErrorCode::Num);
      if (letter == Letter::WideCounted) return Value::text(std::u16string(w + 1, w[0]));
      return Value::text(std::u16string(w));
    }
  }
  return ErrorValue(ErrorCode::Value);
}

// "xllhost: the XLL crashed in " + frameText(f) + ", procedure P\n" for the
// innermost frame f, around f's cell name (all of it in the head when f has
// no cell), composed in buffers kept across calls: one call per formula
// cell must not cost a string per part of the message.
const Bridge::CrashText &Bridge::composeCrashText(size_t registration) {
  const Registration &r = registrations_[registration];
  const Frame &f = frames_.back();
  size_t depth = frames_.size() - 1;
  while (crashTexts_.size() <= depth) crashTexts_.emplace_back();
  CrashText &t = crashTexts_[depth];
  if (!f.cell) {
    t.head.assign("xllhost: the XLL crashed in ");
    appendFrameText(t.head, f);
    t.head += ", procedure ";
    t.head += r.procedureUtf8;
    t.head += '\n';
    t.tail.clear();
    t.registration = SIZE_MAX;
    return t;
  }
  if (registration != t.registration || f.cell->sheetId != t.sheet) {
    t.head.assign("xllhost: the XLL crashed in ");
    t.head += f.what;
    t.head += " at '";
    AppendUtf8(book_.sheetName(f.cell->sheetId), t.head);
    t.head += "'!";
    t.tail.assign(" (");
    t.tail += addins_[f.addin].fileName;
    t.tail += "), procedure ";
    t.tail += r.procedureUtf8;
    t.tail += '\n';
    t.registration = registration;
    t.sheet = f.cell->sheetId;
  }
  return t;
}

Value Bridge::callWorksheet(size_t index, Evaluator &ev, std::span<const Value> args) {
  const Registration &r = registrations_[index];
  if (!r.active) return ErrorValue(ErrorCode::Name);
  if (args.size() > r.type.arguments.size()) return ErrorValue(ErrorCode::Value);
  std::optional<CellAddress> cell = ev.callingCell();
  uint32_t sheet = cell ? cell->sheetId : book_.activeSheet();
  RecordParts arena;
  // Most functions take few arguments: their words need no heap block.
  constexpr size_t kInlineArguments = 16;
  size_t n = r.type.arguments.size();
  CallArgument inlineArgs[kInlineArguments];
  std::vector<CallArgument> moreArgs(n > kInlineArguments ? n : 0);
  std::span<CallArgument> callArgs(n > kInlineArguments ? moreArgs.data() : inlineArgs, n);
  const Value missing = Value::missing();
  for (size_t i = 0; i < n; i++) {
    const Value &a = i < args.size() ? args[i] : missing;
    callArgs[i] = CallArgument{};
    if (std::optional<Value> early = prepare(r.type.arguments[i], a, sheet, arena, callArgs[i]))
      return *early;
  }
  progress();
  if (options_.trace) say("xllhost: trace: call " + r.procedureUtf8 + " for " + r.functionUtf8);
  pushFrame(r.addin, r.functionUtf8, cell);
  const CrashText &text = composeCrashText(index);
  // The result is made in place, not assigned: a Value assignment costs a
  // visit more on every call.
  Value result = [&] {
    CrashScope scope(text.head, cell ? &*cell : nullptr, text.tail);
    CallOutcome out = Invoke(r.proc, callArgs, r.type.result == Letter::Double);
    return readScalarResult(r.type.result, out, r.addin, arena, sheet);
  }();
  popFrame();
  return result;
}

}  // namespace xllhost

XLEXPORT int XLSTDCALL MdCallBack12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  if (xllhost::g_bridge == nullptr) return xlretFailed;
  return xllhost::g_bridge->request12(xlfn, count, args, result);
}

XLEXPORT int XLSTDCALL MdCallBack(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  if (xllhost::g_bridge == nullptr) return xlretFailed;
  return xllhost::g_bridge->request4(xlfn, count, args, result);
}
