// The memory and values group: xlFree hands host memory back, xlCoerce
// turns references and values into the types asked for, xlStack tells how
// much of the calling thread's stack is left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xllhost/bridge/coerce_rules.h"
#include "xllhost/bridge/records.h"
#include "xllhost/bridge/registry.h"
#include "xllhost/bridge/requests.h"
#include "xllhost/bridge/uncalced.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/value_rules.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace xllhost {

namespace {

// ---- xlFree ----

// Frees what hangs off one record and nulls its pointer. A BigData the
// host does not own is left alone and is no fault: XLLs also hold BigData
// handles that need no free (xlGetInstPtr's, an asynchronous call's) and
// free every result alike. The shared empty text is no block: only its
// pointer is nulled. kNotOwned when the record held other memory that the
// host does not own; kFreedFromOtherThread when it was handed out to a call
// on another thread.
template <class R>
HostMemory::Release ReleaseRecord(HostMemory &memory, R *p) {
  using Release = HostMemory::Release;
  R r = LoadRecord(p);
  uint32_t type = r.xltype & ~kMemoryBits;
  bool bigData = type == xltypeBigData;
  const void *root = bigData ? r.val.bigdata.h.hdata : RootOf(r);
  if (root == nullptr) return Release::kFreed;
  Release released = IsSharedEmptyText(root) ? Release::kFreed : memory.releaseAndTell(root);
  if (released == Release::kNotOwned && bigData) return Release::kFreed;
  NullRoot(p, type);
  return released;
}

// ReleaseRecord, and with --check a finding for memory the host does not
// own, or handed out to a call on another thread.
template <class R>
void FreeRecord(RequestContext &ctx, R *p) {
  uint32_t type = LoadRecord(p).xltype;
  HostMemory::Release released = ReleaseRecord(ctx.memory, p);
  if (!ctx.check) return;
  if (released == HostMemory::Release::kNotOwned)
    ctx.finding("xlFree of " + TypeName(type) +
                " memory the host does not own (already freed through another copy of the "
                "record, or never the host's)");
  if (released == HostMemory::Release::kFreedFromOtherThread)
    ctx.finding("xlFree of " + TypeName(type) +
                " memory that the host handed out to a call on another thread (each thread "
                "hands its own back)");
}

// xlFree(record...) of either form (see FreeRecords).
template <class R>
int FreeEach(RequestContext &ctx) {
  R *const *args = reinterpret_cast<R *const *>(ctx.records);
  for (int i = 0; i < ctx.recordCount; i++) {
    if (args[i] == nullptr) return xlretInvXloper;
    FreeRecord(ctx, args[i]);
  }
  return xlretSuccess;
}

Answer Free(RequestContext &ctx, std::span<const Value>) {
  int code = FreeRecords(ctx);
  return code == xlretSuccess ? Answer::none() : Answer::fail(code);
}

// ---- xlCoerce ----

// The code of a conversion that cannot be made (a text that is no number,
// a value for a reference, a BigData or Flow source, several areas as one
// array).
constexpr int kCoerceRefused = xlretInvXloper;
// The code of an array too large to build (out of memory, as Excel says).
constexpr int kCoerceTooLarge = xlretFailed;

// A number as xltypeInt: rounded half away from zero, inside the form's
// signed width (16 bits for XLOPER, 32 for XLOPER12).
std::optional<int32_t> IntOf(double n, bool form12) {
  double r = ToInteger(n, IntegerRule::Round);
  double lo = form12 ? -2147483648.0 : -32768.0, hi = form12 ? 2147483647.0 : 32767.0;
  if (!(r >= lo && r <= hi)) return std::nullopt;
  return int32_t(r);
}

// An empty cell or an omitted value as text, made once by the value rules:
// most cells a range walk coerces are empty.
const Value &BlankText() {
  static const Value text = Value::text(TextOf(Value()).value_or(std::u16string()));
  return text;
}

// A blank (an empty cell or an omitted argument) as the mask asks: the
// first scalar target asked for, as 0, "" or FALSE; else Nil; else a 1x1
// array of an empty cell.
Answer CoerceBlank(uint32_t mask) {
  switch (BlankCoercion(mask)) {
    case xltypeNum:
      return Answer::of(Value::number(0));
    case xltypeStr:
      return Answer::of(BlankText());
    case xltypeBool:
      return Answer::of(Value::boolean(false));
    case xltypeInt:
      return Answer::ofInt(0);
    case xltypeNil:
      return Answer::of(Value());
    case xltypeMulti: {
      Array one;
      one.rows = one.columns = 1;
      one.cells.emplace_back();
      return Answer::of(Value::array(std::move(one)));
    }
    default:
      return Answer::fail(kCoerceRefused);
  }
}

}  // namespace

