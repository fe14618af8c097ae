// A small XLL for the bridge tests: probes that describe the records they
// receive, echo each scalar type letter, return every kind of result, and
// (for --check) make the memory and protocol faults an XLL can make. Built
// twice: with xlAutoFree12/xlAutoFree, and without them (PROBE_NO_AUTOFREE).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

// Counts units, not bytes: it sizes the char buffers and the XCHAR buffers alike.
enum { kTextSize = 4096 };

using probe::FindHost;
using probe::Host12;
using probe::Host4;

// The array has two slots in any case and count says how many of them the host is to read, so
// callers pass NULL for the rest. FindHost must have run first, since Host12 is called without a
// test.
static int Call12(int xlfn, LPXLOPER12 result, int count, LPXLOPER12 a, LPXLOPER12 b) {
  LPXLOPER12 args[2] = {a, b};
  return Host12(xlfn, count, args, result);
}

/* A counted XLOPER12 text in a static buffer of its own slot. */
static XCHAR Texts[16][kTextSize];
// Counts the texts handed out; the slot is this number modulo 16, so the seventeenth text in a row
// overwrites the first. Code that needs many texts at once has to stay within 16.
static int NextText = 0;

// The record points into its slot and owns nothing, so it must not be freed. Longer input is cut
// to 4094 characters, since one unit of the slot is taken by the count in front.
static XLOPER12 Str12(const char *s) {
  XCHAR *t = Texts[NextText++ % 16];
  size_t n = strlen(s);
  return probe::CountedText12(t, s, n > kTextSize - 2 ? kTextSize - 2 : n);
}

using probe::Int12;

/* ---- describing what arrived ---- */

static void Append(char *out, const char *s) {
  // Appending starts at the terminator found here, so a buffer must begin as an empty string.
  // snprintf gets just the room that is left, and a description that grows too long is cut, not
  // written past the end.
  size_t n = strlen(out);
  snprintf(out + n, kTextSize - n, "%s", s);
}

static void DescribeText16(char *out, const XCHAR *s, size_t n) {
  char b[16];
  Append(out, "'");
  for (size_t i = 0; i < n; i++) {
    if (s[i] >= 0x20 && s[i] < 0x7F) {
      b[0] = (char)s[i];
      b[1] = 0;
    } else {
      snprintf(b, sizeof b, "\\u%04X", (unsigned)s[i]);
    }
    Append(out, b);
  }
  Append(out, "'");
}

// depth is 0 for the record itself and 1 for the elements of an array, which stops an array inside
// an array from being followed further.
static void Describe12(char *out, const XLOPER12 *x, int depth) {
  char b[128];
  // Compares the whole type word, so a record that carries an extra flag bit is shown as "type
  // 0x..." instead of passing for a plain one.
  switch (x->xltype) {
    case xltypeNum:
      // 17 significant digits tell any two doubles apart, and %g drops trailing zeros, so 1.5
      // still prints as 1.5.
      snprintf(b, sizeof b, "Num %.17g", x->val.num);
      Append(out, b);
      break;
    case xltypeStr:
      snprintf(b, sizeof b, "Str%u ", (unsigned)x->val.str[0]);
      Append(out, b);
      DescribeText16(out, x->val.str + 1, x->val.str[0]);
      break;
    case xltypeBool:
      snprintf(b, sizeof b, "Bool %d", (int)x->val.xbool);
      Append(out, b);
      break;
    case xltypeErr:
      snprintf(b, sizeof b, "Err %d", (int)x->val.err);
      Append(out, b);
      break;
    case xltypeMissing:
      Append(out, "Missing");
      break;
    case xltypeNil:
      Append(out, "Nil");
      break;
    case xltypeInt:
      snprintf(b, sizeof b, "Int %d", (int)x->val.w);
      Append(out, b);
      break;
    case xltypeSRef:
      snprintf(b, sizeof b, "SRef R%d:%d C%d:%d", (int)x->val.sref.ref.rwFirst,
               (int)x->val.sref.ref.rwLast, (int)x->val.sref.ref.colFirst,
               (int)x->val.sref.ref.colLast);
      Append(out, b);
      break;
    case xltypeRef: {
      XLOPER12 id;
      // The sheet's id is a number the tests cannot foresee, so it is compared with the one the
      // host gives for the active sheet and printed as "active" or "other".
      Call12(xlSheetId, &id, 0, NULL, NULL);
      snprintf(b, sizeof b, "Ref %s",
               x->val.mref.idSheet == id.val.mref.idSheet ? "active" : "other");
      Append(out, b);
      for (unsigned i = 0; i < x->val.mref.lpmref->count; i++) {
        const XLREF12 *r = &x->val.mref.lpmref->reftbl[i];
        snprintf(b, sizeof b, " R%d:%d C%d:%d", (int)r->rwFirst, (int)r->rwLast, (int)r->colFirst,
                 (int)r->colLast);
        Append(out, b);
      }
      break;
    }
    case xltypeMulti: {
      snprintf(b, sizeof b, "Multi %dx%d [", (int)x->val.array.rows, (int)x->val.array.columns);
      Append(out, b);
      int n = x->val.array.rows * x->val.array.columns;
      for (int i = 0; i < n && depth == 0; i++) {
        if (i > 0) Append(out, ", ");
        // Eight elements are written out at most; a 3x3 array ends in ", ..." after the eighth.
        if (i >= 8) {
          Append(out, "...");
          break;
        }
        Describe12(out, &x->val.array.lparray[i], 1);
      }
      Append(out, "]");
      break;
    }
    default:
      snprintf(b, sizeof b, "type 0x%X", (unsigned)x->xltype);
      Append(out, b);
  }
}

