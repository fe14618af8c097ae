/* An XLL written in plain C the way add-in developers write one, with its
** own declarations of Excel's records and callbacks (no project header): a
** worksheet function for every type letter as argument and as result,
** return-by-modification digits, in-place F/G results, the modifiers
** # ! $ &, an asynchronous function and a command. */
#if !defined(_WIN32)
#define _GNU_SOURCE /* RTLD_DEFAULT */
#endif

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#define PC_EXPORT __declspec(dllexport)
#else
#include <dlfcn.h>
#define PC_EXPORT __attribute__((visibility("default")))
#endif

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define PC_CALL __stdcall
#elif defined(__i386__)
#define PC_CALL __attribute__((stdcall))
#else
#define PC_CALL
#endif

#define PC_API PC_EXPORT

/* ---- Excel's records, as the C API documents them ---- */

typedef uint16_t XChar; /* one UTF-16 unit of an XLOPER12 text */

enum {
  kTypeNum = 0x0001,
  kTypeStr = 0x0002,
  kTypeBool = 0x0004,
  kTypeRef = 0x0008,
  kTypeErr = 0x0010,
  kTypeMulti = 0x0040,
  kTypeMissing = 0x0080,
  kTypeNil = 0x0100,
  kTypeSRef = 0x0400,
  kTypeInt = 0x0800,
  kBitXLFree = 0x1000,
  kBitDLLFree = 0x4000
};

enum {
  kFnFree = 0x4000,
  kFnCoerce = 0x4002,
  kFnGetName = 0x4009,
  kFnRegister = 149,
  kFnAlert = 0x8076
};

enum { kErrNA = 42, kErrValue = 15 };

typedef struct {
  uint16_t rwFirst, rwLast;
  uint8_t colFirst, colLast;
} Ref4;

typedef struct {
  uint16_t count;
  Ref4 reftbl[1];
} MRef4;

typedef struct {
  int32_t rwFirst, rwLast, colFirst, colLast;
} Ref12;

typedef struct {
  uint16_t count;
  Ref12 reftbl[1];
} MRef12;

/* The value union is aligned to 8 (its double), as on Windows, also where
** the i386 ABI aligns a double to 4: its size rounds up to 8 with it. */
typedef struct Oper4 {
  union {
    _Alignas(8) double num;
    unsigned char *str;
    uint16_t xbool;
    uint16_t err;
    int16_t w;
    struct {
      uint16_t count;
      Ref4 ref;
    } sref;
    struct {
      MRef4 *lpmref;
      uint32_t idSheet;
    } mref;
    struct {
      struct Oper4 *lparray;
      uint16_t rows, columns;
    } array;
    struct {
      union {
        unsigned char *lpbData;
        void *hdata;
      } h;
      int32_t cbData;
    } bigdata;
  } val;
  uint16_t xltype;
} Oper4;

typedef struct Oper12 {
  union {
    _Alignas(8) double num;
    XChar *str;
    int32_t xbool;
    int32_t err;
    int32_t w;
    struct {
      uint16_t count;
      Ref12 ref;
    } sref;
    struct {
      MRef12 *lpmref;
      uintptr_t idSheet;
    } mref;
    struct {
      struct Oper12 *lparray;
      int32_t rows, columns;
    } array;
    struct {
      union {
        unsigned char *lpbData;
        void *hdata;
      } h;
      int32_t cbData;
    } bigdata;
  } val;
  uint32_t xltype;
} Oper12;

/* K and K%: rows and columns, then the doubles row by row. */
typedef struct {
  uint16_t rows, columns;
  _Alignas(8) double array[1];
} FpArray;

typedef struct {
  int32_t rows, columns;
  double array[1];
} FpArray12;

/* The doubles of an FP record, past the one the declaration shows. */
static double *Cells(FpArray *a) {
  return (double *)((unsigned char *)a + offsetof(FpArray, array));
}
static double *Cells12(FpArray12 *a) {
  return (double *)((unsigned char *)a + offsetof(FpArray12, array));
}

_Static_assert(sizeof(Oper12) == 32, "XLOPER12 is 32 bytes");
_Static_assert(sizeof(Oper4) == (sizeof(void *) == 4 ? 16 : 24), "XLOPER size");
_Static_assert(offsetof(FpArray, array) == 8, "FP doubles start at 8");
_Static_assert(offsetof(FpArray12, array) == 8, "FP12 doubles start at 8");

