// The evaluation probe: worksheet functions that call Excel's functions by
// number, xlfEvaluate and xlUDF and describe what came back (code, record
// type, value); callees for xlUDF (plain, owned with xlbitDLLFree, modified
// in place, reference-taking, registered without a name); and readers of
// cells not yet calculated, with and without #, that count their calls.
// Built twice: XLOPER12 through MdCallBack12, and (EVAL_PROBE4) XLOPER
// through MdCallBack with P/R type letters; function names end in 12 or 4.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

#if defined(EVAL_PROBE4)
using Rec = XLOPER;
using Unit = unsigned char;
constexpr const char *kSuffix = "4";
constexpr char kValueLetter = 'P', kRefLetter = 'R';
constexpr size_t kMaxText = 255;
#else
using Rec = XLOPER12;
using Unit = XCHAR;
constexpr const char *kSuffix = "12";
constexpr char kValueLetter = 'Q', kRefLetter = 'U';
constexpr size_t kMaxText = 1000;
#endif

constexpr int kUdf = 255, kEvaluate = 257, kSum = 4, kMatch = 64;
constexpr int kCallArguments = 6, kUdfArguments = 4;

using probe::FindHost;
using probe::Host12;
using probe::Host4;

// A request in the probe's own record form.
int Host(int fn, int count, Rec **args, Rec *result) {
#if defined(EVAL_PROBE4)
  return Host4(fn, count, args, result);
#else
  return Host12(fn, count, args, result);
#endif
}

int Host1(int fn, Rec *arg, Rec *result) { return Host(fn, 1, &arg, result); }

// ---- counters the tests read through EvCalls ----

enum Counter {
  kReadCalls = 1,      // EvRead calls
  kReadPrevCalls,      // EvReadPrev calls
  kCodeAfterUncalced,  // the code of xlSheetId right after an xlretUncalced
  kFreeAfterUncalced,  // the code of xlFree right after an xlretUncalced
  kAutoFrees,          // xlAutoFree12 / xlAutoFree calls
  kTwiceId,            // EvTwice's register id
  kHiddenId,           // the register id of the function without a name
  kCounters
};
double Counters[kCounters];
constexpr int kReset = 0;

// ---- records ----

Unit TextSlots[8][kMaxText + 2];
int NextSlot = 0;

// A counted text in a static slot of its own (8 in turn).
Rec Text(const char *s) {
  Unit *t = TextSlots[NextSlot++ % 8];
  size_t n = strlen(s);
  if (n > kMaxText) n = kMaxText;
  t[0] = Unit(n);
  for (size_t i = 0; i < n; i++) t[i + 1] = Unit((unsigned char)s[i]);
  Rec x;
  memset(&x, 0, sizeof x);
  x.xltype = xltypeStr;
  x.val.str = reinterpret_cast<decltype(x.val.str)>(t);
  return x;
}

Rec Number(double d) {
  Rec x;
  memset(&x, 0, sizeof x);
  x.xltype = xltypeNum;
  x.val.num = d;
  return x;
}

// A one-cell reference on the calling sheet, 0-based.
Rec CellRef(int row, int column) {
  Rec x;
  memset(&x, 0, sizeof x);
  x.xltype = xltypeSRef;
  x.val.sref.count = 1;
  x.val.sref.ref.rwFirst = x.val.sref.ref.rwLast = decltype(x.val.sref.ref.rwFirst)(row);
  x.val.sref.ref.colFirst = x.val.sref.ref.colLast = decltype(x.val.sref.ref.colFirst)(column);
  return x;
}

// ---- describing a result ----

char Out[4096];

void Add(const char *format, double a = 0, double b = 0, double c = 0, double d = 0) {
  size_t n = strlen(Out);
  snprintf(Out + n, sizeof Out - n, format, a, b, c, d);
}

void AddText(const Unit *s) {
  size_t n = strlen(Out);
  size_t count = s[0];
  for (size_t i = 0; i < count && n + 2 < sizeof Out; i++) {
    unsigned u = s[i + 1];
    Out[n++] = u >= 0x20 && u < 0x7F ? char(u) : '?';
  }
  Out[n] = 0;
}

