// The formula text rewrites behind shared formulas and prefixed functions:
// moving relative references, removing _xlfn. and the like, and finding
// references into other workbooks. Expected texts are what Excel shows in
// the moved cell (its fill-down and fill-right rules).
#include "xllhost/io/formula_shift.h"

#include <gtest/gtest.h>

#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook.h"

namespace {

using namespace xllhost;

// One row of the move table. The formula is written without its leading "=", rows and columns give
// the distance of the move (negative is up or left), and moved is the text expected afterwards.
struct ShiftCase {
  const char *formula;
  int32_t rows, columns;
  const char *moved;
};

// A part behind "$" stays and the rest moves, each part for itself: by 3 rows and 3 columns, $A1
// becomes $A4 and A$1 becomes D$1.
TEST(FormulaShift, MovesRelativePartsOnly) {
  // The last rows test the sheet's edges: A1 moved up one row would be row 0, so it turns into
  // #REF!. An area becomes a single #REF! when its corners leave the sheet, and a sheet prefix
  // stays in front of it.
  const ShiftCase cases[] = {
      {"A1+B2", 1, 0, "A2+B3"},
      {"A1+B2", 0, 2, "C1+D2"},
      {"$A$1+$A1+A$1", 3, 3, "$A$1+$A4+D$1"},
      {"SUM(A1:B2)", 2, 1, "SUM(B3:C4)"},
      {"SUM($A1:B$2)", 2, 1, "SUM($A3:C$2)"},
      {"SUM(A:A)", 5, 1, "SUM(B:B)"},
      {"SUM($A:B)", 5, 1, "SUM($A:C)"},
      {"SUM(1:1)", 2, 4, "SUM(3:3)"},
      {"SUM($1:2)", 2, 4, "SUM($1:4)"},
      {"Sheet2!A1*2", 1, 0, "Sheet2!A2*2"},
      {"'My Sheet'!B2:C3", 1, 1, "'My Sheet'!C3:D4"},
      {"'It''s A1'!A1", 1, 0, "'It''s A1'!A2"},
      {"Sheet1:Sheet3!A1", 1, 0, "Sheet1:Sheet3!A2"},
      {"\"A1\"&A1", 1, 0, "\"A1\"&A2"},
      {"\"say \"\"B2\"\"\"&B2", 0, 1, "\"say \"\"B2\"\"\"&C2"},
      {"LOG10(A1)", 1, 0, "LOG10(A2)"},
      {"LOG10+A1", 1, 0, "LOG11+A2"},  // LOG10 without "(" is a cell
      {"ATAN2(A1,B1)", 1, 0, "ATAN2(A2,B2)"},
      {"Table1[Col1]+A1", 1, 0, "Table1[Col1]+A2"},
      {"Table1[[#This Row],[A1]]", 1, 0, "Table1[[#This Row],[A1]]"},
      {"MyName+A1", 1, 0, "MyName+A2"},
      {"_xlfn.CONCAT(A1,\"x\")", 1, 0, "_xlfn.CONCAT(A2,\"x\")"},
      {"IF(A1>1.5E+3,TRUE,#N/A)", 1, 0, "IF(A2>1.5E+3,TRUE,#N/A)"},
      {"A1#*2", 1, 0, "A2#*2"},
      {"A1 B1", 1, 0, "A2 B2"},
      {"XFD1+A1", 0, 0, "XFD1+A1"},
      {"A1+B1", -1, 0, "#REF!+#REF!"},
      {"XFD1", 0, 1, "#REF!"},
      {"A1048576:B1048576", 1, 0, "#REF!"},
      {"Sheet2!A1", -1, 0, "Sheet2!#REF!"},
      {"$A$1", -1, -1, "$A$1"},
  };
  for (const ShiftCase &c : cases)
    EXPECT_EQ(ToUtf8(ShiftFormula(FromUtf8(c.formula), c.rows, c.columns)), c.moved)
        << c.formula << " moved by " << c.rows << "," << c.columns;
}

// Prefixes are matched in any letter case, two in a row are both removed, and the _xlpm. of LAMBDA
// parameters goes too. Text in double quotes and quoted sheet names must come through unchanged.
TEST(FormulaShift, RemovesPrefixesOutsideLiterals) {
  const std::pair<const char *, const char *> cases[] = {
      {"_xlfn.CONCAT(A1,B1)", "CONCAT(A1,B1)"},
      {"_xlfn._xlws.SORT(A1:A3)", "SORT(A1:A3)"},
      {"_xlfn.LAMBDA(_xlpm.x,_xlpm.x+1)(2)", "LAMBDA(x,x+1)(2)"},
      {"_xludf.MYFUNC(1)", "MYFUNC(1)"},
      {"_XLFN.XLOOKUP(1,A:A,B:B)", "XLOOKUP(1,A:A,B:B)"},
      {"\"_xlfn.CONCAT\"&_xlfn.CONCAT(\"a\")", "\"_xlfn.CONCAT\"&CONCAT(\"a\")"},
      {"'_xlfn.Sheet'!A1", "'_xlfn.Sheet'!A1"},
      {"SUM(A1)", "SUM(A1)"},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(ToUtf8(StripFunctionPrefixes(FromUtf8(in))), out);
}

// A bracket means another workbook where it begins a sheet reference, also just inside the quote
// of a sheet name. After a table name, before "@" or within a quoted name it does not.
TEST(FormulaShift, FindsReferencesIntoOtherWorkbooks) {
  const std::pair<const char *, bool> cases[] = {
      {"[1]Sheet1!A1", true},      {"SUM([2]Data!A1:B2)", true}, {"'[1]My Sheet'!A1", true},
      {"[1]!Rate*2", true},        {"Table1[Col]", false},       {"Table1[[#Headers],[1]]", false},
      {"\"[1]Sheet1!A1\"", false}, {"[@Amount]*2", false},       {"'My [1] Sheet'!A1", false},
  };
  for (const auto &[formula, external] : cases)
    EXPECT_EQ(RefersToOtherWorkbook(FromUtf8(formula)), external) << formula;
}

TEST(FormulaShift, ParsesCellAndAreaNames) {
  // Starting from -1, which is no valid index, shows that the call wrote both results. They count
  // from zero, hence the "- 1" below.
  int32_t row = -1, column = -1;
  EXPECT_TRUE(ParseCellName("XFD1048576", row, column));
  EXPECT_EQ(row, kMaxRows - 1);
  EXPECT_EQ(column, kMaxColumns - 1);
  // XFE is the column after the last one, XFD, and 1048577 the row after the last. Absolute marks,
  // lone letters or digits and trailing characters are refused as well.
  for (const char *bad : {"XFE1", "A1048577", "A0", "$A$1", "A", "1", "A1B", ""})
    EXPECT_FALSE(ParseCellName(bad, row, column)) << bad;
  // The corners may come in either order: C3:A1 is stored as rows 0 to 2 and columns 0 to 2.
  Area area;
  ASSERT_TRUE(ParseAreaName("C3:A1", area));
  EXPECT_EQ(area, (Area{0, 2, 0, 2}));
  EXPECT_FALSE(ParseAreaName("A1:XFE2", area));
}

}  // namespace
