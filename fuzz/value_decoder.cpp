/*
** Decoding of XLOPER and XLOPER12 values from the fuzz input
** (value_decoder.h). One template serves both forms; Form<> names what
** differs between them.
*/
#include "fuzz/value_decoder.h"

#include <stdlib.h>
#include <string.h>

#include "fuzz/record_form.h"

namespace {

using fuzzform::Form;

/* Most areas of a decoded multi-area reference, and most cells of an array
** nested inside another. */
enum { kMaxAreas = 4, kMaxNestedCells = 16 };

/* What a value of an unknown type code points at in owned mode: static, so
** that a release that wrongly frees it is reported by the sanitizer. */
unsigned char StaticBits[64];

const uint32_t kKnownTypes[] = {xltypeNum, xltypeStr,  xltypeBool,  xltypeRef,
                                xltypeErr, xltypeFlow, xltypeMulti, xltypeMissing,
                                xltypeNil, xltypeSRef, xltypeInt,   xltypeBigData};

int IsKnownType(uint32_t type) {
  for (uint32_t known : kKnownTypes)
    if (type == known) return 1;
  return 0;
}

void *Alloc(FuzzArena *arena, size_t bytes) {
  if (arena != nullptr) return FuzzArenaAlloc(arena, bytes);
  void *block = calloc(1, bytes == 0 ? 1 : bytes);
  if (block == nullptr) abort();
  return block;
}

/* One character unit: letters, zero, lone surrogates of both halves, wide
** characters beyond eight bits, raw bits. */
uint16_t Unit(FuzzInput *in) {
  uint8_t kind = FuzzByte(in);
  if (kind < 96) return (uint16_t)('a' + kind % 26);
  if (kind < 112) return 0;
  if (kind < 136) return (uint16_t)(0xD800 + FuzzByte(in));
  if (kind < 160) return (uint16_t)(0xDC00 + FuzzByte(in));
  if (kind < 192) return (uint16_t)(0x100 + FuzzU16(in) % 0xD700);
  if (kind < 224) return (uint16_t)(' ' + kind % 95);
  return FuzzU16(in);
}

/* A string length up to `max`: mostly short, often at or around the limits
** of the forms. */
int32_t Length(FuzzInput *in, int32_t max) {
  static const int32_t kEdges[] = {0, 1, 24, 25, 253, 254, 255, 256, 257, 32766, 32767};
  uint8_t kind = FuzzByte(in);
  int32_t n;
  if (kind < 160)
    n = kind % 26;
  else if (kind < 224)
    n = kEdges[kind % (sizeof kEdges / sizeof kEdges[0])];
  else
    n = (int32_t)FuzzBelow(in, (uint32_t)max + 1);
  return n > max ? max : n;
}

/* Fills `n` units: each read from the input for short texts; for long ones a
** few units read once and repeated, so that long texts cost little input. */
template <typename Char>
void FillUnits(FuzzInput *in, Char *units, int32_t n) {
  enum { kReadEach = 32, kAlphabet = 8 };
  if (n <= kReadEach) {
    for (int32_t i = 0; i < n; i++) units[i] = (Char)Unit(in);
    return;
  }
  uint16_t alphabet[kAlphabet];
  for (int i = 0; i < kAlphabet; i++) alphabet[i] = Unit(in);
  uint8_t step = (uint8_t)(FuzzByte(in) | 1);
  for (int32_t i = 0; i < n; i++) units[i] = (Char)alphabet[(i * step) % kAlphabet];
}

template <typename Oper>
void DecodeString(FuzzInput *in, FuzzArena *arena, Oper *out) {
  using Char = typename Form<Oper>::Char;
  int32_t n = Length(in, Form<Oper>::kMaxChars);
  /* The count and the characters, nothing behind them: Excel's strings
  ** carry no terminator. */
  Char *str = (Char *)Alloc(arena, sizeof(Char) * (size_t)(n + 1));
  str[0] = (Char)n;
  FillUnits(in, str + 1, n);
  out->val.str = str;
}

/* A span of cells of a range: usually a few, sometimes up to the cap, now
** and then out of order (zero or negative). */
int32_t Span(FuzzInput *in, int32_t max) {
  uint8_t kind = FuzzByte(in);
  if (max < 1) max = 1;
  int32_t n;
  if (kind < 176)
    n = 1 + kind % 6;
  else if (kind < 224)
    n = 1 + (int32_t)FuzzBelow(in, (uint32_t)max);
  else
    n = -(int32_t)(kind % 4);
  return n > max ? max : n;
}

template <typename Ref>
void DecodeRect(FuzzInput *in, Ref *rect) {
  int32_t firstRow = FuzzBound(in);
  int32_t firstColumn = FuzzBound(in);
  int32_t height = Span(in, kFuzzMaxCells);
  int32_t width = Span(in, height > 0 ? kFuzzMaxCells / height : kFuzzMaxCells);
  /* The last bounds wrap like the record's own fields. */
  int32_t lastRow = (int32_t)((uint32_t)firstRow + (uint32_t)(height - 1));
  int32_t lastColumn = (int32_t)((uint32_t)firstColumn + (uint32_t)(width - 1));
  rect->rwFirst = (decltype(rect->rwFirst))firstRow;
  rect->rwLast = (decltype(rect->rwLast))lastRow;
  rect->colFirst = (decltype(rect->colFirst))firstColumn;
  rect->colLast = (decltype(rect->colLast))lastColumn;
  /* The XLOPER form narrows: keep the cell count under the cap there too. */
  /* Each span on its own too: a span that wrapped into a huge one in order
  ** beside one out of order would still have a procedure visit every row. */
  int64_t rows = (int64_t)rect->rwLast - rect->rwFirst + 1;
  int64_t columns = (int64_t)rect->colLast - rect->colFirst + 1;
  if (rows > kFuzzMaxCells) {
    rect->rwLast = rect->rwFirst;
    rows = 1;
  }
  if (columns > kFuzzMaxCells) {
    rect->colLast = rect->colFirst;
    columns = 1;
  }
  if (rows > 0 && columns > kFuzzMaxCells / rows) rect->colLast = rect->colFirst;
}

uint32_t SheetId(FuzzInput *in) {
  uint8_t kind = FuzzByte(in);
  if (kind < 192) return 0x51;
  if (kind < 208) return 0;
  return FuzzU32(in);
}

template <typename Oper>
void DecodeReference(FuzzInput *in, FuzzArena *arena, Oper *out) {
  using MRef = typename Form<Oper>::MRef;
  using Ref = typename Form<Oper>::Ref;
  uint8_t kind = FuzzByte(in);
  uint16_t count = kind < 192 ? 1 : (uint16_t)(kind % (kMaxAreas + 1));
  /* At least one rectangle is always there: the record type holds one. */
  size_t bytes = sizeof(MRef) + sizeof(Ref) * (count > 1 ? count - 1 : 0);
  MRef *mref = (MRef *)Alloc(arena, bytes);
  mref->count = count;
  for (uint16_t i = 0; i < (count > 1 ? count : 1); i++) DecodeRect(in, &mref->reftbl[i]);
  out->val.mref.lpmref = mref;
  out->val.mref.idSheet = SheetId(in);
}

template <typename Oper>
void DecodeValue(FuzzInput *in, FuzzArena *arena, Oper *out, int nested, int depth);

/* An array at `depth` 0 may reach the cap; arrays inside arrays stay small
** so that nesting cannot multiply the cells. */
template <typename Oper>
void DecodeArray(FuzzInput *in, FuzzArena *arena, Oper *out, int nested, int depth) {
  int32_t maxCells = depth == 0 ? (int32_t)kFuzzMaxCells : (int32_t)kMaxNestedCells;
  uint8_t kind = FuzzByte(in);
  int32_t rows, columns;
  if (kind < 16) {
    rows = kind % 2;
    columns = kind / 2 % 2;
  } else {
    rows = Span(in, maxCells);
    if (rows < 1) rows = 1;
    columns = Span(in, maxCells / rows);
    if (columns < 1) columns = 1;
  }
  size_t cells = (size_t)rows * (size_t)columns;
  Oper *elements = (Oper *)Alloc(arena, sizeof(Oper) * (cells ? cells : 1));
  for (size_t i = 0; i < cells; i++) DecodeValue(in, arena, &elements[i], nested, depth + 1);
  out->val.array.lparray = elements;
  out->val.array.rows = (decltype(out->val.array.rows))rows;
  out->val.array.columns = (decltype(out->val.array.columns))columns;
}

template <typename Oper>
void DecodeRaw(FuzzInput *in, FuzzArena *arena, Oper *out) {
  using Type = typename Form<Oper>::Type;
  Type type = (Type)FuzzU32(in);
  if (IsKnownType(type)) type = (Type)(type | xlbitXLFree);
  out->xltype = type;
  if (arena == nullptr) {
    /* Owned mode: any pointer field points at static storage. */
    void *p = StaticBits;
    memcpy(&out->val, &p, sizeof p);
    return;
  }
  unsigned char *bytes = (unsigned char *)&out->val;
  for (size_t i = 0; i < sizeof out->val; i++) bytes[i] = FuzzByte(in);
}

template <typename Oper>
void DecodeValue(FuzzInput *in, FuzzArena *arena, Oper *out, int nested, int depth) {
  memset(out, 0, sizeof *out);
  uint8_t kind = FuzzByte(in);
  switch (kind % 16) {
    case 0:
      out->xltype = xltypeNum;
      out->val.num = FuzzDouble(in);
      return;
    case 1:
    case 2:
      out->xltype = xltypeStr;
      DecodeString(in, arena, out);
      return;
    case 3:
      out->xltype = xltypeBool;
      out->val.xbool =
          (decltype(out->val.xbool))(FuzzByte(in) < 128 ? FuzzByte(in) % 2 : FuzzU32(in));
      return;
    case 4:
      out->xltype = xltypeErr;
      out->val.err = (decltype(out->val.err))(FuzzByte(in) < 200 ? xlerrNA : FuzzU32(in));
      return;
    case 5:
      out->xltype = xltypeInt;
      out->val.w = (decltype(out->val.w))FuzzBound(in);
      return;
    case 6:
      out->xltype = xltypeMissing;
      return;
    case 7:
      out->xltype = xltypeNil;
      return;
    case 8:
    case 9:
      out->xltype = xltypeSRef;
      out->val.sref.count = FuzzByte(in) < 224 ? 1 : FuzzU16(in);
      DecodeRect(in, &out->val.sref.ref);
      return;
    case 10:
    case 11:
      out->xltype = xltypeRef;
      DecodeReference(in, arena, out);
      return;
    case 12:
    case 13:
      if (nested) {
        out->xltype = xltypeMulti;
        DecodeArray(in, arena, out, nested - 1, depth);
        return;
      }
      out->xltype = xltypeNum;
      out->val.num = FuzzDouble(in);
      return;
    case 14:
      if (kind & 0x10) {
        out->xltype = xltypeBigData;
        int32_t bytes = (int32_t)FuzzBelow(in, 64);
        out->val.bigdata.h.lpbData = (unsigned char *)Alloc(arena, (size_t)bytes + 1);
        out->val.bigdata.cbData = bytes;
      } else {
        out->xltype = xltypeFlow;
        out->val.flow.rw = (decltype(out->val.flow.rw))FuzzBound(in);
      }
      return;
    default:
      DecodeRaw(in, arena, out);
      return;
  }
}

template <typename Char>
Char *DecodeText(FuzzInput *in, FuzzArena *arena, int32_t maxUnits) {
  int32_t n = Length(in, maxUnits);
  Char *text = (Char *)FuzzArenaAlloc(arena, sizeof(Char) * (size_t)(n + 1));
  FillUnits(in, text, n);
  /* Zero units inside make a shorter text: the terminator ends it. */
  text[n] = 0;
  return text;
}

}  // namespace

