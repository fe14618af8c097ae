// Lookup and reference functions: MATCH, XMATCH and the LOOKUP family over
// one-dimensional views of ranges and arrays, INDEX, OFFSET and INDIRECT,
// which answer references, and the functions that describe references.
// Also the exact-match index per column that makes repeated exact lookups
// cheap.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/formula.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/regex.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"
#include "xllhost/engine/wildcard.h"

namespace xllhost {

namespace {

bool IsMissing(const Value &v) { return v.kind() == Value::Kind::Missing; }

// ---- one-dimensional views of a lookup range -------------------------------

// A lookup range: one row or one column of a sheet, or of an array.
struct Vector {
  bool isReference = false;
  uint32_t sheetId = 0;
  Area area;
  Value array;  // Kind::Array when !isReference
  int64_t size = 0;
};

bool AreaVector(Evaluator &ev, uint32_t sheetId, const Area &a, Vector &out) {
  if (!ev.impl().w.sheet(sheetId)) return false;
  if (a.rows() != 1 && a.columns() != 1) return false;
  out.isReference = true;
  out.sheetId = sheetId;
  out.area = a;
  out.size = a.rows() * a.columns();
  return true;
}

// A scalar as a 1 x 1 array.
Value OneByOne(const Value &v) {
  Array one;
  one.rows = one.columns = 1;
  one.cells.push_back(v);
  return Value::array(std::move(one));
}

bool MakeVector(Evaluator &ev, const Value &range, Vector &out) {
  if (range.kind() == Value::Kind::Reference) {
    const Reference &r = range.asReference();
    if (r.areas.size() != 1) return false;
    return AreaVector(ev, r.sheetId, r.areas[0], out);
  }
  if (range.kind() == Value::Kind::Array) {
    const Array &a = range.asArray();
    if (a.rows != 1 && a.columns != 1) return false;
    out.array = range;
    out.size = int64_t(a.rows) * a.columns;
    return true;
  }
  out.array = OneByOne(range);
  out.size = 1;
  return true;
}

Value ElementAt(Evaluator &ev, const Vector &v, int64_t i) {
  if (!v.isReference) return v.array.asArray().cells[size_t(i)];
  if (v.area.columns() == 1)
    return ev.cellValue(CellAddress{v.sheetId, v.area.firstRow + int32_t(i), v.area.firstColumn});
  return ev.cellValue(CellAddress{v.sheetId, v.area.firstRow, v.area.firstColumn + int32_t(i)});
}

// Exact equality for lookups: same type only, texts case-insensitive.
bool ExactlyEqual(const Value &lookup, const Value &e) {
  if (lookup.kind() != e.kind()) return false;
  switch (e.kind()) {
    case Value::Kind::Number:
      return lookup.asNumber() == e.asNumber();
    case Value::Kind::Text:
      return EqualsIgnoreCase(lookup.asText(), e.asText());
    case Value::Kind::Bool:
      return lookup.asBool() == e.asBool();
    default:
      return false;
  }
}

// The comparison of an element with the lookup value for approximate
// lookups; nullopt when their types differ (such elements are skipped).
std::optional<int> CompareSameType(const Value &e, const Value &lookup) {
  if (e.kind() != lookup.kind()) return std::nullopt;
  switch (e.kind()) {
    case Value::Kind::Number:
      return e.asNumber() < lookup.asNumber() ? -1 : e.asNumber() > lookup.asNumber() ? 1 : 0;
    case Value::Kind::Text:
      return CompareIgnoreCase(e.asText(), lookup.asText());
    case Value::Kind::Bool:
      return int(e.asBool()) - int(lookup.asBool());
    default:
      return std::nullopt;
  }
}

Value Position(int64_t i) { return Value::number(double(i + 1)); }
Value NotFound() { return Value::error(ErrorCode::NA); }

// The first element equal to `lookup` (wildcards in a text when `wildcards`),
// -1 when there is none. Reference columns use the column's exact-match
// index; otherwise stored cells only: an empty cell never matches.
int64_t FindExact(Evaluator &ev, const Value &lookup, const Vector &v, bool wildcards) {
  Evaluator::Impl &im = ev.impl();
  bool wildcard = wildcards && lookup.kind() == Value::Kind::Text && HasWildcards(lookup.asText());
  std::optional<WildcardPattern> pattern;
  if (wildcard) pattern.emplace(lookup.asText());
  auto matches = [&](const Value &e) {
    if (wildcard) return e.kind() == Value::Kind::Text && pattern->matches(e.asText());
    return ExactlyEqual(lookup, e);
  };
  if (!v.isReference) {
    const Array &a = v.array.asArray();
    for (size_t i = 0; i < a.cells.size(); ++i)
      if (matches(a.cells[i])) return int64_t(i);
    return -1;
  }
  // The index holds stored cells only: not the cells of array ranges and spills.
  if (!wildcard && v.area.columns() == 1 && !im.blocksMeet(v.sheetId, v.area)) {
    if (const LookupIndex *index = im.lookupIndex(v.sheetId, v.area.firstColumn)) {
      auto it = index->rows.find(LookupKey(lookup));
      if (it == index->rows.end()) return -1;
      auto row = std::lower_bound(it->second.begin(), it->second.end(), v.area.firstRow);
      if (row == it->second.end() || *row > v.area.lastRow) return -1;
      return *row - v.area.firstRow;
    }
  }
  int64_t found = -1;
  im.forEachStored(v.sheetId, v.area, [&](int32_t row, int32_t column, const Cell &c) {
    if (!matches(im.valueOf(c))) return true;
    found = v.area.columns() == 1 ? row - v.area.firstRow : column - v.area.firstColumn;
    return false;
  });
  return found;
}

// Approximate lookup in sorted data, by binary search as Excel does:
// ascending, the last element <= lookup; descending, the last element >=
// lookup. Only elements of the lookup value's type take part (empty cells
// and other types are passed over). -1 when there is none.
int64_t FindSorted(Evaluator &ev, const Value &lookup, const Vector &v, bool ascending) {
  std::vector<std::pair<int64_t, Value>> same;  // position and value, in order
  auto take = [&](int64_t i, const Value &e) {
    if (CompareSameType(e, lookup)) same.emplace_back(i, e);
  };
  if (!v.isReference) {
    const Array &a = v.array.asArray();
    for (size_t i = 0; i < a.cells.size(); ++i) take(int64_t(i), a.cells[i]);
  } else {
    Evaluator::Impl &im = ev.impl();
    bool column = v.area.columns() == 1;
    im.forEachStored(v.sheetId, v.area, [&](int32_t row, int32_t col, const Cell &c) {
      take(column ? row - v.area.firstRow : col - v.area.firstColumn, im.valueOf(c));
      return true;
    });
  }
  int64_t lo = 0, hi = int64_t(same.size()) - 1, found = -1;
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    int c = *CompareSameType(same[size_t(mid)].second, lookup);
    if (ascending ? c <= 0 : c >= 0) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found < 0 ? -1 : same[size_t(found)].first;
}

// A lookup value read as one scalar (a reference by its cell's value).
// Returns the error that ends the lookup, if any.
std::optional<Value> LookupValue(Call &call, const Value &lookup, Value &out) {
  out = call.single(lookup);
  if (out.kind() == Value::Kind::Error) return out;
  if (out.kind() != Value::Kind::Number && out.kind() != Value::Kind::Text &&
      out.kind() != Value::Kind::Bool)
    return NotFound();
  return std::nullopt;
}

// MATCH's type argument: 1 (default), 0 or -1 by the sign of the number.
std::optional<Value> MatchType(const Value &t, int &type) {
  type = 1;
  if (IsMissing(t)) return std::nullopt;
  ErrorCode e = ErrorCode::Value;
  std::optional<double> d = ToNumber(t, e);
  if (!d) return Value::error(e);
  type = *d > 0 ? 1 : *d < 0 ? -1 : 0;
  return std::nullopt;
}

Value MatchIn(Evaluator &ev, const Value &v, const Vector &vec, int type) {
  int64_t i = type == 0 ? FindExact(ev, v, vec, true) : FindSorted(ev, v, vec, type > 0);
  return i < 0 ? NotFound() : Position(i);
}

// ---- INDEX -----------------------------------------------------------------

// A row or column argument of INDEX: a whole number >= 0, or an error.
bool IndexArgument(Evaluator &ev, const Value &arg, int64_t &out, Value &error) {
  Value v = ev.dereference(arg);
  if (v.kind() == Value::Kind::Array)
    v = v.asArray().cells.empty() ? Value() : v.asArray().cells[0];
  if (v.kind() == Value::Kind::Error) {
    error = v;
    return false;
  }
  ErrorCode e = ErrorCode::Value;
  std::optional<double> d = ToNumber(v, e);
  if (!d || *d < 0 || *d >= 2147483648.0) {
    error = Value::error(d ? ErrorCode::Value : e);
    return false;
  }
  out = int64_t(*d);
  return true;
}

// The row and column arguments of INDEX read as whole numbers; the error
// they give otherwise.
std::optional<Value> IndexArguments(Evaluator &ev, const Value &row, const Value &column,
                                    int64_t &r, int64_t &c) {
  r = c = 0;
  Value error;
  if (!IsMissing(row) && !IndexArgument(ev, row, r, error)) return error;
  if (!IsMissing(column) && !IndexArgument(ev, column, c, error)) return error;
  return std::nullopt;
}

// How INDEX reads an omitted column of a block wider and taller than one:
// the array form gives the whole row (as Excel's saved INDEX({1,2,3;4,5,6},1)
// shows); the reference form has no cell to give (#REF!).
enum class WideBlock { WholeRow, NoCell };

// The 0-based rows r1..r2 and columns c1..c2 that INDEX picks from a block
// of rows x columns; #REF! when they lie outside it.
std::optional<Value> IndexSpan(int64_t r, int64_t c, bool columnOmitted, int64_t rows,
                               int64_t columns, WideBlock wide, int64_t span[4]) {
  // Without a column, a one-row block is indexed along its row and a
  // one-column block along its column.
  if (columnOmitted) {
    if (rows == 1 && columns > 1) {
      c = r;
      r = 1;
    } else if (columns == 1) {
      c = 1;
    } else if (wide == WideBlock::WholeRow) {
      c = 0;
    } else {
      return Value::error(ErrorCode::Ref);
    }
  }
  if (r > rows || c > columns) return Value::error(ErrorCode::Ref);
  span[0] = r == 0 ? 0 : r - 1;
  span[1] = r == 0 ? rows - 1 : r - 1;
  span[2] = c == 0 ? 0 : c - 1;
  span[3] = c == 0 ? columns - 1 : c - 1;
  return std::nullopt;
}

// INDEX's pick from one area of a sheet for row r and column c, in `out`.
std::optional<Value> IndexInArea(Evaluator &ev, uint32_t sheetId, const Area &area, int64_t r,
                                 int64_t c, bool columnOmitted, Area &out) {
  if (!ev.impl().w.sheet(sheetId)) return Value::error(ErrorCode::Ref);
  int64_t span[4];
  if (std::optional<Value> error =
          IndexSpan(r, c, columnOmitted, area.rows(), area.columns(), WideBlock::NoCell, span))
    return error;
  out = Area{area.firstRow + int32_t(span[0]), area.firstRow + int32_t(span[1]),
             area.firstColumn + int32_t(span[2]), area.firstColumn + int32_t(span[3])};
  return std::nullopt;
}

// The rows r1..r2, columns c1..c2 of an array (0-based, inclusive).
Value SubArray(const Array &a, int64_t r1, int64_t r2, int64_t c1, int64_t c2) {
  if (r1 == r2 && c1 == c2) return a.at(int32_t(r1), int32_t(c1));
  Array out;
  out.rows = int32_t(r2 - r1 + 1);
  out.columns = int32_t(c2 - c1 + 1);
  out.cells.reserve(size_t(out.rows) * size_t(out.columns));
  for (int64_t i = r1; i <= r2; ++i)
    for (int64_t j = c1; j <= c2; ++j) out.cells.push_back(a.at(int32_t(i), int32_t(j)));
  return Value::array(std::move(out));
}

// INDEX's pick: a reference into a reference's first area, or the element,
// row or column of an array (a scalar is a 1 x 1 array). A Missing column
// means "omitted".
Value IndexOf(Evaluator &ev, const Value &reference, const Value &row, const Value &column) {
  if (reference.kind() == Value::Kind::Error) return reference;
  int64_t r = 0, c = 0, span[4];
  if (std::optional<Value> error = IndexArguments(ev, row, column, r, c)) return *error;
  if (reference.kind() == Value::Kind::Reference) {
    const Reference &ref = reference.asReference();
    if (ref.areas.empty()) return Value::error(ErrorCode::Ref);
    Area sub;
    if (std::optional<Value> error =
            IndexInArea(ev, ref.sheetId, ref.areas[0], r, c, IsMissing(column), sub))
      return *error;
    return Value::reference(Reference{ref.sheetId, {sub}});
  }
  Value arrayHold = reference.kind() == Value::Kind::Array ? reference : OneByOne(reference);
  const Array &a = arrayHold.asArray();
  if (std::optional<Value> error =
          IndexSpan(r, c, IsMissing(column), a.rows, a.columns, WideBlock::WholeRow, span))
    return *error;
  return SubArray(a, span[0], span[1], span[2], span[3]);
}

// ---- the procedures --------------------------------------------------------

Value Match(Call &call, std::span<const Value> a) {
  Value lookup;
  if (std::optional<Value> e = LookupValue(call, a[0], lookup)) return *e;
  int type = 1;
  if (std::optional<Value> e = MatchType(a.size() > 2 ? a[2] : Value::missing(), type)) return *e;
  if (a[1].kind() == Value::Kind::Error) return a[1];
  Vector vec;
  if (!MakeVector(call.evaluator(), a[1], vec)) return NotFound();
  return MatchIn(call.evaluator(), lookup, vec, type);
}

// INDEX's array, LOOKUP's vectors and the arrays of XLOOKUP and XMATCH are
// evaluated as in an array formula even in a plain one (Excel's "array"
// parameters): =LOOKUP(2,1/(A1:A9<>""),A1:A9) needs no array entry.
Value Index(Call &call, std::span<const Value> a) {
  Evaluator &ev = call.evaluator();
  Value reference = call.forceArray(a[0]);
  if (a.size() == 4 && !IsMissing(a[3])) {
    // INDEX(reference, row, column, area): the area-th area, 1-based; an
    // array is one area.
    int64_t n = 0;
    Value error;
    if (!IndexArgument(ev, a[3], n, error)) return error;
    size_t areas =
        reference.kind() == Value::Kind::Reference ? reference.asReference().areas.size() : 1;
    if (n < 1 || n > int64_t(areas)) return Value::error(ErrorCode::Ref);
    if (reference.kind() == Value::Kind::Reference) {
      const Reference &r = reference.asReference();
      reference = Value::reference(Reference{r.sheetId, {r.areas[size_t(n - 1)]}});
    }
  }
  // In a formula, INDEX(r,2,) has a column argument: an empty one, 0.
  Value column = a.size() < 3 ? Value::missing() : IsMissing(a[2]) ? Value::number(0) : a[2];
  return IndexOf(ev, reference, a[1], column);
}

// The rows or columns of a reference or an array; 1 for a scalar.
Value Dimension(const Value &v, bool rows) {
  switch (v.kind()) {
    case Value::Kind::Reference: {
      const Reference &r = v.asReference();
      if (r.areas.size() != 1) return Value::error(ErrorCode::Ref);
      return Value::number(double(rows ? r.areas[0].rows() : r.areas[0].columns()));
    }
    case Value::Kind::Array:
      return Value::number(rows ? v.asArray().rows : v.asArray().columns);
    case Value::Kind::Error:
      return v;
    case Value::Kind::Missing:
      return Value::error(ErrorCode::Value);
    default:
      return Value::number(1);
  }
}

Value Rows(Call &, std::span<const Value> a) { return Dimension(a[0], true); }
Value Columns(Call &, std::span<const Value> a) { return Dimension(a[0], false); }

// ROW and COLUMN: the numbers of a reference's rows (or columns) as a
// column (or row) of numbers; the calling cell's without an argument.
Value Position1D(Call &call, std::span<const Value> a, bool rows) {
  if (a.empty() || IsMissing(a[0])) {
    const CellAddress &at = call.cell();
    return Value::number(double((rows ? at.row : at.column) + 1));
  }
  if (a[0].kind() != Value::Kind::Reference) return Value::error(ErrorCode::Value);
  const Reference &r = a[0].asReference();
  if (r.areas.size() != 1) return Value::error(ErrorCode::Ref);
  const Area &area = r.areas[0];
  int64_t count = rows ? area.rows() : area.columns();
  int32_t first = rows ? area.firstRow : area.firstColumn;
  if (count == 1) return Value::number(double(first + 1));
  Array out;
  out.rows = rows ? int32_t(count) : 1;
  out.columns = rows ? 1 : int32_t(count);
  for (int64_t i = 0; i < count; ++i) out.cells.push_back(Value::number(double(first + i + 1)));
  return Value::array(std::move(out));
}
Value RowNumbers(Call &call, std::span<const Value> a) { return Position1D(call, a, true); }
Value ColumnNumbers(Call &call, std::span<const Value> a) { return Position1D(call, a, false); }

Value Areas(Call &, std::span<const Value> a) {
  return Value::number(double(a[0].asReference().areas.size()));
}

Value Choose(Call &call, std::span<const Value> a) {
  double n = a[0].asNumber();
  if (n < 1 || n >= double(a.size())) return Value::error(ErrorCode::Value);
  return call.force(a[size_t(n)]);
}

// The table argument of VLOOKUP/HLOOKUP as rows x columns with its values
// read on demand; transposed for HLOOKUP so that both search a column.
struct Table {
  std::optional<Grid> grid;
  bool byRows = false;  // HLOOKUP: the grid's rows are the table's columns
  int32_t height() const { return byRows ? grid->columns() : grid->rows(); }
  int32_t width() const { return byRows ? grid->rows() : grid->columns(); }
  Value at(int32_t r, int32_t c) const { return byRows ? grid->at(c, r) : grid->at(r, c); }
};

// The first column (or row) of a table as a lookup vector.
bool KeyVector(Evaluator &ev, const Table &t, const Value &arg, Vector &out) {
  if (t.grid->isReference()) {
    Area a = t.grid->area();
    if (t.byRows)
      a.lastRow = a.firstRow;
    else
      a.lastColumn = a.firstColumn;
    return AreaVector(ev, t.grid->sheetId(), a, out);
  }
  (void)arg;
  Array keys;
  keys.rows = t.height();
  keys.columns = 1;
  for (int32_t r = 0; r < keys.rows; ++r) keys.cells.push_back(t.at(r, 0));
  out.array = Value::array(std::move(keys));
  out.size = t.height();
  return true;
}

// VLOOKUP and HLOOKUP: the value `index` columns (rows) along from the
// matching key; exact (FALSE) or in sorted keys (TRUE, the default).
Value TableLookup(Call &call, std::span<const Value> a, bool byRows) {
  Value lookup;
  if (std::optional<Value> e = LookupValue(call, a[0], lookup)) return *e;
  ErrorCode error = ErrorCode::Value;
  Table t;
  t.byRows = byRows;
  Value table = a[1].kind() == Value::Kind::Array || a[1].kind() == Value::Kind::Reference
                    ? a[1]
                    : OneByOne(a[1]);
  t.grid = Grid::of(call, table, error);
  if (!t.grid) return Value::error(error);
  double index = a[2].asNumber();
  if (index < 1) return Value::error(ErrorCode::Value);
  if (index > t.width()) return Value::error(ErrorCode::Ref);
  bool sorted = a.size() < 4 || IsMissing(a[3]) || a[3].asBool();
  Vector keys;
  if (!KeyVector(call.evaluator(), t, table, keys)) return Value::error(ErrorCode::Ref);
  int64_t i = sorted ? FindSorted(call.evaluator(), lookup, keys, true)
                     : FindExact(call.evaluator(), lookup, keys, true);
  if (i < 0) return NotFound();
  return t.at(int32_t(i), int32_t(index) - 1);
}
Value VLookup(Call &call, std::span<const Value> a) { return TableLookup(call, a, false); }
Value HLookup(Call &call, std::span<const Value> a) { return TableLookup(call, a, true); }

// The element `i` of a one-row or one-column reference or array, as a
// reference where the source is one.
Value PickFrom(const Value &source, const Vector &v, int64_t i) {
  if (v.isReference) {
    Area a = v.area;
    if (a.columns() == 1)
      a.firstRow = a.lastRow = a.firstRow + int32_t(i);
    else
      a.firstColumn = a.lastColumn = a.firstColumn + int32_t(i);
    return Value::reference(Reference{v.sheetId, {a}});
  }
  (void)source;
  const Array &arr = v.array.asArray();
  return i < int64_t(arr.cells.size()) ? arr.cells[size_t(i)] : NotFound();
}

// LOOKUP(value, vector, [result]) and LOOKUP(value, array): approximate
// lookup in sorted data; the array form searches the first row of a wider
// array and the first column otherwise, and answers from the last.
Value Lookup(Call &call, std::span<const Value> a) {
  Evaluator &ev = call.evaluator();
  Value lookup;
  if (std::optional<Value> e = LookupValue(call, a[0], lookup)) return *e;
  ErrorCode error = ErrorCode::Value;
  Value keysArg = call.forceArray(a[1]);
  if (keysArg.kind() != Value::Kind::Reference && keysArg.kind() != Value::Kind::Array)
    keysArg = OneByOne(keysArg);
  std::optional<Grid> g = Grid::of(call, keysArg, error);
  if (!g) return Value::error(error);
  bool vectorForm = a.size() > 2 && !IsMissing(a[2]);
  Value resultArg = vectorForm ? call.forceArray(a[2]) : Value::missing();
  bool byColumns = g->columns() > g->rows();  // search the first row
  auto line = [&](bool last) -> Value {
    if (g->isReference()) {
      Area area = g->area();
      if (byColumns)
        area.firstRow = area.lastRow = last ? area.lastRow : area.firstRow;
      else
        area.firstColumn = area.lastColumn = last ? area.lastColumn : area.firstColumn;
      return Value::reference(Reference{g->sheetId(), {area}});
    }
    Array out;
    out.rows = byColumns ? 1 : g->rows();
    out.columns = byColumns ? g->columns() : 1;
    for (int32_t k = 0; k < (byColumns ? g->columns() : g->rows()); ++k)
      out.cells.push_back(byColumns ? g->at(last ? g->rows() - 1 : 0, k)
                                    : g->at(k, last ? g->columns() - 1 : 0));
    return Value::array(std::move(out));
  };
  Value keysLine = vectorForm || g->rows() == 1 || g->columns() == 1 ? keysArg : line(false);
  Vector keys;
  if (!MakeVector(ev, keysLine, keys)) return NotFound();
  int64_t i = FindSorted(ev, lookup, keys, true);
  if (i < 0) return NotFound();
  Value resultLine = vectorForm                              ? resultArg
                     : (g->rows() == 1 || g->columns() == 1) ? keysArg
                                                             : line(true);
  if (resultLine.kind() != Value::Kind::Reference && resultLine.kind() != Value::Kind::Array)
    resultLine = OneByOne(resultLine);
  Vector results;
  if (!MakeVector(ev, resultLine, results)) return NotFound();
  if (i >= results.size) {
    // A result vector shorter than the keys extends past its end, as in Excel.
    if (!results.isReference) return NotFound();
    Area area = results.area;
    if (area.columns() == 1)
      area.firstRow = area.lastRow = area.firstRow + int32_t(i);
    else
      area.firstColumn = area.lastColumn = area.firstColumn + int32_t(i);
    return Value::reference(Reference{results.sheetId, {area}});
  }
  return PickFrom(resultLine, results, i);
}

// ---- XMATCH and XLOOKUP ------------------------------------------------------

// XMATCH's and XLOOKUP's match modes and search modes.
enum class MatchMode { Exact = 0, NextSmaller = -1, NextLarger = 1, Wildcard = 2, Regex = 3 };
enum class SearchMode { First = 1, Last = -1, BinaryAscending = 2, BinaryDescending = -2 };

// Reads a mode argument that must be one of `allowed`; #VALUE! otherwise.
std::optional<Value> ModeArgument(std::span<const Value> a, size_t i, int fallback,
                                  std::initializer_list<int> allowed, int &out) {
  out = fallback;
  if (a.size() <= i || IsMissing(a[i])) return std::nullopt;
  double d = a[i].asNumber();
  for (int k : allowed)
    if (d == k) {
      out = k;
      return std::nullopt;
    }
  return Value::error(ErrorCode::Value);
}

// XFind's answer when the regex mode's pattern does not compile or a search
// cannot finish (#VALUE!).
constexpr int64_t kBadPattern = -2;

// The regex mode: the first text element (the last for a search from the
// end) that the lookup text matches as a pattern, case-sensitively; -1 when
// none does.
int64_t RegexFind(Evaluator &ev, const std::u16string &pattern, const Vector &v, bool fromEnd) {
  std::optional<Regex> re = Regex::compile(pattern, false);
  if (!re) return kBadPattern;
  for (int64_t k = 0; k < v.size; ++k) {
    int64_t i = fromEnd ? v.size - 1 - k : k;
    Value e = ElementAt(ev, v, i);
    if (e.kind() != Value::Kind::Text) continue;
    RegexFailure failure;
    std::optional<bool> found = re->test(e.asText(), failure);
    if (!found) return kBadPattern;
    if (*found) return i;
  }
  return -1;
}

// The position of the best element for `mode`, searching in `search` order;
// -1 when none qualifies, kBadPattern for an unusable regex.
int64_t XFind(Evaluator &ev, const Value &lookup, const Vector &v, MatchMode mode,
              SearchMode search) {
  bool binary = search == SearchMode::BinaryAscending || search == SearchMode::BinaryDescending;
  if (mode == MatchMode::Regex && lookup.kind() == Value::Kind::Text)
    return RegexFind(ev, lookup.asText(), v,
                     search == SearchMode::Last || search == SearchMode::BinaryDescending);
  if (mode == MatchMode::Regex) mode = MatchMode::Exact;
  if (mode == MatchMode::Exact && search == SearchMode::First)
    return FindExact(ev, lookup, v, false);
  if (mode == MatchMode::Wildcard && search == SearchMode::First)
    return FindExact(ev, lookup, v, true);
  bool wildcard = mode == MatchMode::Wildcard && lookup.kind() == Value::Kind::Text;
  std::optional<WildcardPattern> pattern;
  if (wildcard) pattern.emplace(lookup.asText());
  int64_t best = -1;
  Value bestValue;
  // Weighs element i; true when it is the answer and the search stops.
  auto consider = [&](int64_t i) {
    Value e = ElementAt(ev, v, i);
    if (wildcard) {
      if (e.kind() != Value::Kind::Text || !pattern->matches(e.asText())) return false;
      best = i;
      return true;
    }
    std::optional<int> c = CompareSameType(e, lookup);
    if (!c) return false;
    if (*c == 0) {
      best = i;
      return true;
    }
    bool qualifies =
        (mode == MatchMode::NextSmaller && *c < 0) || (mode == MatchMode::NextLarger && *c > 0);
    if (!qualifies) return false;
    std::optional<int> vsBest = best < 0 ? std::nullopt : CompareSameType(e, bestValue);
    if (best < 0 || (mode == MatchMode::NextSmaller ? *vsBest > 0 : *vsBest < 0)) {
      best = i;
      bestValue = e;
    }
    return false;
  };
  if (binary) {
    // Sorted data: the element that a scan in the data's order would find.
    bool ascending = search == SearchMode::BinaryAscending;
    int64_t lo = 0, hi = v.size - 1, found = -1;
    while (lo <= hi) {
      int64_t mid = lo + (hi - lo) / 2;
      std::optional<int> c = CompareSameType(ElementAt(ev, v, mid), lookup);
      int order = c ? (ascending ? *c : -*c) : 1;
      if (c && *c == 0) {
        found = mid;
        break;
      }
      if (order < 0) {
        if (mode == MatchMode::NextSmaller && ascending) found = mid;
        if (mode == MatchMode::NextLarger && !ascending) found = mid;
        lo = mid + 1;
      } else {
        if (mode == MatchMode::NextLarger && ascending) found = mid;
        if (mode == MatchMode::NextSmaller && !ascending) found = mid;
        hi = mid - 1;
      }
    }
    return found;
  }
  if (search == SearchMode::First) {
    for (int64_t i = 0; i < v.size; ++i)
      if (consider(i)) return best;
  } else {
    for (int64_t i = v.size; i-- > 0;)
      if (consider(i)) return best;
  }
  return best;
}

// Reads XMATCH's/XLOOKUP's modes from arguments i and i + 1.
std::optional<Value> XModes(std::span<const Value> a, size_t i, MatchMode &mode,
                            SearchMode &search) {
  int m = 0, s = 1;
  if (std::optional<Value> e = ModeArgument(a, i, 0, {0, -1, 1, 2, 3}, m)) return e;
  if (std::optional<Value> e = ModeArgument(a, i + 1, 1, {1, -1, 2, -2}, s)) return e;
  mode = MatchMode(m);
  search = SearchMode(s);
  return std::nullopt;
}

Value XMatch(Call &call, std::span<const Value> a) {
  Value lookup;
  if (std::optional<Value> e = LookupValue(call, a[0], lookup)) return *e;
  MatchMode mode;
  SearchMode search;
  if (std::optional<Value> e = XModes(a, 2, mode, search)) return *e;
  Value range = call.forceArray(a[1]);
  if (range.kind() == Value::Kind::Error) return range;
  Vector vec;
  if (!MakeVector(call.evaluator(), range, vec)) return Value::error(ErrorCode::Value);
  int64_t i = XFind(call.evaluator(), lookup, vec, mode, search);
  if (i == kBadPattern) return Value::error(ErrorCode::Value);
  return i < 0 ? NotFound() : Position(i);
}

// XLOOKUP's answer at position i of the lookup vector: the matching row or
// column of the return array (a reference where it is one).
Value XResult(Call &call, const Value &returns, const Vector &keys, int64_t i) {
  ErrorCode error = ErrorCode::Value;
  Value source = returns.kind() == Value::Kind::Reference || returns.kind() == Value::Kind::Array
                     ? returns
                     : OneByOne(returns);
  std::optional<Grid> g = Grid::of(call, source, error);
  if (!g) return Value::error(error);
  // A column of keys picks rows; a row of keys picks columns; a single key
  // picks the return array's one row when it has one.
  bool vertical = keys.isReference ? keys.area.columns() == 1 : keys.array.asArray().columns == 1;
  if (keys.size == 1) vertical = g->rows() != 1;
  int64_t extent = vertical ? g->rows() : g->columns();
  if (extent != keys.size) return Value::error(ErrorCode::Value);
  if (g->isReference()) {
    Area area = g->area();
    if (vertical)
      area.firstRow = area.lastRow = area.firstRow + int32_t(i);
    else
      area.firstColumn = area.lastColumn = area.firstColumn + int32_t(i);
    return Value::reference(Reference{g->sheetId(), {area}});
  }
  const Array &arr = source.asArray();
  return vertical ? SubArray(arr, i, i, 0, arr.columns - 1) : SubArray(arr, 0, arr.rows - 1, i, i);
}

Value XLookup(Call &call, std::span<const Value> a) {
  Value lookup;
  if (std::optional<Value> e = LookupValue(call, a[0], lookup)) return *e;
  MatchMode mode;
  SearchMode search;
  if (std::optional<Value> e = XModes(a, 4, mode, search)) return *e;
  Value lookups = call.forceArray(a[1]), returns = call.forceArray(a[2]);
  if (lookups.kind() == Value::Kind::Error) return lookups;
  if (returns.kind() == Value::Kind::Error) return returns;
  Vector keys;
  if (!MakeVector(call.evaluator(), lookups, keys)) return Value::error(ErrorCode::Value);
  int64_t i = XFind(call.evaluator(), lookup, keys, mode, search);
  if (i == kBadPattern) return Value::error(ErrorCode::Value);
  if (i < 0) return a.size() > 3 && !IsMissing(a[3]) ? call.force(a[3]) : NotFound();
  return XResult(call, returns, keys, i);
}

// ---- references built at run time --------------------------------------------

// OFFSET(reference, rows, columns, [height], [width]): the reference moved
// and resized; #REF! when it leaves the sheet.
Value Offset(Call &, std::span<const Value> a) {
  const Reference &r = a[0].asReference();
  if (r.areas.size() != 1) return Value::error(ErrorCode::Value);
  const Area &from = r.areas[0];
  double height = a.size() > 3 && !IsMissing(a[3]) ? a[3].asNumber() : double(from.rows());
  double width = a.size() > 4 && !IsMissing(a[4]) ? a[4].asNumber() : double(from.columns());
  double rows = IsMissing(a[1]) ? 0 : a[1].asNumber(),
         columns = IsMissing(a[2]) ? 0 : a[2].asNumber();
  if (height == 0 || width == 0) return Value::error(ErrorCode::Ref);
  double top = from.firstRow + rows, left = from.firstColumn + columns;
  // A negative height or width extends up or left of the moved corner.
  double bottom = height > 0 ? top + height - 1 : top, right = width > 0 ? left + width - 1 : left;
  if (height < 0) top = top + height + 1;
  if (width < 0) left = left + width + 1;
  if (top < 0 || left < 0 || bottom >= kMaxRows || right >= kMaxColumns)
    return Value::error(ErrorCode::Ref);
  return Value::reference(
      Reference{r.sheetId, {Area{int32_t(top), int32_t(bottom), int32_t(left), int32_t(right)}}});
}

// A number in an R1C1 part: "R5", "R[-2]" or "R" (relative 0) from `p`;
// nullopt when malformed. `absolute` tells which form it was.
std::optional<int64_t> R1C1Part(std::u16string_view s, size_t &p, char16_t letter, bool &absolute) {
  if (p >= s.size() || FoldCase(s[p]) != letter) return std::nullopt;
  ++p;
  bool bracket = p < s.size() && s[p] == u'[';
  absolute = !bracket;
  if (bracket) ++p;
  bool negative = bracket && p < s.size() && s[p] == u'-';
  if (negative) ++p;
  int64_t n = 0;
  size_t digits = 0;
  while (p < s.size() && s[p] >= u'0' && s[p] <= u'9' && digits < 8)
    n = n * 10 + (s[p++] - u'0'), ++digits;
  if (bracket) {
    if (digits == 0 || p >= s.size() || s[p] != u']') return std::nullopt;
    ++p;
  } else if (digits == 0) {
    absolute = false;  // "R" alone is this row
  }
  return negative ? -n : n;
}

// "R2C3", "R[1]C[-1]" and ranges of two such cells, relative to `at`.
std::optional<Area> ParseR1C1(std::u16string_view s, const CellAddress &at) {
  Area out;
  size_t p = 0;
  for (int end = 0; end < 2; ++end) {
    bool rowAbs = false, colAbs = false;
    std::optional<int64_t> r = R1C1Part(s, p, u'R', rowAbs);
    std::optional<int64_t> c = r ? R1C1Part(s, p, u'C', colAbs) : std::nullopt;
    if (!c) return std::nullopt;
    int64_t row = rowAbs ? *r - 1 : at.row + *r, column = colAbs ? *c - 1 : at.column + *c;
    if (row < 0 || row >= kMaxRows || column < 0 || column >= kMaxColumns) return std::nullopt;
    if (end == 0) {
      out = Area{int32_t(row), int32_t(row), int32_t(column), int32_t(column)};
    } else {
      out.firstRow = std::min(out.firstRow, int32_t(row));
      out.lastRow = std::max(out.lastRow, int32_t(row));
      out.firstColumn = std::min(out.firstColumn, int32_t(column));
      out.lastColumn = std::max(out.lastColumn, int32_t(column));
    }
    if (p == s.size()) return out;
    if (end == 1 || s[p] != u':') return std::nullopt;
    ++p;
  }
  return std::nullopt;
}

// The reference that an A1 text names: a cell or range, with or without
// a sheet, or a defined name that refers to one; #REF! otherwise.
Value NamedReference(Call &call, std::u16string_view text) {
  Evaluator::Impl &im = call.evaluator().impl();
  ParseResult r = ParseFormula(text, call.cell(), im.book,
                               [&im](std::u16string_view n) { return im.resolve(n); });
  if (!r.program || r.program->ops.size() != 1) return Value::error(ErrorCode::Ref);
  const Op &op = r.program->ops[0];
  Value v;
  if (op.code == OpCode::PushConst || op.code == OpCode::PushCell)
    v = r.program->consts[size_t(op.arg)];
  else if (op.code == OpCode::Name)
    v = im.definedName(r.program->consts[size_t(op.arg)].asText(), 1, call.cell());
  return v.kind() == Value::Kind::Reference ? v : Value::error(ErrorCode::Ref);
}

// INDIRECT(text, [a1]): the reference a text names, in A1 form (with sheet,
// or a defined name) or in R1C1 form; #REF! when it names none.
Value Indirect(Call &call, std::span<const Value> a) {
  std::u16string text = a[0].asText();
  bool a1 = a.size() < 2 || IsMissing(a[1]) || a[1].asBool();
  Evaluator &ev = call.evaluator();
  if (!a1) {
    size_t bang = text.rfind(u'!');
    uint32_t sheet = call.cell().sheetId;
    std::u16string_view cells = text;
    if (bang != std::u16string::npos) {
      std::u16string name = text.substr(0, bang);
      if (name.size() >= 2 && name.front() == u'\'' && name.back() == u'\'')
        name = name.substr(1, name.size() - 2);
      std::optional<uint32_t> id = ev.workbook().findSheet(name);
      if (!id) return Value::error(ErrorCode::Ref);
      sheet = *id;
      cells = std::u16string_view(text).substr(bang + 1);
    }
    std::optional<Area> area = ParseR1C1(cells, call.cell());
    if (!area) return Value::error(ErrorCode::Ref);
    return Value::reference(Reference{sheet, {*area}});
  }
  return NamedReference(call, text);
}

// A sheet name as a reference shows it: quoted when it holds anything but
// letters, digits, '_' and '.', or starts with a digit.
std::u16string SheetPrefix(std::u16string_view sheet) {
  bool plain = !sheet.empty() && !(sheet[0] >= u'0' && sheet[0] <= u'9');
  for (char16_t c : sheet)
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
          c == u'_' || c == u'.' || c >= 0x80))
      plain = false;
  std::u16string out;
  if (plain) return std::u16string(sheet) + u"!";
  out += u'\'';
  for (char16_t c : sheet) {
    if (c == u'\'') out += u'\'';
    out += c;
  }
  return out + u"'!";
}

