// Record conversions (see records.h). The two record forms share one
// template; strings and rectangles differ per form.
#include "xllhost/bridge/records.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

// Most elements read from one array result: the counts come from the XLL
// and cannot be checked against its memory, so absurd ones are refused
// before anything is allocated or read.
constexpr int64_t kMaxResultElements = int64_t(1) << 24;

// The Latin-1 byte of a 16-bit unit: itself up to U+00FF, else '?'.
unsigned char Latin1Byte(char16_t unit) { return unit <= 0xFF ? (unsigned char)unit : '?'; }

// What differs between the two forms.
template <class R>
struct Form;

// Strings of this form are a count unit followed by 16-bit units, and its array limits are those
// of the large grid.
template <>
struct Form<XLOPER12> {
  using Rect = XLREF12;
  using MultiRect = XLMREF12;
  static constexpr int64_t kMaxArrayRows = 1048576;
  static constexpr int64_t kMaxArrayColumns = 16384;

  static std::optional<std::u16string> readText(const XLOPER12 &r) {
    // The null test must come before the count is read. An overlong count refuses the record here,
    // while text being written is cut to the limit instead.
    if (r.val.str == nullptr || r.val.str[0] > kMaxText12) return std::nullopt;
    return std::u16string(r.val.str + 1, r.val.str[0]);
  }
  static size_t units(std::u16string_view text) {
    return text.size() < kMaxText12 ? text.size() : kMaxText12;
  }
  // Two units more than the text, for the count in front and the zero behind: "abc" takes 5 units,
  // 10 bytes.
  static size_t stringBytes(std::u16string_view text) { return (units(text) + 2) * sizeof(XCHAR); }
  // `room` must have at least stringBytes(text) bytes. Only the pointer and the type of `out` are
  // set, so the caller clears the record first.
  static void writeString(std::u16string_view text, void *room, XLOPER12 &out) {
    size_t n = units(text);
    auto *s = static_cast<XCHAR *>(room);
    s[0] = XCHAR(n);
    std::memcpy(s + 1, text.data(), n * sizeof(XCHAR));
    s[n + 1] = 0;
    out.val.str = s;
    out.xltype = xltypeStr;
  }
  static bool fits(const Area &) { return true; }
  static Rect rect(const Area &a) { return RectOf12(a); }
  static Area area(const Rect &r) { return RectArea(r); }
  static bool validRect(const Rect &r) { return ValidRect(r); }
};

// Strings of this form are a count byte followed by Latin-1 bytes, so units above U+00FF are lost
// in writing. Rectangles must fit the smaller grid, which `fits` checks before `rect` converts
// them.
template <>
struct Form<XLOPER> {
  using Rect = XLREF;
  using MultiRect = XLMREF;
  static constexpr int64_t kMaxArrayRows = 65535;
  static constexpr int64_t kMaxArrayColumns = 65535;

  static std::optional<std::u16string> readText(const XLOPER &r) {
    // The count is a single byte, so it needs no upper check as the 16-bit one does.
    if (r.val.str == nullptr) return std::nullopt;
    return WidenLatin1(
        std::string_view(reinterpret_cast<const char *>(r.val.str + 1), r.val.str[0]));
  }
  static size_t units(std::u16string_view text) {
    return text.size() < kMaxText4 ? text.size() : kMaxText4;
  }
  static size_t stringBytes(std::u16string_view text) { return units(text) + 2; }
  // Narrowed as NarrowLatin1 narrows, straight into the room.
  static void writeString(std::u16string_view text, void *room, XLOPER &out) {
    size_t n = units(text);
    auto *s = static_cast<unsigned char *>(room);
    s[0] = static_cast<unsigned char>(n);
    for (size_t i = 0; i < n; i++) s[i + 1] = Latin1Byte(text[i]);
    s[n + 1] = 0;
    out.val.str = s;
    out.xltype = xltypeStr;
  }
  static bool fits(const Area &a) { return FitsGrid4(a); }
  static Rect rect(const Area &a) { return RectOf4(a); }
  static Area area(const Rect &r) { return RectArea(r); }
  static bool validRect(const Rect &r) { return ValidRect(r); }
};

