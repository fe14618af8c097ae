/*
** The recording stand-in for Excel used by the unit tests (fake_excel.h):
** the two callbacks, the record of requests, the default answers and the
** count of memory handed out in answers. Answers that both record forms
** give alike are written once, as templates over the form.
*/
#include "tests/support/fake_excel.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "gateway/requests.h"

namespace fake_excel {
namespace {

std::vector<Call> recorded;
Handler12 handler12;
Handler4 handler4;
std::map<std::pair<int32_t, int32_t>, std::u16string> cells;
std::set<void *> outstanding;
bool recording = true;

/* Memory for an answer, zero-filled and counted as outstanding until
** TakeBack; the caller hands it to the add-in inside a record. */
void *Hand(size_t bytes) {
  void *p = std::calloc(1, bytes);
  outstanding.insert(p);
  return p;
}

/* Frees memory that Hand gave out; null is ignored. */
void TakeBack(void *p) {
  if (p == nullptr) return;
  outstanding.erase(p);
  std::free(p);
}

/* Writes the bounds of `rect` (either form) into `a`. */
template <typename Rect>
void CopyRect(Argument &a, const Rect &rect) {
  a.hasRect = true;
  a.rwFirst = rect.rwFirst;
  a.rwLast = rect.rwLast;
  a.colFirst = rect.colFirst;
  a.colLast = rect.colLast;
}

/* The parts of an argument that both forms share: type, integer, and the
** first rectangle of a reference. Null gives an empty argument. */
template <typename Oper>
Argument CopyCommon(const Oper *op) {
  Argument a;
  if (op == nullptr) return a;
  a.xltype = op->xltype;
  switch (op->xltype & 0x0FFF) {
    case xltypeInt:
      a.number = op->val.w;
      break;
    case xltypeSRef:
      CopyRect(a, op->val.sref.ref);
      break;
    case xltypeRef:
      a.sheetId = (uint32_t)op->val.mref.idSheet;
      if (op->val.mref.lpmref && op->val.mref.lpmref->count > 0)
        CopyRect(a, op->val.mref.lpmref->reftbl[0]);
      break;
  }
  return a;
}

/* A copy of one argument as it arrived, its text copied out too. */
Argument Copy(const XLOPER12 *op) {
  Argument a = CopyCommon(op);
  if (op == nullptr) return a;
  a.record12 = *op;
  if ((op->xltype & 0x0FFF) == xltypeStr && op->val.str)
    a.text12.assign(op->val.str + 1, op->val.str[0]);
  return a;
}

Argument Copy(const XLOPER *op) {
  Argument a = CopyCommon(op);
  if (op == nullptr) return a;
  a.record4 = *op;
  if ((op->xltype & 0x0FFF) == xltypeStr && op->val.str)
    a.text4.assign((const char *)op->val.str + 1, op->val.str[0]);
  return a;
}

/* The type that a coercion asks for, read as each form's Excel reads it:
** all 32 bits in the XLOPER12 form, the low 16 in the XLOPER form. 0 when
** the request gives no type. */
uint32_t CoerceTarget(int count, LPXLOPER12 *args) {
  return count >= 2 ? (uint32_t)args[1]->val.w : 0;
}

uint32_t CoerceTarget(int count, LPXLOPER *args) {
  return count >= 2 ? (uint16_t)args[1]->val.w : 0;
}

/* The answers both forms give alike. Each returns true when it has answered
** `xlfn` (the code is then in `*rc`), false for a request it leaves to the
** form's own answer. xlFree frees what Hand gave out in each record and
** clears the pointer, so that a second xlFree of it is harmless. */
template <typename MRef, typename Oper>
bool CommonAnswer(int xlfn, int count, Oper **args, Oper *result, int *rc) {
  *rc = xlretSuccess;
  switch (xlfn & ~xlIntl) {
    case xlSheetId:
      if (result) {
        result->xltype = xltypeRef;
        result->val.mref.idSheet = kActiveSheetId;
        result->val.mref.lpmref = nullptr;
      }
      return true;
    case xlFree:
      for (int i = 0; i < count; i++) {
        Oper *op = args[i];
        if ((op->xltype & 0x0FFF) == xltypeStr) TakeBack(op->val.str), op->val.str = nullptr;
        if ((op->xltype & 0x0FFF) == xltypeRef)
          TakeBack(op->val.mref.lpmref), op->val.mref.lpmref = nullptr;
      }
      return true;
    case xlCoerce: {
      if (count < 1 || result == nullptr) {
        *rc = xlretInvCount;
        return true;
      }
      Oper *value = args[0];
      if (value->xltype != xltypeSRef || CoerceTarget(count, args) != xltypeRef) return false;
      MRef *m = (MRef *)Hand(sizeof(MRef));
      m->count = 1;
      m->reftbl[0] = value->val.sref.ref;
      result->xltype = xltypeRef;
      result->val.mref.idSheet = kActiveSheetId;
      result->val.mref.lpmref = m;
      return true;
    }
    default:
      return false;
  }
}

/* Makes `result` #VALUE!, the answer to a coercion the stand-in cannot do. */
template <typename Oper>
int RefuseCoercion(Oper *result) {
  result->xltype = xltypeErr;
  result->val.err = xlerrValue;
  return xlretFailed;
}

/* Makes `result` a text in memory from Hand, as Excel answers xlGetName and
** coercions to text; the add-in gives it back with xlFree. */
void SetText12(LPXLOPER12 result, const std::u16string &text) {
  XCHAR *s = (XCHAR *)Hand((text.size() + 2) * sizeof(XCHAR));
  s[0] = (XCHAR)text.size();
  std::memcpy(s + 1, text.data(), text.size() * sizeof(XCHAR));
  result->xltype = xltypeStr;
  result->val.str = s;
}

}  // namespace

int DefaultAnswer12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  int rc;
  if (CommonAnswer<XLMREF12>(xlfn, count, args, result, &rc)) return rc;
  switch (xlfn & ~xlIntl) {
    case xlGetName:
      if (result) SetText12(result, kAddinPath);
      return xlretSuccess;
    case xlCoerce: {
      LPXLOPER12 value = args[0];
      uint32_t target = CoerceTarget(count, args);
      if ((value->xltype == xltypeRef || value->xltype == xltypeSRef) && target == xltypeStr) {
        Argument a = Copy(value);
        auto it = cells.find({a.rwFirst, a.colFirst});
        SetText12(result, it == cells.end() ? std::u16string() : it->second);
        return xlretSuccess;
      }
      if (target == xltypeInt && value->xltype == xltypeNum) {
        result->xltype = xltypeInt;
        result->val.w = (int32_t)value->val.num;
        return xlretSuccess;
      }
      if (target == xltypeInt && value->xltype == xltypeInt) {
        *result = *value;
        return xlretSuccess;
      }
      return RefuseCoercion(result);
    }
    default:
      return xlretSuccess;
  }
}