// The XLOPER counterpart of Describe12. For an xltypeRef it gives the number of areas and asks the
// host nothing.
static void Describe4(char *out, const XLOPER *x, int depth) {
  char b[128];
  switch (x->xltype) {
    case xltypeNum:
      snprintf(b, sizeof b, "Num %.17g", x->val.num);
      Append(out, b);
      break;
    case xltypeStr: {
      snprintf(b, sizeof b, "Str%u '", (unsigned)x->val.str[0]);
      Append(out, b);
      for (unsigned i = 0; i < x->val.str[0]; i++) {
        // Unsigned, so that the byte E9 is 233 and prints as \xE9 instead of a negative number
        // widened to an int.
        unsigned char c = x->val.str[i + 1];
        if (c >= 0x20 && c < 0x7F)
          snprintf(b, sizeof b, "%c", c);
        else
          snprintf(b, sizeof b, "\\x%02X", (unsigned)c);
        Append(out, b);
      }
      Append(out, "'");
      break;
    }
    case xltypeBool:
      snprintf(b, sizeof b, "Bool %d", (int)x->val.xbool);
      Append(out, b);
      break;
    case xltypeErr:
      snprintf(b, sizeof b, "Err %d", (int)x->val.err);
      Append(out, b);
      break;
    case xltypeMissing:
      Append(out, "Missing");
      break;
    case xltypeNil:
      Append(out, "Nil");
      break;
    case xltypeSRef:
      snprintf(b, sizeof b, "SRef R%d:%d C%d:%d", (int)x->val.sref.ref.rwFirst,
               (int)x->val.sref.ref.rwLast, (int)x->val.sref.ref.colFirst,
               (int)x->val.sref.ref.colLast);
      Append(out, b);
      break;
    case xltypeRef:
      snprintf(b, sizeof b, "Ref areas %u", (unsigned)x->val.mref.lpmref->count);
      Append(out, b);
      break;
    case xltypeMulti: {
      snprintf(b, sizeof b, "Multi %dx%d [", (int)x->val.array.rows, (int)x->val.array.columns);
      Append(out, b);
      int n = x->val.array.rows * x->val.array.columns;
      for (int i = 0; i < n && depth == 0; i++) {
        if (i > 0) Append(out, ", ");
        if (i >= 8) {
          Append(out, "...");
          break;
        }
        Describe4(out, &x->val.array.lparray[i], 1);
      }
      Append(out, "]");
      break;
    }
    default:
      snprintf(b, sizeof b, "type 0x%X", (unsigned)x->xltype);
      Append(out, b);
  }
}

// Static because the host reads the record after the probe has returned. The next description
// overwrites it.
static XLOPER12 Described;

