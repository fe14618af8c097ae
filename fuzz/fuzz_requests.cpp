/*
** Fuzz target: C API requests as a hostile or buggy XLL makes them. Numbers
** from the bridge's table, worksheet functions, commands, unknown numbers and
** the xlIntl bit; counts from -1 to 256; argument records of every type code
** in both forms (parts sized as their counts claim, or null); results freed
** once, twice, through a copy or never; from no call, a command, a worksheet
** function and a # function (the probe XLL fuzz_requests_probe.xll calls
** back into FuzzRequestsHook), with recalculations of a small workbook.
*/
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/record_form.h"
#include "xlapi/xlcall.h"
#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/loader.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/workbook.h"

namespace {

constexpr const char *kProbeFile = "fuzz_requests_probe.xll";

// Bounds of one input's work: rounds, requests per call, decoded argument
// records per request, array cells and reference areas per record.
enum {
  kMaxRounds = 10,
  kMaxRequestsPerCall = 6,
  kMaxDecodedArgs = 6,
  kMaxCells = 64,
  kMaxClaimedCells = 1 << 18,
  kMaxAreas = 300,
  kMaxNesting = 1,
  kResultRoom = 64  // bytes: either form of record fits, read as either form
};

// Texts an XLL passes that reach the handlers' real paths.
const char *const kTexts[] = {
    "Sheet1",   "Data",       "[Book1]Sheet1", "=A1+1",        "SUM(A1:B2)", "=Data!A1:B3",
    "FUZZBODY", "FuzzBody",   "FUZZCOMMAND",   "FuzzCommand",  "FuzzMacro",  "Q",
    "QQ",       "JJ#",        "!Hidden",       "Hidden",       "=1/0",       "1+",
    "",         "xlAutoOpen", "Rate",          "=\"a\"&\"b\"", "A1",         "UNKNOWN.FN"};

// Blocks that back one input's records, zero-filled and freed at its end.
class Blocks {
 public:
  void *take(size_t bytes) {
    blocks_.push_back(std::make_unique<unsigned char[]>(bytes ? bytes : 1));
    memset(blocks_.back().get(), 0, bytes ? bytes : 1);
    return blocks_.back().get();
  }

