// Worksheet calls of registered functions: each argument prepared as its
// type letter asks (values, pointers, texts, in-place buffers, FP arrays,
// records, the asynchronous handle), the procedure invoked under a crash
// guard, and its result read back as Excel reads it: the return value, or
// the argument a return digit or an F/G return letter names.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/crash_guard.h"
#include "xllhost/bridge/thread_owned.h"
#include "xllhost/bridge/uncalced.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

// The memory of an argument that the call may change (a return digit's or
// an F/G return letter's argument), with the room it has.
struct KeptArgument {
  const void *data = nullptr;  // the number, text, FP block (O's counts too) or record
  size_t capacity = 0;         // units of a text, doubles of an array
};

namespace {

using FreeProc12 = void(XLSTDCALL *)(LPXLOPER12);
using FreeProc4 = void(XLSTDCALL *)(LPXLOPER);

template <class F>
F As(RawProc p) {
  return reinterpret_cast<F>(p);
}

// The in-place buffers of F, F%, G and G%, terminator or count included.
constexpr size_t kBufferBytes = 256;
constexpr size_t kBufferUnits = 32768;

// FP (K) and FP12 (K%): rows and columns (16-bit in FP, 32-bit in FP12),
// then the doubles row by row from offset 8, as the Windows ABI lays out
// the structures on every target.
constexpr size_t kFpDoubles = 8;
constexpr int64_t kMaxFpExtent = 65535;  // FP's and O's 16-bit counts

bool Is16BitArray(Letter l) { return l == Letter::Array || l == Letter::ArrayParts; }

// How a cell shows a result read from a record: an empty or omitted value
// as 0, a number that is not finite as #NUM!.
Value ShownResult(Value v) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Empty:
      return Value::number(0);
    case Value::Kind::Number:
      return std::isfinite(v.asNumber()) ? v : Value::error(ErrorCode::Num);
    default:
      return v;  // a reference stays one: the formula reads it as it reads INDEX's
  }
}

// What an asynchronous function's cell shows until its value comes.
const Value kAsyncPending = Value::error(ErrorCode::GettingData);
// What a letter receives when the formula gives no argument for it.
const Value kOmitted = Value::missing();

// What an asynchronous call is known by: its cell, its registration, and
// its arguments, each reference followed by the values it reads, so that
// the formula calculated again finds the call's value only while the
// cells it read are unchanged.
AsyncCalls::Key AsyncKey(Evaluator &ev, const std::optional<CellAddress> &cell, size_t index,
                         std::span<const Value> args) {
  AsyncCalls::Key key{cell, index, {}};
  for (const Value &a : args) {
    key.args.push_back(a);
    if (a.kind() == Value::Kind::Reference) key.args.push_back(ev.dereference(a));
  }
  return key;
}

// An integer argument: the number truncated, within [lo, hi]; #VALUE!
// when no number, #NUM! out of range.
std::optional<Value> IntegerOf(const Value &s, bool date1904, double lo, double hi, int64_t &out) {
  std::optional<double> n = NumberOf(s, date1904);
  if (!n) return Value::error(ErrorCode::Value);
  double t = ToInteger(*n, IntegerRule::Truncate);
  if (!(t >= lo && t <= hi)) return Value::error(ErrorCode::Num);
  out = int64_t(t);
  return std::nullopt;
}

// The numbers of a K or O argument, row by row, with the shape: a range
// or array whose every element is a number, or a single value that reads
// as one; nullopt (#VALUE!) otherwise.
struct Numbers {
  int64_t rows = 0, columns = 0;
  std::vector<double> cells;
};

std::optional<Numbers> NumbersOf(Evaluator &ev, const Value &arg) {
  Value v = arg.kind() == Value::Kind::Reference ? ev.dereference(arg) : arg;
  Numbers out;
  if (v.kind() != Value::Kind::Array) {
    if (v.kind() == Value::Kind::Error || v.kind() == Value::Kind::Missing) return std::nullopt;
    std::optional<double> n = NumberOf(v, ev.workbook().date1904());
    if (!n) return std::nullopt;
    out.rows = out.columns = 1;
    out.cells.push_back(*n);
    return out;
  }
  const Array &a = v.asArray();
  out.rows = a.rows;
  out.columns = a.columns;
  out.cells.reserve(a.cells.size());
  for (const Value &c : a.cells) {
    if (c.kind() != Value::Kind::Number) return std::nullopt;
    out.cells.push_back(c.asNumber());
  }
  return out;
}