static LPXLOPER12 ReturnDescription(const char *text) {
  Described = Str12(text);
  return &Described;
}

XLEXPORT LPXLOPER12 XLSTDCALL PROBE_DQ(LPXLOPER12 x) {
  char out[kTextSize] = "";
  Describe12(out, x, 0);
  return ReturnDescription(out);
}

// The body is that of PROBE_DQ; the difference lies in the registration, where U lets references
// through and Q asks for values.
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_DU(LPXLOPER12 x) {
  char out[kTextSize] = "";
  Describe12(out, x, 0);
  return ReturnDescription(out);
}

// Takes the older record but answers with an XLOPER12, which is why it is registered as "QP" and
// not "PP".
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_DP(LPXLOPER x) {
  char out[kTextSize] = "";
  Describe4(out, x, 0);
  return ReturnDescription(out);
}

XLEXPORT LPXLOPER12 XLSTDCALL PROBE_DR(LPXLOPER x) {
  char out[kTextSize] = "";
  Describe4(out, x, 0);
  return ReturnDescription(out);
}

/* ---- scalar letters ---- */

XLEXPORT double XLSTDCALL PROBE_B(double x) { return x * 2; }
// Adding 1 makes sure that an argument handed straight back is not taken for a result.
XLEXPORT int32_t XLSTDCALL PROBE_J(int32_t x) { return x + 1; }
XLEXPORT short XLSTDCALL PROBE_A(short x) { return (short)!x; }
XLEXPORT short XLSTDCALL PROBE_I(short x) { return (short)(x - 1); }

// The text probes return pointers into these two buffers, so a result is good until the next probe
// that writes to the same one.
static char Bytes[kTextSize];
static XCHAR Wide[kTextSize];

XLEXPORT char *XLSTDCALL PROBE_C(char *s) {
  snprintf(Bytes, sizeof Bytes, "<%s>", s);
  return Bytes;
}

XLEXPORT XCHAR *XLSTDCALL PROBE_CW(XCHAR *s) {
  size_t n = 0;
  // The copy loop stops at kTextSize - 2, which leaves the last two units for the closing bracket
  // and the terminator.
  Wide[n++] = '<';
  while (*s != 0 && n < kTextSize - 2) Wide[n++] = *s++;
  Wide[n++] = '>';
  Wide[n] = 0;
  return Wide;
}

// A counted text: the first byte is the length and there is no terminator. "ab" comes in as {2,
// 'a', 'b'} and goes out as {3, 'a', 'b', '!'}.
XLEXPORT unsigned char *XLSTDCALL PROBE_D(unsigned char *s) {
  unsigned n = s[0];
  Bytes[0] = (char)(n + 1);
  memcpy(Bytes + 1, s + 1, n);
  Bytes[n + 1] = '!';
  return (unsigned char *)Bytes;
}

XLEXPORT XCHAR *XLSTDCALL PROBE_DW(XCHAR *s) {
  unsigned n = s[0];
  Wide[0] = (XCHAR)(n + 1);
  // The count is in characters and memcpy wants bytes, hence the factor.
  memcpy(Wide + 1, s + 1, n * sizeof(XCHAR));
  Wide[n + 1] = '!';
  return Wide;
}

/* Ten mixed arguments: integers and doubles interleaved, more doubles than
** vector registers; the weighted sum shows each arrived in its place. */
XLEXPORT double XLSTDCALL PROBE_MIX(double a, int32_t b, double c, int32_t d, double e, double f,
                                    double g, double h, double i, double j, int32_t k, double l) {
  // Distinct weights expose a swap: with the arguments 1 to 12 the sum is 650, but exchanging the
  // second and third gives 2 * 3 + 3 * 2 = 12 in place of 4 + 9 = 13, so 649.
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j + 11 * k +
         12 * l;
}

/* ---- results ---- */

static XLOPER12 Result12;
// Results point at these objects, so they are static and still exist when the host reads the
// record after the return.
static XLOPER12 Elements[2];
// The leading 3 is the character count, as in any XLOPER12 text.
static XCHAR AbcText[] = {3, 'a', 'b', 'c'};
static XLOPER Result4;
static unsigned char ByteText[] = {3, 'x', 'y', 'z'};
static XLMREF Rect4;

