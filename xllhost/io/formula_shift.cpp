// A lexer of formula text just fine enough to tell string literals, quoted
// sheet names, bracketed parts, error literals and words (names, numbers,
// A1 references) apart, and the three rewrites built on it.
#include "xllhost/io/formula_shift.h"

#include <algorithm>

#include "xllhost/engine/workbook.h"

namespace xllhost {

namespace {

enum class TokenKind { String, QuotedName, Bracket, Error, Word, Other };

struct Token {
  TokenKind kind;
  size_t begin, end;
};

template <typename Char>
bool IsLetter(Char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
template <typename Char>
bool IsDigit(Char c) {
  return c >= '0' && c <= '9';
}

bool IsWordChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'.' || c == u'$' || c == u'\\' || c == u'?' || c >= 0x80;
}

class Lexer {
 public:
  explicit Lexer(std::u16string_view s) : s_(s) {}

  // The next token, or false at the end of the text.
  bool next(Token &t) {
    if (pos_ >= s_.size()) return false;
    size_t b = pos_;
    char16_t c = s_[pos_];
    if (c == u'"' || c == u'\'') {
      skipQuoted(c);
      t = {c == u'"' ? TokenKind::String : TokenKind::QuotedName, b, pos_};
    } else if (c == u'[') {
      skipBracket();
      t = {TokenKind::Bracket, b, pos_};
    } else if (c == u'#' && pos_ + 1 < s_.size() && IsLetter(s_[pos_ + 1])) {
      ++pos_;
      while (pos_ < s_.size() &&
             (IsLetter(s_[pos_]) || IsDigit(s_[pos_]) || s_[pos_] == u'/' || s_[pos_] == u'_'))
        ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == u'!' || s_[pos_] == u'?')) ++pos_;
      t = {TokenKind::Error, b, pos_};
    } else if (IsWordChar(c)) {
      while (pos_ < s_.size() && IsWordChar(s_[pos_])) ++pos_;
      t = {TokenKind::Word, b, pos_};
    } else {
      ++pos_;
      t = {TokenKind::Other, b, pos_};
    }
    return true;
  }

  size_t position() const { return pos_; }
  void seek(size_t at) { pos_ = at; }

 private:
  std::u16string_view s_;
  size_t pos_ = 0;

  // Past a literal quoted with `q` (doubled inside), or to the end.
  void skipQuoted(char16_t q) {
    ++pos_;
    while (pos_ < s_.size()) {
      if (s_[pos_++] != q) continue;
      if (pos_ < s_.size() && s_[pos_] == q) {
        ++pos_;
        continue;
      }
      return;
    }
  }
  // Past a bracketed part with its nested brackets; ' escapes a bracket
  // inside structured references.
  void skipBracket() {
    int depth = 0;
    while (pos_ < s_.size()) {
      char16_t c = s_[pos_++];
      if (c == u'\'' && pos_ < s_.size()) {
        ++pos_;
      } else if (c == u'[') {
        ++depth;
      } else if (c == u']' && --depth == 0) {
        return;
      }
    }
  }
};

enum class PartKind { Cell, Column, Row };