void Describe(const Rec &x, bool top) {
  switch (x.xltype & ~(xlbitXLFree | xlbitDLLFree)) {
    case xltypeNum:
      Add("Num %.15g", x.val.num);
      break;
    case xltypeStr:
      Add("Str '");
      AddText(reinterpret_cast<const Unit *>(x.val.str));
      Add("'");
      break;
    case xltypeBool:
      Add(x.val.xbool ? "TRUE" : "FALSE");
      break;
    case xltypeErr:
      Add("Err %.0f", x.val.err);
      break;
    case xltypeMissing:
      Add("Missing");
      break;
    case xltypeNil:
      Add("Nil");
      break;
    case xltypeInt:
      Add("Int %.0f", x.val.w);
      break;
    case xltypeSRef:
      Add("SRef R%.0f:%.0f C%.0f:%.0f", x.val.sref.ref.rwFirst, x.val.sref.ref.rwLast,
          x.val.sref.ref.colFirst, x.val.sref.ref.colLast);
      break;
    case xltypeRef: {
      Rec id;
      Host(xlSheetId, 0, nullptr, &id);
      Add(x.val.mref.idSheet == id.val.mref.idSheet ? "Ref" : "Ref other");
      for (unsigned i = 0; x.val.mref.lpmref && i < x.val.mref.lpmref->count; i++) {
        const auto &r = x.val.mref.lpmref->reftbl[i];
        Add(" R%.0f:%.0f C%.0f:%.0f", r.rwFirst, r.rwLast, r.colFirst, r.colLast);
      }
      break;
    }
    case xltypeMulti: {
      Add("Multi %.0fx%.0f [", x.val.array.rows, x.val.array.columns);
      int n = int(x.val.array.rows) * int(x.val.array.columns);
      for (int i = 0; i < n && top; i++) {
        if (i > 0) Add(", ");
        Describe(x.val.array.lparray[i], false);
      }
      Add("]");
      break;
    }
    default:
      Add("type %.0f", x.xltype);
  }
}

Rec Shown;

// "code: record" for a request's code and result, the result then freed.
Rec *Described(int code, Rec &result) {
  Out[0] = 0;
  Add("%.0f: ", code);
  Describe(result, true);
  Host1(xlFree, &result, nullptr);
  Shown = Text(Out);
  return &Shown;
}

}  // namespace

// ---- the probes ----

// EvCall(number, count, a1..a6): Excel's function `number` with the first
// `count` arguments as given (references stay references).
XLEXPORT Rec *XLSTDCALL EV_CALL(double number, double count, Rec *a1, Rec *a2, Rec *a3, Rec *a4,
                                Rec *a5, Rec *a6) {
  Rec *args[kCallArguments] = {a1, a2, a3, a4, a5, a6};
  Rec result = Number(0);
  int code = Host(int(number), int(count), args, &result);
  return Described(code, result);
}

// EvEval(text): xlfEvaluate of the text.
XLEXPORT Rec *XLSTDCALL EV_EVAL(Rec *text) {
  Rec result = Number(0);
  int code = Host1(kEvaluate, text, &result);
  return Described(code, result);
}

// EvUdf(how, function, count, a1..a4): xlUDF of `function` (a name, an id
// or a reference) with `count` arguments; how 1 passes a name's register
// id, looked up with xlfEvaluate, instead of the name.
XLEXPORT Rec *XLSTDCALL EV_UDF(double how, Rec *function, double count, Rec *a1, Rec *a2, Rec *a3,
                               Rec *a4) {
  Rec id = Number(0);
  Rec *callee = function;
  if (how == 1) {
    Host1(kEvaluate, function, &id);
    callee = &id;
  }
  Rec *args[1 + kUdfArguments] = {callee, a1, a2, a3, a4};
  Rec result = Number(0);
  int code = Host(kUdf, 1 + int(count), args, &result);
  return Described(code, result);
}

XLEXPORT Rec *XLSTDCALL EV_CALLSAFE(double number, double count, Rec *a1, Rec *a2, Rec *a3, Rec *a4,
                                    Rec *a5, Rec *a6) {
  return EV_CALL(number, count, a1, a2, a3, a4, a5, a6);
}

XLEXPORT Rec *XLSTDCALL EV_UDFSAFE(double how, Rec *function, double count, Rec *a1, Rec *a2,
                                   Rec *a3, Rec *a4) {
  return EV_UDF(how, function, count, a1, a2, a3, a4);
}

// Callees of xlUDF.
XLEXPORT double XLSTDCALL EV_TWICE(double x) { return 2 * x; }
XLEXPORT double XLSTDCALL EV_HIDDEN(double x) { return x + 100; }
XLEXPORT double XLSTDCALL EV_TWICESAFE(double x) { return 2 * x; }
XLEXPORT int32_t XLSTDCALL EV_COMMAND(void) { return 1; }
XLEXPORT void XLSTDCALL EV_INPLACE(double *x) { *x *= 3; }

