// The one path of every C API request: the number's row, its argument
// count and caller class, the records decoded, the handler, its answer
// written in the caller's record form, the trace; and the fast paths of
// the requests a recalculation makes millions of.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/coerce_rules.h"
#include "xllhost/bridge/function_numbers.h"
#include "xllhost/bridge/uncalced.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

constexpr int kMaxRequestArguments = 255;

// Every group's rows, sorted by number, built once.
std::vector<const RequestSpec *> BuildTable() {
  std::vector<const RequestSpec *> table;
  for (auto group : {MemoryRequests, IdentityRequests, RegistrationRequests, EvaluationRequests,
                     CommandRequests, PersistenceRequests, AsyncRequests})
    for (const RequestSpec &row : group()) table.push_back(&row);
  std::sort(table.begin(), table.end(),
            [](const RequestSpec *a, const RequestSpec *b) { return a->number < b->number; });
  for (size_t i = 1; i < table.size(); i++)
    assert(table[i - 1]->number != table[i]->number && "one row per request");
  return table;
}

}  // namespace

// ---- the contract's small parts ----

const char *CallerClassName(CallerClass c) {
  switch (c) {
    case CallerClass::kNone:
      return "no call";
    case CallerClass::kFunction:
      return "worksheet function";
    case CallerClass::kMacroFunction:
      return "# function";
    case CallerClass::kCommand:
      return "command";
  }
  return "?";
}

Answer Answer::sheetId(uint32_t sheet) {
  Answer a;
  a.shape = Shape::kSheetId;
  a.sheet = sheet;
  return a;
}

Answer Answer::sref(const Area &area) {
  Answer a;
  a.shape = Shape::kSRef;
  a.area = area;
  return a;
}

Answer Answer::ref(uint32_t sheet, const Area &area) {
  Answer a;
  a.shape = Shape::kRef;
  a.sheet = sheet;
  a.area = area;
  return a;
}

Answer Answer::bigData(std::vector<unsigned char> bytes) {
  Answer a;
  a.shape = Shape::kBigData;
  a.bytes = std::move(bytes);
  return a;
}

Answer Answer::ofHandle(void *handle) {
  Answer a;
  a.shape = Shape::kHandle;
  a.handle = handle;
  return a;
}

Answer Answer::none() {
  Answer a;
  a.shape = Shape::kNone;
  return a;
}

Answer Answer::fail(int code) {
  assert(code != xlretSuccess);
  Answer a;
  a.code = code;
  a.value = Value::error(ErrorCode::Value);
  return a;
}

uint32_t RequestContext::callingSheet() const { return CallingSheetOf(frame, ev, book); }

std::optional<size_t> RequestContext::callingAddin() const { return bridge.currentAddin(); }

void RequestContext::say(const std::string &line) const { bridge.say(line); }

void RequestContext::finding(const std::string &message) const { bridge.finding(message); }

void RequestContext::countFinding() const { bridge.findings_++; }

bool RequestContext::callerIsThreadSafe() const { return CallerIsThreadSafe(frame); }

Value RequestContext::callRegistration(size_t index, std::span<const Value> args) const {
  return bridge.callWorksheet(index, RegistrationAt(host, index), ev, args);
}

void RequestContext::defineWorksheetFunction(size_t index) const {
  Bridge *b = &bridge;
  const Registration *r = &host.registrations[index];
  // A $ function runs on any thread of the recalculation, the others on
  // the main thread only.
  ev.define(
      r->functionText,
      [b, index, r](Evaluator &e, std::span<const Value> a) {
        return b->callWorksheet(index, *r, e, a);
      },
      r->type.threadSafe);
}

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

Value ScalarOf(Evaluator &ev, const Value &v) {
  if (v.kind() == Value::Kind::Reference)
    return ev.singleValue(v, ev.callingCell().value_or(CellAddress{}));
  if (v.kind() == Value::Kind::Array) {
    const Array &a = v.asArray();
    if (a.rows == 1 && a.columns == 1) return a.at(0, 0);
    return Value::error(ErrorCode::Value);
  }
  return v;
}

const RequestSpec *FindRequest(int number) {
  static const std::vector<const RequestSpec *> table = BuildTable();
  int base = number & ~xlIntl;
  auto it = std::lower_bound(table.begin(), table.end(), base,
                             [](const RequestSpec *row, int n) { return row->number < n; });
  return it != table.end() && (*it)->number == base ? *it : nullptr;
}

