// A probe XLL for the identity and persistence requests: worksheet functions
// that make a request in either record form (XLOPER12 through MdCallBack12,
// XLOPER through MdCallBack) and describe the code and result, then hand the
// result back with xlFree; lifecycle procedures and a command that log what
// xlfCaller tells them.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

// Request numbers, named here as the C API names them.
constexpr int kFree = 0x4000, kSheetId = 0x4004, kSheetNm = 0x4005, kGetInst = 0x4007,
              kDefineBinaryName = 0x400C, kGetBinaryName = 0x400D, kGetInstPtr = 0x4013,
              kCaller = 89, kVolatile = 237, kRegister = 149, kGetWorkspace = 186,
              kGetDocument = 188, kAlert = 0x8076;
constexpr int kAlertInformation = 2;
constexpr int kForm4 = 4;  // the `form` argument that picks the XLOPER callback
constexpr size_t kTextSize = 8192;

using probe::CountedText12;
using probe::FindHost;
using probe::Host12;
using probe::Host4;
using probe::Text12In;

// ---- texts ----

struct Text {
  char chars[kTextSize];
  size_t used = 0;
  void clear() {
    used = 0;
    chars[0] = 0;
  }
  void add(const char *s) {
    int n = snprintf(chars + used, kTextSize - used, "%s", s);
    if (n > 0) used += size_t(n) < kTextSize - used ? size_t(n) : kTextSize - 1 - used;
  }
  template <class... A>
  void addf(const char *format, A... a) {
    char b[256];
    snprintf(b, sizeof b, format, a...);
    add(b);
  }
};

// What the lifecycle procedures and the command saw, one line each.
Text Log;

template <class Unit>
void AddQuoted(Text &out, const Unit *s, size_t n) {
  out.add("'");
  for (size_t i = 0; i < n; i++) {
    unsigned u = unsigned(s[i]) & (sizeof(Unit) == 1 ? 0xFFu : 0xFFFFu);
    if (u >= 0x20 && u < 0x7F && u != '\'')
      out.addf("%c", char(u));
    else
      out.addf("\\u%04X", u);
  }
  out.add("'");
}

// The bytes of an xlGetBinaryName handle: a GlobalAlloc block on Windows, a
// plain block elsewhere.
void AddBinary(Text &out, void *handle, int32_t bytes) {
  if (handle == nullptr || bytes < 0) {
    out.add(" no-bytes");
    return;
  }
#if defined(_WIN32)
  const auto *p = static_cast<const unsigned char *>(GlobalLock(handle));
  if (p == nullptr) {
    out.add(" unlockable");
    return;
  }
  if (GlobalSize(handle) < SIZE_T(bytes)) out.add(" short");
  out.add(" ");
  AddQuoted(out, p, size_t(bytes));
  GlobalUnlock(handle);
#else
  out.add(" ");
  AddQuoted(out, static_cast<const unsigned char *>(handle), size_t(bytes));
#endif
}

// ---- both record forms ----

template <class R>
struct Form;

template <>
struct Form<XLOPER12> {
  using Unit = XCHAR;
  using MultiRef = XLMREF12;
  static int call(int fn, int count, LPXLOPER12 *args, LPXLOPER12 res) {
    return Host12(fn, count, args, res);
  }
};

template <>
struct Form<XLOPER> {
  using Unit = char;
  using MultiRef = XLMREF;
  static int call(int fn, int count, LPXLOPER *args, LPXLOPER res) {
    return Host4(fn, count, args, res);
  }
};