void FuzzArenaRelease(FuzzArena *arena) {
  for (void *block : arena->blocks) free(block);
  arena->blocks.clear();
}

void *FuzzArenaAlloc(FuzzArena *arena, size_t bytes) {
  void *block = calloc(1, bytes == 0 ? 1 : bytes);
  if (block == nullptr) abort();
  arena->blocks.push_back(block);
  return block;
}

void DecodeValue12(FuzzInput *in, FuzzArena *arena, XLOPER12 *out, int nested) {
  DecodeValue(in, arena, out, nested, 0);
}

void DecodeValue4(FuzzInput *in, FuzzArena *arena, XLOPER *out, int nested) {
  DecodeValue(in, arena, out, nested, 0);
}

void DecodeOwnedValue12(FuzzInput *in, XLOPER12 *out, int nested) {
  DecodeValue(in, nullptr, out, nested, 0);
}

void DecodeOwnedValue4(FuzzInput *in, XLOPER *out, int nested) {
  DecodeValue(in, nullptr, out, nested, 0);
}

XCHAR *DecodeWideText(FuzzInput *in, FuzzArena *arena, int32_t maxUnits) {
  return DecodeText<XCHAR>(in, arena, maxUnits);
}

char *DecodeNarrowText(FuzzInput *in, FuzzArena *arena, int32_t maxBytes) {
  return DecodeText<char>(in, arena, maxBytes);
}
