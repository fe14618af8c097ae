// Recalculation on several threads: books of chains, fans, ranges over
// formula cells, errors, a cycle, texts and non-thread-safe built-ins give
// the same values and diagnostics with 1, 2 and 8 threads; functions that
// are not thread-safe run on the recalculating thread only; thread-safe
// ones see their own calling cell on whatever thread runs them.
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "engine_test_support.h"

namespace enginetest {
namespace {

// Rows of the books: more cells at once than wake the pool.
constexpr int kRows = 1200;
// Rows of a book larger than a thread's share of parsing and of the graph.
constexpr int kLongRows = 12000;
const unsigned kThreadCounts[] = {1, 2, 8};

// What a recalculation left: every formula cell's value, then the
// diagnostics in the order given.
struct Outcome {
  std::vector<std::string> values;
  std::vector<std::string> diagnostics;
  bool operator==(const Outcome &) const = default;
};

Outcome Recalculate(Book &b) {
  Outcome out;
  for (const Diagnostic &d : b.ev.recalculate()) out.diagnostics.push_back(d.message);
  for (const CellAddress &at : b.ev.formulaCells())
    out.values.push_back(Cat(CellName(at.row, at.column), "=", Show(b.ev.cellValue(at))));
  return out;
}

std::string Row(const char *column, int row) { return Cat(column, Num(row)); }

struct BookCase {
  const char *name;
  std::function<void(Book &)> fill;
  // Cells and the values Excel's rules give them.
  std::vector<std::pair<std::string, std::string>> expected;
  std::vector<std::string> diagnosticsFound;  // texts some diagnostic holds
};

std::vector<BookCase> Cases() {
  const std::string n = Num(kRows);
  return {
      {"chain",
       [](Book &b) {
         b.put("A1", "1");
         for (int r = 2; r <= kRows; ++r) b.put(Row("A", r), Cat("=A", Num(r - 1), "+1"));
         for (int r = 1; r <= kRows; ++r) {
           b.put(Row("B", r), Cat("=ROUND(A", Num(r), "*2.5+SQRT(A", Num(r), "),2)"));
           b.put(Row("C", r), "=ROUND(ROW()*2.5+SQRT(ROW()),2)");
         }
       },
       {{Cat("A", n), n}, {"B4", "12"}, {"B2", "6.41"}, {"C2", "6.41"}, {"C9", "25.5"}},
       {}},
      {"fan and ranges over formula cells",
       [](Book &b) {
         b.put("A1", "3");
         for (int r = 1; r <= kRows; ++r) {
           b.put(Row("B", r), Cat("=$A$1*ROW()"));
           b.put(Row("C", r), Cat("=SUM(B$1:B", Num(r), ")"));
         }
         b.put("D1", Cat("=SUM(C1:C", Num(kRows), ")"));
         b.put("D2", Cat("=MAX(B:B)+COUNT(C:C)"));
         // More formula cells than one cell's precedents are followed for.
         for (int r = 1; r <= 3 * kRows; ++r) b.put(Row("E", r), "=ROW()");
         b.put("F1", "=SUM(E:E)");
         b.put("F2", "=F1+1");
       },
       // C(r) = 3 r (r + 1) / 2; D1 = 3 n (n + 1) (n + 2) / 6.
       {{"C10", "165"},
        {Cat("C", n), Num(int64_t(3) * kRows * (kRows + 1) / 2)},
        {"D1", Num(int64_t(kRows) * (kRows + 1) * (kRows + 2) / 2)},
        {"D2", Num(int64_t(3) * kRows + kRows)},
        {"F2", Num(int64_t(3) * kRows * (3 * kRows + 1) / 2 + 1)}},
       {}},
      {"errors",
       [](Book &b) {
         for (int r = 1; r <= kRows; ++r) {
           b.put(Row("A", r), Cat("=1/MOD(ROW(),3)"));
           b.put(Row("B", r), Cat("=IFERROR(A", Num(r), ",-1)"));
           b.put(Row("C", r), Cat("=A", Num(r), "+1"));
           b.put(Row("D", r), Cat("=NOSUCHFUNCTION(", Num(r), ")"));
         }
       },
       {{"A2", "0.5"}, {"A3", "#DIV/0!"}, {"B3", "-1"}, {"C6", "#DIV/0!"}, {"D7", "#NAME?"}},
       {"Sheet1!D1: unknown function 'NOSUCHFUNCTION' (#NAME?)"}},
      {"a cycle and the cells behind it",
       [](Book &b) {
         b.put("A1", "=A2+1");
         b.put("A2", "=A1+1");
         for (int r = 1; r <= kRows; ++r) {
           b.put(Row("B", r), Cat("=A1+", Num(r)));
           b.put(Row("C", r), Cat("=", Num(r), "*2"));
         }
       },
       {{"A1", "#VALUE!"}, {"B9", "#VALUE!"}, {"C9", "18"}},
       {"circular reference Sheet1!A1 -> Sheet1!A2 -> Sheet1!A1"}},
      {"texts",
       [](Book &b) {
         for (int r = 1; r <= kRows; ++r) {
           b.put(Row("A", r), Cat("item", Num(r)));
           b.put(Row("B", r), Cat("=UPPER(A", Num(r), ")&\"-\"&LEN(A", Num(r), ")"));
           b.put(Row("C", r), Cat("=COUNTIF(A$1:A$", Num(kRows), ",A", Num(r), ")"));
           b.put(Row("D", r), Cat("=VLOOKUP(A", Num(r), ",A$1:B$", Num(kRows), ",2,FALSE)"));
         }
       },
       {{"B12", "\"ITEM12-6\""}, {"C5", "1"}, {Cat("D", n), Cat("\"ITEM", n, "-8\"")}},
       {}},
      {"a non-thread-safe built-in in the middle of a chain",
       [](Book &b) {
         b.put("A1", "1");
         for (int r = 2; r <= kRows; ++r)
           b.put(Row("A", r), r == kRows / 2 ? Cat("=A", Num(r - 1), "+CELL(\"row\",A1)")
                                             : Cat("=A", Num(r - 1), "+1"));
         for (int r = 1; r <= kRows; ++r) b.put(Row("B", r), Cat("=A", Num(r), "*2"));
         b.put("C1", "=INFO(\"release\")=INFO(\"release\")");
       },
       {{Cat("A", n), n}, {Cat("B", n), Num(2 * kRows)}, {"C1", "TRUE"}},
       {}},
      {"a long book whose columns are read whole",
       // More formula cells than one thread parses and links at a time, each
       // of its own text, every one reading a range of many formula cells.
       [](Book &b) {
         for (int r = 1; r <= kLongRows; ++r) {
           b.put(Row("A", r), "=ROW()");
           b.put(Row("B", r), Cat("=A", Num(r), "+MAX(A$1:A$20)"));
         }
         b.put("C1", "=SUM(A:A)");
         b.put("C2", "=COUNT(B:B)+C1");
         b.put("C3", "=NOSUCH(1)");
       },
       {{Cat("B", Num(kLongRows)), Num(kLongRows + 20)},
        {"C1", Num(int64_t(kLongRows) * (kLongRows + 1) / 2)},
        {"C2", Num(int64_t(kLongRows) * (kLongRows + 1) / 2 + kLongRows)},
        {"C3", "#NAME?"}},
       {"Sheet1!C3: unknown function 'NOSUCH' (#NAME?)"}},
  };
}

TEST(Threads, EveryCountOfThreadsGivesTheSameValuesAndDiagnostics) {
  for (const BookCase &c : Cases()) {
    SCOPED_TRACE(c.name);
    std::optional<Outcome> first;
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE(Cat("threads ", Num(threads)));
      Book b;
      b.ev.setThreads(threads);
      c.fill(b);
      for (int repeat = 0; repeat < 2; ++repeat) {
        Outcome o = Recalculate(b);
        if (!first) first = o;
        EXPECT_TRUE(o == *first);
      }
      for (const auto &[cell, value] : c.expected) EXPECT_EQ(b.value(cell), value) << cell;
      std::string all;
      for (const std::string &d : first->diagnostics) all += d + "\n";
      for (const std::string &text : c.diagnosticsFound)
        EXPECT_NE(all.find(text), std::string::npos) << all;
    }
  }
}

TEST(Threads, DiagnosticsComeInTheOrderOfTheirCells) {
  for (unsigned threads : kThreadCounts) {
    Book b;
    b.ev.setThreads(threads);
    // B2 is calculated first, as the formula in A1 reads it.
    b.put("A1", "=B2+NOSUCH(1)");
    b.put("B2", "=NOSUCH(2)");
    for (int r = 3; r <= kRows; ++r) b.put(Row("A", r), Cat("=1/0+NOSUCH(", Num(r), ")"));
    std::vector<Diagnostic> d = b.ev.recalculate();
    ASSERT_EQ(d.size(), size_t(kRows));
    EXPECT_EQ(d[0].cell, At(b.sheet, "A1"));
    EXPECT_EQ(d[1].cell, At(b.sheet, "B2"));
    for (size_t k = 2; k < d.size(); ++k) EXPECT_EQ(d[k].cell, At(b.sheet, Row("A", int(k + 1))));
  }
}

TEST(Threads, DiagnosticsPastTheLimitAreCutTheSameWay) {
  constexpr int kCells = 12000;  // more than the diagnostics told
  std::optional<std::vector<Diagnostic>> first;
  for (unsigned threads : kThreadCounts) {
    Book b;
    b.ev.setThreads(threads);
    for (int r = 1; r <= kCells; ++r) b.put(Row("A", r), "=NOSUCH()");
    std::vector<Diagnostic> d = b.ev.recalculate();
    ASSERT_EQ(d.size(), 10001u);
    EXPECT_EQ(d.back().message, "more problems not listed");
    EXPECT_EQ(d.back().cell, At(b.sheet, "A10001"));
    EXPECT_EQ(d[9999].cell, At(b.sheet, "A10000"));
    if (!first) first = d;
    for (size_t k = 0; k < d.size(); ++k) EXPECT_EQ(d[k].message, (*first)[k].message);
  }
}

// Records the threads a function was called on.
struct ThreadLog {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  void add() {
    std::lock_guard<std::mutex> lock(mutex);
    seen.insert(std::this_thread::get_id());
  }
};

TEST(Threads, AFunctionNotThreadSafeRunsOnTheRecalculatingThreadOnly) {
  Book b;
  b.ev.setThreads(8);
  ThreadLog log;
  b.ev.define(u"MAINONLY", [&](Evaluator &ev, std::span<const Value> args) {
    log.add();
    return Value::number(ev.dereference(args[0]).asNumber() * 10);
  });
  for (int r = 1; r <= kRows; ++r) {
    b.put(Row("A", r), Cat("=ROW()+0.5"));
    b.put(Row("B", r), Cat("=MAINONLY(A", Num(r), ")+1"));
    b.put(Row("C", r), Cat("=B", Num(r), "*2"));
  }
  EXPECT_TRUE(b.ev.recalculate().empty());
  EXPECT_EQ(log.seen, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(b.value("B7"), "76");
  EXPECT_EQ(b.value(Row("C", kRows)), Num((kRows * 10 + 5 + 1) * 2));
}

TEST(Threads, AThreadSafeFunctionSeesItsOwnCallingCellOnAnyThread) {
  Book b;
  b.ev.setThreads(8);
  ThreadLog log;
  b.ev.define(
      u"WHERE",
      [&](Evaluator &ev, std::span<const Value> args) {
        log.add();
        std::optional<CellAddress> at = ev.callingCell();
        // The row the formula passes is its own: the calling cell must agree.
        if (!at || double(at->row + 1) != ev.dereference(args[0]).asNumber())
          return Value::error(ErrorCode::NA);
        return Value::number(at->row + 1);
      },
      true);
  constexpr int kCells = 20000;
  for (int r = 1; r <= kCells; ++r) b.put(Row("A", r), "=WHERE(ROW())*2");
  EXPECT_TRUE(b.ev.recalculate().empty());
  for (int r = 1; r <= kCells; ++r) ASSERT_EQ(b.value(Row("A", r)), Num(2 * r)) << r;
  EXPECT_FALSE(log.seen.empty());
  for (const std::thread::id &id : log.seen) EXPECT_NE(id, std::thread::id());
  EXPECT_EQ(b.ev.callingCell(), std::nullopt);
}

// A thread-safe function that reads a cell its formula does not name: on a
// pool thread the cell may not be calculated yet, and its cell is given up
// and calculated again on the recalculating thread.
TEST(Threads, ACellGivenUpIsCalculatedAgainWithOneSetOfDiagnostics) {
  for (unsigned threads : kThreadCounts) {
    Book b;
    b.ev.setThreads(threads);
    CellAddress hidden = At(b.sheet, Row("C", kRows));
    b.ev.define(
        u"PEEK",
        [hidden](Evaluator &ev, std::span<const Value>) {
          Value v = ev.cellValue(hidden);
          if (ev.attemptAbandoned()) return Value::error(ErrorCode::Value);
          return v;
        },
        true);
    b.ev.define(
        u"BOOM",
        [](Evaluator &, std::span<const Value>) -> Value { throw std::runtime_error("x"); }, true);
    for (int r = 1; r <= kRows; ++r) {
      b.put(Row("A", r), Cat("=PEEK()+", Num(r)));
      b.put(Row("B", r), Cat("=IFERROR(BOOM(),0)+PEEK()"));
    }
    b.put(Row("C", kRows), "=6*7");
    std::vector<Diagnostic> d = b.ev.recalculate();
    EXPECT_EQ(b.value("A1"), "43");
    EXPECT_EQ(b.value(Row("A", kRows)), Num(42 + kRows));
    EXPECT_EQ(b.value("B5"), "42");
    ASSERT_EQ(d.size(), size_t(kRows)) << threads;  // one "BOOM failed" per cell of B
    for (int r = 1; r <= kRows; ++r)
      EXPECT_EQ(d[size_t(r - 1)].message, Cat("Sheet1!B", Num(r), ": BOOM failed: x"));
  }
}

}  // namespace
}  // namespace enginetest