// Reads an FP/FP12 record or the three parts of an O/O% argument: at most
// `capacity` doubles (the room the host gave, or the array budget for a
// record the XLL made). Null record: #NUM!; an empty or oversized shape:
// #VALUE!; a number that is not finite: #NUM! in its place.
Value ArrayFrom(int64_t rows, int64_t columns, const double *doubles, size_t capacity) {
  if (rows <= 0 || columns <= 0 || rows * columns > int64_t(capacity))
    return Value::error(ErrorCode::Value);
  Array a;
  a.rows = int32_t(rows);
  a.columns = int32_t(columns);
  a.cells.reserve(size_t(rows * columns));
  for (int64_t i = 0; i < rows * columns; i++) {
    double d;
    std::memcpy(&d, doubles + i, sizeof d);
    a.cells.push_back(RecordNumber(d));
  }
  return Value::array(std::move(a));
}

Value FpArrayAt(Letter l, const void *p, size_t capacity) {
  if (p == nullptr) return Value::error(ErrorCode::Num);
  auto *bytes = static_cast<const unsigned char *>(p);
  int64_t rows, columns;
  if (Is16BitArray(l)) {
    uint16_t head[2];
    std::memcpy(head, bytes, sizeof head);
    rows = head[0];
    columns = head[1];
  } else {
    int32_t head[2];
    std::memcpy(head, bytes, sizeof head);
    rows = head[0];
    columns = head[1];
  }
  return ArrayFrom(rows, columns, reinterpret_cast<const double *>(bytes + kFpDoubles), capacity);
}

// A text the procedure returned or left in an argument: zero-terminated or
// counted, bytes (Latin-1) or 16-bit units, read within `capacity` units
// (terminator or count excluded). Null: #NUM!; a count past the room:
// #VALUE!.
Value TextAt(Letter l, const void *p, size_t capacity) {
  if (p == nullptr) return Value::error(ErrorCode::Num);
  if (IsWideText(l)) {
    auto *w = static_cast<const XCHAR *>(p);
    if (IsCountedText(l)) {
      if (w[0] > capacity) return Value::error(ErrorCode::Value);
      return Value::text(std::u16string(w + 1, w[0]));
    }
    size_t n = 0;
    while (n < capacity && w[n] != 0) n++;
    return Value::text(std::u16string(w, n));
  }
  auto *b = static_cast<const char *>(p);
  if (IsCountedText(l)) {
    size_t n = static_cast<unsigned char>(b[0]);
    if (n > capacity) return Value::error(ErrorCode::Value);
    return Value::text(WidenLatin1(std::string_view(b + 1, n)));
  }
  size_t n = 0;
  while (n < capacity && b[n] != 0) n++;
  return Value::text(WidenLatin1(std::string_view(b, n)));
}

// The number an E, L, M or N pointer points at. Null: #NUM!.
Value PointedNumberAt(Letter l, const void *p) {
  if (p == nullptr) return Value::error(ErrorCode::Num);
  switch (l) {
    case Letter::DoublePtr: {
      double d;
      std::memcpy(&d, p, sizeof d);
      return RecordNumber(d);
    }
    case Letter::BoolPtr:
    case Letter::Int16Ptr: {
      int16_t s;
      std::memcpy(&s, p, sizeof s);
      return l == Letter::BoolPtr ? Value::boolean(s != 0) : Value::number(s);
    }
    default: {
      int32_t n;
      std::memcpy(&n, p, sizeof n);
      return Value::number(n);
    }
  }
}