const char *RequestName(int xlfn) {
  int base = xlfn & ~xlIntl;
  if (const RequestSpec *row = FindRequest(base)) return row->name;
  if (const ExcelFunctionNumber *f = FindExcelFunctionNumber(base)) return f->name;
  return "unknown";
}

const char *ReturnCodeName(int code) {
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
    case xlretNotThreadSafe:
      return "xlretNotThreadSafe";
    case kRetInvAsyncContext:
      return "xlRetInvAsynchronousContext";
    default:
      return "?";
  }
}

// ---- the path ----

void Bridge::runAsCommand(size_t addin, const std::function<void()> &body) {
  assert(host_.onMainThread());
  pushFrame(addin, "a command", std::nullopt, CallerClass::kCommand, std::nullopt);
  body();
  popFrame();
}

int Bridge::request12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  return quickRequest(xlfn, count, args, result);
}

int Bridge::request4(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  return quickRequest(xlfn, count, args, result);
}

template <class R>
RequestContext Bridge::contextFor(R **args, int count) {
  CallFrame *frame = HostState::currentFrame();
  return RequestContext{ev_,      book_,          memory_,
                        host_,    frame,          frame ? frame->caller : CallerClass::kNone,
                        kIs12<R>, options_.check, reinterpret_cast<void *const *>(args),
                        count,    *this};
}

namespace {

constexpr int kMaxFastArguments = 3;

// An operand of a fast request that holds no reference, as FromRecord
// reads it; `refused` set (and an empty value returned) for any other
// record. The value is returned, not assigned, as an assignment of a Value
// costs a visit more.
template <class R>
Value ScalarOperand(const R &r, uint32_t callingSheet, bool &refused) {
  switch (r.xltype & ~kMemoryBits) {
    case xltypeNum:
      return RecordNumber(r.val.num);
    case xltypeInt:
      return Value::number(r.val.w);
    case xltypeBool:
      return Value::boolean(r.val.xbool != 0);
    case xltypeMissing:
      return Value::missing();
    case xltypeNil:
      return Value();
    case xltypeErr:
      if (std::optional<ErrorCode> e = RecordError(r.val.err)) return Value::error(*e);
      break;
    case xltypeStr:
      if (std::optional<Value> v = FromRecord(r, callingSheet)) return std::move(*v);
      break;
    default:
      break;
  }
  refused = true;
  return Value();
}

// The operands of one function's fast requests (MATCH's, INDEX's), kept
// per thread between its requests, so that a lookup makes no heap blocks
// and no Values for them: a reference operand keeps its slot's block and
// is rewritten there while no Value but its slot holds the block (one kept
// past its request keeps it; the slot then takes a new one). One set per
// thread: functions registered with $ may ask from several threads (a
// ThreadOwned one: a thread_local with a destructor crashes pool threads
// at their end under MinGW).
struct LookupOperands {
  Value values[kMaxFastArguments];
  std::shared_ptr<Reference> blocks[kMaxFastArguments];  // of the reference values
  bool holdsBlock[kMaxFastArguments] = {};               // values[i] is the reference to blocks[i]
  bool busy = false;  // a request of the thread reads `values` now
};

// Makes `slot` the operand of record `r` as FromRecord reads it: a one-area
// SRef or Ref as its reference in `block`, a plain value as ScalarOperand
// reads it. `holdsBlock` tells whether `slot` is the reference to `block`
// (kept up to date here): a block that no other Value holds is rewritten
// in place. The cells of a reference are read by the function itself,
// under the request's rule for cells not calculated yet, as on the general
// path. False for any other record (`slot` then holds nothing of use).
template <class R>
bool StoreOperand(const R &r, uint32_t callingSheet, Value &slot, std::shared_ptr<Reference> &block,
                  bool &holdsBlock) {
  uint32_t type = r.xltype & ~kMemoryBits;
  // A number lands in place: a slot that holds a number takes it without
  // a visit of the Value.
  if (type == xltypeInt || (type == xltypeNum && IsCellNumber(r.val.num))) {
    slot.setNumber(type == xltypeInt ? double(r.val.w) : r.val.num);
    holdsBlock = false;
    return true;
  }
  if (type != xltypeSRef && type != xltypeRef) {
    bool refused = false;
    slot = ScalarOperand(r, callingSheet, refused);
    holdsBlock = false;
    return !refused;
  }
  uint32_t sheet = 0;
  Area area;
  if (!OneAreaOf(r, callingSheet, sheet, area)) return false;
  // The slot and the block's own pointer: no one else reads the block.
  if (!holdsBlock || block.use_count() != 2) {
    block = std::make_shared<Reference>();
    block->areas.resize(1);
    slot = Value::reference(std::shared_ptr<const Reference>(block));
    holdsBlock = true;
  }
  assert(block->areas.size() == 1 && &slot.asReference() == block.get());
  block->sheetId = sheet;
  block->areas[0] = area;
  return true;
}

// True for the values whose records hold no memory: numbers, logicals,
// errors and empty cells.
bool HoldsNoMemory(const Value &v) {
  switch (v.kind()) {
    case Value::Kind::Number:
    case Value::Kind::Bool:
    case Value::Kind::Error:
    case Value::Kind::Empty:
      return true;
    default:
      return false;
  }
}

// The ledger's name of xlCoerce's answers, looked up once.
const char *CoerceName() {
  static const char *const name = RequestName(xlCoerce);
  return name;
}

// Excel's answer when memory ran out on a request's way: #VALUE! in
// `result` (when there is one), xlretFailed.
template <class R>
int OutOfMemory(R *result) {
  if (result != nullptr) StoreRecord(result, ErrorRecord<R>(xlerrValue));
  return xlretFailed;
}

}  // namespace