template <class R>
void Describe(Text &out, const R &x, bool inner) {
  switch (x.xltype & 0x0FFF) {
    case xltypeNum:
      out.addf("Num %.17g", x.val.num);
      break;
    case xltypeStr: {
      const auto *s = x.val.str;
      out.add("Str ");
      if (s == nullptr)
        out.add("null");
      else
        AddQuoted(out, s + 1, size_t(s[0]) & (sizeof(s[0]) == 1 ? 0xFFu : 0xFFFFu));
      break;
    }
    case xltypeBool:
      out.addf("Bool %d", int(x.val.xbool));
      break;
    case xltypeErr:
      out.addf("Err %d", int(x.val.err));
      break;
    case xltypeMissing:
      out.add("Missing");
      break;
    case xltypeNil:
      out.add("Nil");
      break;
    case xltypeSRef:
      out.addf("SRef R%d:%d C%d:%d", int(x.val.sref.ref.rwFirst), int(x.val.sref.ref.rwLast),
               int(x.val.sref.ref.colFirst), int(x.val.sref.ref.colLast));
      break;
    case xltypeRef:
      out.addf("Ref id=%u", unsigned(x.val.mref.idSheet));
      if (x.val.mref.lpmref == nullptr) {
        out.add(" none");
        break;
      }
      for (unsigned i = 0; i < x.val.mref.lpmref->count; i++) {
        const auto &r = x.val.mref.lpmref->reftbl[i];
        out.addf(" R%d:%d C%d:%d", int(r.rwFirst), int(r.rwLast), int(r.colFirst), int(r.colLast));
      }
      break;
    case xltypeMulti: {
      int rows = x.val.array.rows, columns = x.val.array.columns;
      out.addf("Multi %dx%d [", rows, columns);
      for (int i = 0; i < rows * columns && !inner; i++) {
        if (i > 0) out.add(", ");
        Describe(out, x.val.array.lparray[i], true);
      }
      out.add("]");
      break;
    }
    default:
      if (x.xltype == xltypeBigData) {
        out.addf("BigData h=%s n=%d", x.val.bigdata.h.hdata ? "set" : "null",
                 int(x.val.bigdata.cbData));
      } else if (x.xltype == xltypeInt) {
        out.addf("Int %d", int(x.val.w));
      } else {
        out.addf("type 0x%04X", unsigned(x.xltype));
      }
      break;
  }
}

// Whether xlFree left the record without the host memory it pointed at.
template <class R>
bool Released(const R &x) {
  switch (x.xltype & 0x0FFF) {
    case xltypeStr:
      return x.val.str == nullptr;
    case xltypeMulti:
      return x.val.array.lparray == nullptr;
    case xltypeRef:
      return x.val.mref.lpmref == nullptr;
    default:
      return true;
  }
}

// "<code> <result>", the result handed back with xlFree; " free=<code>"
// when xlFree did not succeed, " kept" when it left a pointer in place.
template <class R>
void AskAndDescribe(Text &out, int fn, int count, R **args) {
  R res;
  memset(&res, 0, sizeof res);
  int code = Form<R>::call(fn, count, args, &res);
  out.addf("%d ", code);
  Describe(out, res, false);
  if (res.xltype == xltypeBigData && fn == kGetBinaryName)
    AddBinary(out, res.val.bigdata.h.hdata, res.val.bigdata.cbData);
  R *freed[1] = {&res};
  int freeCode = Form<R>::call(kFree, 1, freed, nullptr);
  if (freeCode != xlretSuccess) out.addf(" free=%d", freeCode);
  if (!Released(res)) out.add(" kept");
}

// ---- records from worksheet arguments ----

// The XLOPER form of a plain XLOPER12 value (numbers, texts, logical values,
// errors, Missing, Nil); `bytes` holds a text's bytes.
XLOPER Narrow(const XLOPER12 &x, unsigned char *bytes) {
  XLOPER r;
  memset(&r, 0, sizeof r);
  r.xltype = uint16_t(x.xltype);
  switch (x.xltype) {
    case xltypeNum:
      r.val.num = x.val.num;
      break;
    case xltypeBool:
      r.val.xbool = uint16_t(x.val.xbool);
      break;
    case xltypeErr:
      r.val.err = uint16_t(x.val.err);
      break;
    case xltypeStr: {
      size_t n = x.val.str[0] > 255 ? 255 : x.val.str[0];
      bytes[0] = (unsigned char)n;
      for (size_t i = 0; i < n; i++) {
        XCHAR u = x.val.str[i + 1];
        bytes[i + 1] = u <= 0xFF ? (unsigned char)u : (unsigned char)'?';
      }
      r.val.str = bytes;
      break;
    }
    default:
      r.xltype = x.xltype == xltypeNil ? xltypeNil : xltypeMissing;
      break;
  }
  return r;
}

