/*
** The procedures that Excel and its Add-in Manager call to open, close, add,
** remove and name the add-in, and their static records.
*/
#ifndef QUIBLON_ADDIN_MANAGER_H
#define QUIBLON_ADDIN_MANAGER_H

#include "xlapi/xlcall.h"

/* Frees the title that ManagerInfoResult may still hold; for module unload. */
void ReleaseManagerRecords(void);

#endif
