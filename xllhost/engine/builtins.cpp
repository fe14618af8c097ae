// The built-in worksheet functions SUM, TEXTJOIN, MATCH, INDEX, PI, ROWS and
// COLUMNS, over sparse ranges, and the exact-match lookup index per column.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

constexpr double kPi = 3.14159265358979323846;

bool IsMissing(const Value &v) { return v.kind() == Value::Kind::Missing; }

// ---- wildcards -------------------------------------------------------------

bool HasWildcards(std::u16string_view s) {
  return s.find_first_of(u"?*~") != std::u16string_view::npos;
}

struct PatternChar {
  char16_t c;  // folded
  enum Kind : uint8_t { Literal, One, Run } kind;
};

std::vector<PatternChar> CompilePattern(std::u16string_view p) {
  std::vector<PatternChar> out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == u'~' && i + 1 < p.size())
      out.push_back({FoldCase(p[++i]), PatternChar::Literal});
    else if (p[i] == u'?')
      out.push_back({0, PatternChar::One});
    else if (p[i] == u'*')
      out.push_back({0, PatternChar::Run});
    else
      out.push_back({FoldCase(p[i]), PatternChar::Literal});
  }
  return out;
}

// Greedy matching with backtracking to the last '*': linear space, no
// recursion.
bool WildcardMatch(const std::vector<PatternChar> &p, std::u16string_view s) {
  size_t pi = 0, si = 0, starP = std::u16string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi].kind == PatternChar::Run) {
      starP = pi++;
      starS = si;
    } else if (pi < p.size() && (p[pi].kind == PatternChar::One || p[pi].c == FoldCase(s[si]))) {
      ++pi;
      ++si;
    } else if (starP != std::u16string_view::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == PatternChar::Run) ++pi;
  return pi == p.size();
}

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
  Array one;
  one.rows = one.columns = 1;
  one.cells.push_back(range);
  out.array = Value::array(std::move(one));
  out.size = 1;
  return true;
}

Value ElementAt(Evaluator &ev, const Vector &v, int64_t i) {
  if (!v.isReference) return v.array.asArray().cells[size_t(i)];
  if (v.area.columns() == 1)
    return ev.cellValue(CellAddress{v.sheetId, v.area.firstRow + int32_t(i), v.area.firstColumn});
  return ev.cellValue(CellAddress{v.sheetId, v.area.firstRow, v.area.firstColumn + int32_t(i)});
}

// Exact equality for MATCH: same type only, texts case-insensitive.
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

Value Position(int64_t i) { return Value::number(double(i + 1)); }

Value MatchExact(Evaluator &ev, const Value &lookup, const Vector &v) {
  Evaluator::Impl &im = ev.impl();
  bool wildcard = lookup.kind() == Value::Kind::Text && HasWildcards(lookup.asText());
  std::vector<PatternChar> pattern;
  if (wildcard) pattern = CompilePattern(lookup.asText());
  auto matches = [&](const Value &e) {
    if (wildcard) return e.kind() == Value::Kind::Text && WildcardMatch(pattern, e.asText());
    return ExactlyEqual(lookup, e);
  };
  if (!v.isReference) {
    const Array &a = v.array.asArray();
    for (size_t i = 0; i < a.cells.size(); ++i)
      if (matches(a.cells[i])) return Position(int64_t(i));
    return Value::error(ErrorCode::NA);
  }
  if (!wildcard && v.area.columns() == 1) {
    if (const LookupIndex *index = im.lookupIndex(v.sheetId, v.area.firstColumn)) {
      auto it = index->rows.find(LookupKey(lookup));
      if (it == index->rows.end()) return Value::error(ErrorCode::NA);
      auto row = std::lower_bound(it->second.begin(), it->second.end(), v.area.firstRow);
      if (row == it->second.end() || *row > v.area.lastRow) return Value::error(ErrorCode::NA);
      return Position(*row - v.area.firstRow);
    }
  }
  // Stored cells only: an empty cell never matches.
  int64_t found = -1;
  im.forEachStored(v.sheetId, v.area, [&](int32_t row, int32_t column, const Cell &c) {
    if (!matches(im.valueOf(c))) return true;
    found = v.area.columns() == 1 ? row - v.area.firstRow : column - v.area.firstColumn;
    return false;
  });
  return found < 0 ? Value::error(ErrorCode::NA) : Position(found);
}