template <class R>
int Bridge::quickRequest(int xlfn, int count, R **args, R *result) {
  if (!options_.trace && !options_.check) {
    int base = xlfn & ~xlIntl;
    if (base == xlCoerce && count == 2) return quickCoerce(xlfn, args, result);
    if (base == xlFree && count == 1 && args != nullptr && args[0] != nullptr)
      return quickFree(args[0]);
  }
  return handle(xlfn, count, args, result);
}

template <class R>
int Bridge::quickCoerce(int xlfn, R **args, R *result) {
  const CallFrame *frame = HostState::currentFrame();
  if (args == nullptr || result == nullptr || args[0] == nullptr || args[1] == nullptr ||
      frame == nullptr || !frame->uncalced.empty())
    return handle(xlfn, 2, args, result);
  const R *mask = args[1];
  auto maskType = LoadField<decltype(mask->xltype)>(mask, offsetof(R, xltype));
  auto maskBits = LoadField<decltype(mask->val.w)>(mask, offsetof(R, val.w));
  std::optional<uint32_t> bits = CoerceMaskBits(double(maskBits));
  uint32_t sheet = 0;
  Area area;
  if ((maskType & ~kMemoryBits) != xltypeInt || !bits) return handle(xlfn, 2, args, result);
  if (KeepsReference(*bits)) return quickReference(xlfn, args, result);
  if (!TakesCellValue(*bits) || !OneCellRefOf(args[0], sheet, area))
    return handle(xlfn, 2, args, result);
  int code = kGeneralPath;
  try {
    code = coerceCell(frame->caller, CellAddress{sheet, area.firstRow, area.firstColumn}, *bits,
                      result);
  } catch (const std::bad_alloc &) {
    return OutOfMemory(result);
  }
  return code != kGeneralPath ? code : handle(xlfn, 2, args, result);
}

template <class R>
int Bridge::quickReference(int xlfn, R **args, R *result) {
  R source = LoadRecord(args[0]), out;
  uint32_t calling = (source.xltype & ~kMemoryBits) == xltypeSRef ? callingSheet() : 0, sheet = 0;
  Area area;
  if (!OneAreaOf(source, calling, sheet, area) || (!kIs12<R> && !FitsGrid4(area)))
    return handle(xlfn, 2, args, result);
  try {
    if (!pooledRef(sheet, area, out, CoerceName())) return handle(xlfn, 2, args, result);
  } catch (const std::bad_alloc &) {
    return OutOfMemory(result);
  }
  StoreRecord(result, out);
  return xlretSuccess;
}

template <class R>
int Bridge::quickFree(R *record) {
  auto type = LoadField<decltype(record->xltype)>(record, offsetof(R, xltype)) & ~kMemoryBits;
  if ((type & kTypesWithMemory) == 0) return xlretSuccess;  // nothing hangs off it
  if (type == xltypeStr &&
      LoadField<decltype(record->val.str)>(record, offsetof(R, val.str)) == SharedEmptyText<R>())
    NullRoot(record, xltypeStr);
  else
    FreeRecordQuietly(memory_, record);
  return xlretSuccess;
}