// A K, K%, O or O% argument: one block of the FP layout (O's counts are
// its head), its pointer in the call words (O: rows, columns, doubles).
std::optional<Value> PrepareArray(Evaluator &ev, Letter letter, const Value &arg,
                                  RecordParts &arena, CallArgument *wire, KeptArgument &kept) {
  if (arg.kind() == Value::Kind::Error) return arg;
  std::optional<Numbers> numbers = NumbersOf(ev, arg);
  if (!numbers) return Value::error(ErrorCode::Value);
  if (Is16BitArray(letter) && (numbers->rows > kMaxFpExtent || numbers->columns > kMaxFpExtent))
    return Value::error(ErrorCode::Value);
  size_t n = numbers->cells.size();
  bool parts = letter == Letter::ArrayParts || letter == Letter::ArrayParts12;
  // O's counts go in front of the doubles, in the FP layout: one block.
  auto *block = static_cast<unsigned char *>(arena.allocate(kFpDoubles + n * sizeof(double)));
  if (block == nullptr) return Value::error(ErrorCode::Value);
  if (Is16BitArray(letter)) {
    uint16_t head[2] = {uint16_t(numbers->rows), uint16_t(numbers->columns)};
    std::memcpy(block, head, sizeof head);
  } else {
    int32_t head[2] = {int32_t(numbers->rows), int32_t(numbers->columns)};
    std::memcpy(block, head, sizeof head);
  }
  std::memcpy(block + kFpDoubles, numbers->cells.data(), n * sizeof(double));
  kept.data = block;
  kept.capacity = n;
  wire[0].word = reinterpret_cast<uintptr_t>(block);
  if (!parts) return std::nullopt;
  size_t count = Is16BitArray(letter) ? sizeof(uint16_t) : sizeof(int32_t);
  wire[0].word = reinterpret_cast<uintptr_t>(block);
  wire[1].word = reinterpret_cast<uintptr_t>(block + count);
  wire[2].word = reinterpret_cast<uintptr_t>(block + kFpDoubles);
  return std::nullopt;
}

// A text argument of any of the eight text letters: byte texts narrowed to
// Latin-1 and cut at 255 bytes, 16-bit ones cut at 32,767 units; F, F%, G
// and G% in buffers of their full size.
std::optional<Value> PrepareText(Letter letter, const Value &s, RecordParts &arena,
                                 CallArgument &out, KeptArgument &kept) {
  std::optional<std::u16string> text = TextOf(s);
  if (!text) return Value::error(ErrorCode::Value);
  bool counted = IsCountedText(letter), buffer = IsTextBuffer(letter);
  size_t lead = counted ? 1 : 0;
  if (IsWideText(letter)) {
    size_t n = std::min(text->size(), kMaxText12);
    size_t room = buffer ? kBufferUnits : n + 1 + lead;
    auto *w = static_cast<XCHAR *>(arena.allocate(room * sizeof(XCHAR)));
    if (w == nullptr) return Value::error(ErrorCode::Value);
    if (counted) w[0] = XCHAR(n);
    std::memcpy(w + lead, text->data(), n * sizeof(XCHAR));
    w[lead + n] = 0;
    out.word = reinterpret_cast<uintptr_t>(w);
    kept.data = w;
    kept.capacity = room - 1;
    return std::nullopt;
  }
  std::string bytes = NarrowLatin1(*text, kMaxText4);
  size_t room = buffer ? kBufferBytes : bytes.size() + 1 + lead;
  auto *b = static_cast<unsigned char *>(arena.allocate(room));
  if (b == nullptr) return Value::error(ErrorCode::Value);
  if (counted) b[0] = static_cast<unsigned char>(bytes.size());
  std::memcpy(b + lead, bytes.data(), bytes.size());
  b[lead + bytes.size()] = 0;
  out.word = reinterpret_cast<uintptr_t>(b);
  kept.data = b;
  kept.capacity = room - 1;
  return std::nullopt;
}

// The word of a scalar passed by pointer (E L M N): the value in room of
// the arena, its address in `out`. Out of memory: #VALUE!.
template <class T>
std::optional<Value> PassPointer(T value, RecordParts &arena, CallArgument &out,
                                 KeptArgument &kept) {
  auto *p = static_cast<T *>(arena.record(sizeof(XLOPER12)));
  if (p == nullptr) return Value::error(ErrorCode::Value);
  *p = value;
  out.word = reinterpret_cast<uintptr_t>(p);
  kept.data = p;
  return std::nullopt;
}