// The argument count of a request made with worksheet arguments: trailing
// omitted ones are not passed.
int CountGiven(LPXLOPER12 *a, int most) {
  int n = most;
  while (n > 0 && a[n - 1]->xltype == xltypeMissing) n--;
  return n;
}

// Makes request `fn` with the given values in the form picked by `form`.
void AskWith(Text &out, int form, int fn, LPXLOPER12 *a, int count) {
  if (form != kForm4) {
    AskAndDescribe(out, fn, count, a);
    return;
  }
  static unsigned char bytes[4][256];
  XLOPER narrow[4];
  LPXLOPER args[4];
  for (int i = 0; i < count && i < 4; i++) {
    narrow[i] = Narrow(*a[i], bytes[i]);
    args[i] = &narrow[i];
  }
  AskAndDescribe(out, fn, count, args);
}

XLOPER12 Result;
Text ResultText;
XCHAR ResultUnits[kTextSize + 1];

// The worksheet result: ResultText as an XLOPER12 text.
LPXLOPER12 Answer() {
  Result = CountedText12(ResultUnits, ResultText.chars, ResultText.used);
  return &Result;
}

template <class R>
R SheetNameArgument(int mode, uint32_t id) {
  R r;
  memset(&r, 0, sizeof r);
  if (mode == 1) {
    r.xltype = xltypeSRef;
    r.val.sref.count = 1;
  } else {
    r.xltype = xltypeRef;
    r.val.mref.lpmref = nullptr;
    r.val.mref.idSheet = decltype(r.val.mref.idSheet)(id);
  }
  return r;
}

template <class R>
void AskSheetName(Text &out, int mode, uint32_t id) {
  R arg = SheetNameArgument<R>(mode, id);
  R *args[1] = {&arg};
  AskAndDescribe(out, kSheetNm, 1, args);
}

// The sheet id xlSheetId gives for `name` (none: the active sheet), or 0.
uint32_t SheetIdOf(LPXLOPER12 name) {
  XLOPER12 res;
  LPXLOPER12 args[1] = {name};
  int count = name->xltype == xltypeMissing ? 0 : 1;
  if (Host12(kSheetId, count, args, &res) != xlretSuccess || res.xltype != xltypeRef) return 0;
  return uint32_t(res.val.mref.idSheet);
}

void LogCaller(const char *where) {
  if (Host12 == nullptr) FindHost();
  if (Host12 == nullptr) return;
  Log.add(where);
  Log.add(": ");
  AskAndDescribe<XLOPER12>(Log, kCaller, 0, nullptr);
  Log.add(" / ");
  AskAndDescribe<XLOPER>(Log, kCaller, 0, nullptr);
  Log.add("\n");
}

// Shows one line (without its newline) in an information alert.
void AlertLine(const char *line) {
  static XCHAR units[kTextSize + 1];
  size_t n = 0;
  for (; line[n] != 0 && line[n] != '\n' && n < kTextSize; n++) units[n + 1] = XCHAR(line[n]);
  units[0] = XCHAR(n);
  XLOPER12 text, type;
  memset(&text, 0, sizeof text);
  text.xltype = xltypeStr;
  text.val.str = units;
  memset(&type, 0, sizeof type);
  type.xltype = xltypeInt;
  type.val.w = kAlertInformation;
  LPXLOPER12 args[2] = {&text, &type};
  Host12(kAlert, 2, args, nullptr);
}

}  // namespace