// xlFree, xlCoerce of one area given as SRef or Ref, and xlfMatch/xlfIndex
// of plain values and one-area references: the areas are read from the
// records and the answers written straight back, the lookups' operands
// kept in reused Values (LookupOperands), without heap blocks. Every
// answer and return code is the general path's, the reads of cells not
// calculated yet included. --check and --trace see every request on the
// general path; so do requests outside any call and those of a call that
// met a cell not calculated yet (their codes).
template <class R>
int Bridge::fastRequest(int base, int count, R **args, R *result) {
  if (options_.trace || options_.check) return kGeneralPath;
  const CallFrame *frame = HostState::currentFrame();
  if (frame == nullptr || !frame->uncalced.empty()) return kGeneralPath;
  switch (base) {
    case xlFree:
      return fastFree(count, args);
    case xlCoerce:
      return fastCoerce(frame->caller, count, args, result);
    case xlfMatch:
    case xlfIndex:
      return fastLookup(base, count, args, result);
    default:
      return kGeneralPath;
  }
}

template <class R>
int Bridge::fastCoerce(CallerClass caller, int count, R **args, R *result) {
  if (count < 1 || count > 2 || args == nullptr || result == nullptr || args[0] == nullptr ||
      (count == 2 && args[1] == nullptr))
    return kGeneralPath;
  R source = LoadRecord(args[0]), mask{};
  mask.xltype = xltypeMissing;
  if (count == 2) mask = LoadRecord(args[1]);
  uint32_t calling = (source.xltype & ~kMemoryBits) == xltypeSRef ? callingSheet() : 0, sheet = 0;
  Area area;
  if (!OneAreaOf(source, calling, sheet, area)) return kGeneralPath;
  if (int code = coerceArea(caller, sheet, area, mask, result); code != kGeneralPath) return code;
  // A mask given as a reference is no number: the general path refuses it.
  uint32_t maskType = mask.xltype & ~kMemoryBits;
  if (maskType == xltypeRef || maskType == xltypeSRef) return kGeneralPath;
  bool refused = false;  // a number or nothing: no cell is read
  Value bits = ScalarOperand(mask, calling, refused);
  if (refused) return kGeneralPath;
  RequestContext ctx = contextFor(args, count);
  Answer a = CoerceArea(ctx, sheet, area, bits);
  int code = a.code;
  if (!writeAnswer(a, result, CoerceName())) code = xlretFailed;
  return code;
}

template <class R>
int Bridge::fastLookup(int base, int count, R **args, R *result) {
  if (count < 2 || count > kMaxFastArguments || args == nullptr || result == nullptr)
    return kGeneralPath;
  // A request made while another one of the thread reads its operands (a
  // cell that the function calculates calls an XLL) takes the general path.
  bool match = base == xlfMatch;
  LookupOperands &kept = ThreadOwned<std::array<LookupOperands, 2>>()[match ? 0 : 1];
  if (kept.busy) return kGeneralPath;
  RequestContext ctx = contextFor(args, count);
  // The calling sheet is asked once, for the first SRef; other records
  // carry their sheet or none. A slot stored before a record refused
  // holds nothing anyone reads.
  uint32_t calling = 0;
  bool callingKnown = false;
  for (int i = 0; i < count; i++) {
    if (args[i] == nullptr) return kGeneralPath;
    R rec = LoadRecord(args[i]);
    if (!callingKnown && (rec.xltype & ~kMemoryBits) == xltypeSRef) {
      calling = ctx.callingSheet();
      callingKnown = true;
    }
    if (!StoreOperand(rec, calling, kept.values[i], kept.blocks[i], kept.holdsBlock[i]))
      return kGeneralPath;
  }
  // The ledger's names of the answers (MATCH's, INDEX's), looked up once.
  static const char *const names[] = {RequestName(xlfMatch), RequestName(xlfIndex)};
  kept.busy = true;
  struct Busy {
    bool &busy;
    ~Busy() { busy = false; }
  } reading{kept.busy};
  return answerNumbered(ctx, base, std::span<const Value>(kept.values, size_t(count)), result,
                        names[match ? 0 : 1]);
}

