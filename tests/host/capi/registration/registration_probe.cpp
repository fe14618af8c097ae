// A probe XLL for the registration requests. The test stages a request of
// its own records (ProbeStage); the probe makes it from a command
// (ProbeRun12/ProbeRun4, in either record form) or from a worksheet function
// of each caller class, describes the answer as text and frees it. It also
// registers on demand (xlAutoRegister12/xlAutoRegister) and counts its
// lifecycle calls. Built as regprobe12 (both xlAutoRegister forms),
// regprobe4 (REGPROBE4: the XLOPER form only, and functions of its own) and
// regfaults (REGFAULTS: regprobe12 that unregisters an id twice on opening).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

// The request numbers this probe makes, named apart from xlcall.h's.
constexpr int kRegister = 149, kUnregister = 201;
constexpr int kMaxStaged = 256;  // xlfRegister takes up to 255
constexpr size_t kTextSize = 4096;

using probe::FindHost;
using probe::Host12;
using probe::Host4;

// ---- describing an answer ----

void Append(char *out, const char *s) {
  size_t n = strlen(out);
  snprintf(out + n, kTextSize - n, "%s", s);
}

void AppendUnit(char *out, unsigned c) {
  char b[16];
  if (c >= 0x20 && c < 0x7F && c != '\\')
    snprintf(b, sizeof b, "%c", char(c));
  else
    snprintf(b, sizeof b, "\\u%04X", c);
  Append(out, b);
}

template <class R>
void Describe(char *out, const R &x);

template <class R>
void DescribeText(char *out, const R &x) {
  unsigned n = unsigned(x.val.str[0]);
  char b[32];
  snprintf(b, sizeof b, "Str%u '", n);
  Append(out, b);
  for (unsigned i = 0; i < n; i++) {
    if constexpr (sizeof x.val.str[0] == 1)
      AppendUnit(out, static_cast<unsigned char>(x.val.str[i + 1]));
    else
      AppendUnit(out, unsigned(x.val.str[i + 1]));
  }
  Append(out, "'");
}

// "Num 1000", "Str3 'abc'", "Bool 1", "Err 15", "Int 7", "Nil",
// "Multi 1x2 [Num 1, Str1 'a']", "SRef R0:1 C0:0", "Ref 1 R0:0 C1:1".
template <class R>
void Describe(char *out, const R &x) {
  char b[128];
  switch (x.xltype & ~(xlbitXLFree | xlbitDLLFree)) {
    case xltypeNum:
      snprintf(b, sizeof b, "Num %.17g", x.val.num);
      break;
    case xltypeStr:
      DescribeText(out, x);
      return;
    case xltypeBool:
      snprintf(b, sizeof b, "Bool %d", int(x.val.xbool));
      break;
    case xltypeErr:
      snprintf(b, sizeof b, "Err %d", int(x.val.err));
      break;
    case xltypeInt:
      snprintf(b, sizeof b, "Int %d", int(x.val.w));
      break;
    case xltypeNil:
      snprintf(b, sizeof b, "Nil");
      break;
    case xltypeMissing:
      snprintf(b, sizeof b, "Missing");
      break;
    case xltypeSRef:
      snprintf(b, sizeof b, "SRef R%d:%d C%d:%d", int(x.val.sref.ref.rwFirst),
               int(x.val.sref.ref.rwLast), int(x.val.sref.ref.colFirst),
               int(x.val.sref.ref.colLast));
      break;
    case xltypeRef: {
      snprintf(b, sizeof b, "Ref %u", unsigned(x.val.mref.lpmref->count));
      Append(out, b);
      for (unsigned i = 0; i < x.val.mref.lpmref->count; i++) {
        const auto &r = x.val.mref.lpmref->reftbl[i];
        snprintf(b, sizeof b, " R%d:%d C%d:%d", int(r.rwFirst), int(r.rwLast), int(r.colFirst),
                 int(r.colLast));
        Append(out, b);
      }
      return;
    }
    case xltypeMulti: {
      int n = int(x.val.array.rows) * int(x.val.array.columns);
      snprintf(b, sizeof b, "Multi %dx%d [", int(x.val.array.rows), int(x.val.array.columns));
      Append(out, b);
      for (int i = 0; i < n; i++) {
        if (i > 0) Append(out, ", ");
        Describe(out, x.val.array.lparray[i]);
      }
      Append(out, "]");
      return;
    }
    default:
      snprintf(b, sizeof b, "type 0x%X", unsigned(x.xltype));
  }
  Append(out, b);
}

