/*
** The recording stand-in for Excel used by the unit tests (fake_excel.h).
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

void *Hand(size_t bytes) {
  void *p = std::calloc(1, bytes);
  outstanding.insert(p);
  return p;
}

void TakeBack(void *p) {
  if (p == nullptr) return;
  outstanding.erase(p);
  std::free(p);
}

Argument Copy12(const XLOPER12 *op) {
  Argument a;
  if (op == nullptr) return a;
  a.xltype = op->xltype;
  a.record12 = *op;
  switch (op->xltype & 0x0FFF) {
    case xltypeStr:
      if (op->val.str) a.text12.assign(op->val.str + 1, op->val.str[0]);
      break;
    case xltypeInt:
      a.number = op->val.w;
      break;
    case xltypeSRef:
      a.hasRect = true;
      a.rwFirst = op->val.sref.ref.rwFirst;
      a.rwLast = op->val.sref.ref.rwLast;
      a.colFirst = op->val.sref.ref.colFirst;
      a.colLast = op->val.sref.ref.colLast;
      break;
    case xltypeRef:
      a.sheetId = (uint32_t)op->val.mref.idSheet;
      if (op->val.mref.lpmref && op->val.mref.lpmref->count > 0) {
        const XLREF12 &r = op->val.mref.lpmref->reftbl[0];
        a.hasRect = true;
        a.rwFirst = r.rwFirst;
        a.rwLast = r.rwLast;
        a.colFirst = r.colFirst;
        a.colLast = r.colLast;
      }
      break;
  }
  return a;
}

Argument Copy4(const XLOPER *op) {
  Argument a;
  if (op == nullptr) return a;
  a.xltype = op->xltype;
  a.record4 = *op;
  switch (op->xltype & 0x0FFF) {
    case xltypeStr:
      if (op->val.str) a.text4.assign((const char *)op->val.str + 1, op->val.str[0]);
      break;
    case xltypeInt:
      a.number = op->val.w;
      break;
    case xltypeSRef:
      a.hasRect = true;
      a.rwFirst = op->val.sref.ref.rwFirst;
      a.rwLast = op->val.sref.ref.rwLast;
      a.colFirst = op->val.sref.ref.colFirst;
      a.colLast = op->val.sref.ref.colLast;
      break;
    case xltypeRef:
      a.sheetId = op->val.mref.idSheet;
      if (op->val.mref.lpmref && op->val.mref.lpmref->count > 0) {
        const XLREF &r = op->val.mref.lpmref->reftbl[0];
        a.hasRect = true;
        a.rwFirst = r.rwFirst;
        a.rwLast = r.rwLast;
        a.colFirst = r.colFirst;
        a.colLast = r.colLast;
      }
      break;
  }
  return a;
}

void SetText12(LPXLOPER12 result, const std::u16string &text) {
  XCHAR *s = (XCHAR *)Hand((text.size() + 2) * sizeof(XCHAR));
  s[0] = (XCHAR)text.size();
  std::memcpy(s + 1, text.data(), text.size() * sizeof(XCHAR));
  result->xltype = xltypeStr;
  result->val.str = s;
}

}  // namespace

int DefaultAnswer12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  switch (xlfn & ~xlIntl) {
    case xlSheetId:
      if (result) {
        result->xltype = xltypeRef;
        result->val.mref.idSheet = kActiveSheetId;
        result->val.mref.lpmref = nullptr;
      }
      return xlretSuccess;
    case xlFree:
      for (int i = 0; i < count; i++) {
        LPXLOPER12 op = args[i];
        if ((op->xltype & 0x0FFF) == xltypeStr) TakeBack(op->val.str), op->val.str = nullptr;
        if ((op->xltype & 0x0FFF) == xltypeRef) TakeBack(op->val.mref.lpmref), op->val.mref.lpmref = nullptr;
      }
      return xlretSuccess;
    case xlGetName:
      if (result) SetText12(result, kAddinPath);
      return xlretSuccess;
    case xlCoerce: {
      if (count < 1 || result == nullptr) return xlretInvCount;
      LPXLOPER12 value = args[0];
      uint32_t target = count >= 2 ? (uint32_t)args[1]->val.w : 0;
      if (value->xltype == xltypeSRef && target == xltypeRef) {
        XLMREF12 *m = (XLMREF12 *)Hand(sizeof(XLMREF12));
        m->count = 1;
        m->reftbl[0] = value->val.sref.ref;
        result->xltype = xltypeRef;
        result->val.mref.idSheet = kActiveSheetId;
        result->val.mref.lpmref = m;
        return xlretSuccess;
      }
      if ((value->xltype == xltypeRef || value->xltype == xltypeSRef) && target == xltypeStr) {
        Argument a = Copy12(value);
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
      result->xltype = xltypeErr;
      result->val.err = xlerrValue;
      return xlretFailed;
    }
    default:
      return xlretSuccess;
  }
}

int DefaultAnswer4(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  switch (xlfn & ~xlIntl) {
    case xlSheetId:
      if (result) {
        result->xltype = xltypeRef;
        result->val.mref.idSheet = kActiveSheetId;
        result->val.mref.lpmref = nullptr;
      }
      return xlretSuccess;
    case xlFree:
      for (int i = 0; i < count; i++) {
        LPXLOPER op = args[i];
        if ((op->xltype & 0x0FFF) == xltypeStr) TakeBack(op->val.str), op->val.str = nullptr;
        if ((op->xltype & 0x0FFF) == xltypeRef) TakeBack(op->val.mref.lpmref), op->val.mref.lpmref = nullptr;
      }
      return xlretSuccess;
    case xlCoerce: {
      if (count < 1 || result == nullptr) return xlretInvCount;
      LPXLOPER value = args[0];
      uint32_t target = count >= 2 ? (uint16_t)args[1]->val.w : 0;
      if (value->xltype == xltypeSRef && target == xltypeRef) {
        XLMREF *m = (XLMREF *)Hand(sizeof(XLMREF));
        m->count = 1;
        m->reftbl[0] = value->val.sref.ref;
        result->xltype = xltypeRef;
        result->val.mref.idSheet = kActiveSheetId;
        result->val.mref.lpmref = m;
        return xlretSuccess;
      }
      result->xltype = xltypeErr;
      result->val.err = xlerrValue;
      return xlretFailed;
    }
    default:
      return xlretSuccess;
  }
}

int XLSTDCALL Callback12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  Call call;
  call.form12 = true;
  call.xlfn = xlfn;
  call.count = count;
  call.resultGiven = result != nullptr;
  call.argsPointer = args;
  for (int i = 0; recording && i < count && i < 255 && args != nullptr; i++)
    call.args.push_back(Copy12(args[i]));
  int rc = handler12 ? handler12(xlfn, count, args, result) : DefaultAnswer12(xlfn, count, args, result);
  call.returned = rc;
  if (recording) recorded.push_back(std::move(call));
  return rc;
}

static int XLSTDCALL Callback4(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  Call call;
  call.form12 = false;
  call.xlfn = xlfn;
  call.count = count;
  call.resultGiven = result != nullptr;
  call.argsPointer = args;
  for (int i = 0; recording && i < count && i < 255 && args != nullptr; i++)
    call.args.push_back(Copy4(args[i]));
  int rc = handler4 ? handler4(xlfn, count, args, result) : DefaultAnswer4(xlfn, count, args, result);
  call.returned = rc;
  if (recording) recorded.push_back(std::move(call));
  return rc;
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
void SetCellText(int32_t row, int32_t column, const std::u16string &text) { cells[{row, column}] = text; }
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

#if !defined(FAKE_EXCEL_NO_EXPORT12)
XLEXPORT int XLSTDCALL MdCallBack12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  return fake_excel::Callback12(xlfn, count, args, result);
}
#endif

XLEXPORT int XLSTDCALL MdCallBack(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  return fake_excel::Callback4(xlfn, count, args, result);
}