// `w` as one side of a reference of the given kind.
template <typename Char>
bool ParsePart(std::basic_string_view<Char> w, PartKind kind, RefPart &p) {
  p = RefPart{};
  size_t i = 0;
  if (kind != PartKind::Row) {
    p.columnFixed = i < w.size() && w[i] == '$';
    if (p.columnFixed) ++i;
    size_t letters = 0;
    int64_t column = 0;
    while (i < w.size() && IsLetter(w[i]) && letters < 4) {
      column = column * 26 + ((w[i] | 0x20) - 'a' + 1);
      ++i;
      ++letters;
    }
    if (letters == 0 || letters > 3 || column > kMaxColumns) return false;
    p.hasColumn = true;
    p.column = int32_t(column - 1);
  }
  if (kind != PartKind::Column) {
    p.rowFixed = i < w.size() && w[i] == '$';
    if (p.rowFixed) ++i;
    size_t digits = 0;
    int64_t row = 0;
    while (i < w.size() && IsDigit(w[i]) && digits < 8) {
      row = row * 10 + (w[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || row < 1 || row > kMaxRows) return false;
    p.hasRow = true;
    p.row = int32_t(row - 1);
  }
  return i == w.size();
}

// Moves the relative parts of `p`; false when one moves off the sheet.
bool Move(RefPart &p, int32_t rows, int32_t columns) {
  if (p.hasColumn && !p.columnFixed) {
    int64_t c = int64_t(p.column) + columns;
    if (c < 0 || c >= kMaxColumns) return false;
    p.column = int32_t(c);
  }
  if (p.hasRow && !p.rowFixed) {
    int64_t r = int64_t(p.row) + rows;
    if (r < 0 || r >= kMaxRows) return false;
    p.row = int32_t(r);
  }
  return true;
}

// Appends `p` in A1 form, written from the end into a small buffer.
void AppendPart(const RefPart &p, std::u16string &out) {
  char16_t text[16];  // "$XFD$1048576" at most
  size_t at = sizeof text / sizeof text[0];
  if (p.hasRow) {
    for (int32_t r = p.row + 1; r > 0; r /= 10) text[--at] = char16_t(u'0' + r % 10);
    if (p.rowFixed) text[--at] = u'$';
  }
  if (p.hasColumn) {
    for (int32_t c = p.column + 1; c > 0; c = (c - 1) / 26)
      text[--at] = char16_t(u'A' + (c - 1) % 26);
    if (p.columnFixed) text[--at] = u'$';
  }
  out.append(text + at, sizeof text / sizeof text[0] - at);
}

constexpr std::u16string_view kRefError = u"#REF!";

// The reading behind moving a formula: each word that is a reference (alone
// or as one end of a range of the same kind) becomes a reference piece;
// everything between references becomes text pieces.
class ReferenceFinder {
 public:
  explicit ReferenceFinder(std::u16string_view s) : s_(s), lex_(s) {}

  std::vector<FormulaMover::Piece> run() {
    Token t;
    while (lex_.next(t)) {
      FormulaMover::Piece ref;
      if (t.kind == TokenKind::Word && reference(t, ref)) {
        pieces_.push_back(ref);
        continue;
      }
      if (pieces_.empty() || pieces_.back().isReference || pieces_.back().end != t.begin)
        pieces_.push_back(Span(t, false));
      else
        pieces_.back().end = t.end;
    }
    return std::move(pieces_);
  }

 private:
  std::u16string_view s_;
  Lexer lex_;
  std::vector<FormulaMover::Piece> pieces_;

  char16_t at(size_t i) const { return i < s_.size() ? s_[i] : u'\0'; }
  std::u16string_view word(const Token &t) const { return s_.substr(t.begin, t.end - t.begin); }

  static FormulaMover::Piece Span(const Token &t, bool isReference) {
    FormulaMover::Piece p;
    p.begin = t.begin;
    p.end = t.end;
    p.isReference = isReference;
    return p;
  }

  // A word followed by '(' is a function, by '!' a sheet, by '[' a table.
  bool isNameUse(const Token &t) const {
    char16_t n = at(t.end);
    return n == u'(' || n == u'!' || n == u'[';
  }

  // The word after a ':' right behind `t`, or false.
  bool rangeEnd(const Token &t, Token &end) {
    if (at(t.end) != u':') return false;
    size_t save = lex_.position();
    lex_.seek(t.end + 1);
    if (lex_.next(end) && end.kind == TokenKind::Word && !isNameUse(end)) return true;
    lex_.seek(save);
    return false;
  }

  // Whether `t` (with a range end after it) is a reference; `ref` then holds it.
  bool reference(const Token &t, FormulaMover::Piece &ref) {
    if (isNameUse(t)) return false;
    Token end;
    size_t save = lex_.position();
    ref = Span(t, true);
    for (PartKind kind : {PartKind::Column, PartKind::Row}) {
      if (!ParsePart(word(t), kind, ref.first)) continue;
      if (rangeEnd(t, end) && ParsePart(word(end), kind, ref.second)) return ref.isRange = true;
      lex_.seek(save);
    }
    if (!ParsePart(word(t), PartKind::Cell, ref.first)) return false;
    if (rangeEnd(t, end)) {
      if (ParsePart(word(end), PartKind::Cell, ref.second)) return ref.isRange = true;
      lex_.seek(save);
    }
    return true;
  }
};

constexpr std::u16string_view kPrefixes[] = {u"_xlfn.", u"_xlws.", u"_xlpm.", u"_xludf."};

bool StartsWithIgnoreCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if ((s[i] | 0x20) != (prefix[i] | 0x20)) return false;
  return true;
}

bool AllDigits(std::u16string_view s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (!IsDigit(c)) return false;
  return true;
}

}  // namespace

