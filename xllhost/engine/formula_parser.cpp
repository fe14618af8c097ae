// The formula parser: recursive descent over the text with Excel's operator
// precedence, emitting postfix code. Nesting is bounded before recursing, so
// no text can exhaust the stack.
#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>

#include "xllhost/engine/formula.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

// Thrown by fail() from any depth of the descent and caught in ParseFormula, which turns the
// message into ParseResult::error. The parse methods therefore need no error returns, and none of
// them undoes its state (depth_, locals_) when it fails: the parser is given up with the throw.
struct ParseError {
  std::string message;
};

bool isLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isNameChar(char16_t c) {
  return isLetter(c) || isDigit(c) || c == u'_' || c == u'.' || c == u'$' || c == u'\\' ||
         c >= 0x80;
}

// Whether constant k of `p` is a reference to one cell wherever it runs.
bool IsOneCell(const Program &p, size_t k) {
  const Value &v = p.consts[k];
  if (v.kind() != Value::Kind::Reference) return false;
  const Reference &r = v.asReference();
  if (r.areas.size() != 1 || r.areas[0].rows() != 1 || r.areas[0].columns() != 1) return false;
  uint8_t bits = IsRelative(p, k) ? p.relative[k] : 0;
  return bool(bits & kRelativeFirstRow) == bool(bits & kRelativeLastRow) &&
         bool(bits & kRelativeFirstColumn) == bool(bits & kRelativeLastColumn);
}

// Each grammar method reads from pos_, emits the code of what it read and leaves pos_ on the first
// character that is not its own, for its caller to judge. Operands are emitted before their
// operator, which is all that postfix order needs. The parser holds a view and references to its
// inputs, so it must not outlive the call that made it.
class Parser {
 public:
  Parser(std::u16string_view text, const CellAddress &at, const Workbook &book,
         const FunctionResolver &resolve, ReferenceForm form, ParseResult &out)
      : s_(text), at_(at), book_(book), resolve_(resolve), form_(form), out_(out) {
    prog_ = std::make_shared<Program>();
  }

  void run() {
    skipSpace();
    // Without this check an empty text would reach primary() and be reported as an unexpected end
    // rather than as an empty formula.
    if (pos_ >= s_.size()) fail("empty formula");
    expression();
    skipSpace();
    // expression() stops without complaint at anything that cannot continue it, such as a stray
    // ')' or ','; what is left over is found here.
    if (pos_ < s_.size()) fail(unexpected());
    // Runs only on complete code: simulate() relies on every Thunk and LAMBDA length having been
    // patched in. The program is handed to the result last, so a failure on the way leaves the
    // result's program null.
    optimise();
    out_.program = std::move(prog_);
  }

 private:
  std::u16string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  const CellAddress &at_;
  const Workbook &book_;
  const FunctionResolver &resolve_;
  ReferenceForm form_;
  ParseResult &out_;
  // The RelativePart bits of the reference that cellOrRange or rowRange
  // read last.
  uint8_t refRelative_ = 0;
  std::shared_ptr<Program> prog_;
  // The LET names in scope, innermost last, with their local slots.
  std::vector<std::pair<std::u16string, int32_t>> locals_;