Answer CoerceScalar(const Value &v, uint32_t mask, bool form12, Evaluator &ev) {
  if (CoerceKeeps(v, mask)) return Answer::of(v);
  if (v.kind() == Value::Kind::Empty || v.kind() == Value::Kind::Missing) return CoerceBlank(mask);
  for (uint32_t target : kScalarTargets) {
    if ((mask & target) == 0) continue;
    switch (target) {
      case xltypeNum:
        if (std::optional<double> n = NumberOf(v, ev.workbook().date1904()))
          return Answer::of(Value::number(*n));
        break;
      case xltypeStr:
        if (std::optional<std::u16string> t = TextOf(v))
          return Answer::of(Value::text(std::move(*t)));
        break;
      case xltypeBool:
        if (std::optional<bool> b = BoolOf(v)) return Answer::of(Value::boolean(*b));
        break;
      case xltypeInt:
        if (std::optional<double> n = NumberOf(v, ev.workbook().date1904()))
          if (std::optional<int32_t> i = IntOf(*n, form12)) return Answer::ofInt(*i);
        break;
    }
  }
  if (mask & xltypeMulti) {
    Array one;
    one.rows = one.columns = 1;
    one.cells.push_back(v);
    return Answer::of(Value::array(std::move(one)));
  }
  return Answer::fail(kCoerceRefused);
}

namespace {

// The values of one area as an array (a one-cell area too), or the
// too-large failure past the engine's array budget.
Answer AreaValues(RequestContext &ctx, uint32_t sheet, const Area &area) {
  if (int64_t(area.rows()) * area.columns() > kMaxArrayCells) return Answer::fail(kCoerceTooLarge);
  Value v = ctx.ev.dereference(sheet, area);
  if (v.kind() == Value::Kind::Array) return Answer::of(std::move(v));
  Array one;
  one.rows = one.columns = 1;
  one.cells.push_back(std::move(v));
  return Answer::of(Value::array(std::move(one)));
}

// The top-left cell of `area`: its value without a mask (Nil when empty),
// else as CoerceScalar turns it.
Answer CoerceFirstCell(RequestContext &ctx, uint32_t sheet, const Area &area,
                       std::optional<uint32_t> mask) {
  Value top = ctx.ev.cellValue(CellAddress{sheet, area.firstRow, area.firstColumn});
  if (!mask) return Answer::of(std::move(top));
  return CoerceScalar(top, *mask, ctx.form12, ctx.ev);
}

// A reference source of several areas: a Ref mask keeps it, no mask or a
// Multi one makes no array, else the first area's top-left cell as the
// mask asks.
Answer CoerceAreas(RequestContext &ctx, const Reference &ref, std::optional<uint32_t> mask) {
  if (mask && KeepsReference(*mask)) {
    if (!ctx.form12 && !FitsGrid4(ref)) return Answer::fail(kCoerceRefused);
    return Answer::of(Value::reference(ref));
  }
  if (!mask || (*mask & xltypeMulti)) return Answer::fail(kCoerceRefused);
  return CoerceFirstCell(ctx, ref.sheetId, ref.areas[0], mask);
}

// The mask argument: nullopt for none (omitted, Missing or Nil), else its
// type bits without the ownership bits; false when it is no number in
// 0..0xFFFF.
bool ReadMask(const Value &m, std::optional<uint32_t> &mask) {
  mask.reset();
  if (m.kind() == Value::Kind::Missing || m.kind() == Value::Kind::Empty) return true;
  if (m.kind() != Value::Kind::Number) return false;
  mask = CoerceMaskBits(m.asNumber());
  return mask.has_value();
}

// A reference source of one area. A Ref mask keeps it (Ref), an SRef mask
// on the calling sheet makes an SRef; a Multi mask (or none) the area's
// values when it has more than one cell or no scalar type is asked for;
// otherwise the top-left cell's value as CoerceFirstCell turns it.
Answer CoerceOneArea(RequestContext &ctx, uint32_t sheet, const Area &area,
                     std::optional<uint32_t> mask) {
  bool oneCell = area.rows() == 1 && area.columns() == 1;
  if (mask && KeepsReference(*mask)) {
    if (!ctx.form12 && !FitsGrid4(area)) return Answer::fail(kCoerceRefused);
    return Answer::ref(sheet, area);
  }
  if (mask && (*mask & xltypeSRef) && sheet == ctx.callingSheet()) {
    if (!ctx.form12 && !FitsGrid4(area)) return Answer::fail(kCoerceRefused);
    return Answer::sref(area);
  }
  bool wantsArray = !mask ? !oneCell : (*mask & xltypeMulti) && (!oneCell || !AsksScalar(*mask));
  if (wantsArray) return AreaValues(ctx, sheet, area);
  return CoerceFirstCell(ctx, sheet, area, mask);
}

}  // namespace

int FreeRecords(RequestContext &ctx) {
  return ctx.form12 ? FreeEach<XLOPER12>(ctx) : FreeEach<XLOPER>(ctx);
}