XLEXPORT LPXLOPER12 XLSTDCALL PROBE_RESULT(int32_t which) {
  // Clears what the case before left, above all a free bit in the type, which would have the host
  // free memory a second time.
  memset(&Result12, 0, sizeof Result12);
  switch (which) {
    case 0:
      return NULL;
    case 1:
      Result12.xltype = xltypeMissing;
      break;
    case 2:
      Result12.xltype = xltypeNil;
      break;
    case 3:
      Result12.xltype = xltypeNum;
      // Too large for a double, so the value becomes infinity.
      Result12.val.num = 1e308 * 10;
      break;
    case 4: {
      double zero = 0;
      Result12.xltype = xltypeNum;
      // Zero divided by zero gives a NaN.
      Result12.val.num = zero / zero;
      break;
    }
    case 5:
      Result12.xltype = xltypeSRef;
      Result12.val.sref.count = 1;
      Result12.val.sref.ref.rwFirst = Result12.val.sref.ref.rwLast = 0;
      Result12.val.sref.ref.colFirst = Result12.val.sref.ref.colLast = 1;
      break;
    case 6: {
      /* A text the host made, handed back for the host to free. */
      XLOPER12 n, target = Int12(xltypeStr);
      memset(&n, 0, sizeof n);
      n.xltype = xltypeNum;
      n.val.num = 42;
      Call12(xlCoerce, &Result12, 2, &n, &target);
      // Set after the call, because xlCoerce writes the whole type. The bit hands the text "42"
      // back to the host, which made it and frees it once it has read the result.
      Result12.xltype |= xlbitXLFree;
      break;
    }
    case 7: {
      /* A text of our own, handed back for xlAutoFree12 (the build without
      ** it hands back a static text, so that it leaks nothing itself). */
#if defined(PROBE_NO_AUTOFREE)
      static XCHAR own[4];
      XCHAR *s = own;
#else
      XCHAR *s = (XCHAR *)malloc(4 * sizeof(XCHAR));
#endif
      // Three characters after their count, which is why four units are enough and no terminator
      // is written.
      s[0] = 3;
      s[1] = 'd';
      s[2] = 'l';
      s[3] = 'l';
      // The bit asks the host to pass the record to xlAutoFree12 once it has read it; the test
      // there compares with exactly this type.
      Result12.xltype = xltypeStr | xlbitDLLFree;
      Result12.val.str = s;
      break;
    }
    case 8:
      Elements[0].xltype = xltypeNum;
      Elements[0].val.num = 1;
      Elements[1].xltype = xltypeStr;
      Elements[1].val.str = AbcText;
      Result12.xltype = xltypeMulti;
      Result12.val.array.rows = 1;
      Result12.val.array.columns = 2;
      Result12.val.array.lparray = Elements;
      break;
    case 9:
      Result12.xltype = xltypeErr;
      Result12.val.err = xlerrDiv0;
      break;
    case 10:
      Result12.xltype = xltypeBool;
      Result12.val.xbool = 1;
      break;
    case 11:
      Result12.xltype = xltypeInt;
      Result12.val.w = 7;
      break;
    case 12:
      Result12.xltype = xltypeStr;
      Result12.val.str = AbcText;
      break;
    case 13: /* B1:B3 of the calling sheet: several cells */
      Result12.xltype = xltypeSRef;
      Result12.val.sref.count = 1;
      Result12.val.sref.ref.rwFirst = 0;
      Result12.val.sref.ref.rwLast = 2;
      Result12.val.sref.ref.colFirst = Result12.val.sref.ref.colLast = 1;
      break;
    default:
      Result12.xltype = xltypeErr;
      Result12.val.err = xlerrNA;
  }
  return &Result12;
}