// ---- worksheet functions ----

// IdAsk(form, number, a, b): request `number` with the given arguments.
XLEXPORT LPXLOPER12 XLSTDCALL ID_ASK(int32_t form, int32_t number, LPXLOPER12 a, LPXLOPER12 b) {
  LPXLOPER12 args[2] = {a, b};
  ResultText.clear();
  AskWith(ResultText, form, number, args, CountGiven(args, 2));
  return Answer();
}

// The same registered with `#`.
XLEXPORT LPXLOPER12 XLSTDCALL ID_ASKM(int32_t form, int32_t number, LPXLOPER12 a, LPXLOPER12 b) {
  return ID_ASK(form, number, a, b);
}

// IdSheetNm(form, mode, name): xlSheetNm of a Ref with idSheet 0 (mode 0),
// of an SRef (1), of a Ref with the id xlSheetId gives for `name` (2), of a
// Ref with an id no sheet has (3).
XLEXPORT LPXLOPER12 XLSTDCALL ID_SHEETNM(int32_t form, int32_t mode, LPXLOPER12 name) {
  uint32_t id = mode == 2 ? SheetIdOf(name) : mode == 3 ? 0x7FFFFFF0u : 0;
  ResultText.clear();
  if (form == kForm4)
    AskSheetName<XLOPER>(ResultText, int(mode), id);
  else
    AskSheetName<XLOPER12>(ResultText, int(mode), id);
  return Answer();
}

// IdDefineBin(form, name, text): xlDefineBinaryName of the text's bytes
// (omitted: deletes the name).
XLEXPORT LPXLOPER12 XLSTDCALL ID_DEFINEBIN(int32_t form, LPXLOPER12 name, LPXLOPER12 text) {
  static unsigned char bytes[kTextSize];
  size_t n = 0;
  if (text->xltype == xltypeStr)
    for (; n < text->val.str[0] && n < kTextSize; n++)
      bytes[n] = (unsigned char)text->val.str[n + 1];
  ResultText.clear();
  if (form == kForm4) {
    static unsigned char nameBytes[256];
    XLOPER args[2];
    args[0] = Narrow(*name, nameBytes);
    memset(&args[1], 0, sizeof args[1]);
    args[1].xltype = text->xltype == xltypeStr ? uint16_t(xltypeBigData) : uint16_t(xltypeMissing);
    args[1].val.bigdata.h.lpbData = bytes;
    args[1].val.bigdata.cbData = int32_t(n);
    LPXLOPER p[2] = {&args[0], &args[1]};
    AskAndDescribe(ResultText, kDefineBinaryName, 2, p);
  } else {
    XLOPER12 data;
    memset(&data, 0, sizeof data);
    data.xltype = text->xltype == xltypeStr ? xltypeBigData : xltypeMissing;
    data.val.bigdata.h.lpbData = bytes;
    data.val.bigdata.cbData = int32_t(n);
    LPXLOPER12 p[2] = {name, &data};
    AskAndDescribe(ResultText, kDefineBinaryName, 2, p);
  }
  return Answer();
}

// IdInst(form): whether xlGetInst's handle is the low bits of
// xlGetInstPtr's ("same"), or xlGetInst's code when it fails.
XLEXPORT LPXLOPER12 XLSTDCALL ID_INST(int32_t form) {
  XLOPER12 ptr;
  ResultText.clear();
  if (Host12(kGetInstPtr, 0, nullptr, &ptr) != xlretSuccess || ptr.xltype != xltypeBigData) {
    ResultText.add("no instance pointer");
    return Answer();
  }
  uintptr_t handle = reinterpret_cast<uintptr_t>(ptr.val.bigdata.h.hdata);
  int code;
  bool same;
  if (form == kForm4) {
    XLOPER inst;
    code = Host4(kGetInst, 0, nullptr, &inst);
    same = inst.xltype == xltypeInt && uint16_t(inst.val.w) == uint16_t(handle);
  } else {
    XLOPER12 inst;
    code = Host12(kGetInst, 0, nullptr, &inst);
    same = inst.xltype == xltypeInt && uint32_t(inst.val.w) == uint32_t(handle);
  }
  ResultText.addf("%d %s", code, code == xlretSuccess ? (same ? "same" : "other") : "failed");
  return Answer();
}