  [[noreturn]] void fail(const std::string &what) { throw ParseError{what}; }
  [[noreturn]] void failAt(const std::string &what, size_t at) {
    // Positions are kept 0-based and shown 1-based: pos_ 6 is reported as position 7.
    fail(what + " at position " + std::to_string(at + 1));
  }
  std::string unexpected() {
    if (pos_ >= s_.size())
      return "unexpected end of formula at position " + std::to_string(pos_ + 1);
    return "unexpected '" + ToUtf8(s_.substr(pos_, 1)) + "' at position " +
           std::to_string(pos_ + 1);
  }
  // Gives 0 past the end, so callers can test the next characters without checking bounds. Only 0
  // stands for the end, which is why the loops over the text of a literal compare pos_ with the
  // size instead.
  char16_t peek(size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : char16_t(0);
  }
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == u' ' || s_[pos_] == u'\n' || s_[pos_] == u'\r' || s_[pos_] == u'\t'))
      ++pos_;
  }
  // Enters one level of parentheses or call opened at `at`.
  void enter(size_t at) {
    if (++depth_ > kMaxNesting)
      failAt("formula nested deeper than " + std::to_string(kMaxNesting) + " levels", at);
  }
  void leave() { --depth_; }

  void emit(OpCode code, int32_t arg = 0, uint8_t argc = 0) {
    prog_->ops.push_back(Op{code, argc, arg});
  }
  void emitConst(Value v) {
    prog_->consts.push_back(std::move(v));
    emit(OpCode::PushConst, int32_t(prog_->consts.size() - 1));
  }
  // A reference that cellOrRange or rowRange has just read, with its
  // relative parts.
  void emitReference(Value ref) {
    emitConst(std::move(ref));
    if (refRelative_ == 0) return;
    // The vector grows only when a relative reference arrives, and the constants before it get 0.
    // It may stay shorter than consts afterwards; IsRelative() takes the missing tail as not
    // relative.
    prog_->relative.resize(prog_->consts.size());
    prog_->relative.back() = refRelative_;
  }

  // expression := concat (compare concat)*
  void expression() {
    concat();
    for (;;) {
      skipSpace();
      OpCode op;
      size_t len = 1;
      // The two-character operators are tested before '<' and '>' alone; otherwise "<>" would be
      // read as Less and then fail on the '>'.
      char16_t c = peek(), d = peek(1);
      if (c == u'=')
        op = OpCode::Equal;
      else if (c == u'<' && d == u'>')
        op = OpCode::NotEqual, len = 2;
      else if (c == u'<' && d == u'=')
        op = OpCode::LessEqual, len = 2;
      else if (c == u'>' && d == u'=')
        op = OpCode::GreaterEqual, len = 2;
      else if (c == u'<')
        op = OpCode::Less;
      else if (c == u'>')
        op = OpCode::Greater;
      else
        return;
      pos_ += len;
      concat();
      emit(op);
    }
  }
  void concat() {
    additive();
    for (skipSpace(); peek() == u'&'; skipSpace()) {
      ++pos_;
      additive();
      emit(OpCode::Concat);
    }
  }
  void additive() {
    multiplicative();
    for (skipSpace(); peek() == u'+' || peek() == u'-'; skipSpace()) {
      OpCode op = peek() == u'+' ? OpCode::Add : OpCode::Subtract;
      ++pos_;
      multiplicative();
      emit(op);
    }
  }
  void multiplicative() {
    power();
    for (skipSpace(); peek() == u'*' || peek() == u'/'; skipSpace()) {
      OpCode op = peek() == u'*' ? OpCode::Multiply : OpCode::Divide;
      ++pos_;
      power();
      emit(op);
    }
  }
  // Groups from the left as well: 2^3^2 is (2^3)^2, 64. Both operands come from unary(), so a sign
  // may follow the operator, as in 2^-1.
  void power() {
    unary();
    for (skipSpace(); peek() == u'^'; skipSpace()) {
      ++pos_;
      unary();
      emit(OpCode::Power);
    }
  }
  // Signs bind tighter than ^ in Excel: -2^2 is 4.
  void unary() {
    // Signs are collected in a loop instead of by recursion, so a long run of them costs no call
    // stack and needs no nesting level.
    std::vector<OpCode> signs;
    for (skipSpace(); peek() == u'-' || peek() == u'+'; skipSpace()) {
      signs.push_back(peek() == u'-' ? OpCode::Negate : OpCode::Identity);
      ++pos_;
      if (signs.size() > kMaxFormulaLength) failAt("too many signs", pos_);
    }
    intersection();
    for (skipSpace(); peek() == u'%'; skipSpace()) {
      ++pos_;
      emit(OpCode::Percent);
    }
    // Emitted after the percent signs and from the last sign to the first, so the sign nearest the
    // operand applies first: -+5% becomes 5, Percent, Identity, Negate.
    for (size_t i = signs.size(); i-- > 0;) emit(signs[i]);
  }

  // The reference operators bind tightest: ':' before ' ' (intersection).
  // A run of spaces between two operands that could be references is the
  // intersection operator; before an operator or a closing bracket it is
  // only space.
  void intersection() {
    range();
    for (;;) {
      size_t before = pos_;
      while (peek() == u' ') ++pos_;
      if (pos_ == before || !startsOperand(peek())) {
        // The spaces turned out not to be an operator, so they are given back. In "A1 + B1" the
        // character after the space is '+', and the callers skip the space themselves.
        pos_ = before;
        return;
      }
      range();
      emit(OpCode::Intersect);
    }
  }
  // Digits and quotes for texts are left out, so a space before them does not make an
  // intersection; the formula then fails on the leftover text.
  static bool startsOperand(char16_t c) {
    return isLetter(c) || c == u'$' || c == u'\'' || c == u'(' || c == u'_' || c == u'@' ||
           c >= 0x80;
  }
  // range := '@' range | primary (':' primary)*
  void range() {
    skipSpace();
    if (peek() == u'@') {
      size_t start = pos_++;
      // '@' recurses without any bracket, so it counts as a nesting level of its own; a long run
      // of '@' would otherwise recurse unbounded. Since range() is called again, @A1:B2 applies to
      // the whole range and not to A1 alone.
      enter(start);
      range();
      leave();
      emit(OpCode::Single);
      return;
    }
    primary();
    while (peek() == u'(') postfixCall();
    spillOperator();
    // Plain ranges such as A1:B2 have already been read as one constant by cellOrRange. This loop
    // serves corners that are computed, as in A1:INDEX(B1:B9,2), where A1 is read alone and the
    // Range op joins the two at run time.
    while (peek() == u':') {
      ++pos_;
      primary();
      emit(OpCode::Range);
    }
  }

  void primary() {
    skipSpace();
    char16_t c = peek();
    size_t start = pos_;
    if (c == 0) fail(unexpected());
    if (c == u'(') {
      enter(start);
      ++pos_;
      expression();
      skipSpace();
      // A comma means a union only directly inside plain parentheses. In a call it separates
      // arguments, so a union passed to a function needs its own pair: F((A1,B1)) has one
      // argument, F(A1,B1) two.
      while (peek() == u',') {  // (A1:B2,D1:E4): a multi-area reference
        ++pos_;
        expression();
        emit(OpCode::Union);
        skipSpace();
      }
      if (peek() != u')')
        failAt("missing ')' for '(' (opened at position " + std::to_string(start + 1) + ")", pos_);
      ++pos_;
      leave();
      return;
    }
    if (c == u'"') return emitConst(Value::text(stringLiteral()));
    if (c == u'#') return emitConst(Value::error(errorLiteral()));
    if (c == u'{') return arrayConstant();
    if (c == u'[') {
      prog_->positional = true;  // the table is the one around the cell
      return emitConst(structuredReference(tableAt(at_), start));
    }
    if (isDigit(c) || c == u'.') {
      // Whole rows are tried before a number, because 1:3 starts like one. rowRange moves pos_
      // only when it succeeds, so for 1.5 the number literal still starts at the first digit.
      if (Value ref; rowRange(pos_, at_.sheetId, ref)) return emitReference(std::move(ref));
      return emitConst(Value::number(numberLiteral()));
    }
    if (c == u'\'') {
      std::u16string sheet = quotedSheetName();
      return sheetReference(sheet, start);
    }
    if (isNameChar(c)) return nameOrReference();
    fail(unexpected());
  }

  // A doubled quote stands for one quote and does not end the text: "a""b" is read as a"b.
  std::u16string stringLiteral() {
    size_t start = pos_++;
    std::u16string out;
    for (;;) {
      if (pos_ >= s_.size()) failAt("text not closed (opened with '\"')", start);
      char16_t c = s_[pos_++];
      if (c == u'"') {
        if (peek() != u'"') return out;
        ++pos_;
      }
      out += c;
    }
  }

  ErrorCode errorLiteral() {
    size_t length = 0;
    std::optional<ErrorCode> e = ErrorLiteralAt(s_.substr(pos_), length);
    if (!e) failAt("unknown error value", pos_);
    pos_ += length;
    return *e;
  }

  double numberLiteral() {
    size_t start = pos_;
    // The text is UTF-16 but std::from_chars needs char. Only digits, '.', 'e', 'E' and signs are
    // copied, so the narrowing loses nothing.
    std::string digits;  // on the heap: this runs at the deepest nesting
    while (isDigit(peek())) digits += char(s_[pos_++]);
    if (peek() == u'.') {
      digits += char(s_[pos_++]);
      while (isDigit(peek())) digits += char(s_[pos_++]);
    }
    // The exponent is taken only when a digit really follows, directly or after a sign. In "1e"
    // the 'e' stays unread and is reported as unexpected below.
    if ((peek() == u'e' || peek() == u'E') &&
        (isDigit(peek(1)) || ((peek(1) == u'+' || peek(1) == u'-') && isDigit(peek(2))))) {
      digits += char(s_[pos_++]);
      if (!isDigit(peek())) digits += char(s_[pos_++]);
      while (isDigit(peek())) digits += char(s_[pos_++]);
    }
    double v = 0;
    const char *b = digits.data(), *e = b + digits.size();
    auto res = std::from_chars(b, e, v);
    // The whole copied text must convert to a finite number. A lone '.' fails because nothing
    // converts, and 1e400 because it is out of range.
    if (digits.empty() || res.ptr != e || res.ec != std::errc() || !std::isfinite(v))
      failAt("bad number", start);
    // A number may not run into a name: 2x and 1.2.3 are refused at the first character that does
    // not belong, instead of being cut in two.
    if (isNameChar(peek()) && peek() != u'$') fail(unexpected());
    return v;
  }

  // {1,2;3,"a"}: rows separated by ';', items by ','.
  void arrayConstant() {
    size_t start = pos_++;
    Array a;
    int32_t columnsInRow = 0;
    for (;;) {
      skipSpace();
      a.cells.push_back(arrayItem());
      ++columnsInRow;
      skipSpace();
      char16_t c = peek();
      if (c == u',') {
        ++pos_;
      } else if (c == u';' || c == u'}') {
        if (a.rows == 0)
          a.columns = columnsInRow;
        else if (columnsInRow != a.columns)
          failAt("array rows of different lengths", pos_);
        ++a.rows;
        columnsInRow = 0;
        ++pos_;
        if (c == u'}') break;
      } else if (c == 0) {
        failAt("array not closed (opened with '{' at position " + std::to_string(start + 1) + ")",
               pos_);
      } else {
        fail(unexpected());
      }
    }
    emitConst(Value::array(std::move(a)));
  }
  Value arrayItem() {
    char16_t c = peek();
    if (c == u'"') return Value::text(stringLiteral());
    if (c == u'#') return Value::error(errorLiteral());
    bool negative = false;
    if (c == u'-' || c == u'+') {
      negative = c == u'-';
      ++pos_;
      c = peek();
    }
    if (isDigit(c) || c == u'.') {
      double v = numberLiteral();
      return Value::number(negative ? -v : v);
    }
    size_t start = pos_;
    while (isLetter(peek())) ++pos_;
    std::u16string_view word = s_.substr(start, pos_ - start);
    if (EqualsIgnoreCase(word, u"TRUE")) return Value::boolean(true);
    if (EqualsIgnoreCase(word, u"FALSE")) return Value::boolean(false);
    // Puts the position back to the start of the word, which was read only to compare it with TRUE
    // and FALSE.
    pos_ = start;
    failAt("array items must be numbers, texts, logical or error values", start);
  }

  // A doubled apostrophe stands for one: 'It''s'!A1 names the sheet It's. On return pos_ is after
  // the '!', where sheetReference expects the cells to begin.
  std::u16string quotedSheetName() {
    size_t start = pos_++;
    std::u16string name;
    for (;;) {
      if (pos_ >= s_.size()) failAt("sheet name not closed (opened with \"'\")", start);
      char16_t c = s_[pos_++];
      if (c == u'\'') {
        if (peek() != u'\'') break;
        ++pos_;
      }
      name += c;
    }
    if (peek() != u'!') failAt("expected '!' after the sheet name", pos_);
    ++pos_;
    return name;
  }

  void sheetReference(const std::u16string &sheet, size_t start) {
    std::optional<uint32_t> id = book_.findSheet(sheet);
    Value ref;
    size_t refStart = pos_;
    // The reference is read even when the sheet is unknown, with 0 as a stand-by id, so that wrong
    // syntax is still an error and pos_ moves past it. The id is not used further: the constant
    // then emitted is #REF!, with a note, and the rest of the formula still calculates.
    if (!cellOrRange(pos_, id.value_or(0), ref) && !rowRange(pos_, id.value_or(0), ref))
      failAt("expected a reference after the sheet name", refStart);
    if (!id) {
      out_.notes.push_back("no sheet named '" + ToUtf8(sheet) + "' (reference at position " +
                           std::to_string(start + 1) + " is #REF!)");
      return emitConst(Value::error(ErrorCode::Ref));
    }
    emitReference(std::move(ref));
  }

  // The order of the tests decides what a word means: sheet prefix, table, call, cell reference,
  // TRUE or FALSE, LET name, defined name. Calls come before references because a function name
  // can look like a cell: LOG10 is also column LOG, row 10.
  void nameOrReference() {
    size_t start = pos_;
    size_t end = pos_;
    while (end < s_.size() && isNameChar(s_[end])) ++end;
    std::u16string_view name = s_.substr(start, end - start);
    size_t after = end;
    while (after < s_.size() && s_[after] == u' ') ++after;
    if (end < s_.size() && s_[end] == u'!') {
      pos_ = end + 1;
      return sheetReference(std::u16string(name), start);
    }
    if (const TablePart *table = tableNamed(name)) {
      pos_ = end;
      if (peek() == u'[') return emitConst(structuredReference(table, start));
      return emitConst(tableArea(*table, TableRows{false, true, false, false}, 0,
                                 int32_t(table->columns.size()) - 1));
    }
    // Spaces between a name and its '(' are allowed. A name in scope from LET or LAMBDA wins over
    // a function of the same name, and is then called as a value. A '$' rules a call out.
    if (after < s_.size() && s_[after] == u'(' && name.find(u'$') == name.npos) {
      if (std::optional<int32_t> slot = local(name)) {
        emit(OpCode::PushLocal, *slot);
        pos_ = after;
        return postfixCall();
      }
      pos_ = after + 1;
      return call(name, start);
    }
    Value ref;
    if (cellOrRange(pos_, at_.sheetId, ref) || rowRange(pos_, at_.sheetId, ref))
      return emitReference(std::move(ref));
    pos_ = end;
    if (EqualsIgnoreCase(name, u"TRUE")) return emitConst(Value::boolean(true));
    if (EqualsIgnoreCase(name, u"FALSE")) return emitConst(Value::boolean(false));
    if (std::optional<int32_t> slot = local(name)) return emit(OpCode::PushLocal, *slot);
    // A defined name, looked up where the formula runs: a name defined
    // later (by an XLL, say) takes effect without parsing again.
    prog_->consts.push_back(Value::text(std::u16string(name)));
    prog_->consts.push_back(Value::number(double(start + 1)));
    emit(OpCode::Name, int32_t(prog_->consts.size() - 2));
  }

  // ---- structured references: Table1[Col], Table1[[#This Row],[A]:[B]], [@A]

  // Which rows of a table a structured reference takes.
  struct TableRows {
    bool headers, data, totals, thisRow;
  };

  // Display names and names are both accepted, without regard to case; the first table in the book
  // that matches is taken.
  const TablePart *tableNamed(std::u16string_view name) const {
    for (const TablePart &t : book_.tables())
      if (EqualsIgnoreCase(t.displayName, name) || EqualsIgnoreCase(t.name, name)) return &t;
    return nullptr;
  }
  // The table whose range holds `at` (for [@Col] without a table name).
  const TablePart *tableAt(const CellAddress &at) const {
    for (const TablePart &t : book_.tables())
      if (t.sheetId == at.sheetId && at.row >= t.range.firstRow && at.row <= t.range.lastRow &&
          at.column >= t.range.firstColumn && at.column <= t.range.lastColumn)
        return &t;
    return nullptr;
  }

  // The reference to `rows` of columns c1..c2 (0-based in the table), or
  // #REF! for rows the table lacks, #VALUE! for "this row" outside its data.
  Value tableArea(const TablePart &t, TableRows rows, int32_t c1, int32_t c2) {
    int32_t header = t.range.firstRow, firstData = header + t.headerRows;
    int32_t lastData = t.range.lastRow - t.totalsRows;
    int32_t first = INT32_MAX, last = -1;
    auto take = [&](int32_t a, int32_t b) {
      if (a > b) return;
      first = std::min(first, a);
      last = std::max(last, b);
    };
    if (rows.thisRow) {
      // The row comes from the parsing cell and is stored as a fixed number, so the program must
      // not be shared with other cells. The mark is set before the check below, as the #VALUE!
      // result depends on the cell just as much.
      prog_->positional = true;
      if (at_.row < firstData || at_.row > lastData) return Value::error(ErrorCode::Value);
      take(at_.row, at_.row);
    }
    if (rows.headers) {
      if (t.headerRows == 0) return Value::error(ErrorCode::Ref);
      take(header, header);
    }
    if (rows.data) take(firstData, lastData);
    if (rows.totals) {
      if (t.totalsRows == 0) return Value::error(ErrorCode::Ref);
      take(t.range.lastRow, t.range.lastRow);
    }
    // Nothing was taken: only data rows were asked for and the table has none, so first is still
    // INT32_MAX and must not reach makeRef.
    if (last < 0) return Value::error(ErrorCode::Ref);
    return makeRef(t.sheetId, first, last, t.range.firstColumn + c1, t.range.firstColumn + c2);
  }

  // A column name inside brackets up to its closing ']', with Excel's
  // escapes ('[ '] '# '' for those characters).
  std::u16string columnName() {
    std::u16string out;
    for (;;) {
      char16_t c = peek();
      if (c == 0) failAt("structured reference not closed", pos_);
      if (c == u']') return out;
      if (c == u'\'' && pos_ + 1 < s_.size()) ++pos_;
      out += s_[pos_++];
    }
  }
  int32_t columnIndex(const TablePart &t, const std::u16string &name, size_t at) {
    for (size_t i = 0; i < t.columns.size(); ++i)
      if (EqualsIgnoreCase(t.columns[i], name)) return int32_t(i);
    failAt("no column '" + ToUtf8(name) + "' in table " + ToUtf8(t.displayName), at);
  }
  // A special item's rows ("#All", "#Data", "#Headers", "#Totals", "#This Row").
  bool specialItem(std::u16string_view item, TableRows &rows) {
    if (EqualsIgnoreCase(item, u"#All"))
      rows.headers = rows.data = rows.totals = true;
    else if (EqualsIgnoreCase(item, u"#Data"))
      rows.data = true;
    else if (EqualsIgnoreCase(item, u"#Headers"))
      rows.headers = true;
    else if (EqualsIgnoreCase(item, u"#Totals"))
      rows.totals = true;
    else if (EqualsIgnoreCase(item, u"#This Row"))
      rows.thisRow = true;
    else
      return false;
    return true;
  }
  // One bracketed item "[...]" at pos_: a special item or a column (with
  // ":[...]" a span of columns).
  void bracketItem(const TablePart &t, TableRows &rows, int32_t &c1, int32_t &c2, bool &columns) {
    size_t at = pos_;
    if (peek() != u'[') failAt("expected '[' in the structured reference", pos_);
    ++pos_;
    std::u16string item = columnName();
    ++pos_;
    if (specialItem(item, rows)) return;
    int32_t a = columnIndex(t, item, at), b = a;
    skipSpace();
    if (peek() == u':') {
      ++pos_;
      skipSpace();
      if (peek() != u'[') failAt("expected '[' after ':' in the structured reference", pos_);
      ++pos_;
      b = columnIndex(t, columnName(), pos_);
      ++pos_;
    }
    // The span comes in as all columns of the table. The first column item replaces it, and
    // `columns` records that; later items widen what is there. The corners may be written in
    // either order: [C]:[A] gives the same columns as [A]:[C].
    c1 = columns ? std::min(c1, std::min(a, b)) : std::min(a, b);
    c2 = columns ? std::max(c2, std::max(a, b)) : std::max(a, b);
    columns = true;
  }
  // The bracketed part after a table's name, at pos_ on its '['.
  Value structuredReference(const TablePart *t, size_t start) {
    if (!t) failAt("a structured reference outside a table", start);
    ++pos_;
    TableRows rows{false, false, false, false};
    // All columns unless an item names some, so Table1[#Headers] takes the whole header row.
    int32_t c1 = 0, c2 = int32_t(t->columns.size()) - 1;
    bool columns = false;
    if (peek() == u'@') {
      ++pos_;
      rows.thisRow = true;
      if (peek() == u'[') {
        bracketItem(*t, rows, c1, c2, columns);
      } else if (peek() != u']') {
        size_t at = pos_;
        c1 = c2 = columnIndex(*t, columnName(), at);
      }
    } else if (peek() == u'[') {
      for (;;) {
        bracketItem(*t, rows, c1, c2, columns);
        skipSpace();
        if (peek() != u',') break;
        ++pos_;
        skipSpace();
      }
    } else if (peek() != u']') {
      size_t at = pos_;
      std::u16string item = columnName();
      if (!specialItem(item, rows)) c1 = c2 = columnIndex(*t, item, at);
    }
    if (peek() != u']') failAt("expected ']' to close the structured reference", pos_);
    ++pos_;
    // Data rows are the default when no item chose rows, as in Table1[Col] or Table1[].
    if (!rows.headers && !rows.totals && !rows.thisRow) rows.data = true;
    return tableArea(*t, rows, c1, c2);
  }

  // The name a file writes a newer function under, without its prefix.
  static std::u16string_view WithoutPrefix(std::u16string_view name) {
    for (std::u16string_view prefix : {u"_xlfn.", u"_xlws.", u"_xludf."})
      if (name.size() > prefix.size() && EqualsIgnoreCase(name.substr(0, prefix.size()), prefix))
        return WithoutPrefix(name.substr(prefix.size()));
    return name;
  }
  // The last letter of `kinds` serves all further arguments: with two letters, argument 4 (counted
  // from 0) uses the second. Functions without a spec have no lazy arguments.
  static bool IsLazy(const FunctionSpec *spec, int index) {
    if (!spec) return false;
    size_t k = std::min(size_t(index), spec->kinds.size() - 1);
    return spec->kinds[k] == arg::kLazy;
  }
  // An argument whose function evaluates it only when needed: a Thunk op
  // followed by the argument's code, its length patched in afterwards.
  void lazyArgument() {
    size_t at = prog_->ops.size();
    emit(OpCode::Thunk);
    expression();
    // Counts the ops after the Thunk: with the Thunk at index 3 and its code at 4 to 6, size 7
    // gives 3. The op is reached by index, since the vector may have moved while the argument was
    // parsed.
    prog_->ops[at].arg = int32_t(prog_->ops.size() - at - 1);
  }
  // Argument `index`, evaluated before the call. A reference constant in a
  // reference place (R or V) of a function that reads only addresses is
  // noted as no prerequisite; its number arguments are read as usual.
  void argument(const FunctionSpec *spec, int index) {
    size_t first = prog_->ops.size();
    expression();
    // Only an argument that is a single op can be a bare reference. ROW(A1) qualifies; in
    // ROW(A1:INDEX(B1:B9,2)) the cells are needed to find the address, so they stay prerequisites.
    if (!spec || !(spec->flags & kAddressOnly) || prog_->ops.size() != first + 1) return;
    char kind = spec->kinds[std::min(size_t(index), spec->kinds.size() - 1)];
    if (kind != arg::kReference && kind != arg::kValues) return;
    const Op &op = prog_->ops[first];
    if (op.code == OpCode::PushConst &&
        prog_->consts[size_t(op.arg)].kind() == Value::Kind::Reference)
      prog_->addressOnly.push_back(op.arg);
  }
  // Omitted arguments count too, as `argc` includes each PushMissing. Unknown functions have no
  // spec to check against, and unsupported ones are let through with any count.
  void checkCount(const FunctionSpec *spec, std::u16string_view name, int argc, size_t start) {
    if (!spec || (spec->flags & kUnsupported) || (argc >= spec->minArgs && argc <= spec->maxArgs))
      return;
    std::string range = spec->minArgs == spec->maxArgs ? std::to_string(spec->minArgs)
                        : spec->maxArgs == kVariadic   ? "at least " + std::to_string(spec->minArgs)
                                                       : std::to_string(spec->minArgs) + " to " +
                                                           std::to_string(spec->maxArgs);
    failAt(ToUtf8(name) + " takes " + range + " argument" + (range == "1" ? "" : "s") + ", not " +
               std::to_string(argc),
           start);
  }

  // The arguments of a call up to its ')', at pos_ after its '(': each as
  // its kind in `spec` asks (null: every one evaluated first), an empty one
  // as PushMissing. Returns how many; `what` names the call in errors.
  int arguments(const FunctionSpec *spec, const std::string &what, size_t start) {
    int argc = 0;
    skipSpace();
    if (peek() == u')') {
      ++pos_;
      return 0;
    }
    for (;;) {
      skipSpace();
      if (peek() == u',' || peek() == u')')
        emit(OpCode::PushMissing);
      else if (IsLazy(spec, argc))
        lazyArgument();
      else
        argument(spec, argc);
      // The limit also keeps the count within the uint8_t `argc` of an op: 255 fits, 256 would
      // wrap to 0.
      if (++argc > kMaxArguments)
        failAt("more than " + std::to_string(kMaxArguments) + " arguments", pos_);
      skipSpace();
      if (peek() == u',') {
        ++pos_;
        continue;
      }
      if (peek() == u')') {
        ++pos_;
        return argc;
      }
      if (peek() == 0)
        failAt(
            "missing ')' for " + what + " (opened at position " + std::to_string(start + 1) + ")",
            pos_);
      fail(unexpected());
    }
  }

  void call(std::u16string_view written, size_t start) {
    enter(start);
    std::u16string_view name = WithoutPrefix(written);
    // These three have syntax or ops of their own and produce no Call op. Each of them calls
    // leave() for the enter() above.
    if (EqualsIgnoreCase(name, u"SINGLE")) return singleCall(start);
    if (EqualsIgnoreCase(name, u"LET")) return letCall(start);
    if (EqualsIgnoreCase(name, u"LAMBDA")) return lambdaCall(start);
    const FunctionSpec *spec = FindFunction(name);
    int32_t slot = resolve_(name);
    int argc = arguments(spec, "the call of " + ToUtf8(name), start);
    checkCount(spec, name, argc, start);
    emit(OpCode::Call, slot, uint8_t(argc));
    leave();
  }
  // The slot of the innermost LET name `name` in scope.
  std::optional<int32_t> local(std::u16string_view name) const {
    if (name.size() > 6 && EqualsIgnoreCase(name.substr(0, 6), u"_xlpm.")) name = name.substr(6);
    // Searches from the innermost name outwards, so a name bound again hides the earlier one until
    // its scope ends.
    for (size_t k = locals_.size(); k-- > 0;)
      if (EqualsIgnoreCase(locals_[k].first, name)) return locals_[k].second;
    return std::nullopt;
  }
  // A name that LET binds at pos_, followed by ','; nullopt (pos_ unchanged)
  // when the text there is not one.
  std::optional<std::u16string> letName() {
    size_t p = pos_;
    while (p < s_.size() && isNameChar(s_[p]) && s_[p] != u'$') ++p;
    size_t after = p;
    while (after < s_.size() && s_[after] == u' ') ++after;
    // The comma is what makes a word a binding. In LET(x,1,x+1) the first x is followed by ',' and
    // is bound; the second is followed by '+', so it starts the calculation.
    if (p == pos_ || after >= s_.size() || s_[after] != u',') return std::nullopt;
    std::u16string_view name = s_.substr(pos_, p - pos_);
    if (name.size() > 6 && (EqualsIgnoreCase(name.substr(0, 6), u"_xlpm.") ||
                            EqualsIgnoreCase(name.substr(0, 6), u"_xlop.")))
      name = name.substr(6);
    Value ref;
    size_t q = pos_;
    // A number or a cell address followed by a comma is not a binding. The test runs on the copy
    // q, so pos_ stays where the caller can still parse the text as an expression.
    if (isDigit(name[0]) || cellOrRange(q, at_.sheetId, ref)) return std::nullopt;
    pos_ = after + 1;
    return std::u16string(name);
  }
  // LET(name1, value1, [name2, value2, ...], calculation): each value is
  // calculated once, in order, and the names stand for it in what follows.
  void letCall(size_t start) {
    size_t scope = locals_.size();
    int pairs = 0;
    for (;;) {
      skipSpace();
      std::optional<std::u16string> name = letName();
      if (!name) break;
      skipSpace();
      expression();
      // The name enters the scope only after its value is parsed, so the value sees the earlier
      // binding: LET(x,1,x,x+1,x) stores 1 in slot 0, then slot 0 plus 1 in slot 1, and gives 2.
      int32_t slot = prog_->localCount++;
      emit(OpCode::SetLocal, slot);
      locals_.emplace_back(std::move(*name), slot);
      ++pairs;
      skipSpace();
      if (peek() != u',') failAt("LET needs a calculation after its names", pos_);
      ++pos_;
    }
    if (pairs == 0) failAt("LET takes a name and a value before its calculation", start);
    expression();
    skipSpace();
    if (peek() != u')')
      failAt(
          "missing ')' for the call of LET (opened at position " + std::to_string(start + 1) + ")",
          pos_);
    ++pos_;
    // Drops the names but not their slots: localCount keeps growing, so two LETs in one formula
    // never share a slot.
    locals_.resize(scope);
    leave();
  }

  // LAMBDA([param1, param2, ...,] calculation): a value that calculates when
  // called; its parameters are names of the calculation (optional ones are
  // saved as _xlop.name).
  void lambdaCall(size_t start) {
    size_t scope = locals_.size();
    LambdaCode code;
    code.firstParam = prog_->localCount;
    for (;;) {
      skipSpace();
      std::optional<std::u16string> name = letName();
      if (!name) break;
      // No expression is parsed between parameters, so their slots are consecutive, as
      // LambdaCode's firstParam and params require.
      locals_.emplace_back(std::move(*name), prog_->localCount++);
      ++code.params;
    }
    size_t index = prog_->lambdas.size();
    prog_->lambdas.push_back(code);
    size_t at = prog_->ops.size();
    emit(OpCode::MakeLambda, int32_t(index));
    expression();
    // The entry is looked up again by index because a LAMBDA inside the body may have grown the
    // vector. For LAMBDA(x,x+1) the body is PushLocal, PushConst, Add: with MakeLambda at 0 the
    // size is 4, giving length 3.
    prog_->lambdas[index].length = int32_t(prog_->ops.size() - at - 1);
    skipSpace();
    if (peek() != u')')
      failAt("missing ')' for the call of LAMBDA (opened at position " + std::to_string(start + 1) +
                 ")",
             pos_);
    ++pos_;
    locals_.resize(scope);
    leave();
  }
  // The arguments of a call of the value just emitted (a LAMBDA), at pos_
  // on its '('.
  void postfixCall() {
    size_t start = pos_++;
    enter(start);
    int argc = arguments(nullptr, "a call", start);
    emit(OpCode::CallValue, 0, uint8_t(argc));
    leave();
  }

  // A1# is the range the formula in A1 spills over, as files save it:
  // ANCHORARRAY(A1). An error literal cannot follow an operand, so a '#'
  // here is the operator.
  void spillOperator() {
    if (peek() != u'#') return;
    ++pos_;
    emit(OpCode::Call, resolve_(kSpillFunction), 1);
  }

  // SINGLE(x) is how files save '@x'.
  void singleCall(size_t start) {
    expression();
    skipSpace();
    if (peek() != u')')
      failAt("SINGLE takes 1 argument (opened at position " + std::to_string(start + 1) + ")",
             pos_);
    ++pos_;
    emit(OpCode::Single);
    leave();
  }

  // $?LETTERS ; returns false (pos unchanged) when absent.
  bool columnPart(size_t &p, int32_t &column, bool &fixed, bool &pastEdge) {
    size_t q = p;
    fixed = q < s_.size() && s_[q] == u'$';
    if (fixed) ++q;
    size_t b = q;
    int64_t c = 0;
    while (q < s_.size() && isLetter(s_[q]) && q - b < 4) {
      c = c * 26 + (FoldCase(s_[q]) - u'A' + 1);
      ++q;
    }
    if (q == b || (q < s_.size() && isLetter(s_[q]))) return false;
    // Recorded, not thrown: the word may still be no reference at all. "Rate" as a column lies far
    // past the edge, yet without a row number it is an ordinary name. Only callers that accept the
    // whole reference act on it.
    pastEdge = pastEdge || c > kMaxColumns;
    column = int32_t(c - 1);
    p = q;
    return true;
  }
  // Row 0 does not exist and is refused. At most nine digits are taken, so the result fits an
  // int32_t before the edge check is even made; a tenth digit makes it no row.
  bool rowPart(size_t &p, int32_t &row, bool &fixed, bool &pastEdge) {
    size_t q = p;
    fixed = q < s_.size() && s_[q] == u'$';
    if (fixed) ++q;
    size_t b = q;
    int64_t r = 0;
    while (q < s_.size() && isDigit(s_[q]) && q - b < 9) r = r * 10 + (s_[q++] - u'0');
    if (q == b || r == 0 || (q < s_.size() && isDigit(s_[q]))) return false;
    pastEdge = pastEdge || r > kMaxRows;
    row = int32_t(r - 1);
    p = q;
    return true;
  }
  // Keeps a reference from being cut out of a longer word: A1 in A1_total, A1( or A1! is part of a
  // name, call or sheet name.
  bool endsToken(size_t p) const {
    return p >= s_.size() || !(isNameChar(s_[p]) || s_[p] == u'(' || s_[p] == u'!');
  }
  Value makeRef(uint32_t sheet, int32_t r1, int32_t r2, int32_t c1, int32_t c2) {
    Area a{std::min(r1, r2), std::max(r1, r2), std::min(c1, c2), std::max(c1, c2)};
    return Value::reference(Reference{sheet, {a}});
  }
  // One corner coordinate of a reference as written.
  struct Coordinate {
    int32_t value;
    bool fixed;
  };
  // The reference of the corners (r1, c1) and (r2, c2) as written; in the
  // relative form, its coordinates that no $ fixes are held as offsets
  // from the cell (refRelative_ says which).
  Value writtenRef(uint32_t sheet, Coordinate r1, Coordinate r2, Coordinate c1, Coordinate c2) {
    refRelative_ = 0;
    if (form_ == ReferenceForm::Absolute || (r1.fixed && r2.fixed && c1.fixed && c2.fixed))
      return makeRef(sheet, r1.value, r2.value, c1.value, c2.value);
    // Written in row 9, a reference to row 7 is held as -2 and one to row 12 as 3; a $ keeps the
    // number itself.
    auto held = [&](Coordinate x, int32_t origin, uint8_t bit) {
      if (x.fixed) return x.value;
      refRelative_ |= bit;
      return x.value - origin;
    };
    // The corners stay unordered because their order can change with the cell. B1:$B$5 written in
    // row 9 is held as -9 and fixed 4; placed in row 19 that is rows 10 and 4, which
    // PlaceReference swaps.
    Area a{held(r1, at_.row, kRelativeFirstRow), held(r2, at_.row, kRelativeLastRow),
           held(c1, at_.column, kRelativeFirstColumn), held(c2, at_.column, kRelativeLastColumn)};
    return Value::reference(Reference{sheet, {a}});
  }
  void checkEdge(bool pastEdge, size_t start) {
    if (pastEdge) failAt("reference past the sheet's last row or column", start);
  }

  // A1, $A$1, A1:C10, A:C at p.
  bool cellOrRange(size_t &p, uint32_t sheet, Value &out) {
    size_t q = p;
    Coordinate c1, r1, c2, r2;
    bool pastEdge = false;
    if (!columnPart(q, c1.value, c1.fixed, pastEdge)) return false;
    size_t afterColumn = q;
    if (rowPart(q, r1.value, r1.fixed, pastEdge)) {
      if (q < s_.size() && s_[q] == u':') {
        size_t q2 = q + 1;
        // When the second corner is not a plain cell, the first is accepted alone and the ':' is
        // left for range() to handle as an operator.
        if (columnPart(q2, c2.value, c2.fixed, pastEdge) &&
            rowPart(q2, r2.value, r2.fixed, pastEdge) && endsToken(q2)) {
          checkEdge(pastEdge, p);
          out = writtenRef(sheet, r1, r2, c1, c2);
          p = q2;
          return true;
        }
      }
      if (!endsToken(q)) return false;
      checkEdge(pastEdge, p);
      out = writtenRef(sheet, r1, r1, c1, c1);
      p = q;
      return true;
    }
    q = afterColumn;
    if (q < s_.size() && s_[q] == u':') {
      size_t q2 = q + 1;
      if (columnPart(q2, c2.value, c2.fixed, pastEdge) && endsToken(q2)) {
        checkEdge(pastEdge, p);
        // Whole columns get their row corners as fixed, first to last row, so placing the formula
        // elsewhere moves only the columns.
        out = writtenRef(sheet, Coordinate{0, true}, Coordinate{kMaxRows - 1, true}, c1, c2);
        p = q2;
        return true;
      }
    }
    return false;
  }
  // 1:3, $1:$3 at p.
  bool rowRange(size_t &p, uint32_t sheet, Value &out) {
    size_t q = p;
    Coordinate r1, r2;
    bool pastEdge = false;
    if (!rowPart(q, r1.value, r1.fixed, pastEdge) || q >= s_.size() || s_[q] != u':') return false;
    ++q;
    if (!rowPart(q, r2.value, r2.fixed, pastEdge) || !endsToken(q)) return false;
    checkEdge(pastEdge, p);
    out = writtenRef(sheet, r1, r2, Coordinate{0, true}, Coordinate{kMaxColumns - 1, true});
    p = q;
    return true;
  }

  // One-cell references read directly by an operator become PushCell, which
  // reads the cell without building a reference value. Also works out the
  // deepest stack that the code needs.
  void optimise() {
    // Must come before the arithmetic check: it turns the references that operators read into
    // PushCell, and isArithmetic refuses a PushConst that holds a reference. A formula that is
    // only A1 has no operator, keeps PushConst and is not arithmetic.
    prog_->maxStack = simulate(0, prog_->ops.size());
    prog_->arithmetic = prog_->maxStack <= kArithmeticStack &&
                        std::all_of(prog_->ops.begin(), prog_->ops.end(),
                                    [&](const Op &op) { return isArithmetic(op); });
    if (!prog_->arithmetic) return;
    for (const Op &op : prog_->ops) {
      // Operators carry arg 0, so this picks constant 0 for them and the value goes unused. That
      // constant exists, as an arithmetic program pushes at least one operand.
      const Value &v = prog_->consts[size_t(op.arg)];
      Program::Operand o;
      if (op.code == OpCode::PushConst) {
        o.number = v.asNumber();
      } else if (op.code == OpCode::PushCell) {
        const Area &a = v.asReference().areas[0];
        uint8_t bits = IsRelative(*prog_, size_t(op.arg)) ? prog_->relative[size_t(op.arg)] : 0;
        o.sheetId = v.asReference().sheetId;
        o.row = a.firstRow;
        o.column = a.firstColumn;
        o.rowRelative = bits & kRelativeFirstRow;
        o.columnRelative = bits & kRelativeFirstColumn;
      } else {
        continue;
      }
      prog_->operands.push_back(o);
    }
  }
  // Whether `op` is one that a program run on plain doubles may hold.
  bool isArithmetic(const Op &op) const {
    switch (op.code) {
      case OpCode::PushConst:
        return prog_->consts[size_t(op.arg)].kind() == Value::Kind::Number;
      case OpCode::PushCell:
      case OpCode::Negate:
      case OpCode::Identity:
      case OpCode::Percent:
      case OpCode::Add:
      case OpCode::Subtract:
      case OpCode::Multiply:
      case OpCode::Divide:
      case OpCode::Power:
        return true;
      default:
        return false;
    }
  }

  // Simulates ops [begin, end) on a stack of their producers; a Thunk's code
  // runs on a stack of its own, so it is simulated apart. Returns the
  // deepest stack.
  int32_t simulate(size_t begin, size_t end) {
    // For each value on the stack, the index of the op that pushed it, or -1 when it cannot be
    // rewritten. The parser's code always pushes operands before it uses them, so consume() never
    // meets an empty stack.
    std::vector<int32_t> producers;
    int32_t maxStack = 0;
    auto consume = [&](bool byOperator) {
      int32_t producer = producers.back();
      producers.pop_back();
      if (!byOperator || producer < 0) return;
      Op &op = prog_->ops[size_t(producer)];
      if (op.code != OpCode::PushConst) return;
      // Only operators that want the cell's value allow this. Calls, reference operators, Single
      // and SetLocal pass false, since they may need the reference itself, not just what the cell
      // holds.
      if (IsOneCell(*prog_, size_t(op.arg))) op.code = OpCode::PushCell;
    };
    for (size_t i = begin; i < end; ++i) {
      const Op &op = prog_->ops[i];
      switch (op.code) {
        case OpCode::PushConst:
        case OpCode::PushCell:
        case OpCode::PushMissing:
          producers.push_back(int32_t(i));
          break;
        case OpCode::Name:
        case OpCode::PushLocal:
          producers.push_back(-1);
          break;
        case OpCode::SetLocal:
          consume(false);
          break;
        case OpCode::MakeLambda: {
          int32_t length = prog_->lambdas[size_t(op.arg)].length;
          maxStack = std::max(maxStack, simulate(i + 1, i + 1 + size_t(length)));
          i += size_t(length);
          producers.push_back(-1);
          break;
        }
        case OpCode::CallValue:
          // One more than the arguments: the LAMBDA under them is popped too.
          for (int k = 0; k <= op.argc; ++k) consume(false);
          producers.push_back(-1);
          break;
        case OpCode::Thunk:
          // The larger of the two depths is kept, not their sum, because the code has its own
          // stack. The skip then moves past that code, leaving one value on this stack.
          maxStack = std::max(maxStack, simulate(i + 1, i + 1 + size_t(op.arg)));
          i += size_t(op.arg);
          producers.push_back(-1);
          break;
        case OpCode::Negate:
        case OpCode::Identity:
        case OpCode::Percent:
          consume(true);
          producers.push_back(-1);
          break;
        case OpCode::Single:
          consume(false);
          producers.push_back(-1);
          break;
        case OpCode::Union:
        case OpCode::Range:
        case OpCode::Intersect:
          consume(false);
          consume(false);
          producers.push_back(-1);
          break;
        case OpCode::Call:
          for (int k = 0; k < op.argc; ++k) consume(false);
          producers.push_back(-1);
          break;
        // What remains are the operators with two operands, comparisons and Concat included, so a
        // cell next to any of them is read directly. A1+B1*2 pushes three values before the first
        // operator, giving a depth of 3.
        default:
          consume(true);
          consume(true);
          producers.push_back(-1);
          break;
      }
      maxStack = std::max(maxStack, int32_t(producers.size()));
    }
    return maxStack;
  }
};

}  // namespace