// ---- the staged request and its XLOPER-form copy ----

int StagedNumber = 0;
int StagedCount = 0;
LPXLOPER12 Staged[kMaxStaged];

// The XLOPER form of the staged records.
probe::NarrowedRecords<kMaxStaged, 16, kMaxStaged> Narrowed;

void NarrowStaged() { Narrowed.narrow(Staged, StagedCount); }

int LastCode = -1;
char LastText[kTextSize];

template <class R>
void Record(int code, R &result, int (*freeResult)(R &)) {
  LastCode = code;
  LastText[0] = 0;
  Describe(LastText, result);
  freeResult(result);
}

int Free12(XLOPER12 &r) {
  LPXLOPER12 args[1] = {&r};
  return Host12(xlFree, 1, args, nullptr);
}

int Free4(XLOPER &r) {
  LPXLOPER args[1] = {&r};
  return Host4(xlFree, 1, args, nullptr);
}

void RunStaged12() {
  XLOPER12 result;
  memset(&result, 0, sizeof result);
  int code = Host12(StagedNumber, StagedCount, Staged, &result);
  Record(code, result, Free12);
}

void RunStaged4() {
  NarrowStaged();
  LPXLOPER args[kMaxStaged];
  for (int i = 0; i < StagedCount; i++) args[i] = &Narrowed.record[i];
  XLOPER result;
  memset(&result, 0, sizeof result);
  int code = Host4(StagedNumber, StagedCount, args, &result);
  Record(code, result, Free4);
}

// ---- small record makers for the probe's own requests ----

XCHAR OwnTexts[16][kTextSize];
int NextOwnText = 0;

XLOPER12 Str12(const char *s) { return probe::Text12In(OwnTexts[NextOwnText++ % 16], s); }

unsigned char OwnBytes[16][257];
int NextOwnBytes = 0;

XLOPER Str4(const char *s) {
  unsigned char *t = OwnBytes[NextOwnBytes++ % 16];
  size_t n = strlen(s) > 255 ? 255 : strlen(s);
  t[0] = static_cast<unsigned char>(n);
  memcpy(t + 1, s, n);
  XLOPER x;
  memset(&x, 0, sizeof x);
  x.xltype = xltypeStr;
  x.val.str = t;
  return x;
}

XLOPER12 ModuleName;  // this XLL's path, copied from xlGetName's answer
XCHAR ModuleUnits[kTextSize];
char ModulePath[kTextSize];

// Registers `procedure` of this XLL under `function` with `type`, in the
// XLOPER12 form (RegisterOwn4: the XLOPER form). `macroType` as a number. The answer is written to
// `answer` (the caller frees nothing: register ids and errors hold no memory).
#if !defined(REGPROBE4)
int RegisterOwn12(const char *procedure, const char *type, const char *function,
                  const char *arguments, double macroType, XLOPER12 *answer) {
  XLOPER12 texts[5] = {ModuleName, Str12(procedure), Str12(type), Str12(function),
                       Str12(arguments)};
  XLOPER12 macro;
  memset(&macro, 0, sizeof macro);
  macro.xltype = xltypeNum;
  macro.val.num = macroType;
  LPXLOPER12 args[6] = {&texts[0], &texts[1], &texts[2], &texts[3], &texts[4], &macro};
  NextOwnText = 0;
  return Host12(kRegister, 6, args, answer);
}

// Registers PROBE_COMMAND as the command ProbeCommand: macro type 2,
// category 10 (Commands), shortcut Ctrl+Shift+Q, help texts.
int RegisterCommand(XLOPER12 *answer) {
  XLOPER12 texts[10] = {ModuleName,
                        Str12("PROBE_COMMAND"),
                        Str12("J"),
                        Str12("ProbeCommand"),
                        Str12(""),
                        Str12(""),
                        Str12(""),
                        Str12("Q"),
                        Str12("probe.chm!7"),
                        Str12("Runs nothing")};
  texts[5].xltype = texts[6].xltype = xltypeNum;
  texts[5].val.num = 2;
  texts[6].val.num = 10;
  LPXLOPER12 args[10];
  for (int i = 0; i < 10; i++) args[i] = &texts[i];
  NextOwnText = 0;
  return Host12(kRegister, 10, args, answer);
}
#endif