// IdLog(): what the lifecycle procedures and the command logged.
XLEXPORT LPXLOPER12 XLSTDCALL ID_LOG() {
  ResultText.clear();
  ResultText.add(Log.chars);
  return Answer();
}

// The log for a test program that holds the module.
XLEXPORT const char *XLSTDCALL IdProbeLog() { return Log.chars; }

// IdCommand: a command that logs what xlfCaller tells it (and shows it in
// an alert, for runs from the command line), and asks the XLM information
// functions only commands and # functions may ask.
XLEXPORT int XLSTDCALL ID_COMMAND() {
  size_t start = Log.used;
  LogCaller("command");
  AlertLine(Log.chars + start);
  XLOPER12 version, book;
  memset(&version, 0, sizeof version);
  version.xltype = xltypeNum;
  version.val.num = 2;
  book = version;
  book.val.num = 88;
  LPXLOPER12 args[1] = {&version};
  Log.add("command: ");
  AskAndDescribe(Log, kGetWorkspace, 1, args);
  args[0] = &book;
  Log.add(" / ");
  AskAndDescribe(Log, kGetDocument, 1, args);
  Log.add("\n");
  return 1;
}

// ---- lifecycle ----

namespace {

const char *const kFunctions[][5] = {
    // procedure, type text, function text, argument text, macro type
    {"ID_ASK", "QJJQQ", "IdAsk", "form,number,a,b", "1"},
    {"ID_ASKM", "QJJQQ#", "IdAskM", "form,number,a,b", "1"},
    {"ID_SHEETNM", "QJJQ", "IdSheetNm", "form,mode,name", "1"},
    {"ID_DEFINEBIN", "QJQQ", "IdDefineBin", "form,name,text", "1"},
    {"ID_INST", "QJ", "IdInst", "form", "1"},
    {"ID_LOG", "Q", "IdLog", "", "1"},
    {"ID_COMMAND", "J", "IdCommand", "", "2"},
};

void RegisterAll() {
  XLOPER12 module;
  if (Host12(0x4009, 0, nullptr, &module) != xlretSuccess) return;
  for (const auto &f : kFunctions) {
    static XCHAR units[5][64];
    XLOPER12 texts[6];
    LPXLOPER12 args[6];
    texts[0] = module;
    for (int k = 0; k < 5; k++) texts[k + 1] = Text12In(units[k], f[k]);
    for (int k = 0; k < 6; k++) args[k] = &texts[k];
    XLOPER12 id;
    Host12(kRegister, 6, args, &id);
  }
  LPXLOPER12 freed[1] = {&module};
  Host12(kFree, 1, freed, nullptr);
}

}  // namespace

XLEXPORT int XLSTDCALL xlAutoOpen(void) {
  FindHost();
  if (Host12 == nullptr || Host4 == nullptr) return 0;
  LogCaller("xlAutoOpen");
  RegisterAll();
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose(void) {
  LogCaller("xlAutoClose");
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoAdd(void) {
  LogCaller("xlAutoAdd");
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoRemove(void) {
  LogCaller("xlAutoRemove");
  return 1;
}

XLEXPORT LPXLOPER12 XLSTDCALL xlAddInManagerInfo12(LPXLOPER12 action) {
  (void)action;
  LogCaller("xlAddInManagerInfo12");
  static XCHAR units[32];
  static XLOPER12 title;
  title = Text12In(units, "Identity probe");
  return &title;
}