typedef int(PC_CALL *HostProc12)(int xlfn, int count, Oper12 **args, Oper12 *result);
typedef int(PC_CALL *HostProc4)(int xlfn, int count, Oper4 **args, Oper4 *result);

static HostProc12 Host12 = NULL;
static HostProc4 Host4 = NULL;

/* Finds the host's callbacks among the exports of the main program. */
static void FindHost(void) {
#if defined(_WIN32)
  FARPROC p12 = GetProcAddress(GetModuleHandleA(NULL), "MdCallBack12");
  FARPROC p4 = GetProcAddress(GetModuleHandleA(NULL), "MdCallBack");
#else
  void *p12 = dlsym(RTLD_DEFAULT, "MdCallBack12");
  void *p4 = dlsym(RTLD_DEFAULT, "MdCallBack");
#endif
  memcpy(&Host12, &p12, sizeof Host12);
  memcpy(&Host4, &p4, sizeof Host4);
}

enum { kMaxCallArgs = 32 };

/* Excel12 and Excel4 as add-ins know them: a request with `count` record
** pointers. Returns the host's code, or 32 (failed) without a host. */
static int Excel12(int xlfn, Oper12 *result, int count, ...) {
  Oper12 *args[kMaxCallArgs];
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count && i < kMaxCallArgs; i++) args[i] = va_arg(ap, Oper12 *);
  va_end(ap);
  return Host12 ? Host12(xlfn, count, args, result) : 32;
}

static int Excel12v(int xlfn, Oper12 *result, int count, Oper12 **args) {
  return Host12 ? Host12(xlfn, count, args, result) : 32;
}

static int Excel4(int xlfn, Oper4 *result, int count, ...) {
  Oper4 *args[kMaxCallArgs];
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count && i < kMaxCallArgs; i++) args[i] = va_arg(ap, Oper4 *);
  va_end(ap);
  return Host4 ? Host4(xlfn, count, args, result) : 32;
}

/* ---- texts for the requests ---- */

enum { kTextSlots = 48, kTextUnits = 300 };
static XChar TextPool[kTextSlots][kTextUnits];
static int NextText = 0;

/* A counted XLOPER12 text of an ASCII string, in a pool slot that lives
** until the pool comes round again (long enough for one request). */
static Oper12 Str12(const char *s) {
  XChar *t = TextPool[NextText++ % kTextSlots];
  size_t n = strlen(s);
  if (n > kTextUnits - 1) n = kTextUnits - 1;
  t[0] = (XChar)n;
  for (size_t i = 0; i < n; i++) t[i + 1] = (XChar)(unsigned char)s[i];
  Oper12 x;
  memset(&x, 0, sizeof x);
  x.xltype = kTypeStr;
  x.val.str = t;
  return x;
}

static Oper4 Str4(unsigned char *buffer, const char *s) {
  size_t n = strlen(s);
  if (n > 255) n = 255;
  buffer[0] = (unsigned char)n;
  memcpy(buffer + 1, s, n);
  Oper4 x;
  memset(&x, 0, sizeof x);
  x.xltype = kTypeStr;
  x.val.str = buffer;
  return x;
}

static Oper12 Num12(double n) {
  Oper12 x;
  memset(&x, 0, sizeof x);
  x.xltype = kTypeNum;
  x.val.num = n;
  return x;
}

/* ---- by value: A B H I J ---- */

PC_API short PC_CALL PcNot(short a) { return (short)!a; }
PC_API double PC_CALL PcDouble(double x) { return x * 2; }
PC_API unsigned short PC_CALL PcComplement(unsigned short h) { return (unsigned short)(65535 - h); }
PC_API short PC_CALL PcNegate(short i) { return (short)-i; }
PC_API int32_t PC_CALL PcNext(int32_t j) { return j + 1; }

/* ---- by pointer: E L M N, each answering through a static of its own ---- */

PC_API double *PC_CALL PcTwice(double *e) {
  static double r;
  r = *e * 2;
  return &r;
}

PC_API short *PC_CALL PcNotPtr(short *l) {
  static short r;
  r = *l ? 0 : 5; /* any non-zero short reads as TRUE */
  return &r;
}

PC_API short *PC_CALL PcTriple(short *m) {
  static short r;
  r = (short)(*m * 3);
  return &r;
}