template <class R>
int Bridge::answerNumbered(RequestContext &ctx, int number, std::span<const Value> args, R *result,
                           const char *request) {
  NumberedResult r = CallNumbered(ctx, number, args);
  if (r.code == xlretSuccess) {
    R out;
    if (r.reference) {
      const Reference &ref = r.value.asReference();
      if (ref.areas.size() == 1 && pooledRef(ref.sheetId, ref.areas[0], out, request)) {
        StoreRecord(result, out);
        return xlretSuccess;
      }
    } else if (r.value.kind() == Value::Kind::Number) {
      // Most answers are numbers (MATCH's position) or errors (#N/A): no
      // parts to keep.
      StoreRecord(result, NumberRecord<R>(r.value.asNumber()));
      return xlretSuccess;
    } else if (r.value.kind() == Value::Kind::Error) {
      StoreRecord(result, ErrorRecord<R>(int(CApiError(r.value.asError()))));
      return xlretSuccess;
    } else if (HoldsNoMemory(r.value)) {
      RecordParts none;
      if (ToRecord(r.value, out, none)) {
        StoreRecord(result, out);
        return xlretSuccess;
      }
    }
  }
  Answer a = NumberedAnswer(std::move(r));
  int code = a.code;
  if (!writeAnswer(a, result, request)) code = xlretFailed;
  return code;
}

template <class R>
int Bridge::fastFree(int count, R **args) {
  if (count < 0 || count > kMaxRequestArguments || (count > 0 && args == nullptr))
    return kGeneralPath;
  // A null record is refused where it stands: the general path frees the
  // ones before it.
  for (int i = 0; i < count; i++)
    if (args[i] == nullptr) return kGeneralPath;
  for (int i = 0; i < count; i++) FreeRecordQuietly(memory_, args[i]);
  return xlretSuccess;
}

template <class R>
int Bridge::coerceArea(CallerClass caller, uint32_t sheet, const Area &area, const R &mask,
                       R *result) {
  uint32_t maskType = mask.xltype & ~kMemoryBits;
  if (maskType != xltypeInt && maskType != xltypeNum) return kGeneralPath;
  std::optional<uint32_t> bits =
      CoerceMaskBits(maskType == xltypeInt ? double(mask.val.w) : mask.val.num);
  if (!bits) return kGeneralPath;
  // A walk over a range coerces one reference after another to a Ref
  // (then reads its rectangle), or one cell after another to a value.
  if (KeepsReference(*bits)) {
    if (!kIs12<R> && !FitsGrid4(area)) return kGeneralPath;
    int code = xlretSuccess;
    if (!writeAnswer(Answer::ref(sheet, area), result, CoerceName())) code = xlretFailed;
    return code;
  }
  if (area.rows() != 1 || area.columns() != 1 || !TakesCellValue(*bits)) return kGeneralPath;
  return coerceCell(caller, CellAddress{sheet, area.firstRow, area.firstColumn}, *bits, result);
}

template <class R>
int Bridge::coerceCell(CallerClass caller, const CellAddress &at, uint32_t bits, R *result) {
  assert(TakesCellValue(bits));
  bool pending = false;
  Value v = ev_.cellValueUnder(at, PendingReadRule(caller), pending);
  if (pending) return kGeneralPath;  // the general path answers xlretUncalced
  if (v.isEmpty() && !CoerceKeeps(v, bits)) {
    // Most cells of a walk are empty: their answers hold no memory.
    uint32_t type = BlankCoercion(bits);
    assert(type == xltypeNum || type == xltypeStr || type == xltypeBool || type == xltypeInt);
    StoreBlankRecord(result, type);
    return xlretSuccess;
  }
  return coerceValue(std::move(v), bits, result);
}

template <class R>
int Bridge::coerceValue(Value v, uint32_t bits, R *result) {
  const char *name = CoerceName();
  R out;
  if (!CoerceKeeps(v, bits) ||
      (v.kind() == Value::Kind::Text && !pooledText(v.asText(), out, name))) {
    // A conversion, or a text longer than a pool block: as any answer.
    Answer a =
        CoerceKeeps(v, bits) ? Answer::of(std::move(v)) : CoerceScalar(v, bits, kIs12<R>, ev_);
    int code = a.code;
    if (!writeAnswer(a, result, name)) code = xlretFailed;
    return code;
  }
  if (v.kind() != Value::Kind::Text) {
    RecordParts none;  // a number, logical, error or empty cell holds no memory
    ToRecord(v, out, none);
  }
  StoreRecord(result, out);
  return xlretSuccess;
}