// Approximate MATCH (type 1: largest value <= lookup in ascending data;
// type -1: smallest value >= lookup in descending data), values of another
// type skipped.
Value MatchApproximate(Evaluator &ev, const Value &lookup, const Vector &v, bool ascending) {
  int64_t candidate = -1;
  for (int64_t i = 0; i < v.size; ++i) {
    Value e = ElementAt(ev, v, i);
    if (e.kind() != lookup.kind()) continue;
    int c;
    if (e.kind() == Value::Kind::Number)
      c = e.asNumber() < lookup.asNumber() ? -1 : e.asNumber() > lookup.asNumber() ? 1 : 0;
    else if (e.kind() == Value::Kind::Text)
      c = CompareIgnoreCase(e.asText(), lookup.asText());
    else
      c = int(e.asBool()) - int(lookup.asBool());
    if (ascending ? c <= 0 : c >= 0)
      candidate = i;
    else
      break;
    if (c == 0) break;
  }
  return candidate < 0 ? Value::error(ErrorCode::NA) : Position(candidate);
}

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
  std::optional<double> d = CoerceToNumber(v, e);
  if (!d || *d < 0 || *d >= 2147483648.0) {
    error = Value::error(d ? ErrorCode::Value : e);
    return false;
  }
  out = int64_t(*d);
  return true;
}

// ---- the functions as defined in the evaluator -----------------------------

bool AddNumber(double &sum, const Value &v, Value &error) {
  if (v.kind() == Value::Kind::Number)
    sum += v.asNumber();
  else if (v.kind() == Value::Kind::Error) {
    error = v;
    return false;
  }
  return true;
}

Value Sum(Evaluator &ev, std::span<const Value> args) {
  if (args.empty()) return Value::error(ErrorCode::Value);
  Evaluator::Impl &im = ev.impl();
  double sum = 0;
  Value error;
  for (const Value &arg : args) {
    switch (arg.kind()) {
      case Value::Kind::Reference: {
        const Reference &r = arg.asReference();
        if (!im.w.sheet(r.sheetId)) return Value::error(ErrorCode::Ref);
        for (const Area &a : r.areas) {
          // Cells come column by column; the error shown is the first one
          // row by row, as Excel reads a range.
          int64_t errorAt = INT64_MAX;
          im.forEachStored(r.sheetId, a, [&](int32_t row, int32_t column, const Cell &c) {
            if (c.kind == CellKind::Number) {
              sum += c.number;
              return true;
            }
            Value v = c.kind == CellKind::Formula ? im.formulaValue(c.index) : im.w.constant(c);
            int64_t at = int64_t(row) * kMaxColumns + column;
            if (v.kind() == Value::Kind::Error && at < errorAt) {
              errorAt = at;
              error = v;
            } else if (v.kind() == Value::Kind::Number) {
              sum += v.asNumber();
            }
            return true;
          });
          if (errorAt != INT64_MAX) return error;
        }
        break;
      }
      case Value::Kind::Array:
        for (const Value &v : arg.asArray().cells)
          if (!AddNumber(sum, v, error)) return error;
        break;
      default: {
        ErrorCode e = ErrorCode::Value;
        std::optional<double> d = CoerceToNumber(arg, e);
        if (!d) return Value::error(e);
        sum += *d;
      }
    }
  }
  return NumberResult(sum);
}

// The texts of an argument in row-major order; an error stops the walk.
// With `keepEmpty`, the empty cells of a reference count as "" items, and
// `limit` bounds how many items are produced.
struct TextItems {
  std::vector<std::u16string> items;
  Value error;
};

