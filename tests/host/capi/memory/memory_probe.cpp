// An XLL for the memory and values tests: worksheet functions that make
// xlCoerce, xlStack and xlFree requests in either record form (XLOPER12
// through MdCallBack12, XLOPER through MdCallBack) and describe, as text,
// the return code and the result, freeing what the host handed out.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

// Excel's numbers of requests whose results the XLL must free.
constexpr int kCallerNumber = 89, kEvaluateNumber = 257;
constexpr int kDefineBinaryNameNumber = 0x400C, kGetBinaryNameNumber = 0x400D;

using probe::FindHost;
using probe::Host12;
using probe::Host4;

// What differs between the two forms: the callback and the strings.
template <class R>
struct Form;

template <>
struct Form<XLOPER12> {
  using R = XLOPER12;
  static int call(int fn, R *result, int count, XLOPER12 **args) {
    return Host12(fn, count, args, result);
  }
  static std::string text(const XLOPER12 &r) {
    std::string out;
    for (int i = 1; i <= r.val.str[0]; i++) {
      XCHAR c = r.val.str[i];
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(char(c));
      } else {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04X", unsigned(c));
        out += buffer;
      }
    }
    return out;
  }
};

template <>
struct Form<XLOPER> {
  using R = XLOPER;
  static int call(int fn, R *result, int count, XLOPER **args) {
    return Host4(fn, count, args, result);
  }
  static std::string text(const XLOPER &r) {
    std::string out;
    for (int i = 1; i <= r.val.str[0]; i++) {
      unsigned char c = r.val.str[i];
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(char(c));
      } else {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\x%02X", unsigned(c));
        out += buffer;
      }
    }
    return out;
  }
};

template <class R>
int Call(int fn, R *result, int count, R **args) {
  return Form<R>::call(fn, result, count, args);
}

template <class R>
R Typed(uint32_t type) {
  R r;
  std::memset(&r, 0, sizeof r);
  r.xltype = decltype(r.xltype)(type);
  return r;
}

template <class R>
R Number(double n) {
  R r = Typed<R>(xltypeNum);
  r.val.num = n;
  return r;
}

template <class R>
R Integer(int n) {
  R r = Typed<R>(xltypeInt);
  r.val.w = decltype(r.val.w)(n);
  return r;
}

// The id of the active sheet, to tell "this" sheet from "other" ones.
template <class R>
uintptr_t ActiveSheet() {
  R id = Typed<R>(xltypeNil);
  if (Call<R>(xlSheetId, &id, 0, nullptr) != xlretSuccess) return 0;
  return uintptr_t(id.val.mref.idSheet);
}

template <class R>
std::string Describe(const R &r) {
  char buffer[64];
  switch (r.xltype & ~(xlbitXLFree | xlbitDLLFree)) {
    case xltypeNum:
      std::snprintf(buffer, sizeof buffer, "Num %.15g", r.val.num);
      return buffer;
    case xltypeStr:
      return "Str '" + Form<R>::text(r) + "'";
    case xltypeBool:
      return "Bool " + std::to_string(int(r.val.xbool));
    case xltypeErr:
      return "Err " + std::to_string(int(r.val.err));
    case xltypeNil:
      return "Nil";
    case xltypeMissing:
      return "Missing";
    case xltypeInt:
      return "Int " + std::to_string(int(r.val.w));
    case xltypeBigData:
      return "BigData";
    case xltypeSRef: {
      const auto &s = r.val.sref.ref;
      std::snprintf(buffer, sizeof buffer, "SRef R%d:%d C%d:%d", int(s.rwFirst), int(s.rwLast),
                    int(s.colFirst), int(s.colLast));
      return buffer;
    }
    case xltypeRef: {
      if (r.val.mref.lpmref == nullptr) return "Ref null";
      std::string out =
          uintptr_t(r.val.mref.idSheet) == ActiveSheet<R>() ? "Ref this" : "Ref other";
      for (int i = 0; i < r.val.mref.lpmref->count; i++) {
        const auto &s = r.val.mref.lpmref->reftbl[i];
        std::snprintf(buffer, sizeof buffer, " R%d:%d C%d:%d", int(s.rwFirst), int(s.rwLast),
                      int(s.colFirst), int(s.colLast));
        out += buffer;
      }
      return out;
    }
    case xltypeMulti: {
      int rows = int(r.val.array.rows), columns = int(r.val.array.columns);
      std::string out = "Multi " + std::to_string(rows) + "x" + std::to_string(columns) + " [";
      for (int i = 0; i < rows * columns; i++) {
        if (i > 0) out += ", ";
        out += Describe(r.val.array.lparray[i]);
      }
      return out + "]";
    }
    default:
      return "type " + std::to_string(int(r.xltype));
  }
}

