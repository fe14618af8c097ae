/*
** The procedures that Excel and its Add-in Manager call to open, close, add,
** remove and name the add-in, and their static records.
*/
#ifndef QUIBLON_ADDIN_MANAGER_H
#define QUIBLON_ADDIN_MANAGER_H

#include "xlapi/xlcall.h"

/* The add-in's own path as Excel gave it (xlGetName); holds a string only
** inside xlAutoOpen and is zero again when it returns. */
extern XLOPER12 LibraryNameRecord;

/* The Add-in Manager's action, coerced to an integer by Excel. */
extern XLOPER12 ManagerActionRecord;

/* What xlAddInManagerInfo12 returns: the title as a heap counted string that
** the record owns (freed by the next call or ReleaseManagerRecords), or
** #VALUE!. Carries no xlbitDLLFree. */
extern XLOPER12 ManagerInfoResult;

/* Registers the five worksheet functions from RegistrationTable, one
** xlfRegister call of ten arguments per row, and hands the path back to
** Excel. Returns 1 whatever Excel answers. */
XLEXPORT int XLSTDCALL xlAutoOpen(void);

/* Deletes the five function names (xlfSetName without a value). Returns 1
** whatever Excel answers. */
XLEXPORT int XLSTDCALL xlAutoClose(void);

/* Shows the alert "My first XLL add-in!"; no alert when memory is short.
** Returns 1 whatever Excel answers. */
XLEXPORT int XLSTDCALL xlAutoAdd(void);

/* Shows the alert "Thank you for removing QUIBLON.XLL!". Returns 1 whatever
** Excel answers. */
XLEXPORT int XLSTDCALL xlAutoRemove(void);

/* The address of ManagerInfoResult: for an action that Excel coerces to the
** integer 1, the title "Quiblon Standalone DLL" in a fresh heap copy;
** otherwise, or when memory is short, #VALUE!. */
XLEXPORT LPXLOPER12 XLSTDCALL xlAddInManagerInfo12(LPXLOPER12 action);

/* Frees the title that ManagerInfoResult may still hold; for module unload. */
void ReleaseManagerRecords(void);

#endif