int RegisterOwn4(const char *procedure, const char *type, const char *function,
                 const char *arguments, double macroType, XLOPER *answer) {
  XLOPER texts[5] = {Str4(ModulePath), Str4(procedure), Str4(type), Str4(function),
                     Str4(arguments)};
  XLOPER macro;
  memset(&macro, 0, sizeof macro);
  macro.xltype = xltypeNum;
  macro.val.num = macroType;
  LPXLOPER args[6] = {&texts[0], &texts[1], &texts[2], &texts[3], &texts[4], &macro};
  NextOwnBytes = 0;
  return Host4(kRegister, 6, args, answer);
}

int Opens = 0, Closes = 0, AutoRegisters12 = 0, AutoRegisters4 = 0;
bool CloseUnregistersModule = false;
XLOPER12 Described;
char DescribedText[kTextSize + 32];
XCHAR DescribedUnits[kTextSize + 32];

// "code: description" of the staged request made from the calling function.
LPXLOPER12 RunFromFunction() {
  RunStaged12();
  snprintf(DescribedText, sizeof DescribedText, "%d: %s", LastCode, LastText);
  Described = probe::Text12In(DescribedUnits, DescribedText);
  return &Described;
}

}  // namespace

// ---- the test's handles (called directly, not through the host) ----

// Keeps `count` record pointers (the test owns them) for the next run.
XLEXPORT void XLSTDCALL ProbeStage(int xlfn, int count, LPXLOPER12 *args) {
  StagedNumber = xlfn;
  StagedCount = count < kMaxStaged ? count : kMaxStaged;
  for (int i = 0; i < StagedCount; i++) Staged[i] = args[i];
}

// The code and description of the last staged request.
XLEXPORT int XLSTDCALL ProbeLastCode(void) { return LastCode; }
XLEXPORT const char *XLSTDCALL ProbeLastText(void) { return LastText; }

// Lifecycle counts: xlAutoOpen, xlAutoClose, xlAutoRegister12, xlAutoRegister.
XLEXPORT void XLSTDCALL ProbeCounts(int *out) {
  out[0] = Opens;
  out[1] = Closes;
  out[2] = AutoRegisters12;
  out[3] = AutoRegisters4;
}

// Whether xlAutoClose unregisters this XLL by its module text (Form 2).
XLEXPORT void XLSTDCALL ProbeCloseUnregisters(int on) { CloseUnregistersModule = on != 0; }

// ---- commands the host runs (as it runs any exported command) ----

XLEXPORT int XLSTDCALL ProbeRun12(void) {
  RunStaged12();
  return 1;
}

XLEXPORT int XLSTDCALL ProbeRun4(void) {
  RunStaged4();
  return 1;
}

// A command registered with macro type 2.
XLEXPORT int XLSTDCALL PROBE_COMMAND(void) { return 1; }

// ---- worksheet functions ----

// The staged request from a plain function, a `#` function and a `$` one.
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_RUN_F(void) { return RunFromFunction(); }
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_RUN_M(void) { return RunFromFunction(); }
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_RUN_S(void) { return RunFromFunction(); }

XLEXPORT double XLSTDCALL PROBE_TWICE(double x) { return 2 * x; }
XLEXPORT double XLSTDCALL PROBE_PLUS(double a, double b) { return a + b; }
XLEXPORT double XLSTDCALL PROBE_THRICE(double x) { return 3 * x; }
XLEXPORT double XLSTDCALL PROBE_NEST(double x) { return x; }

// ---- xlAutoRegister ----