XLEXPORT Rec *XLSTDCALL EV_REFKIND(Rec *x) {
  Out[0] = 0;
  Describe(*x, true);
  Shown = Text(Out);
  return &Shown;
}

// A text the probe allocates, handed over with xlbitDLLFree.
XLEXPORT Rec *XLSTDCALL EV_OWNED(double n) {
  char text[64];
  snprintf(text, sizeof text, "owned %.0f", n);
  size_t len = strlen(text);
  Rec *x = static_cast<Rec *>(calloc(1, sizeof(Rec)));
  Unit *s = static_cast<Unit *>(calloc(len + 1, sizeof(Unit)));
  if (x == nullptr || s == nullptr) {
    free(x);
    free(s);
    return nullptr;
  }
  s[0] = Unit(len);
  for (size_t i = 0; i < len; i++) s[i + 1] = Unit(text[i]);
  x->xltype = xltypeStr | xlbitDLLFree;
  x->val.str = reinterpret_cast<decltype(x->val.str)>(s);
  return x;
}

static void FreeOwned(Rec *x) {
  Counters[kAutoFrees]++;
  if ((x->xltype & ~xlbitDLLFree) == xltypeStr) free(x->val.str);
  free(x);
}

#if defined(EVAL_PROBE4)
XLEXPORT void XLSTDCALL xlAutoFree(LPXLOPER x) { FreeOwned(x); }
#else
XLEXPORT void XLSTDCALL xlAutoFree12(LPXLOPER12 x) { FreeOwned(x); }
#endif

// Reads the cell at (row, column) of the calling sheet: how 1 by xlCoerce,
// 2 by xlfEvaluate of "!A1", 3 through SUM, 4 as the argument of EvTwice
// by xlUDF, 5 as MATCH's lookup value (column > 0). After xlretUncalced it tries xlSheetId and
// xlFree, notes their codes, and returns "uncalced".
static Rec *Read(double how, double row, double column) {
  Rec ref = CellRef(int(row), int(column));
  Rec result = Number(0);
  int code = 0;
  if (how == 1) {
    code = Host1(xlCoerce, &ref, &result);
  } else if (how == 2) {
    char address[32];
    int c = int(column);
    char letters[4] = {0};
    if (c >= 26) {
      letters[0] = char('A' + c / 26 - 1);
      letters[1] = char('A' + c % 26);
    } else {
      letters[0] = char('A' + c);
    }
    snprintf(address, sizeof address, "!%s%d", letters, int(row) + 1);
    Rec text = Text(address);
    code = Host1(kEvaluate, &text, &result);
  } else if (how == 3) {
    code = Host1(kSum, &ref, &result);
  } else if (how == 5) {
    // MATCH(cell, the cell and the one left of it, 0): the cell's position.
    Rec range = CellRef(int(row), int(column));
    range.val.sref.ref.colFirst--;
    Rec exact = Number(0);
    Rec *args[3] = {&ref, &range, &exact};
    code = Host(kMatch, 3, args, &result);
  } else {
    char name[32];
    snprintf(name, sizeof name, "EvTwice%s", kSuffix);
    Rec callee = Text(name);
    Rec *args[2] = {&callee, &ref};
    code = Host(kUdf, 2, args, &result);
  }
  if (code == xlretUncalced) {
    Rec id;
    Counters[kCodeAfterUncalced] = Host(xlSheetId, 0, nullptr, &id);
    Counters[kFreeAfterUncalced] = Host1(xlFree, &result, nullptr);
    Shown = Text("uncalced");
    return &Shown;
  }
  return Described(code, result);
}

XLEXPORT Rec *XLSTDCALL EV_READ(double how, double row, double column) {
  Counters[kReadCalls]++;
  return Read(how, row, column);
}

XLEXPORT Rec *XLSTDCALL EV_READPREV(double how, double row, double column) {
  Counters[kReadPrevCalls]++;
  return Read(how, row, column);
}

// EvCalls(which): a counter (enum Counter); 0 resets them all.
XLEXPORT double XLSTDCALL EV_CALLS(double which) {
  int w = int(which);
  if (w == kReset) {
    for (int i = kReadCalls; i < kCounters; i++)
      if (i != kTwiceId && i != kHiddenId) Counters[i] = 0;
    return 0;
  }
  return w > 0 && w < kCounters ? Counters[w] : -1;
}