// True when the record's host memory pointer is null (after xlFree).
template <class R>
bool Nulled(const R &r) {
  switch (r.xltype & ~(xlbitXLFree | xlbitDLLFree)) {
    case xltypeStr:
      return r.val.str == nullptr;
    case xltypeMulti:
      return r.val.array.lparray == nullptr;
    case xltypeRef:
      return r.val.mref.lpmref == nullptr;
    default:
      return true;
  }
}

// The result text of every probe, in a record of its own per form.
XCHAR ResultText[4096];
XLOPER12 Result;

LPXLOPER12 Answer(const std::string &s) {
  Result = probe::CountedText12(ResultText, s.data(), s.size() < 4000 ? s.size() : 4000);
  return &Result;
}

// "code description" of xlCoerce(source, mask) (no mask when the mask is
// Missing), the answer freed after it is described; " kept" when xlFree
// left its pointer.
template <class R>
std::string Coerce(R *source, R *mask) {
  R out = Number<R>(99);
  R *args[] = {source, mask};
  int count = (mask->xltype & ~(xlbitXLFree | xlbitDLLFree)) == xltypeMissing ? 1 : 2;
  int code = Call<R>(xlCoerce, &out, count, args);
  std::string text = std::to_string(code) + " " + Describe(out);
  R *freed[] = {&out};
  Call<R>(xlFree, nullptr, 1, freed);
  if (!Nulled(out)) text += " kept";
  return text;
}

template <class R>
std::string Stack() {
  R out = Number<R>(99);
  int code = Call<R>(xlStack, &out, 0, nullptr);
  return std::to_string(code) + " " + Describe(out);
}