int DefaultAnswer4(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  int rc;
  if (CommonAnswer<XLMREF>(xlfn, count, args, result, &rc)) return rc;
  if ((xlfn & ~xlIntl) == xlCoerce) return RefuseCoercion(result);
  return xlretSuccess;
}

namespace {

/* Records one request of either form (its arguments copied before the
** handler can change them), answers it with `handler` or, when that is
** empty, with `answer`, and returns the answer's code. */
template <typename Oper, typename Handler, typename Answer>
int Record(bool form12, int xlfn, int count, Oper **args, Oper *result, const Handler &handler,
           Answer answer) {
  Call call;
  call.form12 = form12;
  call.xlfn = xlfn;
  call.count = count;
  call.resultGiven = result != nullptr;
  call.argsPointer = args;
  for (int i = 0; recording && i < count && i < 255 && args != nullptr; i++)
    call.args.push_back(Copy(args[i]));
  int rc = handler ? handler(xlfn, count, args, result) : answer(xlfn, count, args, result);
  call.returned = rc;
  if (recording) recorded.push_back(std::move(call));
  return rc;
}

}  // namespace

int XLSTDCALL Callback12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  return Record(true, xlfn, count, args, result, handler12, DefaultAnswer12);
}

/* The XLOPER callback behind the "MdCallBack" export. */
static int XLSTDCALL Callback4(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  return Record(false, xlfn, count, args, result, handler4, DefaultAnswer4);
}

void Reset() {
  recorded.clear();
  handler12 = nullptr;
  handler4 = nullptr;
  cells.clear();
  recording = true;
}

const std::vector<Call> &Calls() { return recorded; }

std::vector<Call> CallsOf(int xlfn) {
  std::vector<Call> out;
  for (const Call &c : recorded)
    if (c.xlfn == xlfn) out.push_back(c);
  return out;
}

void SetHandler12(Handler12 handler) { handler12 = std::move(handler); }
void SetHandler4(Handler4 handler) { handler4 = std::move(handler); }
void SetCellText(int32_t row, int32_t column, const std::u16string &text) {
  cells[{row, column}] = text;
}
int OutstandingAllocations() { return (int)outstanding.size(); }
void SetRecording(bool on) { recording = on; }

void SetText4(LPXLOPER result, const std::string &text) {
  unsigned char *s = (unsigned char *)Hand(text.size() + 2);
  s[0] = (unsigned char)text.size();
  std::memcpy(s + 1, text.data(), text.size());
  result->xltype = xltypeStr;
  result->val.str = s;
}

void SetRef4(LPXLOPER result, uint32_t sheetId, const XLREF &rect) {
  XLMREF *m = (XLMREF *)Hand(sizeof(XLMREF));
  m->count = 1;
  m->reftbl[0] = rect;
  result->xltype = xltypeRef;
  result->val.mref.idSheet = sheetId;
  result->val.mref.lpmref = m;
}

void ReadReturned4(LPXLOPER returned) {
  if ((returned->xltype & xlbitXLFree) == 0) return;
  uint16_t type = returned->xltype & 0x0FFF;
  if (type == xltypeStr) TakeBack(returned->val.str);
  if (type == xltypeRef) TakeBack(returned->val.mref.lpmref);
}

}  // namespace fake_excel

/* The exports that the add-in looks up in the main program: the XLOPER12
** callback (unless the test builds without it, to see the add-in cope) and
** the XLOPER one that XLCall32 forwards Excel4 to. */
#if !defined(FAKE_EXCEL_NO_EXPORT12)
XLEXPORT int XLSTDCALL MdCallBack12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  return fake_excel::Callback12(xlfn, count, args, result);
}
#endif

XLEXPORT int XLSTDCALL MdCallBack(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  return fake_excel::Callback4(xlfn, count, args, result);
}
