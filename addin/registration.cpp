/*
** The contents of the registration table: procedure, type text, function
** text, argument text, macro type, category, shortcut, help topic and
** function help of each worksheet function, in registration order.
*/
#include "addin/registration.h"

#include <string.h>

RegistrationCell RegistrationTable[kRegistrationRows][kRegistrationColumns];
XCHAR DefaultCategory[kDefaultCategoryUnits];

/* Null marks the category cell of the rows that take DefaultCategory. */
static const XCHAR *const RowTexts[kRegistrationRows][kRegistrationColumns] = {
    {u"XL_MYFIRST", u"UQ", u"MyFirstFunction", u"inString", u"1", NULL, u"", u"",
     u"Returns simple text "},
    {u"XL_SUMRANGE", u"RP", u"Sumrange", u"Range", u"1", NULL, u"", u"",
     u"Sums numbers in a range "},
    {u"XL_FLDSTOSTRING_UNICODE", u"UUPP", u"FldsToString", u"Range,Separator,[extra Quotes]", u"1",
     u"Text", u"", u"",
     u"Joins converted cells into one string with separator and/or exstra string literals  "},
    {u"XL_FASTLOOKUP", u"RRRPR", u"FASTLOOKUP",
     u"Lookup_Value,TableArray,[SearchColumn],ReturnColumn", u"1", u"Lookup & Reference", u"", u"",
     u"ala VLOOKUP, but a combination of Excel' MATCH and INDEX function. Defaults to search in "
     u"column 1 in tablearray.  "},
    {u"XL_CIRCLEAREA", u"RP", u"CircleArea", u"Radius", u"1", u"Math & Trig", u"", u"",
     u"Calculates area of a circle  "},
};

/* Copies at most capacity - 1 units of `text` into `cell`, zero-filling the
** rest of the cell. */
static void CopyCellText(XCHAR *cell, int capacity, const XCHAR *text) {
  memset(cell, 0, (size_t)capacity * sizeof(XCHAR));
  for (int i = 0; i < capacity - 1 && text[i] != 0; i++) cell[i] = text[i];
}

void BuildRegistrationTable(void) {
  CopyCellText(DefaultCategory, kDefaultCategoryUnits, u"My first xll functions");
  for (int row = 0; row < kRegistrationRows; row++) {
    for (int column = 0; column < kRegistrationColumns; column++) {
      const XCHAR *text = RowTexts[row][column];
      if (text == NULL) text = DefaultCategory;
      CopyCellText(RegistrationTable[row][column], kRegistrationCellUnits, text);
    }
  }
}
