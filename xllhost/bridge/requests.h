// The contract of a C API request handler: who may ask (caller classes),
// what a handler answers (Answer), what it may read and change
// (RequestContext), and the table of requests, one group of rows per file
// (requests_<group>.cpp) that the dispatcher (dispatch.cpp) serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "xllhost/bridge/memory_ledger.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/value.h"
#include "xllhost/engine/workbook.h"

namespace xllhost {

class Bridge;
struct HostState;
struct CallFrame;

// Who is calling back, as Excel tells the classes apart. Bits, so that a
// request row names every class it allows.
enum class CallerClass : uint8_t {
  kNone = 0x1,           // no call of an XLL in progress
  kFunction = 0x2,       // a worksheet function without # (class 1)
  kMacroFunction = 0x4,  // a # function (class 2)
  kCommand = 0x8,        // a command, xlAuto* or xlAddInManagerInfo* (class 3)
};

// A set of caller classes.
struct CallerClasses {
  uint8_t bits = 0;
  constexpr bool allows(CallerClass c) const { return (bits & uint8_t(c)) != 0; }
};

constexpr CallerClasses operator|(CallerClass a, CallerClass b) {
  return CallerClasses{uint8_t(uint8_t(a) | uint8_t(b))};
}
constexpr CallerClasses operator|(CallerClasses a, CallerClass b) {
  return CallerClasses{uint8_t(a.bits | uint8_t(b))};
}

// The usual sets: any call of an XLL (classes 1-3); # functions and
// commands (classes 2-3); commands only (class 3).
constexpr CallerClasses kAnyCaller =
    CallerClass::kFunction | CallerClass::kMacroFunction | CallerClass::kCommand;
constexpr CallerClasses kMacroCaller = CallerClass::kMacroFunction | CallerClass::kCommand;
constexpr CallerClasses kCommandCaller{uint8_t(CallerClass::kCommand)};

// "worksheet function", "# function", "command", "no call": for messages.
const char *CallerClassName(CallerClass c);

// What a request answers, before the dispatcher writes it in the caller's
// record form (host memory it needs goes into the ledger).
struct Answer {
  enum class Shape {
    kValue,    // `value` as ToRecord writes it
    kInt,      // xltypeInt of `integer` (cut to 16 bits in the XLOPER form)
    kSheetId,  // xltypeRef with no rectangle list and `sheet` as its id
    kSRef,     // xltypeSRef of `area`
    kRef,      // one-area xltypeRef of `area` on `sheet`
    kBigData,  // xltypeBigData: a host block holding `bytes`, freed by xlFree
    kHandle,   // xltypeBigData: `handle` in h.hdata, cbData 0, nothing to free
    kNone,     // the result record is left as it is (xlFree)
  };
  int code = xlretSuccess;
  Shape shape = Shape::kValue;
  Value value;
  int32_t integer = 0;
  uint32_t sheet = 0;
  Area area;
  std::vector<unsigned char> bytes;
  void *handle = nullptr;

  // User-provided, so that the members are set one by one: the implicit
  // constructor clears the whole record with a slow string instruction,
  // on every request.
  Answer() noexcept {}

  // Inline: a request makes one, and the fast paths make millions.
  static Answer of(Value v) {
    Answer a;
    a.value = std::move(v);
    return a;
  }
  static Answer ofInt(int32_t n) {
    Answer a;
    a.shape = Shape::kInt;
    a.integer = n;
    return a;
  }
  static Answer sheetId(uint32_t sheet);
  static Answer sref(const Area &area);
  static Answer ref(uint32_t sheet, const Area &area);
  static Answer bigData(std::vector<unsigned char> bytes);
  static Answer ofHandle(void *handle);
  static Answer none();
  // A refused request: `code` (not xlretSuccess), the result #VALUE!.
  static Answer fail(int code);
};

// What a handler sees of the host for one request. The references live
// for the request; the handler keeps none of them.
struct RequestContext {
  Evaluator &ev;
  Workbook &book;
  HostMemory &memory;
  HostState &host;
  // The innermost call of an XLL in progress, null when there is none.
  CallFrame *frame;
  CallerClass caller;
  bool form12;  // the request came through MdCallBack12 (XLOPER12)
  bool check;   // --check: report the XLL's faults
  // The argument records as the XLL passed them (LPXLOPER12 or LPXLOPER by
  // `form12`), for rows with `rawArguments`; read them with LoadRecord.
  void *const *records;
  int recordCount;
  Bridge &bridge;