ParseResult ParseFormula(std::u16string_view text, const CellAddress &at, const Workbook &book,
                         const FunctionResolver &resolve, ReferenceForm form) {
  ParseResult out;
  // Checked before parsing, so the work is bounded too. The length counts UTF-16 units, and the
  // position given is that of the first one too many.
  if (text.size() > kMaxFormulaLength) {
    out.error = "formula too long (" + std::to_string(text.size()) + " characters, at most " +
                std::to_string(kMaxFormulaLength) + ") at position " +
                std::to_string(kMaxFormulaLength + 1);
    return out;
  }
  try {
    Parser(text, at, book, resolve, form, out).run();
  } catch (const ParseError &e) {
    // The result has either a program or an error. Notes gathered before the failure stay in it.
    out.program.reset();
    out.error = e.message;
  }
  return out;
}

bool PlaceReference(const Program &p, size_t k, const CellAddress &at, Area &out) {
  const Area &a = p.consts[k].asReference().areas[0];
  if (!IsRelative(p, k)) {
    out = a;
    return true;
  }
  uint8_t bits = p.relative[k];
  auto place = [&](int32_t held, uint8_t bit, int32_t origin, int32_t limit, int32_t &placed) {
    // Summed in 64 bits and checked before use, so an offset near the limits cannot overflow.
    // Offset -2 placed in row 1 gives -1 and returns false; `out` is then left as it was.
    int64_t v = int64_t(held) + ((bits & bit) ? origin : 0);
    placed = int32_t(v);
    return v >= 0 && v < limit;
  };
  int32_t r1, r2, c1, c2;
  if (!place(a.firstRow, kRelativeFirstRow, at.row, kMaxRows, r1) ||
      !place(a.lastRow, kRelativeLastRow, at.row, kMaxRows, r2) ||
      !place(a.firstColumn, kRelativeFirstColumn, at.column, kMaxColumns, c1) ||
      !place(a.lastColumn, kRelativeLastColumn, at.column, kMaxColumns, c2))
    return false;
  out = Area{std::min(r1, r2), std::max(r1, r2), std::min(c1, c2), std::max(c1, c2)};
  return true;
}

