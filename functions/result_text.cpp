/*
** Ownership of the texts in the worksheet procedures' result records: each
** store frees the previous text, and the static empty text is never freed.
*/
#include "functions/result_text.h"

#include <stdlib.h>
#include <string.h>

// Stores run in one order: clear the record, which frees a text it owns, then set the type and the
// value. A null text takes the same route through the error store, so a failed allocation also
// drops the old text.
XCHAR EmptyCountedWStr[2] = {0, 0};

void ClearResult(LPXLOPER record) {
  if (record->xltype == xltypeStr) free(record->val.str);
  memset(record, 0, sizeof *record);
}

void ClearResult12(LPXLOPER12 record) {
  // The empty text is told apart by address, so a heap text of length 0 is still freed. A type
  // with a flag bit beside xltypeStr fails the equality and is just zeroed.
  if (record->xltype == xltypeStr && record->val.str != EmptyCountedWStr) free(record->val.str);
  memset(record, 0, sizeof *record);
}

void StoreResultText(LPXLOPER record, unsigned char *text) {
  if (text == NULL) {
    StoreResultError(record, xlerrValue);
    return;
  }
  // Frees the old text first, so `text` must not be the pointer that the record already owns.
  ClearResult(record);
  record->xltype = xltypeStr;
  record->val.str = text;
}

void StoreResultText12(LPXLOPER12 record, XCHAR *text) {
  if (text == NULL) {
    StoreResultError12(record, xlerrValue);
    return;
  }
  ClearResult12(record);
  record->xltype = xltypeStr;
  record->val.str = text;
}

void StoreResultNum(LPXLOPER record, double number) {
  ClearResult(record);
  record->xltype = xltypeNum;
  record->val.num = number;
}

void StoreResultError(LPXLOPER record, int code) {
  ClearResult(record);
  record->xltype = xltypeErr;
  record->val.err = (uint16_t)code;
}

void StoreResultError12(LPXLOPER12 record, int code) {
  ClearResult12(record);
  record->xltype = xltypeErr;
  record->val.err = code;
}