// ADDRESS(row, column, [abs_num], [a1], [sheet_text]).
Value Address(Call &, std::span<const Value> a) {
  double row = a[0].asNumber(), column = a[1].asNumber();
  double abs = a.size() > 2 && !IsMissing(a[2]) ? a[2].asNumber() : 1;
  bool a1 = a.size() < 4 || IsMissing(a[3]) || a[3].asBool();
  if (abs < 1 || abs > 4) return Value::error(ErrorCode::Value);
  if (row < 1 || column < 1 || row > kMaxRows || column > kMaxColumns)
    return Value::error(ErrorCode::Value);
  bool absRow = abs == 1 || abs == 2, absColumn = abs == 1 || abs == 3;
  std::u16string out;
  if (a.size() > 4 && !IsMissing(a[4])) out = SheetPrefix(a[4].asText());
  std::string cell;
  if (a1) {
    std::string name = CellName(int32_t(row) - 1, int32_t(column) - 1);
    size_t digits = name.find_first_of("0123456789");
    cell =
        (absColumn ? "$" : "") + name.substr(0, digits) + (absRow ? "$" : "") + name.substr(digits);
  } else {
    auto part = [](char letter, double n, bool absolute) {
      std::string s(1, letter);
      return absolute ? s + std::to_string(int64_t(n)) : s + "[" + std::to_string(int64_t(n)) + "]";
    };
    cell = part('R', row, absRow) + part('C', column, absColumn);
  }
  return Value::text(out + FromUtf8(cell));
}