  // The sheet of the calling cell, else the active sheet.
  uint32_t callingSheet() const;
  // The index of the calling XLL, nullopt outside any call.
  std::optional<size_t> callingAddin() const;
  // One line for the user (alerts, refusals): the bridge's report sink.
  void say(const std::string &line) const;
  // A --check finding: counted and reported with the frame's function and
  // cell. The caller checks `check` first.
  void finding(const std::string &message) const;
  // Counts a finding already said in another form (a refused registration).
  void countFinding() const;
  // Defines registration `index`'s function text in the evaluator as a call
  // of its procedure.
  void defineWorksheetFunction(size_t index) const;
  // True when the caller is a thread-safe ($) worksheet function.
  bool callerIsThreadSafe() const;
  // Calls registration `index` as a formula in the calling cell would, its
  // arguments prepared by its type text; the value the cell would show.
  Value callRegistration(size_t index, std::span<const Value> args) const;
};

// CallerIsThreadSafe, CallingCellOf and CallingSheetOf, which read a
// frame: registry.h.

// A request's handler. `args` are the decoded arguments (empty for rows
// with `rawArguments`). Failure: an Answer with a code; never throws.
using RequestHandler = Answer (*)(RequestContext &ctx, std::span<const Value> args);

// One request the host answers.
struct RequestSpec {
  int number;        // without xlIntl
  const char *name;  // "xlCoerce": for traces and messages
  int minArgs, maxArgs;
  CallerClasses callers;  // others get xlretInvXlfn
  bool threadSafe;        // allowed from $ functions
  bool rawArguments;      // the handler reads ctx.records, not decoded values
  RequestHandler handler;
};

// The rows of each group, defined in the group's file.
std::span<const RequestSpec> MemoryRequests();
std::span<const RequestSpec> IdentityRequests();
std::span<const RequestSpec> RegistrationRequests();
std::span<const RequestSpec> EvaluationRequests();
std::span<const RequestSpec> CommandRequests();
std::span<const RequestSpec> PersistenceRequests();
std::span<const RequestSpec> AsyncRequests();

// xlAsyncReturn, the one request an XLL may make from a thread of its own,
// even while the main thread is inside the engine: the dispatcher serves
// it without frames, engine or ledger (requests_async.cpp). A handle that
// is unknown, answered already or from an earlier recalculation gets
// kRetInvAsyncContext (xlRetInvAsynchronousContext).
constexpr int kAsyncReturnNumber = 0x4010;
constexpr int kRetInvAsyncContext = 256;

// The row of request `number` (xlIntl ignored), null when no group has it.
const RequestSpec *FindRequest(int number);

// Numbers below this are worksheet functions (xlUDF 255 among them),
// answered by CallFunctionByNumber unless a group has a row for them.
constexpr int kFunctionNumberLimit = 0x1000;

// A worksheet function by its number, as a formula in the calling cell
// would call it (requests_evaluation.cpp). Unknown number: xlretInvXlfn.
Answer CallFunctionByNumber(RequestContext &ctx, int number, std::span<const Value> args);

// What a call by number gives before it becomes an Answer: the return code
// (xlretSuccess when the function ran), and its value: a reference where
// `reference` (a function that returns references), else plain values.
struct NumberedResult {
  int code = xlretSuccess;
  bool reference = false;
  Value value;
};

// CallFunctionByNumber in two steps, for a fast path that writes common
// values straight into a record: the call, and its Answer (one area of a
// reference as xltypeRef).
NumberedResult CallNumbered(RequestContext &ctx, int number, std::span<const Value> args);
Answer NumberedAnswer(NumberedResult r);

// A command number (0x8000..0x8FFF) that no group answers
// (requests_commands.cpp): xlretInvXlfn and a line naming the command.
Answer UnsupportedCommand(RequestContext &ctx, int number);
constexpr int kFirstCommandNumber = 0x8000, kCommandNumberLimit = 0x9000;

// The C API name of a request number ("xlCoerce", "xlfMATCH"); "unknown"
// for others. The xlIntl bit is ignored. The text lives as long as the
// program.
const char *RequestName(int xlfn);
// "xlretSuccess", ... for a return code.
const char *ReturnCodeName(int code);

// xlFree of the records in ctx.records (requests_memory.cpp): each one's
// host memory handed back and its pointer nulled; xlretSuccess, or
// xlretInvXloper at the first null record (the ones before it freed).
int FreeRecords(RequestContext &ctx);
// xlFree of one record `p` (not null) as FreeRecords frees it, without
// --check's findings: for the fast path.
void FreeRecordQuietly(HostMemory &memory, XLOPER12 *p);
void FreeRecordQuietly(HostMemory &memory, XLOPER *p);
// xlCoerce of a reference source of one area on `sheet` with the mask
// argument `mask` (Missing or empty: none), as the memory group answers it
// (requests_memory.cpp), the cells read under PendingReads.
Answer CoerceArea(RequestContext &ctx, uint32_t sheet, const Area &area, const Value &mask);
// One scalar (an empty cell or an omitted argument included) as xlCoerce's
// `mask` asks (requests_memory.cpp; the fast path of one cell too):
// unchanged when CoerceKeeps, a blank as BlankCoercion names, else the
// first scalar target it converts to, else a 1x1 array under a Multi mask,
// else xlretInvXloper. Errors stay errors whatever the mask. The
// workbook's date system (for date texts) is read from `ev` only when a
// number is asked for.
Answer CoerceScalar(const Value &v, uint32_t mask, bool form12, Evaluator &ev);

// The value rules' coercions for handlers, without their error codes: a
// failed one is the handler's #VALUE! or failed request.
std::optional<double> NumberOf(const Value &v, bool date1904);
std::optional<bool> BoolOf(const Value &v);
std::optional<std::u16string> TextOf(const Value &v);
// A scalar as a scalar type letter reads it: a reference's value for the
// calling cell (implicit intersection), a one-cell array's element; a
// larger array has none (#VALUE!).
Value ScalarOf(Evaluator &ev, const Value &v);

}  // namespace xllhost