// The xlFree scenarios of Free12/Free4 by number; each says the codes of
// its xlFree requests and whether each freed record's pointer was nulled.
template <class R>
std::string Free(int scenario) {
  R a1 = Typed<R>(xltypeSRef), area = Typed<R>(xltypeSRef);
  a1.val.sref.count = area.val.sref.count = 1;  // A1, A1:B2
  area.val.sref.ref.rwLast = 1;
  area.val.sref.ref.colLast = 1;
  R toText = Integer<R>(xltypeStr), toMulti = Integer<R>(xltypeMulti),
    toRef = Integer<R>(xltypeRef);
  auto coerce = [](R *source, R *mask) {
    R out = Typed<R>(xltypeNil);
    R *args[] = {source, mask};
    Call<R>(xlCoerce, &out, 2, args);
    return out;
  };
  auto release = [](std::initializer_list<R *> records) {
    R *args[8];
    int n = 0;
    for (R *r : records) args[n++] = r;
    return std::to_string(Call<R>(xlFree, nullptr, n, args));
  };
  auto nulled = [](const R &r) { return std::string(Nulled(r) ? " nulled" : " kept"); };
  // Walks `cells` (row, column) of the calling sheet as FldsToString does:
  // one Ref moved from cell to cell, each cell's text described and handed
  // back at once; `out` keeps the last answer.
  auto walk = [&](std::initializer_list<std::pair<int, int>> cells, R &out) {
    R whole = coerce(&area, &toRef);
    std::remove_pointer_t<decltype(whole.val.mref.lpmref)> one{};
    one.count = 1;
    R cell = Typed<R>(xltypeRef);
    cell.val.mref.lpmref = &one;
    cell.val.mref.idSheet = whole.val.mref.idSheet;
    std::string text = release({&whole});
    for (const auto &[row, column] : cells) {
      one.reftbl[0].rwFirst = one.reftbl[0].rwLast = decltype(one.reftbl[0].rwFirst)(row);
      one.reftbl[0].colFirst = one.reftbl[0].colLast = decltype(one.reftbl[0].colFirst)(column);
      out = coerce(&cell, &toText);
      text += " " + Describe(out);
      text += " " + release({&out});
      text += nulled(out);
    }
    return text;
  };
  switch (scenario) {
    case 1: {  // the same record twice
      R text = coerce(&a1, &toText);
      std::string first = release({&text});
      return first + nulled(text) + " " + release({&text});
    }
    case 2: {  // a copy after the original
      R text = coerce(&a1, &toText), copy = text;
      std::string first = release({&text});
      return first + " " + release({&copy});
    }
    case 3: {  // a string the XLL made
      static XCHAR own12[] = {3, 'o', 'w', 'n'};
      static unsigned char own4[] = {3, 'o', 'w', 'n'};
      R mine = Typed<R>(xltypeStr);
      if constexpr (sizeof(R) == sizeof(XLOPER12))
        mine.val.str = own12;
      else
        mine.val.str = own4;
      return release({&mine});
    }
    case 4: {  // a BigData the XLL holds
      static unsigned char bytes[4] = {1, 2, 3, 4};
      R big = Typed<R>(xltypeBigData);
      big.val.bigdata.h.lpbData = bytes;
      big.val.bigdata.cbData = 4;
      return release({&big});
    }
    case 5: {  // records that hold no memory
      R num = Number<R>(1), boolean = Typed<R>(xltypeBool), err = Typed<R>(xltypeErr),
        integer = Integer<R>(7), nil = Typed<R>(xltypeNil), missing = Typed<R>(xltypeMissing);
      return release({&num, &boolean, &err, &integer, &nil, &missing, &a1});
    }
    case 6: {  // a null record pointer
      R text = coerce(&a1, &toText);
      R *args[] = {&text, nullptr};
      std::string code = std::to_string(Call<R>(xlFree, nullptr, 2, args));
      return code + nulled(text);
    }
    case 7: {  // an array of values with texts
      R values = coerce(&area, &toMulti);
      std::string code = release({&values});
      return code + nulled(values);
    }
    case 8: {  // never freed
      coerce(&a1, &toText);
      return "kept";
    }
    case 9: {  // three kinds at once
      R text = coerce(&a1, &toText), values = coerce(&area, &toMulti), ref = coerce(&area, &toRef);
      std::string code = release({&text, &values, &ref});
      return code + nulled(text) + nulled(values) + nulled(ref);
    }
    case 10:  // no records
      return std::to_string(Call<R>(xlFree, nullptr, 0, nullptr));
    case 11: {  // a reference twice
      R ref = coerce(&area, &toRef);
      std::string first = release({&ref});
      return first + nulled(ref) + " " + release({&ref});
    }
    case 12: {  // xlfCaller's reference, never freed
      R caller = Typed<R>(xltypeNil);
      Call<R>(kCallerNumber, &caller, 0, nullptr);
      return Describe(caller);
    }
    case 13: {  // xlfEvaluate's text, never freed
      R formula = Typed<R>(xltypeStr), text = Typed<R>(xltypeNil);
      static XCHAR formula12[] = {5, '"', 'a', 'b', 'c', '"'};
      static unsigned char formula4[] = {5, '"', 'a', 'b', 'c', '"'};
      if constexpr (sizeof(R) == sizeof(XLOPER12))
        formula.val.str = formula12;
      else
        formula.val.str = formula4;
      R *args[] = {&formula};
      Call<R>(kEvaluateNumber, &text, 1, args);
      return Describe(text);
    }
    case 14: {  // xlGetBinaryName's data, freed twice
      static unsigned char bytes[3] = {7, 8, 9};
      static XCHAR name12[] = {4, 'b', 'l', 'o', 'b'};
      static unsigned char name4[] = {4, 'b', 'l', 'o', 'b'};
      R name = Typed<R>(xltypeStr), data = Typed<R>(xltypeBigData), done = Typed<R>(xltypeNil);
      if constexpr (sizeof(R) == sizeof(XLOPER12))
        name.val.str = name12;
      else
        name.val.str = name4;
      data.val.bigdata.h.lpbData = bytes;
      data.val.bigdata.cbData = 3;
      R *define[] = {&name, &data};
      Call<R>(kDefineBinaryNameNumber, &done, 2, define);
      R got = Typed<R>(xltypeNil);
      R *get[] = {&name};
      int code = Call<R>(kGetBinaryNameNumber, &got, 1, get);
      const auto *p = static_cast<const unsigned char *>(got.val.bigdata.h.hdata);
      std::string text = std::to_string(code) + " " + Describe(got) + " " +
                         std::to_string(got.val.bigdata.cbData) + " " +
                         std::to_string(p != nullptr && p[2] == 9);
      std::string first = release({&got});
      bool cleared = got.val.bigdata.h.hdata == nullptr;
      return text + " " + first + (cleared ? " nulled " : " kept ") + release({&got});
    }
    case 15: {  // an empty cell's text (Z50) twice; B1's text held many times at once
      R z50 = a1, b1 = a1;
      z50.val.sref.ref.rwFirst = z50.val.sref.ref.rwLast = 49;
      z50.val.sref.ref.colFirst = z50.val.sref.ref.colLast = 25;
      b1.val.sref.ref.colFirst = b1.val.sref.ref.colLast = 1;
      R empty = coerce(&z50, &toText);
      std::string text = Describe(empty);
      text += " " + release({&empty});
      text += nulled(empty);
      text += " " + release({&empty});
      constexpr int kHeld = 300;  // more than the ledger's small blocks
      static R held[kHeld];
      int texts = 0, freed = 0;
      for (R &r : held) {
        r = coerce(&b1, &toText);
        texts += Describe(r) == "Str 'x'";
      }
      for (R &r : held) freed += release({&r}) == "0" && Nulled(r);
      return text + " " + std::to_string(texts) + " " + std::to_string(freed);
    }
    case 16: {  // a walk over A1:B2 and Z50; the last answer (an empty cell's) freed again
      R out = Typed<R>(xltypeNil);
      std::string text = walk({{0, 0}, {0, 1}, {1, 0}, {1, 1}, {49, 25}}, out);
      return text + " " + release({&out});
    }
    case 17: {  // a walk over G1:G4
      R out = Typed<R>(xltypeNil);
      return walk({{0, 6}, {1, 6}, {2, 6}, {3, 6}}, out);
    }
    default:
      return "no scenario";
  }
}

}  // namespace