Value Transpose(Call &call, std::span<const Value> a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> g = Grid::of(call, a[0], error);
  if (!g) return Value::error(error);
  Array out;
  out.rows = g->columns();
  out.columns = g->rows();
  out.cells.reserve(size_t(out.rows) * size_t(out.columns));
  for (int32_t r = 0; r < out.rows; ++r)
    for (int32_t c = 0; c < out.columns; ++c) {
      Value v = g->at(c, r);
      out.cells.push_back(v.isEmpty() ? Value::number(0) : v);
    }
  if (out.rows == 1 && out.columns == 1) return out.cells[0];
  return Value::array(std::move(out));
}

Value FormulaText(Call &call, std::span<const Value> a) {
  const Reference &r = a[0].asReference();
  if (r.areas.empty()) return Value::error(ErrorCode::Ref);
  CellAddress at{r.sheetId, r.areas[0].firstRow, r.areas[0].firstColumn};
  std::u16string text = call.evaluator().formulaText(at);
  if (text.empty()) return NotFound();
  return Value::text(u"=" + text);
}

Value Hyperlink(Call &call, std::span<const Value> a) {
  if (a.size() > 1 && !IsMissing(a[1])) {
    Value v = call.single(a[1]);
    return v.isEmpty() ? Value::number(0) : v;
  }
  return a[0];
}