// ---- registration ----

namespace {

struct Function {
  const char *procedure, *typeText, *name, *argumentText;
  const char *macroType = "1";  // "2": a command
};

// Type texts with V (a value record) and U (a record that may be a
// reference) put in the form's letters.
void Letters(const char *pattern, char *out) {
  for (; *pattern; pattern++, out++) {
    *out = *pattern;
    if (*pattern == 'V') *out = kValueLetter;
    if (*pattern == 'U') *out = kRefLetter;
  }
  *out = 0;
}

const Function kFunctions[] = {
    {"EV_CALL", "VBBUUUUUU", "EvCall", "number,count,a1,a2,a3,a4,a5,a6"},
    {"EV_EVAL", "VV", "EvEval", "text"},
    {"EV_UDF", "VBUBUUUU", "EvUdf", "how,function,count,a1,a2,a3,a4"},
    {"EV_TWICE", "BB", "EvTwice", "x"},
    {"EV_INPLACE", "1E", "EvInPlace", "x"},
    {"EV_REFKIND", "VU", "EvRefKind", "x"},
    {"EV_OWNED", "VB", "EvOwned", "n"},
    {"EV_READ", "VBBB", "EvRead", "how,row,column"},
    {"EV_READPREV", "VBBB#", "EvReadPrev", "how,row,column"},
    {"EV_CALLS", "BB", "EvCalls", "which"},
    {"EV_HIDDEN", "BB", "", "x"},
    // Thread-safe ($) twins: what such a caller may request.
    {"EV_CALLSAFE", "VBBUUUUUU$", "EvCallSafe", "number,count,a1,a2,a3,a4,a5,a6"},
    {"EV_UDFSAFE", "VBUBUUUU$", "EvUdfSafe", "how,function,count,a1,a2,a3,a4"},
    {"EV_TWICESAFE", "BB$", "EvTwiceSafe", "x"},
    {"EV_COMMAND", "J", "EvCommand", "", "2"},
};

// xlfRegister through the XLOPER12 callback in both builds; the register id.
double Register(const XLOPER12 &module, const Function &f) {
  char type[32], name[64];
  Letters(f.typeText, type);
  if (f.name[0] != 0)
    snprintf(name, sizeof name, "%s%s", f.name, kSuffix);
  else
    name[0] = 0;
  static XCHAR units[5][80];
  const char *texts[5] = {f.procedure, type, name, f.argumentText, f.macroType};
  XLOPER12 records[6];
  LPXLOPER12 args[6];
  records[0] = module;
  for (int k = 0; k < 5; k++) {
    records[k + 1] = probe::Text12In(units[k], texts[k]);
    // No function text: callable by its register id only.
    if (texts[k][0] == 0) records[k + 1].xltype = xltypeMissing;
  }
  for (int k = 0; k < 6; k++) args[k] = &records[k];
  XLOPER12 id;
  memset(&id, 0, sizeof id);
  Host12(xlfRegister, 6, args, &id);
  return id.xltype == xltypeNum ? id.val.num : -1;
}

}  // namespace

XLEXPORT int XLSTDCALL xlAutoOpen(void) {
  FindHost();
  if (Host12 == nullptr || Host4 == nullptr) return 0;
  XLOPER12 module;
  if (Host12(xlGetName, 0, nullptr, &module) != xlretSuccess) return 0;
  for (const Function &f : kFunctions) {
    double id = Register(module, f);
    if (strcmp(f.procedure, "EV_TWICE") == 0) Counters[kTwiceId] = id;
    if (strcmp(f.procedure, "EV_HIDDEN") == 0) Counters[kHiddenId] = id;
  }
  LPXLOPER12 freed = &module;
  Host12(xlFree, 1, &freed, nullptr);
  // A hidden name with a value, as XLLs keep settings.
  char secret[32];
  snprintf(secret, sizeof secret, "EvSecret%s", kSuffix);
  static XCHAR units[40];
  XLOPER12 name = probe::Text12In(units, secret), value;
  memset(&value, 0, sizeof value);
  value.xltype = xltypeNum;
  value.val.num = 42;
  LPXLOPER12 setArgs[2] = {&name, &value};
  Host12(xlfSetName, 2, setArgs, nullptr);
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose(void) { return 1; }