PC_API int32_t *PC_CALL PcLess10(int32_t *n) {
  static int32_t r;
  r = *n - 10;
  return &r;
}

PC_API double *PC_CALL PcNull(double x) {
  (void)x;
  return NULL;
}

/* ---- texts: C C% D D% ---- */

PC_API const char *PC_CALL PcUpper(const char *s) {
  static char r[256];
  size_t i = 0;
  for (; s[i] && i < 255; i++) r[i] = (char)(s[i] >= 'a' && s[i] <= 'z' ? s[i] - 32 : s[i]);
  r[i] = 0;
  return r;
}

PC_API const XChar *PC_CALL PcReverseW(const XChar *s) {
  static XChar r[32768];
  size_t n = 0;
  while (s[n]) n++;
  for (size_t i = 0; i < n; i++) r[i] = s[n - 1 - i];
  r[n] = 0;
  return r;
}

PC_API const unsigned char *PC_CALL PcPrefix(const unsigned char *s) {
  static unsigned char r[256];
  size_t n = s[0] > 253 ? 253 : s[0];
  r[0] = (unsigned char)(n + 2);
  r[1] = 'd';
  r[2] = ':';
  memcpy(r + 3, s + 1, n);
  return r;
}

PC_API const XChar *PC_CALL PcBang(const XChar *s) {
  static XChar r[32769];
  size_t n = s[0] > 32766 ? 32766 : s[0];
  memcpy(r + 1, s + 1, n * sizeof(XChar));
  r[n + 1] = '!';
  r[0] = (XChar)(n + 1);
  return r;
}

/* ---- in place: F F% G G% (the return value is the first such argument) ---- */

PC_API void PC_CALL PcLower(char *s) {
  for (; *s; s++)
    if (*s >= 'A' && *s <= 'Z') *s = (char)(*s + 32);
}

PC_API void PC_CALL PcWide(XChar *s) {
  static const char kTail[] = " wide";
  size_t n = 0;
  while (s[n]) n++;
  for (size_t i = 0; kTail[i] && n < 32767; i++) s[n++] = (XChar)kTail[i];
  s[n] = 0;
}

/* Fills the whole 256-byte buffer: 255 characters and the terminator. */
PC_API void PC_CALL PcFill(char *s) {
  memset(s, 'x', 255);
  s[255] = 0;
}

PC_API void PC_CALL PcFillW(XChar *s) {
  for (int i = 0; i < 32767; i++) s[i] = 'y';
  s[32767] = 0;
}

PC_API void PC_CALL PcReverseCounted(unsigned char *s) {
  for (size_t i = 0, n = s[0]; i < n / 2; i++) {
    unsigned char c = s[1 + i];
    s[1 + i] = s[n - i];
    s[n - i] = c;
  }
}

PC_API void PC_CALL PcTwiceW(XChar *s) {
  size_t n = s[0];
  if (n > 16383) n = 16383;
  memcpy(s + 1 + n, s + 1, n * sizeof(XChar));
  s[0] = (XChar)(2 * n);
}

/* "GGG": the first G argument takes the second appended. */
PC_API void PC_CALL PcJoin(unsigned char *a, unsigned char *b) {
  size_t n = a[0], m = b[0];
  if (n + m > 255) m = 255 - n;
  memcpy(a + 1 + n, b + 1, m);
  a[0] = (unsigned char)(n + m);
}

/* ---- arrays: K K% O O% ---- */

enum { kMaxCells = 64 };

/* The transpose of `a`, each element plus one. */
PC_API FpArray *PC_CALL PcTranspose(FpArray *a) {
  static union {
    FpArray fp;
    double room[1 + kMaxCells];
  } r;
  size_t rows = a->rows, columns = a->columns;
  if (rows * columns > kMaxCells) return NULL;
  r.fp.rows = (uint16_t)columns;
  r.fp.columns = (uint16_t)rows;
  for (size_t i = 0; i < rows; i++)
    for (size_t j = 0; j < columns; j++) Cells(&r.fp)[j * rows + i] = Cells(a)[i * columns + j] + 1;
  return &r.fp;
}

PC_API FpArray12 *PC_CALL PcTimes10(FpArray12 *a) {
  static union {
    FpArray12 fp;
    double room[1 + kMaxCells];
  } r;
  size_t n = (size_t)a->rows * (size_t)a->columns;
  if (n > kMaxCells) return NULL;
  r.fp.rows = a->rows;
  r.fp.columns = a->columns;
  for (size_t i = 0; i < n; i++) Cells12(&r.fp)[i] = Cells12(a)[i] * 10;
  return &r.fp;
}