constexpr uint16_t kRef = kReturnsReference;
constexpr FunctionSpec kLookupRows[] = {
    {u"ADDRESS", 2, 5, "NNNLT", 0, 219, Address},
    {u"AREAS", 1, 1, "R", kAddressOnly, 75, Areas},
    {u"CHOOSE", 2, kVariadic, "IZ", kRef | kReturnsArray, 100, Choose},
    {u"COLUMN", 0, 1, "V", kReturnsArray | kAddressOnly, 9, ColumnNumbers},
    {u"COLUMNS", 1, 1, "V", kAddressOnly, 77, Columns},
    {u"FORMULATEXT", 1, 1, "R", kPrefixed | kAddressOnly, -1, FormulaText},
    {u"HLOOKUP", 3, 4, "SVIL", kRef, 101, HLookup},
    {u"HYPERLINK", 1, 2, "TV", 0, 359, Hyperlink},
    {u"INDEX", 2, 4, "ZVVV", kRef | kReturnsArray, 29, Index},
    {u"INDIRECT", 1, 2, "TL", kRef | kVolatile | kNotThreadSafe, 148, Indirect},
    {u"LOOKUP", 2, 3, "SZZ", kRef, 28, Lookup},
    {u"MATCH", 2, 3, "SVN", 0, 64, Match},
    {u"OFFSET", 3, 5, "RNNNN", kRef | kVolatile | kAddressOnly, 78, Offset},
    {u"ROW", 0, 1, "V", kReturnsArray | kAddressOnly, 8, RowNumbers},
    {u"ROWS", 1, 1, "V", kAddressOnly, 76, Rows},
    {u"TRANSPOSE", 1, 1, "V", kReturnsArray, 83, Transpose},
    {u"VLOOKUP", 3, 4, "SVIL", kRef, 102, VLookup},
    {u"XLOOKUP", 3, 6, "SZZZNN", kRef | kReturnsArray | kPrefixed, -1, XLookup},
    {u"XMATCH", 2, 4, "SZNN", kPrefixed, -1, XMatch},
};

}  // namespace