// A scalar argument (every letter but the records, arrays and X) from the
// one value `s`, which is no error.
std::optional<Value> PrepareScalar(Letter letter, const Value &s, bool date1904, RecordParts &arena,
                                   CallArgument &out, KeptArgument &kept) {
  constexpr double kShortMin = -32768.0, kShortMax = 32767.0;
  constexpr double kIntMin = -2147483648.0, kIntMax = 2147483647.0;
  int64_t integer = 0;
  switch (letter) {
    case Letter::Double:
    case Letter::DoublePtr: {
      std::optional<double> n = NumberOf(s, date1904);
      if (!n) return Value::error(ErrorCode::Value);
      if (letter == Letter::DoublePtr) return PassPointer(*n, arena, out, kept);
      out.isDouble = true;
      out.number = *n;
      return std::nullopt;
    }
    case Letter::Bool:
    case Letter::BoolPtr: {
      std::optional<bool> b = BoolOf(s);
      if (!b) return Value::error(ErrorCode::Value);
      if (letter == Letter::BoolPtr) return PassPointer(int16_t(*b), arena, out, kept);
      out.word = *b ? 1 : 0;
      return std::nullopt;
    }
    case Letter::UInt16:
      if (auto early = IntegerOf(s, date1904, 0, 65535, integer)) return early;
      out.word = uintptr_t(integer);
      return std::nullopt;
    case Letter::Int16:
    case Letter::Int32:
      if (auto early = letter == Letter::Int16
                           ? IntegerOf(s, date1904, kShortMin, kShortMax, integer)
                           : IntegerOf(s, date1904, kIntMin, kIntMax, integer))
        return early;
      out.word = uintptr_t(intptr_t(integer));
      return std::nullopt;
    case Letter::Int16Ptr:
      if (auto early = IntegerOf(s, date1904, kShortMin, kShortMax, integer)) return early;
      return PassPointer(int16_t(integer), arena, out, kept);
    case Letter::Int32Ptr:
      if (auto early = IntegerOf(s, date1904, kIntMin, kIntMax, integer)) return early;
      return PassPointer(int32_t(integer), arena, out, kept);
    default:
      return PrepareText(letter, s, arena, out, kept);
  }
}

// Room for the records of a call's plain arguments, either form, on the
// caller's stack: a worksheet call passes most arguments without touching
// the arena.
constexpr size_t kPlainRecords = 8;
struct PlainRecords {
  alignas(XLOPER12) unsigned char room[kPlainRecords][sizeof(XLOPER12)];
  size_t used = 0;
};
static_assert(sizeof(XLOPER) <= sizeof(XLOPER12) && alignof(XLOPER) <= alignof(XLOPER12));

bool IsRecordLetter(Letter l) {
  return l == Letter::Value4 || l == Letter::Ref4 || l == Letter::Value12 || l == Letter::Ref12;
}

// Writes the record of a number, or with `mayRef` of a one-area range on
// `sheet`, into `rec` as prepareRecord would; false for any other value
// and for a range the form cannot hold (prepareRecord then decides).
template <class R>
bool PlainRecord(const Value &arg, bool mayRef, uint32_t sheet, R &rec) {
  if (arg.kind() == Value::Kind::Number) {
    rec.xltype = xltypeNum;
    rec.val.num = arg.asNumber();
    return true;
  }
  if (!mayRef || arg.kind() != Value::Kind::Reference) return false;
  const Reference &ref = arg.asReference();
  return ref.areas.size() == 1 && ref.sheetId == sheet && ToSRef(ref.areas[0], rec);
}

// The record of a P, R, Q or U argument in the next room of `records`,
// its address the integer-class word `out`; false when the value is not
// plain or the room is used up: the argument then takes the general way.
bool PreparePlain(Letter letter, const Value &arg, uint32_t sheet, PlainRecords &records,
                  CallArgument &out) {
  if (records.used == kPlainRecords) return false;
  void *room = records.room[records.used];
  bool mayRef = letter == Letter::Ref4 || letter == Letter::Ref12;
  bool plain = letter == Letter::Value4 || letter == Letter::Ref4
                   ? PlainRecord(arg, mayRef, sheet, *new (room) XLOPER{})
                   : PlainRecord(arg, mayRef, sheet, *new (room) XLOPER12{});
  if (!plain) return false;
  records.used++;
  out = CallArgument{false, reinterpret_cast<uintptr_t>(room), 0};
  return true;
}

}  // namespace