bool ParseCellName(std::string_view text, int32_t &row, int32_t &column) {
  RefPart p;
  if (text.empty() || text[0] == '$' || !ParsePart(text, PartKind::Cell, p) || p.rowFixed)
    return false;
  row = p.row;
  column = p.column;
  return true;
}

bool ParseAreaName(std::string_view text, Area &area) {
  size_t colon = text.find(':');
  int32_t r1, c1, r2, c2;
  if (!ParseCellName(text.substr(0, colon), r1, c1)) return false;
  if (colon == std::string_view::npos) {
    r2 = r1;
    c2 = c1;
  } else if (!ParseCellName(text.substr(colon + 1), r2, c2)) {
    return false;
  }
  area = {std::min(r1, r2), std::max(r1, r2), std::min(c1, c2), std::max(c1, c2)};
  return true;
}

FormulaMover::FormulaMover(std::u16string_view formula)
    : formula_(formula), pieces_(ReferenceFinder(formula_).run()) {}

std::u16string FormulaMover::movedBy(int32_t rows, int32_t columns) const {
  if (rows == 0 && columns == 0) return formula_;
  std::u16string out;
  std::u16string_view all(formula_);
  for (const Piece &p : pieces_) {
    if (!p.isReference) {
      out.append(all.substr(p.begin, p.end - p.begin));
      continue;
    }
    RefPart first = p.first, second = p.second;
    if (!Move(first, rows, columns) || (p.isRange && !Move(second, rows, columns))) {
      out += kRefError;
      continue;
    }
    AppendPart(first, out);
    if (p.isRange) {
      out += u':';
      AppendPart(second, out);
    }
  }
  return out;
}

std::u16string ShiftFormula(std::u16string_view formula, int32_t rows, int32_t columns) {
  if (rows == 0 && columns == 0) return std::u16string(formula);
  return FormulaMover(formula).movedBy(rows, columns);
}

std::u16string StripFunctionPrefixes(std::u16string_view formula) {
  std::u16string out;
  out.reserve(formula.size());
  Lexer lex(formula);
  Token t;
  while (lex.next(t)) {
    std::u16string_view w = formula.substr(t.begin, t.end - t.begin);
    if (t.kind == TokenKind::Word) {
      for (bool again = true; again;) {
        again = false;
        for (std::u16string_view p : kPrefixes)
          if (StartsWithIgnoreCase(w, p) && w.size() > p.size()) {
            w.remove_prefix(p.size());
            again = true;
          }
      }
    }
    out.append(w);
  }
  return out;
}

bool RefersToOtherWorkbook(std::u16string_view formula) {
  Lexer lex(formula);
  Token t;
  TokenKind previous = TokenKind::Other;
  while (lex.next(t)) {
    std::u16string_view w = formula.substr(t.begin, t.end - t.begin);
    // A bracket right after a word or another bracket belongs to a table.
    if (t.kind == TokenKind::Bracket && previous != TokenKind::Word &&
        previous != TokenKind::Bracket && w.size() >= 2 && AllDigits(w.substr(1, w.size() - 2)))
      return true;
    if (t.kind == TokenKind::QuotedName && w.size() > 2 && w[1] == u'[') {
      size_t close = w.find(u']');
      if (close != std::u16string_view::npos && AllDigits(w.substr(2, close - 2))) return true;
    }
    previous = t.kind;
  }
  return false;
}

}  // namespace xllhost