std::span<const FunctionSpec> LookupFunctions() { return kLookupRows; }

// ---- the exact-match index ------------------------------------------------------

std::u16string LookupKey(const Value &v) {
  switch (v.kind()) {
    case Value::Kind::Number: {
      double d = v.asNumber() == 0 ? 0.0 : v.asNumber();
      char16_t bits[4];
      static_assert(sizeof bits == sizeof d);
      std::memcpy(bits, &d, sizeof d);
      std::u16string key(1, u'N');
      key.append(bits, 4);
      return key;
    }
    case Value::Kind::Text: {
      std::u16string key(1, u'T');
      for (char16_t c : v.asText()) key += FoldCase(c);
      return key;
    }
    case Value::Kind::Bool:
      return v.asBool() ? u"B1" : u"B0";
    default:
      return std::u16string();
  }
}

const LookupIndex *Evaluator::Impl::lookupIndex(uint32_t sheetId, int32_t column) {
  static const LookupIndex empty;
  RunState &rs = runState();
  uint64_t key = PackCell(sheetId, 0, column);
  if (const LookupIndex *seen = rs.indexesSeen.find(w.generation, cachesDropped, key)) return seen;
  std::unique_lock<std::mutex> guard = guardCaches();  // pool threads build it one at a time
  Column *col = w.column(sheetId, column);
  if (!col) return w.sheet(sheetId) ? &empty : nullptr;
  bool hasFormulas = !col->formulaRows.empty();
  if (col->index && (!hasFormulas || col->index->generation == w.generation)) {
    rs.indexesSeen.keep(w.generation, cachesDropped, key, col->index.get());
    return col->index.get();
  }
  if (hasFormulas && pending(*col) != 0) return nullptr;
  auto index = std::make_unique<LookupIndex>();
  index->generation = w.generation;
  for (size_t i = 0; i < col->rows.size(); ++i) {
    std::u16string key = LookupKey(valueOf(col->cells[i]));
    if (!key.empty()) index->rows[std::move(key)].push_back(col->rows[i]);
  }
  col->index = std::move(index);
  rs.indexesSeen.keep(w.generation, cachesDropped, key, col->index.get());
  return col->index.get();
}

}  // namespace xllhost