/* "1K": shrinks the array in place to its sum. */
PC_API void PC_CALL PcSumInPlace(FpArray *a) {
  double s = 0;
  for (size_t i = 0; i < (size_t)a->rows * a->columns; i++) s += Cells(a)[i];
  a->rows = a->columns = 1;
  a->array[0] = s;
}

/* "1K%": each element squared, in place. */
PC_API void PC_CALL PcSquare12(FpArray12 *a) {
  double *cells = Cells12(a);
  for (size_t i = 0; i < (size_t)a->rows * (size_t)a->columns; i++) cells[i] *= cells[i];
}

/* "1O": each element doubled in place. */
PC_API void PC_CALL PcDoubleParts(uint16_t *rows, uint16_t *columns, double *a) {
  for (size_t i = 0; i < (size_t)*rows * *columns; i++) a[i] *= 2;
}

/* "BO": the shape as rows * 100 + columns. */
PC_API double PC_CALL PcShape(uint16_t *rows, uint16_t *columns, double *a) {
  (void)a;
  return *rows * 100.0 + *columns;
}

/* "1O%": negated in place, and cut to its first row. */
PC_API void PC_CALL PcNegateRow(int32_t *rows, int32_t *columns, double *a) {
  for (size_t i = 0; i < (size_t)*columns; i++) a[i] = -a[i];
  *rows = 1;
}

PC_API double PC_CALL PcShape12(int32_t *rows, int32_t *columns, double *a) {
  return *rows * 100.0 + *columns + a[0] / 1000;
}

/* ---- records: P Q R U ---- */

/* The type code that arrived, as a number. */
PC_API Oper4 *PC_CALL PcTypeP(Oper4 *x) {
  static Oper4 r;
  memset(&r, 0, sizeof r);
  r.xltype = kTypeNum;
  r.val.num = x->xltype;
  return &r;
}

PC_API Oper12 *PC_CALL PcTypeQ(Oper12 *x) {
  static Oper12 r;
  r = Num12(x->xltype);
  return &r;
}

PC_API Oper4 *PC_CALL PcTypeR(Oper4 *x) { return PcTypeP(x); }
PC_API Oper12 *PC_CALL PcTypeU(Oper12 *x) { return PcTypeQ(x); }

/* A reference handed back (a one-area list copied into memory of the
** XLL's own): Excel shows the cell's value. */
PC_API Oper12 *PC_CALL PcSameU(Oper12 *x) {
  static Oper12 r;
  static MRef12 list;
  r = *x;
  if (x->xltype == kTypeRef && x->val.mref.lpmref != NULL && x->val.mref.lpmref->count == 1) {
    list = *x->val.mref.lpmref;
    r.val.mref.lpmref = &list;
  }
  return &r;
}

PC_API Oper4 *PC_CALL PcSameR(Oper4 *x) {
  static Oper4 r;
  static MRef4 list;
  r = *x;
  if (x->xltype == kTypeRef && x->val.mref.lpmref != NULL && x->val.mref.lpmref->count == 1) {
    list = *x->val.mref.lpmref;
    r.val.mref.lpmref = &list;
  }
  return &r;
}

/* "Hello, <text>" in memory of the XLL's own, freed by xlAutoFree12. */
PC_API Oper12 *PC_CALL PcHello(Oper12 *x) {
  static const char kHello[] = "Hello, ";
  size_t n = x->xltype == kTypeStr ? x->val.str[0] : 0, h = sizeof kHello - 1;
  Oper12 *r = (Oper12 *)malloc(sizeof *r);
  XChar *t = (XChar *)malloc((1 + h + n) * sizeof(XChar));
  if (r == NULL || t == NULL) {
    free(r);
    free(t);
    return NULL;
  }
  t[0] = (XChar)(h + n);
  for (size_t i = 0; i < h; i++) t[1 + i] = (XChar)kHello[i];
  if (n) memcpy(t + 1 + h, x->val.str + 1, n * sizeof(XChar));
  r->xltype = kTypeStr | kBitDLLFree;
  r->val.str = t;
  return r;
}

