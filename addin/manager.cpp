/*
** The Add-in Manager procedures: registration of the worksheet functions on
** open, deletion of their names on close, the add and remove alerts, and the
** add-in's title. Excel's answers are never examined beyond what the title
** needs.
*/
#include "addin/manager.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "addin/registration.h"
#include "framework/scratch.h"
#include "framework/values.h"
#include "gateway/gateway.h"
#include "gateway/requests.h"

XLOPER12 LibraryNameRecord;
XLOPER12 ManagerActionRecord;
XLOPER12 ManagerInfoResult;

enum {
  kAlertInformation = 2,   /* xlcAlert: information, OK only */
  kActionTitle = 1,        /* xlAddInManagerInfo12: the long name */
  kAlertBufferUnits = 255, /* at most 254 characters and a zero */
  kLifecycleResult = 1
};

static const XCHAR kAddAlert[] = u"My first XLL add-in!";
static const XCHAR kRemoveAlert[] = u"Thank you for removing QUIBLON.XLL!";
static const XCHAR kTitle[] = u"Quiblon Standalone DLL";

/* A temporary string of one registration cell; the cells are far shorter
** than scratch memory, so the copy is never refused. */
static LPXLOPER12 CellText(int row, int column) {
  LPXLOPER12 text = NewTempWStr12(RegistrationTable[row][column]);
  assert(text != NULL);
  return text;
}

int XLSTDCALL xlAutoOpen(void) {
  memset(&LibraryNameRecord, 0, sizeof LibraryNameRecord);
  CallExcel12(RequestGetName, &LibraryNameRecord, 0);
  for (int row = 0; row < kRegistrationRows; row++) {
    LPXLOPER12 texts[kRegistrationColumns];
    for (int column = 0; column < kRegistrationColumns; column++)
      texts[column] = CellText(row, column);
    static_assert(kRegistrationColumns == 9, "xlfRegister takes the path and nine texts");
    CallExcel12(RequestRegister, NULL, 1 + kRegistrationColumns, &LibraryNameRecord, texts[0],
                texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], texts[7], texts[8]);
    ScratchReset();
  }
  /* Handed back whatever the name request answered; a record that Excel did
  ** not fill is zero, which xlFree ignores. */
  CallExcel12(RequestFree, NULL, 1, &LibraryNameRecord);
  memset(&LibraryNameRecord, 0, sizeof LibraryNameRecord);
  return kLifecycleResult;
}

int XLSTDCALL xlAutoClose(void) {
  for (int row = 0; row < kRegistrationRows; row++) {
    CallExcel12(RequestSetName, NULL, 1, CellText(row, ColumnFunctionText));
    ScratchReset();
  }
  return kLifecycleResult;
}

int XLSTDCALL xlAutoAdd(void) {
  XCHAR buffer[kAlertBufferUnits];
  static_assert(sizeof kAddAlert <= sizeof buffer, "alert text fits its buffer");
  memcpy(buffer, kAddAlert, sizeof kAddAlert);
  XLOPER12 text;
  memset(&text, 0, sizeof text);
  text.xltype = xltypeStr;
  text.val.str = ToCountedWStr(buffer);
  if (text.val.str == NULL) return kLifecycleResult;
  CallExcel12(RequestAlert, NULL, 2, &text, NewTempInt12(kAlertInformation));
  /* Excel has shown the alert and no longer reads the text. */
  free(text.val.str);
  return kLifecycleResult;
}

int XLSTDCALL xlAutoRemove(void) {
  CallExcel12(RequestAlert, NULL, 2, NewTempWStr12(kRemoveAlert), NewTempInt12(kAlertInformation));
  return kLifecycleResult;
}

/* Frees the title the result owns and leaves the record zero. */
static void ReleaseTitle(void) {
  if (ManagerInfoResult.xltype == xltypeStr) free(ManagerInfoResult.val.str);
  memset(&ManagerInfoResult, 0, sizeof ManagerInfoResult);
}

LPXLOPER12 XLSTDCALL xlAddInManagerInfo12(LPXLOPER12 action) {
  CallExcel12(RequestCoerceAction, &ManagerActionRecord, 2, action, NewTempInt12(xltypeInt));
  /* The copy is made before the old one is freed, so each title is fresh. */
  XCHAR *title = ManagerActionRecord.val.w == kActionTitle ? ToCountedWStr(kTitle) : NULL;
  ReleaseTitle();
  if (title != NULL) {
    ManagerInfoResult.xltype = xltypeStr;
    ManagerInfoResult.val.str = title;
  } else {
    ManagerInfoResult.xltype = xltypeErr;
    ManagerInfoResult.val.err = xlerrValue;
  }
  return &ManagerInfoResult;
}

void ReleaseManagerRecords(void) { ReleaseTitle(); }