bool CollectTexts(Evaluator &ev, const Value &arg, bool keepEmpty, size_t limit, TextItems &out) {
  Evaluator::Impl &im = ev.impl();
  auto add = [&](const Value &v) {
    if (v.kind() == Value::Kind::Error) {
      out.error = v;
      return false;
    }
    std::optional<std::u16string> t = ScalarToText(v);
    if (!t) t.emplace();
    if (t->empty() && !keepEmpty) return true;
    out.items.push_back(std::move(*t));
    return out.items.size() <= limit;
  };
  if (arg.kind() == Value::Kind::Reference) {
    const Reference &r = arg.asReference();
    if (!im.w.sheet(r.sheetId)) {
      out.error = Value::error(ErrorCode::Ref);
      return false;
    }
    for (const Area &a : r.areas) {
      if (keepEmpty) {
        for (int32_t row = a.firstRow; row <= a.lastRow; ++row)
          for (int32_t c = a.firstColumn; c <= a.lastColumn; ++c)
            if (!add(ev.cellValue(CellAddress{r.sheetId, row, c}))) return false;
        continue;
      }
      struct Item {
        int32_t row, column;
        Cell cell;
      };
      std::vector<Item> cells;
      im.forEachStored(r.sheetId, a, [&](int32_t row, int32_t column, const Cell &c) {
        cells.push_back(Item{row, column, c});
        return true;
      });
      std::sort(cells.begin(), cells.end(), [](const Item &x, const Item &y) {
        return x.row != y.row ? x.row < y.row : x.column < y.column;
      });
      for (const Item &it : cells)
        if (!add(im.valueOf(it.cell))) return false;
    }
    return true;
  }
  if (arg.kind() == Value::Kind::Array) {
    for (const Value &v : arg.asArray().cells)
      if (!add(v)) return false;
    return true;
  }
  return add(arg);
}

Value TextJoin(Evaluator &ev, std::span<const Value> args) {
  if (args.size() < 3) return Value::error(ErrorCode::Value);
  TextItems delimiters;
  CollectTexts(ev, args[0], true, kMaxTextLength, delimiters);
  if (delimiters.error.kind() == Value::Kind::Error) return delimiters.error;
  if (delimiters.items.empty()) delimiters.items.emplace_back();
  bool anyDelimiter = std::any_of(delimiters.items.begin(), delimiters.items.end(),
                                  [](const std::u16string &d) { return !d.empty(); });

  Value flag = ev.dereference(args[1]);
  bool ignoreEmpty = false;
  switch (flag.kind()) {
    case Value::Kind::Bool:
      ignoreEmpty = flag.asBool();
      break;
    case Value::Kind::Number:
      ignoreEmpty = flag.asNumber() != 0;
      break;
    case Value::Kind::Empty:
    case Value::Kind::Missing:
      break;
    case Value::Kind::Error:
      return flag;
    case Value::Kind::Text:
      if (EqualsIgnoreCase(flag.asText(), u"TRUE"))
        ignoreEmpty = true;
      else if (!EqualsIgnoreCase(flag.asText(), u"FALSE"))
        return Value::error(ErrorCode::Value);
      break;
    default:
      return Value::error(ErrorCode::Value);
  }
  // Empty items only add delimiters; with no delimiter they add nothing.
  bool keepEmpty = !ignoreEmpty && anyDelimiter;

  std::u16string out;
  size_t count = 0;
  for (size_t k = 2; k < args.size(); ++k) {
    TextItems items;
    CollectTexts(ev, args[k], keepEmpty, kMaxTextLength + 1, items);
    for (std::u16string &t : items.items) {
      if (count > 0) out += delimiters.items[(count - 1) % delimiters.items.size()];
      out += t;
      ++count;
      if (out.size() > kMaxTextLength) return Value::error(ErrorCode::Value);
    }
    if (items.error.kind() == Value::Kind::Error) return items.error;
    if (items.items.size() > kMaxTextLength) return Value::error(ErrorCode::Value);
  }
  return Value::text(std::move(out));
}