PC_API Oper4 *PC_CALL PcHello4(Oper4 *x) {
  static const char kHello[] = "Hello4, ";
  size_t n = x->xltype == kTypeStr ? x->val.str[0] : 0, h = sizeof kHello - 1;
  if (n + h > 255) n = 255 - h;
  Oper4 *r = (Oper4 *)malloc(sizeof *r);
  unsigned char *t = (unsigned char *)malloc(1 + h + n);
  if (r == NULL || t == NULL) {
    free(r);
    free(t);
    return NULL;
  }
  t[0] = (unsigned char)(h + n);
  memcpy(t + 1, kHello, h);
  if (n) memcpy(t + 1 + h, x->val.str + 1, n);
  r->xltype = kTypeStr | kBitDLLFree;
  r->val.str = t;
  return r;
}

PC_API void PC_CALL xlAutoFree12(Oper12 *x) {
  if ((x->xltype & ~kBitDLLFree) == kTypeStr) free(x->val.str);
  free(x);
}

PC_API void PC_CALL xlAutoFree(Oper4 *x) {
  if ((x->xltype & ~kBitDLLFree) == kTypeStr) free(x->val.str);
  free(x);
}

/* ---- return digits: Excel reads argument n after the call ---- */

PC_API void PC_CALL PcTwiceInPlace(double *e) { *e *= 2; }
PC_API void PC_CALL PcNotInPlace(short *l) { *l = (short)!*l; }
PC_API void PC_CALL PcAddTo(double b, short *m) { *m = (short)(*m + b); }
PC_API void PC_CALL PcNegateInPlace(int32_t *n) { *n = -*n; }
PC_API void PC_CALL PcIncrement(double *e) { *e += 1; } /* ">E": the old n = 1 */

PC_API void PC_CALL PcUpperInPlace(char *s) {
  for (; *s; s++)
    if (*s >= 'a' && *s <= 'z') *s = (char)(*s - 32);
}

PC_API void PC_CALL PcHalve(unsigned char *s) { s[0] = (unsigned char)(s[0] / 2); }

PC_API void PC_CALL PcFormat(double n, char *s) { snprintf(s, 256, "%g", n); }

PC_API void PC_CALL PcSet99(Oper12 *x) {
  x->xltype = kTypeNum;
  x->val.num = 99;
}

PC_API void PC_CALL PcSetTrue(Oper4 *x) {
  x->xltype = kTypeBool;
  x->val.xbool = 1;
}

PC_API void PC_CALL PcKeepRef(Oper12 *x) { (void)x; } /* "1U": the reference stays */

PC_API void PC_CALL PcSumNine(double a, double b, double c, double d, double e, double f, double g,
                              double h, double *out) {
  *out += a + b + c + d + e + f + g + h;
}

/* ---- the modifiers ---- */

/* "QU#": the value of a reference, read with xlCoerce, handed back for the
** host to free. */
PC_API Oper12 *PC_CALL PcValueOf(Oper12 *ref) {
  static Oper12 r;
  if (Excel12(kFnCoerce, &r, 1, ref) != 0) {
    r.xltype = kTypeErr;
    r.val.err = kErrValue;
    return &r;
  }
  r.xltype |= kBitXLFree;
  return &r;
}

PC_API double PC_CALL PcSeven(void) { return 7; }              /* "B!" */
PC_API double PC_CALL PcHalfMore(double x) { return x + 0.5; } /* "BB$" */
PC_API double PC_CALL PcSquare(double x) { return x * x; }     /* "BB&" */

/* ">QX": asynchronous; keeps the handle and never answers. */
static void *PendingHandle = NULL;

PC_API void PC_CALL PcLater(Oper12 *x, Oper12 *handle) {
  (void)x;
  PendingHandle = handle->val.bigdata.h.hdata;
}

/* The command: an alert, and 1 for success. */
PC_API short PC_CALL PcCommand(void) {
  Oper12 text = Str12("PcCommand ran"), type = Num12(2), r;
  Excel12(kFnAlert, &r, 2, &text, &type);
  return 1;
}

/* ---- registration ---- */

typedef struct {
  const char *procedure, *type, *name, *args, *help;
  const char *argHelp[9];
} Entry;