 private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

using fuzzform::Form;

// The state of one input, reached from the hook.
struct Run {
  FuzzInput in;
  Blocks blocks;
  xllhost::Bridge *bridge = nullptr;
  std::vector<int> numbers;  // the table's request numbers
  uint32_t sheets[2] = {0, 0};
  uint32_t lastSheetId = 0;  // from a reference the bridge answered
  bool armed = false;        // the hook makes requests
  int depth = 0;             // hook calls in progress
};
Run *Current = nullptr;

// A zero block that the pointer fields of unknown type codes point at.
alignas(16) unsigned char Zeros[1 << 16];

template <class R>
void DecodeRecord(Run &run, R &out, int nesting);

template <class R>
void DecodeString(Run &run, R &out) {
  using Char = typename Form<R>::Char;
  FuzzInput *in = &run.in;
  uint8_t kind = FuzzByte(in);
  if (kind < 16) {
    out.val.str = nullptr;
    return;
  }
  std::string text;
  uint32_t count;
  if (kind < 128) {
    text = kTexts[FuzzBelow(in, sizeof kTexts / sizeof *kTexts)];
    count = uint32_t(text.size());
  } else if (kind < 224) {
    count = FuzzBelow(in, 40);
  } else {
    // Counts at and past the form's limits, the block as long as they claim.
    static const uint32_t kEdges[] = {255, 256, 32767, 32768, 40000, 0xFFFF};
    count = kEdges[FuzzBelow(in, sizeof kEdges / sizeof *kEdges)];
  }
  if (count > Form<R>::kMostCount) count = Form<R>::kMostCount;
  Char *units = static_cast<Char *>(run.blocks.take(sizeof(Char) * (count + 1)));
  units[0] = Char(count);
  for (uint32_t i = 0; i < count; i++)
    units[i + 1] = i < text.size() ? Char(text[i]) : Char(i < 40 ? FuzzU16(in) : 'x');
  out.val.str = units;
}

template <class Ref>
void DecodeRect(FuzzInput *in, Ref &rect) {
  using Row = decltype(rect.rwFirst);
  using Column = decltype(rect.colFirst);
  uint8_t kind = FuzzByte(in);
  if (kind < 160) {
    // Small areas near the top left of the sheet, where the book's cells are.
    rect.rwFirst = Row(FuzzBelow(in, 6));
    rect.rwLast = Row(rect.rwFirst + FuzzBelow(in, 4));
    rect.colFirst = Column(FuzzBelow(in, 5));
    rect.colLast = Column(rect.colFirst + FuzzBelow(in, 3));
  } else {
    rect.rwFirst = Row(FuzzBound(in));
    rect.rwLast = Row(FuzzBound(in));
    rect.colFirst = Column(FuzzBound(in));
    rect.colLast = Column(FuzzBound(in));
  }
}

uint32_t SheetId(Run &run) {
  switch (FuzzBelow(&run.in, 6)) {
    case 0:
      return 0;
    case 1:
      return run.sheets[0];
    case 2:
      return run.sheets[1];
    case 3:
      return run.lastSheetId;
    case 4:
      return FuzzU32(&run.in);
    default:
      return run.lastSheetId + 1;
  }
}

template <class R>
void DecodeReference(Run &run, R &out) {
  using MRef = typename Form<R>::MRef;
  using Ref = typename Form<R>::Ref;
  FuzzInput *in = &run.in;
  uint8_t kind = FuzzByte(in);
  out.val.mref.idSheet = decltype(out.val.mref.idSheet)(SheetId(run));
  if (kind < 8) {
    out.val.mref.lpmref = nullptr;
    return;
  }
  uint32_t count = kind < 160 ? 1 : kind < 224 ? FuzzBelow(in, 5) : FuzzBelow(in, kMaxAreas + 1);
  // The list as long as its count claims, at least the one rectangle the
  // type holds.
  size_t bytes = sizeof(MRef) + sizeof(Ref) * (count > 1 ? count - 1 : 0);
  MRef *mref = static_cast<MRef *>(run.blocks.take(bytes));
  mref->count = decltype(mref->count)(count);
  for (uint32_t i = 0; i < (count > 1 ? count : 1); i++) DecodeRect(in, mref->reftbl[i]);
  out.val.mref.lpmref = mref;
}

template <class R>
void DecodeArray(Run &run, R &out, int nesting) {
  using Count = decltype(out.val.array.rows);
  FuzzInput *in = &run.in;
  uint8_t kind = FuzzByte(in);
  int64_t rows, columns;
  if (kind < 200) {
    rows = 1 + FuzzBelow(in, 8);
    columns = 1 + FuzzBelow(in, kMaxCells / rows);
  } else {
    // Shapes Excel refuses: empty, negative, past the grid or 2^24 cells.
    static const int64_t kOdd[][2] = {{0, 0},         {0, 3},     {3, 0},       {-1, 2},
                                      {2, -1},        {1, 16385}, {1048577, 1}, {65536, 257},
                                      {4097, 4097},   {1, 257},   {-65536, 1},  {0x7FFFFFFF, 2},
                                      {2, 0x7FFFFFFF}};
    const int64_t *shape = kOdd[FuzzBelow(in, sizeof kOdd / sizeof *kOdd)];
    rows = shape[0];
    columns = shape[1];
  }
  out.val.array.rows = Count(rows);
  out.val.array.columns = Count(columns);
  // The elements as many as the record's own fields claim, the first few
  // decoded and the rest empty; past kMaxClaimedCells (more than Excel's
  // 2^24 elements, or an empty shape) one, which the host never reads.
  int64_t claimed = int64_t(out.val.array.rows) * int64_t(out.val.array.columns);
  size_t cells = claimed > 0 && claimed <= kMaxClaimedCells ? size_t(claimed) : 1;
  if (FuzzByte(in) < 8) {
    out.val.array.lparray = nullptr;
    return;
  }
  R *elements = static_cast<R *>(run.blocks.take(sizeof(R) * cells));
  for (size_t i = 0; i < cells; i++) {
    if (i < kMaxCells)
      DecodeRecord(run, elements[i], nesting - 1);
    else
      elements[i].xltype = xltypeNil;
  }
  out.val.array.lparray = elements;
}

template <class R>
void DecodeBigData(Run &run, R &out) {
  FuzzInput *in = &run.in;
  uint8_t kind = FuzzByte(in);
  if (kind < 16) {
    out.val.bigdata.h.lpbData = nullptr;
    out.val.bigdata.cbData = int32_t(FuzzBound(in));
  } else if (kind < 48) {
    // A handle: cbData 0, hdata at a block of the XLL's.
    out.val.bigdata.h.hdata = run.blocks.take(256);
    out.val.bigdata.cbData = 0;
  } else if (kind < 64) {
    out.val.bigdata.h.lpbData = static_cast<unsigned char *>(run.blocks.take(8));
    out.val.bigdata.cbData = -int32_t(1 + FuzzBelow(in, 1000));
  } else {
    uint32_t bytes = FuzzBelow(in, 300);
    auto *data = static_cast<unsigned char *>(run.blocks.take(bytes));
    for (uint32_t i = 0; i < bytes && i < 16; i++) data[i] = FuzzByte(in);
    out.val.bigdata.h.lpbData = data;
    out.val.bigdata.cbData = int32_t(bytes);
  }
}

// An argument record of any type code: its parts in run.blocks, as long as
// the record's counts claim (or null); an unknown code's pointer fields at
// Zeros. `nesting` 0: no arrays inside.
template <class R>
void DecodeRecord(Run &run, R &out, int nesting) {
  using Type = typename Form<R>::Type;
  FuzzInput *in = &run.in;
  memset(&out, 0, sizeof out);
  uint8_t kind = FuzzByte(in);
  switch (kind % 16) {
    case 0:
      out.xltype = xltypeNum;
      out.val.num = FuzzDouble(in);
      break;
    case 1:
    case 2:
      out.xltype = xltypeStr;
      DecodeString(run, out);
      break;
    case 3:
      out.xltype = xltypeBool;
      out.val.xbool = decltype(out.val.xbool)(FuzzByte(in) < 200 ? FuzzByte(in) % 2 : FuzzU32(in));
      break;
    case 4:
      out.xltype = xltypeErr;
      out.val.err = decltype(out.val.err)(FuzzByte(in) < 200 ? 7 * FuzzBelow(in, 7) : FuzzU32(in));
      break;
    case 5:
      out.xltype = xltypeInt;
      out.val.w = decltype(out.val.w)(FuzzBound(in));
      break;
    case 6:
      out.xltype = xltypeMissing;
      break;
    case 7:
      out.xltype = xltypeNil;
      break;
    case 8:
      out.xltype = xltypeSRef;
      out.val.sref.count = decltype(out.val.sref.count)(FuzzByte(in) < 224 ? 1 : FuzzU16(in));
      DecodeRect(in, out.val.sref.ref);
      break;
    case 9:
    case 10:
      out.xltype = xltypeRef;
      DecodeReference(run, out);
      break;
    case 11:
      if (nesting > 0) {
        out.xltype = xltypeMulti;
        DecodeArray(run, out, nesting);
      } else {
        out.xltype = xltypeNum;
      }
      break;
    case 12:
      out.xltype = xltypeBigData;
      DecodeBigData(run, out);
      break;
    case 13:
      out.xltype = xltypeFlow;
      out.val.flow.rw = decltype(out.val.flow.rw)(FuzzBound(in));
      break;
    default: {
      // An unknown or combined code.
      out.xltype = Type(FuzzU32(in));
      void *zeros = Zeros;
      memcpy(&out.val, &zeros, sizeof zeros);
      return;
    }
  }
  // Memory bits on a record an XLL owns: the host must not free it.
  uint8_t bits = FuzzByte(in);
  if (bits >= 224) out.xltype = Type(out.xltype | (bits % 2 ? xlbitXLFree : xlbitDLLFree));
  if (bits == 255) out.xltype = Type(out.xltype | xlbitXLFree | xlbitDLLFree);
}

int RequestNumber(Run &run) {
  FuzzInput *in = &run.in;
  int number;
  switch (FuzzBelow(in, 8)) {
    case 0:
    case 1:
    case 2:
      number = run.numbers[FuzzBelow(in, uint32_t(run.numbers.size()))];
      break;
    case 3:
      number = int(FuzzBelow(in, 0x1000));  // worksheet functions, xlUDF 255 among them
      break;
    case 4:
      number = 0x8000 + int(FuzzBelow(in, 0x1000));  // commands
      break;
    case 5:
      number = 0x4000 + int(FuzzBelow(in, 0x40));  // specials, known and not
      break;
    case 6:
      number = int(FuzzU32(in));
      break;
    default: {
      static const int kHot[] = {0x4000, 0x4002, 0x4003, 0x4004, 0x4005, 149,    88,
                                 257,    255,    0x400C, 0x400D, 0x4010, 0x4011, 89,
                                 186,    64,     29,     4,      0x8076, 0x4001, 0x4009};
      number = kHot[FuzzBelow(in, sizeof kHot / sizeof *kHot)];
    }
  }
  if (FuzzByte(in) >= 224) number |= xlIntl;
  return number;
}

int RequestCount(FuzzInput *in, int decoded) {
  uint8_t kind = FuzzByte(in);
  if (kind < 200) return decoded;
  static const int kCounts[] = {-1, 0, 1, 2, 30, 31, 32, 254, 255, 256};
  return kCounts[FuzzBelow(in, sizeof kCounts / sizeof *kCounts)];
}

template <class R>
int Call(Run &run, int number, int count, R **args, R *result) {
  if constexpr (std::is_same_v<R, XLOPER12>)
    return run.bridge->request12(number, count, args, result);
  else
    return run.bridge->request4(number, count, args, result);
}

// What the XLL does with an answer it got: frees it once, twice, through a
// copy after the original, in the other form, or never.
template <class R>
void Dispose(Run &run, R *result) {
  FuzzInput *in = &run.in;
  R record;
  memcpy(&record, result, sizeof record);
  if ((record.xltype & 0xFFF) == xltypeRef && FuzzByte(in) < 128)
    run.lastSheetId = uint32_t(record.val.mref.idSheet);
  R *one[] = {result};
  switch (FuzzBelow(in, 6)) {
    case 0:
      return;  // never: the bridge keeps it until it closes
    case 1:
      Call(run, xlFree, 1, one, static_cast<R *>(nullptr));
      return;
    case 2:
      Call(run, xlFree, 1, one, static_cast<R *>(nullptr));
      Call(run, xlFree, 1, one, static_cast<R *>(nullptr));
      return;
    case 3: {
      R copy = record;
      R *twice[] = {result, &copy};
      Call(run, xlFree, 2, twice, result);
      return;
    }
    case 4: {
      // A null record among those freed: the ones before it are freed.
      R *some[] = {result, nullptr};
      Call(run, xlFree, 2, some, static_cast<R *>(nullptr));
      return;
    }
    default: {
      using Other = std::conditional_t<std::is_same_v<R, XLOPER12>, XLOPER, XLOPER12>;
      Other *other[] = {reinterpret_cast<Other *>(result)};
      Call(run, xlFree, 1, other, static_cast<Other *>(nullptr));
      Call(run, xlFree, 1, one, static_cast<R *>(nullptr));
    }
  }
}

template <class R>
void OneRequest(Run &run) {
  FuzzInput *in = &run.in;
  int number = RequestNumber(run);
  int decoded = int(FuzzBelow(in, kMaxDecodedArgs + 1));
  R *records = static_cast<R *>(run.blocks.take(sizeof(R) * size_t(decoded)));
  for (int i = 0; i < decoded; i++) DecodeRecord(run, records[i], kMaxNesting);
  int count = RequestCount(in, decoded);
  // The pointer list as long as the count claims: past the decoded records
  // the pointers are null or repeat the first.
  size_t listed = size_t(count > decoded ? count : decoded);
  R **args = static_cast<R **>(run.blocks.take(sizeof(R *) * listed));
  bool repeat = FuzzByte(in) < 128;
  for (size_t i = 0; i < listed; i++)
    args[i] = int(i) < decoded ? &records[i] : repeat && decoded > 0 ? &records[0] : nullptr;
  uint8_t nulls = FuzzByte(in);
  if (nulls >= 240 && decoded > 0) args[FuzzBelow(in, uint32_t(decoded))] = nullptr;
  R **passed = nulls >= 248 ? nullptr : args;
  // The result room, read as either form by a mismatched free.
  R *result = static_cast<R *>(run.blocks.take(kResultRoom));
  uint8_t room = FuzzByte(in);
  if (room >= 128) {
    // Garbage the XLL left in its result record: the host overwrites it.
    result->xltype = decltype(result->xltype)(xltypeStr | xlbitDLLFree);
    result->val.str = reinterpret_cast<typename Form<R>::Char *>(Zeros);
  }
  int code = Call(run, number, count, passed, room < 16 ? nullptr : result);
  if (code == xlretSuccess && room >= 16) Dispose(run, result);
}

void Requests(Run &run) {
  int n = 1 + int(FuzzBelow(&run.in, kMaxRequestsPerCall));
  for (int i = 0; i < n && !FuzzInputExhausted(&run.in); i++) {
    if (FuzzByte(&run.in) % 2)
      OneRequest<XLOPER12>(run);
    else
      OneRequest<XLOPER>(run);
  }
}

void Recalculate(Run &run, xllhost::Evaluator &ev) {
  run.bridge->beginRecalculation();
  ev.recalculate();
  run.bridge->endRecalculation();
}

// A small book: two sheets, constants, formulas across them.
void FillBook(xllhost::Workbook &book, Run &run) {
  run.sheets[0] = book.addSheet(u"Sheet1");
  run.sheets[1] = book.addSheet(u"Data");
  book.setValue({run.sheets[0], 0, 0}, xllhost::Value::number(1.5));
  book.setValue({run.sheets[0], 1, 0}, xllhost::Value::text(u"abc"));
  book.setValue({run.sheets[0], 2, 0}, xllhost::Value::boolean(true));
  book.setValue({run.sheets[0], 0, 1}, xllhost::Value::error(xllhost::ErrorCode::NA));
  book.setFormula({run.sheets[0], 1, 1}, u"A1*2+Data!A2");
  book.setFormula({run.sheets[0], 2, 1}, u"SUM(Data!A1:A4)");
  for (int32_t r = 0; r < 4; ++r) {
    book.setValue({run.sheets[1], r, 0}, xllhost::Value::number(r * 2.5 - 1));
    book.setValue({run.sheets[1], r, 1}, xllhost::Value::text(r % 2 ? u"b" : u"a"));
  }
  book.setFormula({run.sheets[1], 4, 0}, u"Sheet1!B2+1");
}

// The table's request numbers, once.
std::vector<int> TableNumbers() {
  std::vector<int> numbers;
  for (int n = 0; n < 0x10000; n++)
    if (xllhost::FindRequest(n) != nullptr && (n & xlIntl) == 0) numbers.push_back(n);
  return numbers;
}

}  // namespace

// Called by the probe's procedures from inside their calls; `kind` (which
// procedure) does not matter: the frame the bridge made tells the caller.
extern "C" __attribute__((visibility("default"))) void FuzzRequestsHook(int kind) {
  (void)kind;
  Run *run = Current;
  if (run == nullptr || !run->armed || run->depth > 0) return;
  run->depth++;
  Requests(*run);
  run->depth--;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<int> numbers = TableNumbers();
  // The probe stays loaded between inputs: each bridge's close would
  // otherwise unload and load it again.
  static xllhost::LoadedLibrary keep;
  static const std::string probe = xllhost::ProgramFolder() + kProbeFile;
  if (!keep.isOpen()) {
    std::string error;
    FUZZ_CHECK(keep.open(probe, error), "the probe XLL loads");
  }
  Run run;
  FuzzInputInit(&run.in, data, size);
  run.numbers = numbers;
  xllhost::Workbook book;
  FillBook(book, run);
  xllhost::Evaluator ev(book);
  xllhost::DefineBuiltins(ev);
  ev.pinClock(45000.5);
  ev.seedRandom(7);
  xllhost::BridgeOptions options;
  uint8_t flags = FuzzByte(&run.in);
  options.check = flags & 1;
  options.trace = flags & 2;
  options.report = [](const std::string &) {};
  xllhost::Bridge bridge(book, ev, options);
  run.bridge = &bridge;
  Current = &run;
  std::string error;
  FUZZ_CHECK(bridge.load(probe, error).has_value(), "the probe XLL is an XLL");
  bridge.callAuto(0, "xlAutoOpen");
  Recalculate(run, ev);
  for (int round = 0; round < kMaxRounds && !FuzzInputExhausted(&run.in); round++) {
    switch (FuzzBelow(&run.in, 6)) {
      case 0:
        run.armed = true;
        Requests(run);  // no call in progress
        break;
      case 1:
        run.armed = true;
        bridge.runAsCommand(0, [&] { Requests(run); });
        break;
      case 2:
      case 3: {
        // A worksheet function's or # function's frame: a formula calls the
        // probe, which calls the hook.
        xllhost::CellAddress at{run.sheets[FuzzBelow(&run.in, 2)], 6, 4};
        book.setFormula(at, FuzzByte(&run.in) % 2 ? u"FUZZBODY()" : u"FUZZMACRO()");
        run.armed = true;
        Recalculate(run, ev);
        break;
      }
      default:
        run.armed = false;
        Recalculate(run, ev);
    }
    run.armed = false;
  }
  bridge.closeAll();
  Current = nullptr;
  return 0;
}
