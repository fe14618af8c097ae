// A probe XLL for the type letters: procedures that describe the memory
// their K, K%, O and O% arguments arrive in, that return bad pointers and
// bad shapes for each pointer letter, that change arrays and texts in
// place beyond their room, and an asynchronous one that keeps its handles.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

using probe::FindHost;
using probe::Host12;
using probe::Text12In;

// The FP layouts: counts, then the doubles from offset 8.
struct Fp {
  uint16_t rows, columns;
  alignas(8) double array[1];
};
struct Fp12 {
  int32_t rows, columns;
  double array[1];
};
static_assert(offsetof(Fp, array) == 8 && offsetof(Fp12, array) == 8, "FP layouts");

const double *CellsOf(const void *fp) {
  return reinterpret_cast<const double *>(static_cast<const unsigned char *>(fp) + 8);
}

char Described[256];

// "RxC:a,b,c" with at most three numbers, then "...".
const char *Describe(long rows, long columns, const double *cells) {
  int n = snprintf(Described, sizeof Described, "%ldx%ld:", rows, columns);
  for (long i = 0; i < rows * columns && i < 3; i++)
    n += snprintf(Described + n, sizeof Described - size_t(n), "%s%g", i ? "," : "", cells[i]);
  if (rows * columns > 3) snprintf(Described + n, sizeof Described - size_t(n), "...");
  return Described;
}

// A static FP record with room for a few doubles.
union FpRoom {
  Fp fp;
  Fp12 fp12;
  double room[8];
};

constexpr int kMaxHandles = 16;
void *Handles[kMaxHandles];
uint32_t HandleTypes[kMaxHandles];
int HandleCount = 0;

}  // namespace

XLEXPORT const char *XLSTDCALL TP_DESCRIBE_K(const Fp *a) {
  return Describe(a->rows, a->columns, CellsOf(a));
}
XLEXPORT const char *XLSTDCALL TP_DESCRIBE_K12(const Fp12 *a) {
  return Describe(a->rows, a->columns, CellsOf(a));
}
XLEXPORT const char *XLSTDCALL TP_DESCRIBE_O(const uint16_t *rows, const uint16_t *columns,
                                             const double *a) {
  return Describe(*rows, *columns, a);
}
XLEXPORT const char *XLSTDCALL TP_DESCRIBE_O12(const int32_t *rows, const int32_t *columns,
                                               const double *a) {
  return Describe(*rows, *columns, a);
}

// "BH" and "HB": an unsigned short in and out.
XLEXPORT double XLSTDCALL TP_FROM_H(unsigned short h) { return h; }
XLEXPORT unsigned short XLSTDCALL TP_TO_H(double x) { return (unsigned short)(x); }

// A null pointer, registered under every pointer result letter.
XLEXPORT void *XLSTDCALL TP_NULL(double) { return nullptr; }

// Bad K and K% results: 0 an empty shape, 1 a NaN element, 2 infinity from
// an E result's point of view, else a good 1x2.
XLEXPORT Fp *XLSTDCALL TP_BAD_K(int which) {
  static FpRoom r;
  r.fp.rows = which == 0 ? 0 : 1;
  r.fp.columns = 2;
  double *cells = const_cast<double *>(CellsOf(&r.fp));
  cells[0] = 1;
  cells[1] = which == 1 ? NAN : 2;
  return &r.fp;
}
XLEXPORT Fp12 *XLSTDCALL TP_BAD_K12(int which) {
  static FpRoom r;
  r.fp12.rows = which == 0 ? -1 : 1;
  r.fp12.columns = 2;
  double *cells = const_cast<double *>(CellsOf(&r.fp12));
  cells[0] = 3;
  cells[1] = which == 1 ? INFINITY : 4;
  return &r.fp12;
}
XLEXPORT double *XLSTDCALL TP_INFINITE(double) {
  static double d;
  d = INFINITY;
  return &d;
}

// A counted wide text whose count passes 32,767 units.
XLEXPORT const XCHAR *XLSTDCALL TP_BAD_DW(double) {
  static XCHAR text[2] = {XCHAR(40000), u'x'};
  return text;
}