Value ConstantAt(const Program &p, size_t k, const CellAddress &at) {
  if (!IsRelative(p, k)) return p.consts[k];
  Area a;
  if (!PlaceReference(p, k, at, a)) return Value::error(ErrorCode::Ref);
  return Value::reference(Reference{p.consts[k].asReference().sheetId, {a}});
}

// Checks only references with relative parts, as fixed ones are the same in every cell. The loop
// may end before the last constant, since `relative` can be the shorter list.
bool PlacesAt(const Program &p, const CellAddress &at) {
  Area a;
  for (size_t k = 0; k < p.relative.size(); ++k)
    if (p.relative[k] != 0 && !PlaceReference(p, k, at, a)) return false;
  return true;
}

namespace {

// Constants compare as the same constant: numbers by their bits (0 and -0
// apart), arrays element by element.
bool SameConstant(const Value &a, const Value &b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Value::Kind::Number)
    return std::bit_cast<uint64_t>(a.asNumber()) == std::bit_cast<uint64_t>(b.asNumber());
  if (a.kind() != Value::Kind::Array) return a == b;
  const Array &x = a.asArray(), &y = b.asArray();
  if (x.rows != y.rows || x.columns != y.columns || x.cells.size() != y.cells.size()) return false;
  for (size_t k = 0; k < x.cells.size(); ++k)
    if (!SameConstant(x.cells[k], y.cells[k])) return false;
  return true;
}