XLEXPORT LPXLOPER XLSTDCALL PROBE_RESULT4(int32_t which) {
  memset(&Result4, 0, sizeof Result4);
  switch (which) {
    case 0:
      return NULL;
    case 1:
      Result4.xltype = xltypeStr;
      Result4.val.str = ByteText;
      break;
    case 2: {
      /* B1 of the active sheet as an xltypeRef. */
      XLOPER id;
      // A full reference needs a sheet id, which the host alone can supply. The rectangle is kept
      // in Rect4, since the record holds just a pointer to it.
      Host4(xlSheetId, 0, NULL, &id);
      Rect4.count = 1;
      Rect4.reftbl[0].rwFirst = Rect4.reftbl[0].rwLast = 0;
      Rect4.reftbl[0].colFirst = Rect4.reftbl[0].colLast = 1;
      Result4.xltype = xltypeRef;
      Result4.val.mref.lpmref = &Rect4;
      Result4.val.mref.idSheet = id.val.mref.idSheet;
      break;
    }
    case 3:
      Result4.xltype = xltypeNum;
      Result4.val.num = 2.5;
      break;
    default:
      Result4.xltype = xltypeErr;
      Result4.val.err = xlerrNA;
  }
  return &Result4;
}

#if !defined(PROBE_NO_AUTOFREE)
static int AutoFreed = 0;

XLEXPORT void XLSTDCALL xlAutoFree12(LPXLOPER12 x) {
  // Frees the malloc'd text of Result(7) and no other type, but counts each call, so Freed() also
  // shows calls made for other records.
  if (x->xltype == (xltypeStr | xlbitDLLFree)) free(x->val.str);
  AutoFreed++;
}

// Has nothing to release: PROBE_RESULT4 points at static data and sets no free bit.
XLEXPORT void XLSTDCALL xlAutoFree(LPXLOPER x) { (void)x; }

/* How many results xlAutoFree12 has been given back. */
XLEXPORT double XLSTDCALL PROBE_FREED(void) { return AutoFreed; }
#endif

/* ---- faults ---- */

static XLOPER12 One;

// A sound result for the fault probes, so that the planted fault is the one thing --check can find
// in the call.
static LPXLOPER12 ReturnOne(void) {
  memset(&One, 0, sizeof One);
  One.xltype = xltypeNum;
  One.val.num = 1;
  return &One;
}

/* Coerces its argument to text and never frees the answer. */
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_LEAK(LPXLOPER12 x) {
  // The record is a local one, so on return the last pointer to the host's text is gone.
  XLOPER12 text, target = Int12(xltypeStr);
  Call12(xlCoerce | xlIntl, &text, 2, x, &target);
  return ReturnOne();
}

/* Frees the answer twice, through two copies of the record. */
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_DOUBLEFREE(LPXLOPER12 x) {
  XLOPER12 text, copy, target = Int12(xltypeStr);
  Call12(xlCoerce | xlIntl, &text, 2, x, &target);
  // The copy has to be made before the first xlFree, which nulls the pointer in the record it is
  // given. The copy keeps the old address, and that makes the second free a fault.
  copy = text;
  Call12(xlFree, NULL, 1, &text, NULL);
  Call12(xlFree, NULL, 1, &copy, NULL);
  return ReturnOne();
}

/* Frees a record the host never filled. */
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_FOREIGNFREE(void) {
  // The text lies in one of this XLL's own slots, so the host has no block at that address.
  XLOPER12 mine = Str12("mine");
  Call12(xlFree, NULL, 1, &mine, NULL);
  return ReturnOne();
}

/* Returns a record whose type code is no type. */
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_INVALID(void) {
  memset(&Result12, 0, sizeof Result12);
  // Num and Str are each valid alone; both bits together name no type.
  Result12.xltype = xltypeNum | xltypeStr;
  return &Result12;
}

/* Returns the host's own argument record. */
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_ARGPTR(LPXLOPER12 x) { return x; }

/* Asks for a command (xlcAlert) from a worksheet function, which Excel
** refuses; the return code is the result. */
XLEXPORT double XLSTDCALL PROBE_FORBIDDEN(void) {
  XLOPER12 text = Str12("from a cell"), answer;
  // The int code is widened to the double that type letter B returns; what the host put into
  // answer is ignored.
  return Call12(xlcAlert, &answer, 1, &text, NULL);
}