// Records and rectangle lists from an XLL need not be aligned (scratch
// memory often is not): they are copied out before their fields are read.
template <class T>
T Load(const void *p) {
  T t;
  std::memcpy(&t, p, sizeof t);
  return t;
}

// Copies a record into a Value that keeps no pointer into the XLL's memory, or gives nullopt when
// the record is malformed or of a type with no Value. `inArray` is true for the elements of an
// array; it bars arrays and references there, so the recursion goes one level deep at most.
template <class R>
std::optional<Value> ReadRecord(const R &r, uint32_t callingSheet, bool inArray) {
  using F = Form<R>;
  // The memory bits tell who frees the record, not what it holds, so they are masked off before
  // the type is compared.
  switch (r.xltype & ~kMemoryBits) {
    case xltypeNum:
      return RecordNumber(r.val.num);
    case xltypeStr: {
      std::optional<std::u16string> text = F::readText(r);
      if (!text) return std::nullopt;
      return Value::text(std::move(*text));
    }
    case xltypeBool:
      return Value::boolean(r.val.xbool != 0);
    case xltypeErr:
      if (std::optional<ErrorCode> e = RecordError(r.val.err)) return Value::error(*e);
      return std::nullopt;
    case xltypeMissing:
      // Missing has a meaning only for a whole argument; inside an array it reads as an empty
      // cell.
      return inArray ? Value() : Value::missing();
    case xltypeNil:
      return Value();
    case xltypeInt:
      return Value::number(r.val.w);
    case xltypeMulti: {
      if (inArray || r.val.array.lparray == nullptr) return std::nullopt;
      // Widened to 64 bits so that the product below cannot overflow. 1048576 rows by 16 columns
      // is exactly 2^24 elements and passes; a 17th column is refused.
      int64_t rows = r.val.array.rows, columns = r.val.array.columns;
      if (rows <= 0 || columns <= 0 || rows > F::kMaxArrayRows || columns > F::kMaxArrayColumns ||
          rows * columns > kMaxResultElements)
        return std::nullopt;
      Array a;
      a.rows = int32_t(rows);
      a.columns = int32_t(columns);
      a.cells.reserve(size_t(rows * columns));
      for (int64_t i = 0; i < rows * columns; i++) {
        R element = Load<R>(r.val.array.lparray + i);
        std::optional<Value> e = ReadRecord(element, callingSheet, true);
        // One unreadable element refuses the whole array, unlike WriteRecord, which puts an error
        // value in the place of an element it cannot write.
        if (!e) return std::nullopt;
        a.cells.push_back(std::move(*e));
      }
      return Value::array(std::move(a));
    }
    case xltypeSRef: {
      // This type carries no sheet of its own, so the area is placed on the calling sheet.
      if (inArray || r.val.sref.count != 1 || !F::validRect(r.val.sref.ref)) return std::nullopt;
      return Value::reference(Reference{callingSheet, {F::area(r.val.sref.ref)}});
    }
    case xltypeRef: {
      using M = typename F::MultiRect;
      using Rect = typename F::Rect;
      // Kept as a byte pointer, because the list may be unaligned: the count and each rectangle
      // are copied out from their offsets.
      const auto *m = reinterpret_cast<const unsigned char *>(r.val.mref.lpmref);
      if (inArray || m == nullptr) return std::nullopt;
      uint16_t count = Load<uint16_t>(m + offsetof(M, count));
      if (count == 0) return std::nullopt;
      Reference ref;
      ref.sheetId = uint32_t(r.val.mref.idSheet);
      for (unsigned i = 0; i < count; i++) {
        // The struct declares a short table, but `count` rectangles follow one another from reftbl
        // on, so each offset is worked out by hand.
        Rect rect = Load<Rect>(m + offsetof(M, reftbl) + i * sizeof(Rect));
        if (!F::validRect(rect)) return std::nullopt;
        ref.areas.push_back(F::area(rect));
      }
      return Value::reference(std::move(ref));
    }
    // Flow, BigData and unknown type bits end here.
    default:
      return std::nullopt;
  }
}