// Folds in one value; the current hash is part of the sum, so the same values in another order
// give another hash.
void Mix(size_t &h, uint64_t v) { h ^= size_t(v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); }

}  // namespace

bool SameProgram(const Program &a, const Program &b) {
  // A program with problems equals none, not even itself, because its notes belong to one text.
  // `arithmetic` and `operands` need no comparison: they follow from the ops, constants and
  // relative bits compared here.
  if (a.problems || b.problems || a.ops.size() != b.ops.size() ||
      a.consts.size() != b.consts.size() || a.relative != b.relative ||
      a.positional != b.positional || a.addressOnly != b.addressOnly || a.owner != b.owner ||
      a.maxStack != b.maxStack || a.localCount != b.localCount ||
      a.lambdas.size() != b.lambdas.size())
    return false;
  for (size_t k = 0; k < a.ops.size(); ++k)
    if (a.ops[k].code != b.ops[k].code || a.ops[k].argc != b.ops[k].argc ||
        a.ops[k].arg != b.ops[k].arg)
      return false;
  for (size_t k = 0; k < a.lambdas.size(); ++k)
    if (a.lambdas[k].firstParam != b.lambdas[k].firstParam ||
        a.lambdas[k].params != b.lambdas[k].params || a.lambdas[k].length != b.lambdas[k].length)
      return false;
  for (size_t k = 0; k < a.consts.size(); ++k)
    if (!SameConstant(a.consts[k], b.consts[k])) return false;
  return true;
}