/* Dies inside the call: a store to an unmapped page (not null, which the
** sanitizers would catch before the processor does). */
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_CRASH(void) {
  // volatile obliges the compiler to carry out the store, which it could otherwise drop as having
  // no visible effect.
  volatile uintptr_t nowhere = 64;
  *(volatile int *)nowhere = 1;
  return ReturnOne();
}

/* ---- lifecycle ---- */

static const char *const Functions[][4] = {
    /* procedure, type text, function text, argument text */
    {"PROBE_DQ", "QQ", "DescribeQ", "x"},
    {"PROBE_DU", "QU", "DescribeU", "x"},
    {"PROBE_DP", "QP", "DescribeP", "x"},
    {"PROBE_DR", "QR", "DescribeR", "x"},
    {"PROBE_B", "BB", "EchoB", "x"},
    {"PROBE_J", "JJ", "EchoJ", "x"},
    {"PROBE_A", "AA", "EchoA", "x"},
    {"PROBE_I", "II", "EchoI", "x"},
    {"PROBE_C", "CC", "EchoC", "x"},
    {"PROBE_CW", "C%C%", "EchoCW", "x"},
    {"PROBE_D", "DD", "EchoD", "x"},
    {"PROBE_DW", "D%D%", "EchoDW", "x"},
    {"PROBE_MIX", "BBJBJBBBBBBJB", "Mix", "a,b,c,d,e,f,g,h,i,j,k,l"},
    {"PROBE_RESULT", "QJ", "Result", "which"},
    {"PROBE_RESULT4", "RJ", "Result4", "which"},
#if !defined(PROBE_NO_AUTOFREE)
    {"PROBE_FREED", "B", "Freed", ""},
#endif
    {"PROBE_LEAK", "QQ", "Leak", "x"},
    {"PROBE_DOUBLEFREE", "QQ", "DoubleFree", "x"},
    {"PROBE_FOREIGNFREE", "Q", "ForeignFree", ""},
    {"PROBE_INVALID", "Q", "Invalid", ""},
    {"PROBE_ARGPTR", "QQ", "ArgPtr", "x"},
    {"PROBE_FORBIDDEN", "B", "Forbidden", ""},
    {"PROBE_CRASH", "Q", "Crash", ""},
};

static XLOPER12 ModuleName;

// Looks up the host first, since everything after it goes through Host12, and reports failure with
// 0 if there is none. Then it fetches the module's path, registers each row of Functions with it
// and frees the path at the end.
XLEXPORT int XLSTDCALL xlAutoOpen(void) {
  FindHost();
  if (Host12 == NULL) return 0;
  Call12(xlGetName, &ModuleName, 0, NULL, NULL);
  // The number of rows comes from the table itself, so it stays right in the build that leaves out
  // Freed.
  for (size_t i = 0; i < sizeof Functions / sizeof Functions[0]; i++) {
    XLOPER12 texts[10];
    LPXLOPER12 args[10];
    // Copies the record, not the characters: all rounds share the one path, so it must not be
    // freed before the loop is over.
    texts[0] = ModuleName;
    for (int k = 0; k < 4; k++) texts[k + 1] = Str12(Functions[i][k]);
    // The remaining places of xlfRegister: macro type 1 (a worksheet function), the category,
    // shortcut and help topic left empty, and the function help.
    texts[5] = Str12("1");
    texts[6] = Str12("Probes");
    texts[7] = Str12("");
    texts[8] = Str12("");
    texts[9] = Str12("probe");
    for (int k = 0; k < 10; k++) args[k] = &texts[k];
    Host12(xlfRegister, 10, args, NULL);
    // A round uses nine texts, which fit the 16 slots, and starting again at slot 0 keeps them
    // from colliding in the next.
    NextText = 0;
  }
  Call12(xlFree, NULL, 1, &ModuleName, NULL);
  return 1;
}

// Undoes xlAutoOpen: xlfSetName with a name and no value deletes it. Column 2 of the table is the
// name used in formulas, not the exported procedure.
XLEXPORT int XLSTDCALL xlAutoClose(void) {
  for (size_t i = 0; i < sizeof Functions / sizeof Functions[0]; i++) {
    XLOPER12 name = Str12(Functions[i][2]);
    Call12(xlfSetName, NULL, 1, &name, NULL);
    NextText = 0;
  }
  return 1;
}
