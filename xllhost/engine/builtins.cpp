// The rows of SUM, TEXTJOIN and PI until their categories' files take them
// over (a category's row of the same name wins over these).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

// Supplies the worksheet functions SUM, TEXTJOIN and PI as table rows that InterimFunctions hands
// out. SUM adds the numbers gathered by CollectNumbers. TEXTJOIN flattens its delimiter argument
// and then each text argument through CollectTexts, and joins the pieces in one running string.
// Failures come back as error values, not exceptions.
constexpr double kPi = 3.14159265358979323846;

Value Sum(Call &call, std::span<const Value> args) {
  std::vector<double> numbers;
  // The first error reported replaces the whole sum; with no numbers collected the result is 0.
  if (std::optional<ErrorCode> e = CollectNumbers(call, args, Aggregate::Numbers, numbers))
    return Value::error(*e);
  double sum = 0;
  for (double n : numbers) sum += n;
  return Value::number(sum);
}

// The texts of an argument in row-major order; an error stops the walk.
// With `keepEmpty`, the empty cells of a reference count as "" items, and
// `limit` bounds how many items are produced.
struct TextItems {
  std::vector<std::u16string> items;
  Value error;
};

// Returns false when the walk stopped early, on an error or on the limit. TextJoin ignores the
// result and looks at out.error and the item count instead, so both must stay accurate.
bool CollectTexts(Evaluator &ev, const Value &arg, bool keepEmpty, size_t limit, TextItems &out) {
  Evaluator::Impl &im = ev.impl();
  auto add = [&](const Value &v) {
    if (v.kind() == Value::Kind::Error) {
      out.error = v;
      return false;
    }
    std::optional<std::u16string> t = ScalarToText(v);
    // A value with no text form is treated as empty text.
    if (!t) t.emplace();
    if (t->empty() && !keepEmpty) return true;
    out.items.push_back(std::move(*t));
    // The test follows the push, so a walk cut short leaves limit + 1 items; that surplus is how a
    // caller can tell.
    return out.items.size() <= limit;
  };
  if (arg.kind() == Value::Kind::Reference) {
    const Reference &r = arg.asReference();
    if (!im.w.sheet(r.sheetId)) {
      out.error = Value::error(ErrorCode::Ref);
      return false;
    }
    for (const Area &a : r.areas) {
      // Blank cells must produce items here, so every position is visited, stored or not; the
      // limit keeps a huge range from running to its end.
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
      // Stored cells are sorted because row-major order decides the joined text; values are read
      // only after the walk is over.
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

Value TextJoin(Call &call, std::span<const Value> args) {
  Evaluator &ev = call.evaluator();
  TextItems delimiters;
  CollectTexts(ev, args[0], true, kMaxTextLength, delimiters);
  if (delimiters.error.kind() == Value::Kind::Error) return delimiters.error;
  // At least one delimiter must exist, or the modulo below would divide by zero.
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
    // A blank or omitted flag acts as FALSE, so empty items are kept.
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
      // Delimiters cycle, and count runs on across arguments: with "," and ";" the items a, b, c
      // give "a,b;c".
      if (count > 0) out += delimiters.items[(count - 1) % delimiters.items.size()];
      out += t;
      ++count;
      if (out.size() > kMaxTextLength) return Value::error(ErrorCode::Value);
    }
    // Items found before an error are joined first, so an overlong result yields Value ahead of
    // that error.
    if (items.error.kind() == Value::Kind::Error) return items.error;
    // Empty items may add little or no length, so a walk cut off by the limit is caught by its
    // item count.
    if (items.items.size() > kMaxTextLength) return Value::error(ErrorCode::Value);
  }
  return Value::text(std::move(out));
}

Value Pi(Call &, std::span<const Value>) { return Value::number(kPi); }

constexpr FunctionSpec kRows[] = {
    {u"SUM", 1, kVariadic, "V", 0, 4, Sum},
    {u"TEXTJOIN", 3, kVariadic, "V", kPrefixed, -1, TextJoin},
    {u"PI", 0, 0, "V", 0, 19, Pi},
};

}  // namespace

// The span stays valid after the return because kRows has static storage.
std::span<const FunctionSpec> InterimFunctions() { return kRows; }

}  // namespace xllhost