// Whatever is mixed in must also be compared by SameProgram, or equal programs could hash apart.
// The reverse is not needed: arrays and errors add only their kind, and programs that differ in
// them alone collide and are told apart by SameProgram.
size_t ProgramHash(const Program &p) {
  size_t h = p.ops.size();
  for (const Op &op : p.ops)
    Mix(h, uint64_t(op.code) | uint64_t(op.argc) << 8 | uint64_t(uint32_t(op.arg)) << 16);
  for (uint8_t bits : p.relative) Mix(h, bits);
  for (const Value &v : p.consts) {
    Mix(h, uint64_t(v.kind()));
    switch (v.kind()) {
      case Value::Kind::Number:
        Mix(h, std::bit_cast<uint64_t>(v.asNumber()));
        break;
      case Value::Kind::Text:
        Mix(h, std::hash<std::u16string>()(v.asText()));
        break;
      case Value::Kind::Reference: {
        const Reference &r = v.asReference();
        Mix(h, r.sheetId);
        for (const Area &a : r.areas) {
          // Relative corners can be negative. Without the cast to uint32_t a column of -1 would
          // widen to all ones and wipe out the row in the upper half.
          Mix(h, uint64_t(uint32_t(a.firstRow)) << 32 | uint32_t(a.firstColumn));
          Mix(h, uint64_t(uint32_t(a.lastRow)) << 32 | uint32_t(a.lastColumn));
        }
        break;
      }
      default:
        break;
    }
  }
  return h;
}

}  // namespace xllhost