// In-place changes past the room the host gave.
XLEXPORT void XLSTDCALL TP_GROW_K(Fp *a) { a->rows = 100; }
XLEXPORT void XLSTDCALL TP_GROW_O12(int32_t *rows, int32_t *, double *) { *rows = 100; }
XLEXPORT void XLSTDCALL TP_GROW_GW(XCHAR *s) { s[0] = XCHAR(40000); }
// A shrink in place: the first column only.
XLEXPORT void XLSTDCALL TP_FIRST_COLUMN_O(uint16_t *rows, uint16_t *columns, double *a) {
  for (uint16_t r = 1; r < *rows; r++) a[r] = a[r * *columns];
  *columns = 1;
}

// ">QX": keeps the handle it was given, answers nothing.
XLEXPORT void XLSTDCALL TP_ASYNC(LPXLOPER12, LPXLOPER12 handle) {
  if (HandleCount < kMaxHandles) {
    HandleTypes[HandleCount] = handle->xltype;
    Handles[HandleCount++] = handle->val.bigdata.h.hdata;
  }
}

// "J": how many distinct non-null BigData handles the asynchronous calls got.
XLEXPORT int XLSTDCALL TP_DISTINCT_HANDLES() {
  int distinct = 0;
  for (int i = 0; i < HandleCount; i++) {
    bool seen = Handles[i] == nullptr || HandleTypes[i] != xltypeBigData;
    for (int j = 0; j < i; j++) seen = seen || Handles[j] == Handles[i];
    if (!seen) distinct++;
  }
  return distinct;
}

XLEXPORT double XLSTDCALL TP_PLAIN(LPXLOPER12) { return 1; }

namespace {

struct Entry {
  const char *procedure, *type, *name, *args;
};

const Entry kEntries[] = {
    {"TP_DESCRIBE_K", "CK", "DescribeK", "a"}, {"TP_DESCRIBE_K12", "CK%", "DescribeK12", "a"},
    {"TP_DESCRIBE_O", "CO", "DescribeO", "a"}, {"TP_DESCRIBE_O12", "CO%", "DescribeO12", "a"},
    {"TP_FROM_H", "BH", "FromH", "h"},         {"TP_TO_H", "HB", "ToH", "x"},
    {"TP_NULL", "EB", "NullE", "x"},           {"TP_NULL", "LB", "NullL", "x"},
    {"TP_NULL", "MB", "NullM", "x"},           {"TP_NULL", "NB", "NullN", "x"},
    {"TP_NULL", "KB", "NullK", "x"},           {"TP_NULL", "K%B", "NullK12", "x"},
    {"TP_NULL", "CB", "NullC", "x"},           {"TP_NULL", "C%B", "NullCW", "x"},
    {"TP_NULL", "DB", "NullD", "x"},           {"TP_NULL", "D%B", "NullDW", "x"},
    {"TP_BAD_K", "KJ", "BadK", "which"},       {"TP_BAD_K12", "K%J", "BadK12", "which"},
    {"TP_INFINITE", "EB", "InfiniteE", "x"},   {"TP_BAD_DW", "D%B", "BadDW", "x"},
    {"TP_GROW_K", "1K", "GrowK", "a"},         {"TP_GROW_O12", "1O%", "GrowO12", "a"},
    {"TP_GROW_GW", "1G%", "GrowGW", "s"},      {"TP_FIRST_COLUMN_O", "1O", "FirstColumnO", "a"},
    {"TP_ASYNC", ">QX", "Async", "x"},         {"TP_DISTINCT_HANDLES", "J", "DistinctHandles", ""},
    {"TP_PLAIN", "BU", "PlainU", "r"},         {"TP_PLAIN", "BU!", "VolatileU", "r"},
    {"TP_PLAIN", "BU#", "MacroU", "r"},        {"TP_PLAIN", "BQ#", "MacroQ", "r"},
};

}  // namespace

XLEXPORT int XLSTDCALL xlAutoOpen() {
  FindHost();
  XLOPER12 module{};
  if (Host12 == nullptr || Host12(xlGetName, 0, nullptr, &module) != xlretSuccess) return 0;
  static XCHAR texts[4][64];
  for (const Entry &e : kEntries) {
    XLOPER12 proc = Text12In(texts[0], e.procedure), type = Text12In(texts[1], e.type),
             name = Text12In(texts[2], e.name), args = Text12In(texts[3], e.args);
    LPXLOPER12 argv[] = {&module, &proc, &type, &name, &args};
    XLOPER12 id{};
    Host12(xlfRegister, 5, argv, &id);
  }
  LPXLOPER12 free[] = {&module};
  Host12(xlFree, 1, free, nullptr);
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose() { return 1; }