XLEXPORT LPXLOPER12 XLSTDCALL MEM_COERCE12(LPXLOPER12 source, LPXLOPER12 mask) {
  return Answer(Coerce(source, mask));
}
XLEXPORT LPXLOPER12 XLSTDCALL MEM_COERCE4(LPXLOPER source, LPXLOPER mask) {
  return Answer(Coerce(source, mask));
}
XLEXPORT LPXLOPER12 XLSTDCALL MEM_STACK12() { return Answer(Stack<XLOPER12>()); }
XLEXPORT LPXLOPER12 XLSTDCALL MEM_STACK4() { return Answer(Stack<XLOPER>()); }
XLEXPORT LPXLOPER12 XLSTDCALL MEM_FREE12(int32_t scenario) {
  return Answer(Free<XLOPER12>(scenario));
}
XLEXPORT LPXLOPER12 XLSTDCALL MEM_FREE4(int32_t scenario) { return Answer(Free<XLOPER>(scenario)); }

namespace {

const char *const kFunctions[][4] = {
    // procedure, type text, function text, argument text
    {"MEM_COERCE12", "QUU", "Coerce12", "source,mask"},
    {"MEM_COERCE4", "QRR", "Coerce4", "source,mask"},
    {"MEM_STACK12", "Q", "Stack12", ""},
    {"MEM_STACK4", "Q", "Stack4", ""},
    {"MEM_FREE12", "QJ", "Free12", "scenario"},
    {"MEM_FREE4", "QJ", "Free4", "scenario"},
};

XCHAR Texts[8][64];

XLOPER12 Text12(int slot, const char *s) { return probe::Text12In(Texts[slot], s); }

}  // namespace

XLEXPORT int XLSTDCALL xlAutoOpen() {
  FindHost();
  if (Host12 == nullptr || Host4 == nullptr) return 0;
  XLOPER12 module = Typed<XLOPER12>(xltypeNil);
  if (Host12(xlGetName, 0, nullptr, &module) != xlretSuccess) return 0;
  for (const auto &f : kFunctions) {
    XLOPER12 texts[7] = {module,          Text12(0, f[0]), Text12(1, f[1]),    Text12(2, f[2]),
                         Text12(3, f[3]), Text12(4, "1"),  Text12(5, "Memory")};
    LPXLOPER12 args[7];
    for (int k = 0; k < 7; k++) args[k] = &texts[k];
    XLOPER12 id = Typed<XLOPER12>(xltypeNil);
    Host12(xlfRegister, 7, args, &id);
  }
  LPXLOPER12 freed[] = {&module};
  Host12(xlFree, 1, freed, nullptr);
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose() { return 1; }