template <class R>
bool Bridge::pooledText(std::u16string_view text, R &out, const char *request) {
  void *room = memory_.adoptSmall(StringBytes<R>(text), callSerial(), request);
  if (room == nullptr) return false;
  WriteString(text, room, out);
  return true;
}

int Bridge::callerCode(CallerClasses allowed, bool threadSafe, const char *request) {
  const CallFrame *frame = host_.currentFrame();
  CallerClass caller = frame ? frame->caller : CallerClass::kNone;
  int code = xlretSuccess;
  std::string who;
  if (!allowed.allows(caller)) {
    code = caller == CallerClass::kNone ? xlretFailed : xlretInvXlfn;
    if (caller != CallerClass::kNone) who = std::string(" from a ") + CallerClassName(caller);
  } else if (!threadSafe && CallerIsThreadSafe(frame)) {
    code = xlretNotThreadSafe;
    who = " from a $ function";
  }
  if (code != xlretSuccess && options_.check)
    finding(std::string(request) + " is not allowed" + who + " (answered " + ReturnCodeName(code) +
            ")");
  return code;
}

// Memory running out anywhere on the path (engine values, the ledger) is
// Excel's out-of-memory answer: xlretFailed, the result #VALUE!; nothing
// unwinds into the XLL.
template <class R>
int Bridge::handle(int xlfn, int count, R **args, R *result) {
  try {
    // A recalculation makes millions of these: the fast paths come first
    // (and keep the general path's frame of locals off their way).
    if (int code = fastRequest(xlfn & ~xlIntl, count, args, result); code != kGeneralPath)
      return code;
    return serve(xlfn, count, args, result);
  } catch (const std::bad_alloc &) {
    return OutOfMemory(result);
  }
}

template <class R>
int Bridge::serve(int xlfn, int count, R **args, R *result) {
  int base = xlfn & ~xlIntl;
  if (base == kAsyncReturnNumber) return serveAnyThread(*FindRequest(base), count, args, result);
  const RequestSpec *row = FindRequest(base);
  const char *name = RequestName(base);
  std::string types;
  int code = xlretSuccess;
  if (count < 0 || count > kMaxRequestArguments)
    code = xlretInvCount;
  else if (count > 0 && args == nullptr)
    code = xlretInvXloper;
  // Only the trace shows the types; a recalculation makes millions of requests.
  if (options_.trace && code != xlretInvCount) {
    for (int i = 0; i < count && args != nullptr; i++) {
      if (!types.empty()) types += ", ";
      types += args[i] ? TypeName(LoadRecord(args[i]).xltype) : std::string("null");
    }
  }
  bool function = base >= 0 && base < kFunctionNumberLimit;
  bool command = base >= kFirstCommandNumber && base < kCommandNumberLimit;
  if (code == xlretSuccess && row == nullptr && !function && !command) code = xlretInvXlfn;
  if (code == xlretSuccess && row != nullptr && (count < row->minArgs || count > row->maxArgs))
    code = xlretInvCount;
  if (code == xlretSuccess)
    code = callerCode(row != nullptr ? row->callers
                      : command      ? kCommandCaller
                                     : kAnyCaller,
                      row == nullptr || row->threadSafe, name);
  if (code == xlretSuccess && UncalcedBlocks(host_.currentFrame(), base)) code = xlretUncalced;
  std::vector<Value> values;
  if (code == xlretSuccess && !(row != nullptr && row->rawArguments)) {
    uint32_t sheet = callingSheet();
    values.reserve(size_t(count));
    for (int i = 0; i < count && code == xlretSuccess; i++) {
      std::optional<Value> v =
          args[i] != nullptr ? FromRecord(LoadRecord(args[i]), sheet) : std::nullopt;
      if (!v)
        code = xlretInvXloper;
      else
        values.push_back(std::move(*v));
    }
  }
  Answer a = Answer::none();
  if (code == xlretSuccess) {
    RequestContext ctx = contextFor(args, count);
    if (row != nullptr)
      a = row->handler(ctx, values);
    else if (function)
      a = CallFunctionByNumber(ctx, base, values);
    else
      a = UnsupportedCommand(ctx, base);
    code = a.code;
  } else {
    a = Answer::fail(code);
  }
  if (result != nullptr && a.shape != Answer::Shape::kNone && !writeAnswer(a, result, name))
    code = xlretFailed;
  if (options_.trace) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%04X", unsigned(xlfn));
    emit(std::string("xllhost: trace: ") + (kIs12<R> ? "MdCallBack12 " : "MdCallBack ") + name +
         " " + number + " (" + types + ") -> " + std::to_string(code) + " " + ReturnCodeName(code));
  }
  return code;
}

