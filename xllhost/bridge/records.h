// Excel's value records on the host side: conversions between engine values
// and XLOPER12/XLOPER records, with the XLOPER form's limits (Latin-1 bytes,
// 255-byte texts, 65536 x 256 grid), and unaligned loads and stores of the
// records an XLL hands over.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "xlapi/xlcall.h"
#include "xllhost/bridge/memory_ledger.h"
#include "xllhost/engine/value.h"

namespace xllhost {

constexpr size_t kMaxText12 = 32767;  // units in an XLOPER12 string
constexpr size_t kMaxText4 = 255;     // bytes in an XLOPER string
constexpr int32_t kMaxRows4 = 65536;
constexpr int32_t kMaxColumns4 = 256;

// The ownership bits an XLL may OR into a record's type.
constexpr uint32_t kMemoryBits = xlbitXLFree | xlbitDLLFree;

template <class R>
constexpr bool kIs12 = std::is_same_v<R, XLOPER12>;

// Records that an XLL hands over need not be aligned: they are copied in
// and out whole.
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

// One field of a record an XLL hands over (need not be aligned), loaded at
// its own width: a wider load across the narrower stores that just filled
// the record (an XLL fills its records field by field) would wait for
// them to retire.
template <class T>
T LoadField(const void *record, size_t offset) {
  T t;
  std::memcpy(&t, static_cast<const unsigned char *>(record) + offset, sizeof t);
  return t;
}

// An xltypeErr record of `code`.
template <class R>
R ErrorRecord(int code) {
  R r{};
  r.xltype = xltypeErr;
  r.val.err = decltype(r.val.err)(code);
  return r;
}

// The error of an xltypeErr record's code, as FromRecord reads it; nullopt
// for a code that is none of Excel's. Inline: a lookup that finds nothing
// hands #N/A through two requests and a result.
inline std::optional<ErrorCode> RecordError(int32_t code) {
  switch (code) {
    case xlerrNull:
    case xlerrDiv0:
    case xlerrValue:
    case xlerrRef:
    case xlerrName:
    case xlerrNum:
    case xlerrNA:
      return ErrorCode(code);
    default:
      return std::nullopt;
  }
}

// An xltypeNum record of `n`, as ToRecord writes a number.
template <class R>
R NumberRecord(double n) {
  R r{};
  r.xltype = xltypeNum;
  r.val.num = n;
  return r;
}

// The root pointer of a record's host memory (string, array or rectangle
// list), or null when its type holds none. Memory bits are ignored.
// Inline: every xlFree and every result read asks.
template <class R>
const void *RootOf(const R &r) {
  static_assert(std::is_same_v<R, XLOPER12> || std::is_same_v<R, XLOPER>, "a record form");
  switch (r.xltype & ~kMemoryBits) {
    case xltypeStr:
      return r.val.str;
    case xltypeMulti:
      return r.val.array.lparray;
    case xltypeRef:
      return r.val.mref.lpmref;
    default:
      return nullptr;
  }
}

// The value of an xltypeNum record: #NUM! for an infinity or NaN, which no
// cell holds (Excel shows #NUM! for one), so that none reaches the engine;
// IsCellNumber tells the numbers that stay numbers.
// Inline: the fast requests read one or two numbers each.
inline bool IsCellNumber(double n) { return std::isfinite(n); }
inline Value RecordNumber(double n) {
  return IsCellNumber(n) ? Value::number(n) : Value::error(ErrorCode::Num);
}

// Reads a record as an engine value; an xltypeSRef lies on `callingSheet`.
// nullopt for a record Excel would refuse: an unknown or combined type code,
// a null string/array/rectangle pointer, an XLOPER12 text longer than 32767
// units, empty or inverted bounds, array counts past the form's limits
// (XLOPER12: the sheet's 1048576 x 16384; XLOPER: 65535 each, what its
// counts hold) or over 2^24 elements, an unknown error code, nested arrays
// or references inside an array.
// Memory bits are ignored; xltypeInt reads as a number.
std::optional<Value> FromRecord(const XLOPER12 &r, uint32_t callingSheet);
std::optional<Value> FromRecord(const XLOPER &r, uint32_t callingSheet);

// Writes a value into a record, taking memory from `parts`. An empty cell
// becomes xltypeNil, a reference xltypeRef, texts are cut to the form's
// limit (the XLOPER form narrows to Latin-1, '?' above U+00FF). False when
// the value does not fit the form (XLOPER: references outside the 65536 x
// 256 grid, arrays over 65535 rows or columns) or memory ran out; `out` is
// then unspecified and the caller discards `parts`.
bool ToRecord(const Value &v, XLOPER12 &out, RecordParts &parts);
bool ToRecord(const Value &v, XLOPER &out, RecordParts &parts);

// The bytes of the string that ToRecord gives a text in form R: count,
// units (XLOPER12) or Latin-1 bytes (XLOPER) cut at the form's limit,
// terminator.
template <class R>
size_t StringBytes(std::u16string_view text);
// Writes `text` as ToRecord does into `out`, its string into `room` of
// StringBytes<R>(text) bytes, which the caller owns.
template <class R>
void WriteString(std::u16string_view text, void *room, R &out);

// The shared empty text of each form: the string of an empty cell coerced
// to text, which needs no memory of its own; never freed, xlFree of it only
// nulls the pointer. Writable, as a string the host hands out is: an XLL
// may write its terminator again.
inline XCHAR g_sharedEmptyText12[2] = {0, 0};
inline unsigned char g_sharedEmptyText4[2] = {0, 0};
// True when `root` is the shared empty text of either form.
inline bool IsSharedEmptyText(const void *root) {
  return root == g_sharedEmptyText12 || root == g_sharedEmptyText4;
}
// The shared empty text of form R.
template <class R>
auto SharedEmptyText() {
  if constexpr (kIs12<R>)
    return g_sharedEmptyText12;
  else
    return g_sharedEmptyText4;
}

// The type bits of the records that can hold host memory: RootOf's types,
// and xltypeBigData (xlGetBinaryName's data).
constexpr uint32_t kTypesWithMemory = xltypeStr | xltypeMulti | xltypeRef | xltypeBigData;

// Writes into `p` (need not be aligned) a record of `type` that holds no
// memory: zero, FALSE, or for xltypeStr the shared empty text (most cells
// a range walk coerces to text are empty). Stored field by field into
// place: a record built on the stack and copied whole would be read back
// across the stores that built it, which stalls. The zeros are copied as
// a record (a memset here may become a slow string store).
template <class R>
void StoreBlankRecord(R *p, uint32_t type) {
  const R zero{};
  auto *bytes = reinterpret_cast<unsigned char *>(p);
  std::memcpy(bytes, &zero, sizeof(R));
  auto xltype = decltype(p->xltype)(type);
  std::memcpy(bytes + offsetof(R, xltype), &xltype, sizeof xltype);
  if (type != xltypeStr) return;
  decltype(p->val.str) text = SharedEmptyText<R>();
  std::memcpy(bytes + offsetof(R, val.str), &text, sizeof text);
}

// Nulls the pointer of a record of `type` (memory bits dropped) whose
// memory went back, so that a second xlFree of the same record is
// harmless. Only the pointer (and a BigData's size) is written; `p` need
// not be aligned.
template <class R>
void NullRoot(R *p, uint32_t type) {
  auto store = [p](size_t offset, auto value) {
    std::memcpy(reinterpret_cast<unsigned char *>(p) + offset, &value, sizeof value);
  };
  switch (type) {
    case xltypeStr:
      store(offsetof(R, val.str), decltype(p->val.str)(nullptr));
      break;
    case xltypeMulti:
      store(offsetof(R, val.array.lparray), decltype(p->val.array.lparray)(nullptr));
      break;
    case xltypeRef:
      store(offsetof(R, val.mref.lpmref), decltype(p->val.mref.lpmref)(nullptr));
      break;
    case xltypeBigData:
      store(offsetof(R, val.bigdata.h.hdata), decltype(p->val.bigdata.h.hdata)(nullptr));
      store(offsetof(R, val.bigdata.cbData), decltype(p->val.bigdata.cbData)(0));
      break;
    default:
      break;
  }
}

// Whether `a` lies inside the XLOPER form's grid. Inline, as ToSRef: a
// worksheet call and a lookup request write a few references each.
inline bool FitsGrid4(const Area &a) {
  return a.firstRow >= 0 && a.lastRow < kMaxRows4 && a.firstColumn >= 0 &&
         a.lastColumn < kMaxColumns4;
}

// The rectangle of `area` in each form (the XLOPER form's grid holding it).
inline XLREF12 RectOf12(const Area &a) {
  return XLREF12{a.firstRow, a.lastRow, a.firstColumn, a.lastColumn};
}
inline XLREF RectOf4(const Area &a) {
  return XLREF{uint16_t(a.firstRow), uint16_t(a.lastRow), uint8_t(a.firstColumn),
               uint8_t(a.lastColumn)};
}

// The one-area SRef form of `area`; false when it does not fit the form.
inline bool ToSRef(const Area &area, XLOPER12 &out) {
  std::memset(&out, 0, sizeof out);
  out.xltype = xltypeSRef;
  out.val.sref.count = 1;
  out.val.sref.ref = RectOf12(area);
  return true;
}
inline bool ToSRef(const Area &area, XLOPER &out) {
  if (!FitsGrid4(area)) return false;
  std::memset(&out, 0, sizeof out);
  out.xltype = xltypeSRef;
  out.val.sref.count = 1;
  out.val.sref.ref = RectOf4(area);
  return true;
}

// Latin-1 narrowing of a 16-bit text: units up to U+00FF become that byte,
// others '?'; at most `limit` bytes.
std::string NarrowLatin1(std::u16string_view text, size_t limit);
std::u16string WidenLatin1(std::string_view bytes);

// Whether a rectangle an XLL hands over is read: first <= last, inside
// the form's grid (the XLOPER form's fields hold nothing outside it).
inline bool ValidRect(const XLREF12 &r) {
  return r.rwFirst >= 0 && r.rwFirst <= r.rwLast && r.rwLast < 1048576 && r.colFirst >= 0 &&
         r.colFirst <= r.colLast && r.colLast < 16384;
}
inline bool ValidRect(const XLREF &r) { return r.rwFirst <= r.rwLast && r.colFirst <= r.colLast; }

// The area of a rectangle of either form.
template <class Rect>
Area RectArea(const Rect &r) {
  return Area{r.rwFirst, r.rwLast, r.colFirst, r.colLast};
}

// The area and sheet of an xltypeSRef (on `callingSheet`) or a one-area
// xltypeRef record, read as FromRecord reads it; false for any other record
// and for one FromRecord refuses. Inline: the fast paths read one
// reference per request. The rectangle list need not be aligned.
template <class R>
[[gnu::always_inline]] inline bool OneAreaOf(const R &r, uint32_t callingSheet, uint32_t &sheet,
                                             Area &area) {
  using MultiRect = std::remove_pointer_t<decltype(r.val.mref.lpmref)>;
  using Rect = decltype(r.val.sref.ref);
  switch (r.xltype & ~kMemoryBits) {
    case xltypeSRef:
      if (r.val.sref.count != 1 || !ValidRect(r.val.sref.ref)) return false;
      sheet = callingSheet;
      area = RectArea(r.val.sref.ref);
      return true;
    case xltypeRef: {
      const auto *m = reinterpret_cast<const unsigned char *>(r.val.mref.lpmref);
      if (m == nullptr) return false;
      decltype(MultiRect::count) count;
      std::memcpy(&count, m + offsetof(MultiRect, count), sizeof count);
      if (count != 1) return false;
      Rect rect;
      std::memcpy(&rect, m + offsetof(MultiRect, reftbl), sizeof rect);
      if (!ValidRect(rect)) return false;
      sheet = uint32_t(r.val.mref.idSheet);
      area = RectArea(rect);
      return true;
    }
    default:
      return false;
  }
}

// The sheet and one-cell area of an xltypeRef record `p` of one area of
// one cell, read as OneAreaOf reads it, each field at its own width
// (LoadField); false for any other record.
template <class R>
bool OneCellRefOf(const R *p, uint32_t &sheet, Area &area) {
  using MultiRect = std::remove_pointer_t<decltype(p->val.mref.lpmref)>;
  using Rect = decltype(p->val.sref.ref);
  auto type = LoadField<decltype(p->xltype)>(p, offsetof(R, xltype));
  if ((type & ~kMemoryBits) != xltypeRef) return false;
  auto *m = LoadField<const unsigned char *>(p, offsetof(R, val.mref.lpmref));
  if (m == nullptr || LoadField<decltype(MultiRect::count)>(m, offsetof(MultiRect, count)) != 1)
    return false;
  size_t at0 = offsetof(MultiRect, reftbl);
  Rect rect;
  rect.rwFirst = LoadField<decltype(rect.rwFirst)>(m, at0 + offsetof(Rect, rwFirst));
  rect.rwLast = LoadField<decltype(rect.rwLast)>(m, at0 + offsetof(Rect, rwLast));
  rect.colFirst = LoadField<decltype(rect.colFirst)>(m, at0 + offsetof(Rect, colFirst));
  rect.colLast = LoadField<decltype(rect.colLast)>(m, at0 + offsetof(Rect, colLast));
  if (!ValidRect(rect) || rect.rwFirst != rect.rwLast || rect.colFirst != rect.colLast)
    return false;
  sheet = uint32_t(LoadField<decltype(p->val.mref.idSheet)>(p, offsetof(R, val.mref.idSheet)));
  area = RectArea(rect);
  return true;
}

// True when every area lies inside the XLOPER form's grid.
bool FitsGrid4(const Reference &r);

// A short name of a record's type code ("Num", "Str|xlbitXLFree", "0x0003").
std::string TypeName(uint32_t xltype);

}  // namespace xllhost
