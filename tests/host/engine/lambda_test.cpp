// LAMBDAs named in the workbook: called like functions, recursion through
// their names, and the bound that keeps a runaway recursion from
// exhausting the stack.
#include "engine_test_support.h"

namespace enginetest {
namespace {

// Excel documentation: a LAMBDA defined as a name is called by that name,
// and may call itself through it.
TEST(Lambda, DefinedNamesAreFunctionsAndMayRecurse) {
  Book b;
  b.book.addDefinedName(DefinedName{u"Hypotenuse", 0, u"LAMBDA(x,y,SQRT(x^2+y^2))", u"", false});
  b.book.addDefinedName(DefinedName{u"Fact", 0, u"LAMBDA(n,IF(n<=1,1,n*Fact(n-1)))", u"", false});
  b.put("A1", "=Hypotenuse(3,4)");
  b.put("A2", "=Fact(10)");
  b.put("A3", "=Hypotenuse(3)");  // y omitted: Missing reads as 0
  std::vector<Diagnostic> d = b.ev.recalculate();
  EXPECT_EQ(b.value("A1"), "5");
  EXPECT_EQ(b.value("A2"), "3628800");
  EXPECT_EQ(b.value("A3"), "3");
  EXPECT_TRUE(d.empty()) << d[0].message;
}

TEST(Lambda, RunawayRecursionIsBoundedWithADiagnostic) {
  Book b;
  b.book.addDefinedName(DefinedName{u"Forever", 0, u"LAMBDA(n,Forever(n+1))", u"", false});
  b.put("A1", "=Forever(1)");
  std::vector<Diagnostic> d = b.ev.recalculate();
  EXPECT_EQ(b.value("A1"), "#NUM!");
  bool said = false;
  for (const Diagnostic &x : d)
    said = said || x.message.find("LAMBDA calls nested deeper") != std::string::npos;
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace enginetest