// Fills `out` from a Value, taking memory for strings, arrays and rectangle lists from `parts`,
// which goes on owning it. False means that the form cannot hold the value or memory ran out;
// `out` is then not to be used, and whatever was already allocated stays with `parts`.
template <class R>
bool WriteRecord(const Value &v, R &out, RecordParts &parts, bool inArray) {
  using F = Form<R>;
  std::memset(&out, 0, sizeof out);
  switch (v.kind()) {
    case Value::Kind::Empty:
      out.xltype = xltypeNil;
      return true;
    case Value::Kind::Missing:
      out.xltype = inArray ? xltypeNil : xltypeMissing;
      return true;
    case Value::Kind::Number:
      out = NumberRecord<R>(v.asNumber());
      return true;
    case Value::Kind::Text: {
      // stringBytes and writeString cut the text at the same limit, so the room fits however long
      // the text is.
      void *room = parts.allocate(F::stringBytes(v.asText()));
      if (room == nullptr) return false;
      F::writeString(v.asText(), room, out);
      return true;
    }
    case Value::Kind::Bool:
      out.xltype = xltypeBool;
      out.val.xbool = v.asBool() ? 1 : 0;
      return true;
    case Value::Kind::Error:
      out = ErrorRecord<R>(int(CApiError(v.asError())));
      return true;
    case Value::Kind::Array: {
      const Array &a = v.asArray();
      // The limits are per form: an array of 70000 rows can go into an XLOPER12 but not into an
      // XLOPER.
      if (inArray || a.rows <= 0 || a.columns <= 0 || a.rows > F::kMaxArrayRows ||
          a.columns > F::kMaxArrayColumns)
        return false;
      size_t n = size_t(a.rows) * size_t(a.columns);
      auto *elements = static_cast<R *>(parts.allocate(n * sizeof(R)));
      if (elements == nullptr) return false;
      for (size_t i = 0; i < n; i++) {
        // An element with no record in an array, such as a nested array or a LAMBDA, becomes
        // #VALUE! and the rest is kept. It is cleared first because the failed attempt may have
        // left fields set.
        if (!WriteRecord(a.cells[i], elements[i], parts, true)) {
          std::memset(&elements[i], 0, sizeof(R));
          elements[i].xltype = xltypeErr;
          elements[i].val.err = xlerrValue;
        }
      }
      out.xltype = xltypeMulti;
      out.val.array.lparray = elements;
      out.val.array.rows = decltype(out.val.array.rows)(a.rows);
      out.val.array.columns = decltype(out.val.array.columns)(a.columns);
      // A string that got no memory was turned into #VALUE! above like any other failed element;
      // this check makes the whole array fail instead of passing on a false error value.
      return !parts.failed();
    }
    case Value::Kind::Reference: {
      const Reference &ref = v.asReference();
      // The list's count field has 16 bits, hence the limit of 65535 areas.
      if (inArray || ref.areas.empty() || ref.areas.size() > 65535) return false;
      for (const Area &a : ref.areas)
        if (!F::fits(a)) return false;
      using M = typename F::MultiRect;
      // The header plus one rectangle per area, and never less than the whole struct. With
      // XLOPER12, three areas take 4 + 3 * 16 = 52 bytes.
      size_t bytes = offsetof(M, reftbl) + ref.areas.size() * sizeof(typename F::Rect);
      auto *m = static_cast<M *>(parts.allocate(bytes < sizeof(M) ? sizeof(M) : bytes));
      if (m == nullptr) return false;
      m->count = uint16_t(ref.areas.size());
      for (size_t i = 0; i < ref.areas.size(); i++) m->reftbl[i] = F::rect(ref.areas[i]);
      out.xltype = xltypeRef;
      out.val.mref.lpmref = m;
      out.val.mref.idSheet = ref.sheetId;
      return true;
    }
    case Value::Kind::Lazy:    // an argument's unevaluated code has no record
    case Value::Kind::Lambda:  // nor has a LAMBDA
      return false;
  }
  return false;
}

}  // namespace