static const Entry kFunctions[] = {
    {"PcNot", "AA", "PcNot", "flag", "NOT of a short Boolean", {"flag"}},
    {"PcDouble", "BB", "PcDouble", "x", "Twice a double", {"number"}},
    {"PcComplement", "HH", "PcComplement", "h", "65535 minus an unsigned short", {"0 to 65535"}},
    {"PcNegate", "II", "PcNegate", "i", "Minus a short", {"-32768 to 32767"}},
    {"PcNext", "JJ", "PcNext", "j", "A 32-bit integer plus one", {"integer"}},
    {"PcTwice", "EE", "PcTwice", "x", "Twice the double pointed at", {"number"}},
    {"PcNotPtr", "LL", "PcNotPtr", "flag", "NOT of a short Boolean pointed at", {"flag"}},
    {"PcTriple", "MM", "PcTriple", "m", "Three times the short pointed at", {"short"}},
    {"PcLess10", "NN", "PcLess10", "n", "The integer pointed at less 10", {"integer"}},
    {"PcNull", "EB", "PcNull", "x", "A null pointer", {"anything"}},
    {"PcUpper", "CC", "PcUpper", "text", "Upper case of a byte text", {"text"}},
    {"PcReverseW", "C%C%", "PcReverseW", "text", "A wide text reversed", {"text"}},
    {"PcPrefix", "DD", "PcPrefix", "text", "A counted text after d:", {"text"}},
    {"PcBang", "D%D%", "PcBang", "text", "A counted wide text and !", {"text"}},
    {"PcLower", "FF", "PcLower", "text", "Lower case, in place", {"text"}},
    {"PcWide", "F%F%", "PcWide", "text", "Appends wide, in place", {"text"}},
    {"PcFill", "FF", "PcFill", "text", "255 x, in place", {"text"}},
    {"PcFillW", "F%F%", "PcFillW", "text", "32767 y, in place", {"text"}},
    {"PcReverseCounted", "GG", "PcReverseCounted", "text", "Reversed, in place", {"text"}},
    {"PcTwiceW", "G%G%", "PcTwiceW", "text", "Twice, in place", {"text"}},
    {"PcJoin", "GGG", "PcJoin", "a,b", "b after a, in the first", {"first", "second"}},
    {"PcTranspose", "KK", "PcTranspose", "array", "Transpose plus one", {"numbers"}},
    {"PcTimes10", "K%K%", "PcTimes10", "array", "Ten times each", {"numbers"}},
    {"PcSumInPlace", "1K", "PcSumInPlace", "array", "The sum, in place", {"numbers"}},
    {"PcSquare12", "1K%", "PcSquare12", "array", "Each squared, in place", {"numbers"}},
    {"PcDoubleParts", "1O", "PcDoubleParts", "array", "Each doubled, in place", {"numbers"}},
    {"PcShape", "BO", "PcShape", "array", "rows*100+columns", {"numbers"}},
    {"PcNegateRow", "1O%", "PcNegateRow", "array", "First row negated", {"numbers"}},
    {"PcShape12", "BO%", "PcShape12", "array", "rows*100+columns+first/1000", {"numbers"}},
    {"PcTypeP", "PP", "PcTypeP", "value", "The XLOPER type code", {"value"}},
    {"PcTypeQ", "QQ", "PcTypeQ", "value", "The XLOPER12 type code", {"value"}},
    {"PcTypeR", "PR", "PcTypeR", "ref", "The XLOPER type code, references kept", {"ref"}},
    {"PcTypeU", "QU", "PcTypeU", "ref", "The XLOPER12 type code, references kept", {"ref"}},
    {"PcSameU", "UU", "PcSameU", "ref", "The reference back", {"ref"}},
    {"PcSameR", "RR", "PcSameR", "ref", "The reference back, XLOPER", {"ref"}},
    {"PcHello", "QQ", "PcHello", "name", "Hello, name (freed by xlAutoFree12)", {"name"}},
    {"PcHello4", "PP", "PcHello4", "name", "Hello4, name (freed by xlAutoFree)", {"name"}},
    {"PcTwiceInPlace", "1E", "PcTwiceInPlace", "x", "Twice, in place", {"number"}},
    {"PcNotInPlace", "1L", "PcNotInPlace", "flag", "NOT, in place", {"flag"}},
    {"PcAddTo", "2BM", "PcAddTo", "b,m", "m plus b, in place", {"addend", "short"}},
    {"PcNegateInPlace", "1N", "PcNegateInPlace", "n", "Minus n, in place", {"integer"}},
    {"PcIncrement", ">E", "PcIncrement", "x", "x plus one, in place", {"number"}},
    {"PcUpperInPlace", "1C", "PcUpperInPlace", "text", "Upper case, in place", {"text"}},
    {"PcHalve", "1D", "PcHalve", "text", "The first half, in place", {"text"}},
    {"PcFormat", "2BF", "PcFormat", "n,buffer", "n as %g text", {"number", "any text"}},
    {"PcSet99", "1Q", "PcSet99", "value", "99, in place", {"value"}},
    {"PcSetTrue", "1P", "PcSetTrue", "value", "TRUE, in place", {"value"}},
    {"PcKeepRef", "1U", "PcKeepRef", "ref", "The reference, unchanged", {"ref"}},
    {"PcSumNine",
     "9BBBBBBBBE",
     "PcSumNine",
     "a,b,c,d,e,f,g,h,i",
     "The sum into i",
     {"1", "2", "3", "4", "5", "6", "7", "8", "total"}},
    {"PcValueOf", "QU#", "PcValueOf", "ref", "A reference's value (macro-sheet kind)", {"ref"}},
    {"PcSeven", "B!", "PcSeven", "", "7, recalculated always", {NULL}},
    {"PcHalfMore", "BB$", "PcHalfMore", "x", "x plus 0.5, thread-safe", {"number"}},
    {"PcSquare", "BB&", "PcSquare", "x", "x squared, cluster-safe", {"number"}},
    {"PcLater", ">QX", "PcLater", "x", "Asynchronous, never answered", {"value"}},
};