namespace {

XLOPER AutoAnswer4;

#if !defined(REGPROBE4)
XLOPER12 AutoAnswer12;

bool Named(const XCHAR *s, const char *name) {
  size_t n = strlen(name);
  if (s == nullptr || size_t(s[0]) != n) return false;
  for (size_t i = 0; i < n; i++)
    if (s[i + 1] != XCHAR(name[i])) return false;
  return true;
}
#endif

bool Named4(const unsigned char *s, const char *name) {
  size_t n = strlen(name);
  return s != nullptr && size_t(s[0]) == n && memcmp(s + 1, name, n) == 0;
}

}  // namespace

#if !defined(REGPROBE4)
// PROBE_TWICE registers as AutoTwice; PROBE_NEST asks again without a type
// text (which the host refuses); anything else is #VALUE!.
XLEXPORT LPXLOPER12 XLSTDCALL xlAutoRegister12(LPXLOPER12 name) {
  AutoRegisters12++;
  memset(&AutoAnswer12, 0, sizeof AutoAnswer12);
  AutoAnswer12.xltype = xltypeErr;
  AutoAnswer12.val.err = xlerrValue;
  if (name->xltype != xltypeStr) return &AutoAnswer12;
  if (Named(name->val.str, "PROBE_TWICE")) {
    RegisterOwn12("PROBE_TWICE", "BB", "AutoTwice", "x", 1, &AutoAnswer12);
  } else if (Named(name->val.str, "PROBE_NEST")) {
    XLOPER12 procedure = Str12("PROBE_NEST");
    LPXLOPER12 args[2] = {&ModuleName, &procedure};
    Host12(kRegister, 2, args, &AutoAnswer12);
  }
  return &AutoAnswer12;
}
#endif

// The XLOPER form: PROBE_TWICE registers as AutoTwice4 (regprobe12 never
// gets here, as it has xlAutoRegister12).
XLEXPORT LPXLOPER XLSTDCALL xlAutoRegister(LPXLOPER name) {
  AutoRegisters4++;
  memset(&AutoAnswer4, 0, sizeof AutoAnswer4);
  AutoAnswer4.xltype = xltypeErr;
  AutoAnswer4.val.err = xlerrValue;
  if (name->xltype == xltypeStr && Named4(name->val.str, "PROBE_TWICE"))
    RegisterOwn4("PROBE_TWICE", "BB", "AutoTwice4", "x", 1, &AutoAnswer4);
  return &AutoAnswer4;
}

// ---- lifecycle ----

XLEXPORT int XLSTDCALL xlAutoOpen(void) {
  FindHost();
  if (Host12 == nullptr || Host4 == nullptr) return 0;
  Opens++;
  XLOPER12 name;
  Host12(xlGetName, 0, nullptr, &name);
  size_t n = name.xltype == xltypeStr ? size_t(name.val.str[0]) : 0;
  if (n >= kTextSize - 1) n = kTextSize - 2;
  ModuleUnits[0] = XCHAR(n);
  for (size_t i = 0; i < n; i++) {
    ModuleUnits[i + 1] = name.val.str[i + 1];
    ModulePath[i] = char(name.val.str[i + 1]);
  }
  ModulePath[n] = 0;
  Free12(name);
  ModuleName = Str12("");
  ModuleName.val.str = ModuleUnits;
#if defined(REGPROBE4)
  XLOPER answer;
  RegisterOwn4("PROBE_THRICE", "BB", "Thrice4", "x", 1, &answer);
#else
  XLOPER12 answer;
  RegisterOwn12("PROBE_RUN_F", "Q", "RunF", "", 1, &answer);
  RegisterOwn12("PROBE_RUN_M", "Q#", "RunM", "", 1, &answer);
  RegisterOwn12("PROBE_RUN_S", "Q$", "RunS", "", 1, &answer);
  RegisterCommand(&answer);
#endif
#if defined(REGFAULTS)
  // The fault --check reports: an id used after its last xlfUnregister.
  XLOPER12 id, done;
  RegisterOwn12("PROBE_TWICE", "BB", "Twice", "x", 1, &id);
  LPXLOPER12 args[1] = {&id};
  Host12(kUnregister, 1, args, &done);
  Host12(kUnregister, 1, args, &done);
#endif
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose(void) {
  Closes++;
  if (CloseUnregistersModule) {
    XLOPER12 result;
    LPXLOPER12 args[1] = {&ModuleName};
    Host12(kUnregister, 1, args, &result);
  }
  return 1;
}