template <class R>
std::optional<Value> Bridge::prepareRecord(const Value &arg, bool mayRef, uint32_t sheet,
                                           RecordParts &arena, CallArgument &out) {
  auto *rec = static_cast<R *>(arena.record(sizeof(R)));
  if (rec == nullptr) return Value::error(ErrorCode::Value);
  // The XLOPER form carries references only inside its grid, a one-cell one
  // too; values carry no address, and arrays up to the grid's size.
  auto tooLarge = [](int64_t rows, int64_t columns) {
    return !kIs12<R> && (rows > kMaxRows4 || columns > kMaxColumns4);
  };
  bool ok = true;
  if (arg.kind() == Value::Kind::Reference) {
    const Reference &ref = arg.asReference();
    if (mayRef) {
      if (!kIs12<R> && !FitsGrid4(ref)) return Value::error(ErrorCode::Value);
      if (ref.areas.size() == 1 && ref.sheetId == sheet)
        ok = ToSRef(ref.areas[0], *rec);
      else
        ok = ToRecord(arg, *rec, arena);
    } else {
      if (ref.areas.size() != 1) return Value::error(ErrorCode::Value);
      const Area &area = ref.areas[0];
      if (tooLarge(area.rows(), area.columns())) return Value::error(ErrorCode::Value);
      ok = ToRecord(ev_.dereference(ref.sheetId, area), *rec, arena);
    }
  } else {
    if (arg.kind() == Value::Kind::Array && tooLarge(arg.asArray().rows, arg.asArray().columns))
      return Value::error(ErrorCode::Value);
    ok = ToRecord(arg, *rec, arena);
  }
  if (!ok) return Value::error(ErrorCode::Value);
  out.word = reinterpret_cast<uintptr_t>(rec);
  return std::nullopt;
}

std::optional<Value> Bridge::prepare(Letter letter, const Value &arg, uint32_t sheet,
                                     RecordParts &arena, CallArgument *wire, KeptArgument &kept) {
  CallArgument &out = wire[0];
  switch (letter) {
    case Letter::Value4:
    case Letter::Ref4:
    case Letter::Value12:
    case Letter::Ref12: {
      bool mayRef = letter == Letter::Ref4 || letter == Letter::Ref12;
      std::optional<Value> early = letter == Letter::Value4 || letter == Letter::Ref4
                                       ? prepareRecord<XLOPER>(arg, mayRef, sheet, arena, out)
                                       : prepareRecord<XLOPER12>(arg, mayRef, sheet, arena, out);
      kept.data = reinterpret_cast<const void *>(out.word);
      return early;
    }
    case Letter::Array:
    case Letter::Array12:
    case Letter::ArrayParts:
    case Letter::ArrayParts12:
      return PrepareArray(ev_, letter, arg, arena, wire, kept);
    case Letter::AsyncHandle: {
      // The handle itself is set once the call's frame exists.
      auto *rec = static_cast<XLOPER12 *>(arena.record(sizeof(XLOPER12)));
      if (rec == nullptr) return Value::error(ErrorCode::Value);
      rec->xltype = xltypeBigData;
      out.word = reinterpret_cast<uintptr_t>(rec);
      kept.data = rec;
      return std::nullopt;
    }
    default:
      break;
  }
  Value s = ScalarOf(ev_, arg);
  if (s.kind() == Value::Kind::Error) return s;
  return PrepareScalar(letter, s, ev_.workbook().date1904(), arena, out, kept);
}