Value Dimension(std::span<const Value> args, bool rows) {
  if (args.size() != 1) return Value::error(ErrorCode::Value);
  const Value &v = args[0];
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

}  // namespace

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
  Column *col = w.column(sheetId, column);
  if (!col) return w.sheet(sheetId) ? &empty : nullptr;
  bool hasFormulas = !col->formulaRows.empty();
  if (col->index && (!hasFormulas || col->index->generation == w.generation))
    return col->index.get();
  if (hasFormulas && pending(*col) != 0) return nullptr;
  auto index = std::make_unique<LookupIndex>();
  index->generation = w.generation;
  for (size_t i = 0; i < col->rows.size(); ++i) {
    std::u16string key = LookupKey(valueOf(col->cells[i]));
    if (!key.empty()) index->rows[std::move(key)].push_back(col->rows[i]);
  }
  col->index = std::move(index);
  return col->index.get();
}

namespace {

// The match type (1, 0 or -1) and the lookup value of MATCH, or the error
// these arguments give. `v` points at `lookup`, or at `hold` with the value
// of a referenced lookup: texts are not copied for every lookup.
std::optional<Value> MatchArguments(Evaluator &ev, const Value &lookup, const Value &matchType,
                                    int &type, Value &hold, const Value *&v) {
  type = 1;
  if (!IsMissing(matchType)) {
    Value t = ev.dereference(matchType);
    ErrorCode e = ErrorCode::Value;
    std::optional<double> d = CoerceToNumber(t, e);
    if (!d) return Value::error(e);
    type = *d > 0 ? 1 : *d < 0 ? -1 : 0;
  }
  v = &lookup;
  if (lookup.kind() == Value::Kind::Reference) {
    hold = ev.dereference(lookup);
    v = &hold;
  }
  if (v->kind() == Value::Kind::Error) return *v;
  if (v->kind() != Value::Kind::Number && v->kind() != Value::Kind::Text &&
      v->kind() != Value::Kind::Bool)
    return Value::error(ErrorCode::NA);
  return std::nullopt;
}

Value MatchIn(Evaluator &ev, const Value &v, const Vector &vec, int type) {
  if (type == 0) return MatchExact(ev, v, vec);
  return MatchApproximate(ev, v, vec, type > 0);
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

// The 0-based rows r1..r2 and columns c1..c2 that INDEX picks from a block
// of rows x columns; #REF! when they lie outside it.
std::optional<Value> IndexSpan(int64_t r, int64_t c, bool columnOmitted, int64_t rows,
                               int64_t columns, int64_t span[4]) {
  if (columnOmitted) {
    if (rows == 1 && columns > 1) {
      c = r;
      r = 1;
    } else if (columns != 1) {
      return Value::error(ErrorCode::Ref);
    } else {
      c = 1;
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
          IndexSpan(r, c, columnOmitted, area.rows(), area.columns(), span))
    return error;
  out = Area{area.firstRow + int32_t(span[0]), area.firstRow + int32_t(span[1]),
             area.firstColumn + int32_t(span[2]), area.firstColumn + int32_t(span[3])};
  return std::nullopt;
}

}  // namespace

Value BuiltinMatch(Evaluator &ev, const Value &lookup, const Value &range, const Value &matchType) {
  int type = 1;
  Value hold;
  const Value *v = nullptr;
  if (std::optional<Value> error = MatchArguments(ev, lookup, matchType, type, hold, v))
    return *error;
  if (range.kind() == Value::Kind::Error) return range;
  Vector vec;
  if (!MakeVector(ev, range, vec)) return Value::error(ErrorCode::NA);
  return MatchIn(ev, *v, vec, type);
}

Value BuiltinMatchArea(Evaluator &ev, const Value &lookup, uint32_t sheetId, const Area &area,
                       const Value &matchType) {
  int type = 1;
  Value hold;
  const Value *v = nullptr;
  if (std::optional<Value> error = MatchArguments(ev, lookup, matchType, type, hold, v))
    return *error;
  Vector vec;
  if (!AreaVector(ev, sheetId, area, vec)) return Value::error(ErrorCode::NA);
  return MatchIn(ev, *v, vec, type);
}

std::optional<Value> BuiltinIndexArea(Evaluator &ev, uint32_t sheetId, const Area &area,
                                      const Value &row, const Value &column, Area &out) {
  int64_t r = 0, c = 0;
  if (std::optional<Value> error = IndexArguments(ev, row, column, r, c)) return error;
  return IndexInArea(ev, sheetId, area, r, c, IsMissing(column), out);
}

Value BuiltinIndex(Evaluator &ev, const Value &reference, const Value &row, const Value &column) {
  if (reference.kind() == Value::Kind::Error) return reference;
  if (reference.kind() == Value::Kind::Reference) {
    const Reference &ref = reference.asReference();
    int64_t r = 0, c = 0;
    if (std::optional<Value> error = IndexArguments(ev, row, column, r, c)) return *error;
    if (ref.areas.empty()) return Value::error(ErrorCode::Ref);
    Area sub;
    if (std::optional<Value> error =
            IndexInArea(ev, ref.sheetId, ref.areas[0], r, c, IsMissing(column), sub))
      return *error;
    return Value::reference(Reference{ref.sheetId, {sub}});
  }
  int64_t r = 0, c = 0, span[4];
  if (std::optional<Value> error = IndexArguments(ev, row, column, r, c)) return *error;
  Value arrayHold = reference;
  if (reference.kind() != Value::Kind::Array) {
    Array one;
    one.rows = one.columns = 1;
    one.cells.push_back(reference);
    arrayHold = Value::array(std::move(one));
  }
  const Array &a = arrayHold.asArray();
  if (std::optional<Value> error = IndexSpan(r, c, IsMissing(column), a.rows, a.columns, span))
    return *error;
  if (span[0] == span[1] && span[2] == span[3]) return a.at(int32_t(span[0]), int32_t(span[2]));
  Array out;
  out.rows = int32_t(span[1] - span[0] + 1);
  out.columns = int32_t(span[3] - span[2] + 1);
  for (int64_t i = span[0]; i <= span[1]; ++i)
    for (int64_t j = span[2]; j <= span[3]; ++j) out.cells.push_back(a.at(int32_t(i), int32_t(j)));
  return Value::array(std::move(out));
}

void DefineBuiltins(Evaluator &ev) {
  ev.define(u"SUM", Sum);
  ev.define(u"TEXTJOIN", TextJoin);
  ev.define(u"MATCH", [](Evaluator &e, std::span<const Value> a) {
    if (a.size() < 2 || a.size() > 3) return Value::error(ErrorCode::Value);
    return BuiltinMatch(e, a[0], a[1], a.size() == 3 ? a[2] : Value::missing());
  });
  ev.define(u"INDEX", [](Evaluator &e, std::span<const Value> a) {
    if (a.size() < 2 || a.size() > 4) return Value::error(ErrorCode::Value);
    Value reference = a[0];
    if (a.size() == 4 && !IsMissing(a[3]) && reference.kind() == Value::Kind::Reference) {
      // INDEX(reference, row, column, area): the area-th area, 1-based.
      int64_t n = 0;
      Value error;
      if (!IndexArgument(e, a[3], n, error)) return error;
      const Reference &r = reference.asReference();
      if (n < 1 || n > int64_t(r.areas.size())) return Value::error(ErrorCode::Ref);
      reference = Value::reference(Reference{r.sheetId, {r.areas[size_t(n - 1)]}});
    }
    // In a formula, INDEX(r,2,) has a column argument: an empty one, 0.
    Value column = a.size() < 3 ? Value::missing() : IsMissing(a[2]) ? Value::number(0) : a[2];
    return BuiltinIndex(e, reference, a[1], column);
  });
  ev.define(u"PI", [](Evaluator &, std::span<const Value> a) {
    return a.empty() ? Value::number(kPi) : Value::error(ErrorCode::Value);
  });
  ev.define(u"ROWS", [](Evaluator &, std::span<const Value> a) { return Dimension(a, true); });
  ev.define(u"COLUMNS", [](Evaluator &, std::span<const Value> a) { return Dimension(a, false); });
}

}  // namespace xllhost