static int Registered = 0;

/* Registers one entry with all of xlfRegister's texts, and an empty help
** text last (the Function Wizard clips the last one). */
static void RegisterEntry(Oper12 *module, const Entry *e, double macroType) {
  Oper12 texts[22];
  Oper12 *args[22];
  int n = 0;
  texts[n++] = *module;
  texts[n++] = Str12(e->procedure);
  texts[n++] = Str12(e->type);
  texts[n++] = Str12(e->name);
  texts[n++] = Str12(e->args);
  texts[n++] = Num12(macroType);
  texts[n++] = Str12("Plain C");
  texts[n++] = Str12("");
  texts[n++] = Str12("");
  texts[n++] = Str12(e->help);
  for (int i = 0; i < 9 && e->argHelp[i]; i++) texts[n++] = Str12(e->argHelp[i]);
  texts[n++] = Str12("");
  for (int i = 0; i < n; i++) args[i] = &texts[i];
  Oper12 id;
  if (Excel12v(kFnRegister, &id, n, args) == 0 && id.xltype == kTypeNum) Registered++;
}

/* The command goes through the XLOPER form of the callback. */
static void RegisterCommand(void) {
  Oper4 name, r;
  if (Excel4(kFnGetName, &name, 0) != 0) return;
  unsigned char b[6][256];
  Oper4 proc = Str4(b[0], "PcCommand"), type = Str4(b[1], "A"), text = Str4(b[2], "PcCommand"),
        args = Str4(b[3], ""), category = Str4(b[4], "Plain C"), help = Str4(b[5], "An alert");
  Oper4 macro;
  memset(&macro, 0, sizeof macro);
  macro.xltype = kTypeNum;
  macro.val.num = 2;
  Oper4 empty = Str4(b[3], "");
  if (Excel4(kFnRegister, &r, 10, &name, &proc, &type, &text, &args, &macro, &category, &empty,
             &empty, &help) == 0 &&
      r.xltype == kTypeNum)
    Registered++;
  Excel4(kFnFree, NULL, 1, &name);
}

PC_API int PC_CALL xlAutoOpen(void) {
  FindHost();
  Oper12 module;
  if (Excel12(kFnGetName, &module, 0) != 0) return 0;
  for (size_t i = 0; i < sizeof kFunctions / sizeof kFunctions[0]; i++)
    RegisterEntry(&module, &kFunctions[i], 1);
  Excel12(kFnFree, NULL, 1, &module);
  RegisterCommand();
  return 1;
}

PC_API int PC_CALL xlAutoClose(void) { return 1; }

PC_API Oper12 *PC_CALL xlAddInManagerInfo12(Oper12 *action) {
  static Oper12 r;
  if (action->xltype == kTypeNum && action->val.num == 1) {
    r = Str12("Plain C type letters");
  } else {
    r.xltype = kTypeErr;
    r.val.err = kErrValue;
  }
  return &r;
}
