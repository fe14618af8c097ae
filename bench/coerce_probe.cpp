// The benchmark's probe XLL: one worksheet function that walks the cells of
// a range as FldsToString does (one reference moved from cell to cell, each
// cell coerced to text with xlCoerce, the result handed back with xlFree),
// through the host's exported MdCallBack12, so that the request path is
// measured by itself. The requests carry xlIntl, as the add-in's do.
#include <cstdint>
#include <cstring>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

using probe::Host12;

XLOPER12 Typed(uint32_t type) {
  XLOPER12 r;
  std::memset(&r, 0, sizeof r);
  r.xltype = type;
  return r;
}

constexpr int kCoerceIntl = xlCoerce | xlIntl, kFreeIntl = xlFree | xlIntl;

// xlCoerce of `source` to `mask`; the host's code.
int Coerce(XLOPER12 *source, int32_t mask, XLOPER12 &out) {
  XLOPER12 type = probe::Int12(mask);
  LPXLOPER12 args[] = {source, &type};
  out = Typed(xltypeNil);
  return Host12(kCoerceIntl, 2, args, &out);
}

void Free(XLOPER12 &r) {
  LPXLOPER12 args[] = {&r};
  Host12(kFreeIntl, 1, args, nullptr);
}

XLOPER12 Result;

}  // namespace

// CoerceCells(range): the number of cells of `range` (one area) whose
// value, coerced to text, is not empty; #VALUE! when `range` is no
// one-area reference.
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_COERCE_CELLS(LPXLOPER12 range) {
  Result = Typed(xltypeErr);
  Result.val.err = xlerrValue;
  XLOPER12 whole;
  if (Coerce(range, xltypeRef, whole) != xlretSuccess) return &Result;
  if (whole.xltype != xltypeRef || whole.val.mref.lpmref == nullptr ||
      whole.val.mref.lpmref->count != 1) {
    Free(whole);
    return &Result;
  }
  XLREF12 bounds = whole.val.mref.lpmref->reftbl[0];
  XLMREF12 one;
  one.count = 1;
  XLOPER12 cell = Typed(xltypeRef);
  cell.val.mref.lpmref = &one;
  cell.val.mref.idSheet = whole.val.mref.idSheet;
  Free(whole);
  double texts = 0;
  for (int32_t row = bounds.rwFirst; row <= bounds.rwLast; row++)
    for (int32_t column = bounds.colFirst; column <= bounds.colLast; column++) {
      one.reftbl[0] = XLREF12{row, row, column, column};
      XLOPER12 coerced;
      if (Coerce(&cell, xltypeStr, coerced) != xlretSuccess) continue;
      if (coerced.xltype == xltypeStr && coerced.val.str[0] > 0) texts++;
      Free(coerced);
    }
  Result = Typed(xltypeNum);
  Result.val.num = texts;
  return &Result;
}

XLEXPORT int XLSTDCALL xlAutoOpen() {
  probe::FindHost();
  if (Host12 == nullptr) return 0;
  probe::FindModule();
  probe::Register("PROBE_COERCE_CELLS", "QU", "CoerceCells", 1);
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose() { return 1; }
