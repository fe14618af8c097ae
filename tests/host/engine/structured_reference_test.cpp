// Structured references to the tables of a workbook: columns, the special
// items and their combinations, this row, and escaped column names. The
// table and the values are those of an Excel-saved workbook
// (excel-workbooks/calc_test_no_export/tables.xlsx, sheet WithHeaders).
#include "engine_test_support.h"

namespace enginetest {
namespace {

struct Tables : ::testing::Test {
  Book b;
  void SetUp() override {
    // Table1 over A1:F5: a header row, three data rows, a totals row.
    const char *rows[][6] = {{"Jan", "Feb", "Mar", "Apr", "Dec", "Year"},
                             {"1", "2", "3", "4", "5", "=SUM(Table1[[#This Row],[Jan]:[Dec]])"},
                             {"6", "7", "8", "9", "10", "=SUM(Table1[[#This Row],[Jan]:[Dec]])"},
                             {"5", "77", "", "", "", "=SUM(Table1[[#This Row],[Jan]:[Dec]])"},
                             {"", "=SUBTOTAL(109,Table1[Feb])", "=SUBTOTAL(109,Table1[Apr])",
                              "=SUBTOTAL(109,Table1[Apr])", "=SUBTOTAL(109,Table1[Dec])",
                              "=SUBTOTAL(109,Table1[Year])"}};
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 6; ++c)
        if (*rows[r][c]) b.put(Cat(std::string(1, char('A' + c)), Num(r + 1)), rows[r][c]);
    TablePart t;
    t.sheetId = b.sheet;
    t.name = t.displayName = u"Table1";
    t.range = Area{0, 4, 0, 5};
    t.totalsRows = 1;
    t.columns = {u"Jan", u"Feb", u"Mar", u"Apr", u"Dec", u"Year"};
    b.book.addTable(t);
  }
};

TEST_F(Tables, EveryFormGivesExcelsValue) {
  const char *cases[][3] = {
      {"I3", "=SUM(Table1[#This Row])", "80"},
      {"J3", "=SUM(Table1[#All])", "538"},
      {"L3", "=SUM(Table1[[#Data],[Jan]:[Mar]])", "109"},
      {"I4", "=SUM(Table1[#This Row])", "164"},
      {"A9", "=SUM(Table1[[#Totals], [Year]])", "137"},
      {"C9", "=SUM(Table1[Feb])", "86"},
      {"F14", "=SUM(Table1[#Totals])", "264"},
      {"F15", "=SUM(Table1[#Headers])", "0"},
      {"F16", "=CONCAT(Table1[#Headers])", "\"JanFebMarAprDecYear\""},
      {"F17", "=SUM(Table1[#Data])", "274"},
      {"F18", "=SUM(Table1)", "274"},
  };
  for (auto &c : cases) b.put(c[0], c[1]);
  b.ev.recalculate();
  for (auto &c : cases) EXPECT_EQ(b.value(c[0]), c[2]) << c[1];
  EXPECT_EQ(b.value("F2"), "15");
  EXPECT_EQ(b.value("F4"), "82");
  EXPECT_EQ(b.value("F5"), "137");
}

TEST_F(Tables, ThisRowOutsideTheDataAndUnknownColumns) {
  b.put("H9", "=Table1[@Jan]");           // row 9 is outside the table's data: #VALUE!
  b.put("H3", "=Table1[@Feb]*2");         // this row, one column
  b.put("H10", "=SUM(Table1[Nowhere])");  // no such column: the formula cannot be read
  std::vector<Diagnostic> d = b.ev.recalculate();
  EXPECT_EQ(b.value("H9"), "#VALUE!");
  EXPECT_EQ(b.value("H3"), "14");
  EXPECT_EQ(b.value("H10"), "#NAME?");
  bool named = false;
  for (const Diagnostic &x : d)
    named = named || x.message.find("no column 'Nowhere'") != std::string::npos;
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace enginetest