template <class R>
Value Bridge::readResult(const R *p, size_t addin, const RecordParts &arena, uint32_t sheet) {
  if (p == nullptr) return Value::error(ErrorCode::Num);
  R record = LoadRecord(p);
  // Most results are a number or an error without memory bits: they show
  // as they read (with --check the pointer itself is looked at first).
  if (!options_.check && record.xltype == xltypeNum) return RecordNumber(record.val.num);
  if (!options_.check && record.xltype == xltypeErr)
    if (std::optional<ErrorCode> e = RecordError(record.val.err)) return Value::error(*e);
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
    return Value::error(ErrorCode::Value);
  }
  Value shown = oneArea ? ev_.dereference(refSheet, area) : ShownResult(std::move(*v));
  if (shown.isEmpty()) shown = Value::number(0);
  if (bits == xlbitXLFree && root != nullptr && !memory_.release(root) && options_.check)
    finding("returned a result flagged xlbitXLFree whose memory the host does not own");
  if (bits == xlbitDLLFree) {
    const char *name = kIs12<R> ? "xlAutoFree12" : "xlAutoFree";
    RawProc f = host_.addins[addin].library->find(name);
    if (f == nullptr) {
      if (options_.check)
        finding(std::string("returned a result flagged xlbitDLLFree but exports no ") + name);
    } else {
      CrashScope scope("xllhost: the XLL " + host_.addins[addin].fileName + " crashed in " + name +
                       "\n");
      if constexpr (kIs12<R>)
        As<FreeProc12>(f)(const_cast<R *>(p));
      else
        As<FreeProc4>(f)(const_cast<R *>(p));
    }
  }
  return shown;
}

Value Bridge::readReturned(Letter letter, const CallOutcome &out, size_t addin,
                           const RecordParts &arena, uint32_t sheet) {
  const void *p = reinterpret_cast<const void *>(out.word);
  switch (letter) {
    case Letter::Value4:
    case Letter::Ref4:
      return readResult(static_cast<const XLOPER *>(p), addin, arena, sheet);
    case Letter::Value12:
    case Letter::Ref12:
      return readResult(static_cast<const XLOPER12 *>(p), addin, arena, sheet);
    case Letter::Double:
      return RecordNumber(out.number);
    case Letter::Bool:
      return Value::boolean(int16_t(out.word) != 0);
    case Letter::UInt16:
      return Value::number(uint16_t(out.word));
    case Letter::Int16:
      return Value::number(int16_t(out.word));
    case Letter::Int32:
      return Value::number(int32_t(out.word));
    case Letter::DoublePtr:
    case Letter::BoolPtr:
    case Letter::Int16Ptr:
    case Letter::Int32Ptr:
      return PointedNumberAt(letter, p);
    case Letter::Array:
    case Letter::Array12:
      return FpArrayAt(letter, p, size_t(kMaxArrayCells));
    default:
      // A returned text reads up to a cell's limit, bytes too (a counted
      // one cannot pass 255).
      return TextAt(letter, p, kMaxText12);
  }
}

void Bridge::checkReturned(Letter letter, const CallOutcome &out, size_t index) {
  const void *p = reinterpret_cast<const void *>(out.word);
  if (p == nullptr) return;
  uint32_t type = 0;
  switch (letter) {
    case Letter::Value4:
    case Letter::Ref4:
      type = LoadRecord(static_cast<const XLOPER *>(p)).xltype;
      break;
    case Letter::Value12:
    case Letter::Ref12:
      type = LoadRecord(static_cast<const XLOPER12 *>(p)).xltype;
      break;
    default:
      return;  // no record: a number, or memory the XLL keeps in its own way
  }
  if ((type & xlbitDLLFree) != 0 || memory_.owns(p)) return;
  checkReturnedRecord(p, index);
}

Value Bridge::readModified(Letter letter, const KeptArgument &kept, size_t addin, uint32_t sheet) {
  // The argument's record is the host's own: reading it back is no fault.
  RecordParts none;
  switch (letter) {
    case Letter::Value4:
    case Letter::Ref4:
      return readResult(static_cast<const XLOPER *>(kept.data), addin, none, sheet);
    case Letter::Value12:
    case Letter::Ref12:
      return readResult(static_cast<const XLOPER12 *>(kept.data), addin, none, sheet);
    case Letter::DoublePtr:
    case Letter::BoolPtr:
    case Letter::Int16Ptr:
    case Letter::Int32Ptr:
      return PointedNumberAt(letter, kept.data);
    case Letter::Array:
    case Letter::Array12:
    case Letter::ArrayParts:
    case Letter::ArrayParts12:
      return FpArrayAt(letter, kept.data, kept.capacity);
    default:
      return TextAt(letter, kept.data, kept.capacity);
  }
}

