/*
** The registration table as the entry procedure leaves it: every text of
** every cell, the zero fill behind each text, and entry calls that must
** leave the table alone.
*/
#include "addin/registration.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/windows_api.h"

namespace {

/* The text of one registration cell, up to its zero unit. */
std::u16string Cell(int row, int column) { return std::u16string(RegistrationTable[row][column]); }

// Every test first runs the module's entry procedure with the process-attach reason and then reads
// the global table that this fills. Because the ASSERT stands in SetUp, a failed attach skips the
// test body. The table is shared by the tests of the program, so attaching again has to give the
// same contents.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE); }
};

// Only the columns that differ between rows are listed. The macro type, the shortcut and the help
// topic are the same in all rows and are checked as constants in the loop.
struct Row {
  const char16_t *procedure, *typeText, *functionText, *argumentText, *category, *help;
};

// Row r here is compared with row r of the table, so both must keep the same order.
const Row kRows[] = {
    {u"XL_MYFIRST", u"UQ", u"MyFirstFunction", u"inString", u"My first xll functions",
     u"Returns simple text "},
    {u"XL_SUMRANGE", u"RP", u"Sumrange", u"Range", u"My first xll functions",
     u"Sums numbers in a range "},
    {u"XL_FLDSTOSTRING_UNICODE", u"UUPP", u"FldsToString", u"Range,Separator,[extra Quotes]",
     u"Text",
     u"Joins converted cells into one string with separator and/or exstra string literals  "},
    {u"XL_FASTLOOKUP", u"RRRPR", u"FASTLOOKUP",
     u"Lookup_Value,TableArray,[SearchColumn],ReturnColumn", u"Lookup & Reference",
     u"ala VLOOKUP, but a combination of Excel' MATCH and INDEX function. Defaults to search in "
     u"column 1 in tablearray.  "},
    {u"XL_CIRCLEAREA", u"RP", u"CircleArea", u"Radius", u"Math & Trig",
     u"Calculates area of a circle  "},
};

TEST_F(Registration, EveryCellHoldsItsText) {
  for (int r = 0; r < kRegistrationRows; r++) {
    SCOPED_TRACE(r);
    EXPECT_EQ(Cell(r, ColumnProcedure), kRows[r].procedure);
    EXPECT_EQ(Cell(r, ColumnTypeText), kRows[r].typeText);
    EXPECT_EQ(Cell(r, ColumnFunctionText), kRows[r].functionText);
    EXPECT_EQ(Cell(r, ColumnArgumentText), kRows[r].argumentText);
    EXPECT_EQ(Cell(r, ColumnMacroType), u"1");
    EXPECT_EQ(Cell(r, ColumnCategory), kRows[r].category);
    EXPECT_EQ(Cell(r, ColumnShortcut), u"");
    EXPECT_EQ(Cell(r, ColumnHelpTopic), u"");
    EXPECT_EQ(Cell(r, ColumnFunctionHelp), kRows[r].help);
  }
}

TEST_F(Registration, HelpTextsKeepTheirTrailingSpaces) {
  // The FASTLOOKUP help has 112 characters and two trailing spaces, 114 in all; substr(112) is
  // therefore just the spaces. The first row's help is 19 characters and one space.
  EXPECT_EQ(Cell(3, ColumnFunctionHelp).size(), 114u);
  EXPECT_EQ(Cell(3, ColumnFunctionHelp).substr(112), u"  ");
  EXPECT_EQ(Cell(0, ColumnFunctionHelp).size(), 20u);
  EXPECT_EQ(Cell(0, ColumnFunctionHelp).back(), u' ');
  EXPECT_EQ(Cell(2, ColumnFunctionHelp).substr(Cell(2, ColumnFunctionHelp).size() - 3), u"s  ");
}

TEST_F(Registration, RemainderOfEveryCellIsZero) {
  for (int r = 0; r < kRegistrationRows; r++)
    for (int c = 0; c < kRegistrationColumns; c++) {
      size_t n = Cell(r, c).size();
      // The scan begins at the terminating zero itself. For the text "1" it covers unit 1 up to
      // the end of the cell, so leftovers behind a short text would show.
      for (size_t i = n; i < kRegistrationCellUnits; i++)
        ASSERT_EQ(RegistrationTable[r][c][i], 0) << r << "," << c << " at " << i;
    }
}

TEST_F(Registration, DefaultCategoryIsSharedByTheFirstTwoRows) {
  EXPECT_EQ(std::u16string(DefaultCategory), u"My first xll functions");
  EXPECT_EQ(Cell(0, ColumnCategory).size(), 22u);
  EXPECT_EQ(Cell(0, ColumnCategory), Cell(1, ColumnCategory));
  // Rows 1 and 4, Sumrange and CircleArea, both carry the type text RP.
  EXPECT_EQ(Cell(1, ColumnTypeText), Cell(4, ColumnTypeText));
}

TEST_F(Registration, EntryReturnsTrueForEveryReasonAndThreadsLeaveTheTableAlone) {
  // A byte copy of the whole table, zero fill included, so the comparisons below also catch a
  // change behind a text.
  static RegistrationCell before[kRegistrationRows][kRegistrationColumns];
  memcpy(before, RegistrationTable, sizeof before);
  for (DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH}) {
    EXPECT_EQ(DllMain(nullptr, reason, nullptr), TRUE);
    EXPECT_EQ(memcmp(before, RegistrationTable, sizeof before), 0);
  }
  // Detach comes last in this test; the next test attaches again in its own SetUp.
  EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE);
  EXPECT_EQ(memcmp(before, RegistrationTable, sizeof before), 0);
}

}  // namespace
