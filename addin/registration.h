/*
** The registration table: for each of the add-in's five worksheet functions,
** the nine texts that xlfRegister takes after the add-in's own path.
*/
#ifndef QUIBLON_ADDIN_REGISTRATION_H
#define QUIBLON_ADDIN_REGISTRATION_H

#include "xlapi/xlcall.h"

enum {
  kRegistrationRows = 5,
  kRegistrationColumns = 9,
  kRegistrationCellUnits = 260, /* at most 259 characters and a zero */
  kDefaultCategoryUnits = 50    /* at most 49 characters and a zero */
};

/* Column roles, in the order of xlfRegister's arguments after the path. */
enum RegistrationColumn {
  ColumnProcedure = 0,
  ColumnTypeText = 1,
  ColumnFunctionText = 2,
  ColumnArgumentText = 3,
  ColumnMacroType = 4,
  ColumnCategory = 5,
  ColumnShortcut = 6,
  ColumnHelpTopic = 7,
  ColumnFunctionHelp = 8
};

typedef XCHAR RegistrationCell[kRegistrationCellUnits];

/* Row by row, zero-filled behind every text; filled on process attach and
** only read afterwards. Static storage, so obtaining it cannot fail. */
extern RegistrationCell RegistrationTable[kRegistrationRows][kRegistrationColumns];

/* The category of the first two rows, held once. */
extern XCHAR DefaultCategory[kDefaultCategoryUnits];

/* Fills DefaultCategory and every cell of RegistrationTable, clearing each
** cell first; texts longer than 259 units are cut to 259. */
void BuildRegistrationTable(void);

#endif