// "xllhost: the XLL crashed in " + frameText(f) + ", procedure P\n" for the
// innermost frame f, around f's cell name (all of it in the head when f has
// no cell), composed in buffers kept across calls: one call per formula
// cell must not cost a string per part of the message.
const Bridge::CrashText &Bridge::composeCrashText(const CallFrames &frames, size_t registration,
                                                  const Registration &r) {
  // The crash handler runs on the crashing thread: each thread keeps its
  // own, each text in a block of its own that stays in place.
  auto &texts = ThreadOwned<std::vector<std::unique_ptr<CrashText>>>();
  const CallFrame &f = frames.back();
  size_t depth = frames.size() - 1;
  while (texts.size() <= depth) texts.push_back(std::make_unique<CrashText>());
  CrashText &t = *texts[depth];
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
  if (t.bridge != serial_ || registration != t.registration || f.cell->sheetId != t.sheet) {
    t.head.assign("xllhost: the XLL crashed in ");
    t.head += f.what;
    t.head += " at '";
    AppendUtf8(book_.sheetName(f.cell->sheetId), t.head);
    t.head += "'!";
    t.tail.assign(" (");
    t.tail += host_.addins[f.addin].fileName;
    t.tail += "), procedure ";
    t.tail += r.procedureUtf8;
    t.tail += '\n';
    t.bridge = serial_;
    t.registration = registration;
    t.sheet = f.cell->sheetId;
  }
  return t;
}

Value Bridge::callWorksheet(size_t index, const Registration &r, Evaluator &ev,
                            std::span<const Value> args) {
  if (!r.active) return Value::error(ErrorCode::Name);
  // Only an asynchronous function has a letter the formula gives no value
  // for (its X): the others take as many as they have letters.
  size_t most =
      r.type.returns == Returns::Async ? r.type.formulaArguments() : r.type.arguments.size();
  if (args.size() > most) return Value::error(ErrorCode::Value);
  std::optional<CellAddress> cell = ev.callingCell();
  // A formula calculated again for the value of its asynchronous call.
  if (r.type.returns == Returns::Async && cell)
    if (std::optional<Value> v = host_.async.answer(AsyncKey(ev, cell, index, args)))
      return ShownResult(std::move(*v));
  // A function that read cells not calculated yet is called again once
  // they are (uncalced.h); its earlier results are read and dropped.
  // Cells refused twice in a row could not be calculated (the engine
  // shows a cycle): the call then ends with #VALUE!.
  std::vector<CellAddress> previous;
  for (;;) {
    std::vector<CellAddress> uncalced;
    Value result = callOnce(index, r, ev, args, cell, uncalced);
    // A cell the engine gave up on this thread is calculated again on the
    // main thread: the lines of this attempt are not the cell's.
    if (cell && ev.attemptAbandoned()) {
      dropHeldLinesOf(*cell);
      return result;
    }
    if (uncalced.empty()) return result;
    if (uncalced == previous) return Value::error(ErrorCode::Value);
    CalculateCells(ev, uncalced);
    previous = std::move(uncalced);
  }
}