// xlAsyncReturn comes from any thread of the XLL, even while the main
// thread is inside the engine: it is served without the frames, the engine
// or the ledger (its answer, TRUE or #VALUE!, holds no memory).
template <class R>
int Bridge::serveAnyThread(const RequestSpec &row, int count, R **args, R *result) {
  int code = xlretSuccess;
  if (count < row.minArgs || count > row.maxArgs)
    code = xlretInvCount;
  else if (args == nullptr)
    code = xlretInvXloper;
  if (code == xlretSuccess) {
    RequestContext ctx{ev_,      book_,   memory_,
                       host_,    nullptr, CallerClass::kNone,
                       kIs12<R>, false,   reinterpret_cast<void *const *>(args),
                       count,    *this};
    code = row.handler(ctx, {}).code;
  }
  if (result != nullptr) {
    R out{};
    out.xltype = xltypeBool;
    out.val.xbool = 1;
    StoreRecord(result, code == xlretSuccess ? out : ErrorRecord<R>(xlerrValue));
  }
  if (options_.trace)
    emit(std::string("xllhost: trace: ") + (kIs12<R> ? "MdCallBack12 " : "MdCallBack ") + row.name +
         " -> " + std::to_string(code) + " " + ReturnCodeName(code));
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
      case Answer::Shape::kValue:
        // A short text takes a slot of the ledger's pool, not a heap block.
        if (a.value.kind() == Value::Kind::Text && pooledText(a.value.asText(), out, request)) {
          pooled = true;
          break;
        }
        ok = ToRecord(a.value, out, parts);
        break;
      case Answer::Shape::kInt:
        out.xltype = xltypeInt;
        out.val.w = decltype(out.val.w)(a.integer);
        break;
      case Answer::Shape::kSheetId:
        out.xltype = xltypeRef;
        out.val.mref.lpmref = nullptr;
        out.val.mref.idSheet = a.sheet;
        break;
      case Answer::Shape::kSRef:
        ok = ToSRef(a.area, out);
        break;
      case Answer::Shape::kRef:
        ok = writeRef(a.sheet, a.area, out, parts, request, pooled);
        break;
      case Answer::Shape::kBigData:
        ok = writeBigData(a.bytes, out, request);
        pooled = true;  // the ledger holds it already
        break;
      case Answer::Shape::kHandle:
        out.xltype = xltypeBigData;
        out.val.bigdata.h.hdata = a.handle;
        out.val.bigdata.cbData = 0;
        break;
      case Answer::Shape::kNone:
        assert(false && "the caller leaves the result alone");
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
  R one;
  if (!ToSRef(area, one)) return false;
  if (pooledRef(sheet, area, out, request)) {
    pooled = true;
    return true;
  }
  return ToRecord(Value::reference(Reference{sheet, {area}}), out, parts);
}

template <class R>
bool Bridge::pooledRef(uint32_t sheet, const Area &area, R &out, const char *request) {
  using MultiRect = std::remove_pointer_t<decltype(out.val.mref.lpmref)>;
  if (!kIs12<R> && !FitsGrid4(area)) return false;
  auto *m = static_cast<MultiRect *>(memory_.adoptSmall(sizeof(MultiRect), callSerial(), request));
  if (m == nullptr) return false;
  m->count = 1;
  if constexpr (kIs12<R>)
    m->reftbl[0] = RectOf12(area);
  else
    m->reftbl[0] = RectOf4(area);
  std::memset(&out, 0, sizeof out);
  out.xltype = xltypeRef;
  out.val.mref.lpmref = m;
  out.val.mref.idSheet = sheet;
  return true;
}

uint64_t Bridge::callSerial() const {
  const CallFrame *f = HostState::currentFrame();
  return f == nullptr ? 0 : f->serial;
}

template <class R>
bool Bridge::writeBigData(const std::vector<unsigned char> &bytes, R &out, const char *request) {
  void *block = memory_.adoptBigData(bytes.size(), callSerial(), request);
  if (block == nullptr) return false;
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  std::memset(&out, 0, sizeof out);
  out.xltype = xltypeBigData;
  out.val.bigdata.h.hdata = block;
  out.val.bigdata.cbData = int32_t(bytes.size());
  return true;
}

}  // namespace xllhost