std::optional<Value> FromRecord(const XLOPER12 &r, uint32_t callingSheet) {
  return ReadRecord(r, callingSheet, false);
}
std::optional<Value> FromRecord(const XLOPER &r, uint32_t callingSheet) {
  return ReadRecord(r, callingSheet, false);
}

// `out` may point into `parts`, so it is valid only while those parts live: until `parts` is
// destroyed, or, once they are released, until their new owner frees them.
bool ToRecord(const Value &v, XLOPER12 &out, RecordParts &parts) {
  return WriteRecord(v, out, parts, false);
}
bool ToRecord(const Value &v, XLOPER &out, RecordParts &parts) {
  return WriteRecord(v, out, parts, false);
}

// The size of the room WriteString needs for the same text, so that the caller can choose where
// the string lives.
template <class R>
size_t StringBytes(std::u16string_view text) {
  return Form<R>::stringBytes(text);
}

template <class R>
void WriteString(std::u16string_view text, void *room, R &out) {
  // writeString sets only the pointer and the type; clearing keeps stale bytes out of the other
  // fields.
  std::memset(&out, 0, sizeof out);
  Form<R>::writeString(text, room, out);
}

// The template bodies are in this file only, so both forms are instantiated here for other files
// to link against.
template size_t StringBytes<XLOPER12>(std::u16string_view);
template size_t StringBytes<XLOPER>(std::u16string_view);
template void WriteString<XLOPER12>(std::u16string_view, void *, XLOPER12 &);
template void WriteString<XLOPER>(std::u16string_view, void *, XLOPER &);

// `limit` counts units, and each unit gives one byte: U+00E9 becomes 0xE9, while U+20AC becomes
// '?'. The result has no count byte in front.
std::string NarrowLatin1(std::u16string_view text, size_t limit) {
  std::string out;
  size_t n = text.size() < limit ? text.size() : limit;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(char(Latin1Byte(text[i])));
  return out;
}

std::u16string WidenLatin1(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  // Cast through unsigned char, because where char is signed the byte 0xE9 would otherwise widen
  // to 0xFFE9.
  for (char c : bytes) out.push_back(char16_t(static_cast<unsigned char>(c)));
  return out;
}

// A reference without areas fits.
bool FitsGrid4(const Reference &r) {
  for (const Area &a : r.areas)
    if (!FitsGrid4(a)) return false;
  return true;
}

// Names the base type and appends the memory flags that are set, as in "Str|xlbitDLLFree". A base
// matching no single type is shown in hex, so Num and Str bits together give "0x0003".
std::string TypeName(uint32_t xltype) {
  static const std::pair<uint32_t, const char *> kNames[] = {
      {xltypeNum, "Num"}, {xltypeStr, "Str"},   {xltypeBool, "Bool"},   {xltypeRef, "Ref"},
      {xltypeErr, "Err"}, {xltypeFlow, "Flow"}, {xltypeMulti, "Multi"}, {xltypeMissing, "Missing"},
      {xltypeNil, "Nil"}, {xltypeSRef, "SRef"}, {xltypeInt, "Int"},     {xltypeBigData, "BigData"}};
  uint32_t base = xltype & ~kMemoryBits;
  std::string name;
  for (auto &n : kNames)
    if (n.first == base) name = n.second;
  if (name.empty()) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%04X", unsigned(base));
    name = buffer;
  }
  if (xltype & xlbitXLFree) name += "|xlbitXLFree";
  if (xltype & xlbitDLLFree) name += "|xlbitDLLFree";
  return name;
}

}  // namespace xllhost