void FreeRecordQuietly(HostMemory &memory, XLOPER12 *p) { ReleaseRecord(memory, p); }
void FreeRecordQuietly(HostMemory &memory, XLOPER *p) { ReleaseRecord(memory, p); }

Answer CoerceArea(RequestContext &ctx, uint32_t sheet, const Area &area, const Value &mask) {
  std::optional<uint32_t> bits;
  if (!ReadMask(mask, bits)) return Answer::fail(kCoerceRefused);
  PendingReads reads(ctx);
  return reads.answer(CoerceOneArea(ctx, sheet, area, bits));
}

namespace {

// xlCoerce(source, [mask]): a reference source as CoerceArea (one area) or
// CoerceAreas turn it; an array source stays an array under a Multi mask,
// else gives its top-left element (CoerceScalar). No mask leaves a value
// as it is. A mask that is no number, or only asks for types the source
// cannot become: xlretInvXloper. Cells read before they were calculated
// answer as PendingReads rules.
Answer Coerce(RequestContext &ctx, std::span<const Value> args) {
  const Value none = Value::missing();
  const Value &maskArgument = args.size() < 2 ? none : args[1];
  const Value &source = args[0];
  if (source.kind() == Value::Kind::Reference && source.asReference().areas.size() == 1)
    return CoerceArea(ctx, source.asReference().sheetId, source.asReference().areas[0],
                      maskArgument);
  std::optional<uint32_t> mask;
  if (!ReadMask(maskArgument, mask)) return Answer::fail(kCoerceRefused);
  if (source.kind() == Value::Kind::Reference) {
    PendingReads reads(ctx);
    return reads.answer(CoerceAreas(ctx, source.asReference(), mask));
  }
  if (!mask) return Answer::of(source);
  if ((*mask & (xltypeRef | xltypeSRef)) == *mask) return Answer::fail(kCoerceRefused);
  if (source.kind() == Value::Kind::Array) {
    if (*mask & xltypeMulti) return Answer::of(source);
    return CoerceScalar(source.asArray().at(0, 0), *mask, ctx.form12, ctx.ev);
  }
  return CoerceScalar(source, *mask, ctx.form12, ctx.ev);
}

// ---- xlStack ----

// The largest answer of each form: 64 KB for XLOPER12; for XLOPER what a
// 16-bit integer holds when read as unsigned.
constexpr int64_t kStackCap12 = 65536;
constexpr int64_t kStackCap4 = 65535;

// Bytes of the calling thread's stack between the caller's frame and the
// stack's far end (its reserved size, not only what is committed); 0 when
// the system does not tell.
int64_t FreeStackBytes() {
  auto *here = static_cast<const char *>(__builtin_frame_address(0));
#if defined(_WIN32)
  using LimitsProc = VOID(WINAPI *)(PULONG_PTR, PULONG_PTR);
  static const auto limits = reinterpret_cast<LimitsProc>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetCurrentThreadStackLimits")));
  const char *low = nullptr;
  if (limits != nullptr) {
    ULONG_PTR lowest = 0, highest = 0;
    limits(&lowest, &highest);
    low = reinterpret_cast<const char *>(lowest);
  } else {
    // GCC 12 takes NtCurrentTeb's segment-relative read for one through a
    // null pointer (-Warray-bounds); it reads the thread's own block.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    low = static_cast<const char *>(reinterpret_cast<NT_TIB *>(NtCurrentTeb())->StackLimit);
#pragma GCC diagnostic pop
  }
#else
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void *base = nullptr;
  size_t size = 0;
  int got = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (got != 0) return 0;
  const char *low = static_cast<const char *>(base);
#endif
  return here > low ? int64_t(here - low) : 0;
}

// xlStack: the calling thread's free stack in bytes, at most 64 KB
// (XLOPER12); in the XLOPER form at most 65535, which overflows the signed
// 16 bits of val.w: XLLs read it as unsigned.
Answer Stack(RequestContext &ctx, std::span<const Value>) {
  int64_t room = std::min(FreeStackBytes(), ctx.form12 ? kStackCap12 : kStackCap4);
  return Answer::ofInt(ctx.form12 ? int32_t(room) : int32_t(int16_t(uint16_t(room))));
}

constexpr CallerClasses kFreeCallers = kAnyCaller | CallerClass::kNone;

constexpr RequestSpec kRows[] = {
    {xlFree, "xlFree", 0, 255, kFreeCallers, true, true, Free},
    {xlStack, "xlStack", 0, 0, kAnyCaller, true, false, Stack},
    {xlCoerce, "xlCoerce", 1, 2, kAnyCaller, true, false, Coerce},
};

}  // namespace

std::span<const RequestSpec> MemoryRequests() { return kRows; }

}  // namespace xllhost