Value Bridge::callOnce(size_t index, const Registration &r, Evaluator &ev,
                       std::span<const Value> args, const std::optional<CellAddress> &cell,
                       std::vector<CellAddress> &uncalced) {
  const TypeText &type = r.type;
  uint32_t sheet = cell ? cell->sheetId : book_.activeSheet();
  RecordParts arena;
  // Most functions take few arguments: their words need no heap block,
  // nor a count before they are filled.
  constexpr size_t kInlineWords = 16;
  size_t words = 0;
  if (type.arguments.size() * kMostWireSlots > kInlineWords)
    for (Letter l : type.arguments) words += WireSlots(l);
  CallArgument inlineWords[kInlineWords];
  std::vector<CallArgument> moreWords(words > kInlineWords ? words : 0);
  CallArgument *firstWord = moreWords.empty() ? inlineWords : moreWords.data();
  // An integer-class zero, copied into each word before prepare fills it:
  // a copy of a constant costs no call to clear memory.
  static constexpr CallArgument kZeroWord{};
  KeptArgument modified, unused;
  // With --check every record lies in the arena, where a result that
  // points into the host's argument memory is looked for.
  PlainRecords records;
  bool plainRecords = !options_.check;
  const XLOPER12 *asyncRecord = nullptr;
  // The formula's arguments go to the letters in order; an X letter takes
  // none (its handle is the host's).
  // The letters and the modified argument's place are read once: for the
  // compiler, the stores below may change them.
  const std::span<const Letter> letters(type.arguments);
  const size_t modifiedAt = type.returns == Returns::Modified ? type.modified : SIZE_MAX;
  size_t given = 0, w = 0;
  for (size_t i = 0; i < letters.size(); i++) {
    Letter letter = letters[i];
    CallArgument *at = firstWord + w;
    size_t slots = WireSlots(letter);
    w += slots;
    bool fromFormula = letter != Letter::AsyncHandle;
    const Value &a = fromFormula && given < args.size() ? args[given] : kOmitted;
    if (fromFormula) given++;
    bool keep = i == modifiedAt;
    if (plainRecords && IsRecordLetter(letter) && PreparePlain(letter, a, sheet, records, *at)) {
      if (keep) modified.data = reinterpret_cast<const void *>(at->word);
      continue;
    }
    std::fill_n(at, slots, kZeroWord);
    KeptArgument &kept = keep ? modified : unused;
    if (std::optional<Value> early = prepare(letter, a, sheet, arena, at, kept)) return *early;
    if (letter == Letter::AsyncHandle) asyncRecord = static_cast<const XLOPER12 *>(kept.data);
  }
  std::span<const CallArgument> wire(firstWord, w);
  progress();
  if (options_.trace)
    emit("xllhost: trace: call " + r.procedureUtf8 + " for " + r.functionUtf8 +
         (host_.onMainThread() ? "" : " (worker thread)"));
  if (cell && type.volatileFromStart()) ev.markVolatile(*cell, true);
  CallFrames &frames =
      pushFrame(r.addin, r.functionUtf8, cell,
                type.macroEquivalent ? CallerClass::kMacroFunction : CallerClass::kFunction, index,
                type.threadSafe);
  void *handle = nullptr;
  if (asyncRecord != nullptr) {
    handle = host_.async.begin(AsyncKey(ev, cell, index, args));
    const_cast<XLOPER12 *>(asyncRecord)->val.bigdata.h.hdata = handle;
  }
  const CrashText &text = composeCrashText(frames, index, r);
  // The result is made in place, not assigned: a Value assignment costs a
  // visit more on every call.
  Value result = [&] {
    CrashScope scope(text.head, cell ? &*cell : nullptr, text.tail);
    bool returnsDouble = type.returns == Returns::Value && type.result == Letter::Double;
    CallOutcome out = Invoke(r.proc, wire, returnsDouble);
    switch (type.returns) {
      case Returns::Value:
        if (options_.check && type.threadSafe) checkReturned(type.result, out, index);
        return readReturned(type.result, out, r.addin, arena, sheet);
      case Returns::Modified:
        return readModified(type.result, modified, r.addin, sheet);
      case Returns::Async:
        break;
    }
    return Value::error(ErrorCode::NA);
  }();
  uncalced = std::move(frames.back().uncalced);
  // An asynchronous call answered from inside itself shows its value at
  // once; else the cell is parked, and the formulas that read it wait with
  // it (Bridge::settleAsyncCalls). A call made again (uncalced cells)
  // forgets this one.
  if (handle != nullptr && !uncalced.empty()) {
    host_.async.abandon(handle);
  } else if (handle != nullptr) {
    std::optional<Value> now = host_.async.takeIfDone(handle);
    result = now ? ShownResult(std::move(*now)) : kAsyncPending;
    if (!now && cell) ev.park(*cell);
  }
  popFrame(frames);
  return result;
}

template Value Bridge::readResult<XLOPER12>(const XLOPER12 *, size_t, const RecordParts &,
                                            uint32_t);
template Value Bridge::readResult<XLOPER>(const XLOPER *, size_t, const RecordParts &, uint32_t);

}  // namespace xllhost
