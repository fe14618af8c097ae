// CSV files as sheets: RFC 4180 reading with Excel's typing of fields and a
// recovering parser that reports each problem with its line and column (a
// large file without quotes read in parts on several threads, to the same
// sheet), and the writing of a sheet's values as CSV.
#include <fast_float/fast_float.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/file_bytes.h"
#include "xllhost/engine/run_tasks.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"
#include "xllhost/engine/workbook_reader.h"

namespace xllhost {

namespace {

// Problems of one counted kind reported in full before they are only counted.
constexpr int kReportsPerKind = 10;

// What a problem is about: the counted kinds are reported kReportsPerKind
// times, then counted; the next three once per file; an unclosed quote
// each time.
enum Kind : uint8_t {
  InvalidUtf8,
  NulByte,
  TextAfterQuote,
  LongText,
  kCountedKinds,
  Ragged = kCountedKinds,
  Wide,
  RowsDropped,
  Unclosed,
  kKinds
};

// The part of a file read before the room for the rest is estimated.
constexpr size_t kSampleBytes = 1 << 16;
// Over the estimate, so that a file a little denser than its start does
// not double its columns at the very end.
constexpr double kRoomMargin = 1.125;

std::u16string SheetNameOf(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() > 4) {
    std::string ext = base.substr(base.size() - 4);
    for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".csv") base.resize(base.size() - 4);
  }
  return FromUtf8(base);
}

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Whether the decimal [first, last) has a non-zero digit before its exponent.
bool HasNonZeroDigit(const char *first, const char *last) {
  for (const char *p = first; p != last && *p != 'e' && *p != 'E'; ++p)
    if (*p >= '1' && *p <= '9') return true;
  return false;
}

// The number spelled from `first` on (digits, an optional point and
// exponent, a leading '-'), read by fast_float: where it ends, or null when
// no number in a double's range starts there. The caller checks the first
// character, as fast_float also reads "inf" and "nan". A number too small
// for a double comes back as 0 from fast_float; it is out of range as one
// too large is.
const char *ReadDecimal(const char *first, const char *last, double &out) {
  fast_float::from_chars_result res = fast_float::from_chars(first, last, out);
  if (res.ec != std::errc() || !std::isfinite(out)) return nullptr;
  if (out == 0 && HasNonZeroDigit(first, res.ptr)) return nullptr;
  return res.ptr;
}

// Whether a field that starts with `c` may be a number (ParseNumber reads it).
constexpr bool MayStartNumber(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == ' ';
}
// Whether a field that starts with `c` may be a logical value.
constexpr bool MayStartLogical(char c) { return c == 't' || c == 'T' || c == 'f' || c == 'F'; }
constexpr char kErrorStart = '#';
constexpr char kFormulaStart = '=';
constexpr char kArrayFormulaStart = '{';  // {=formula}
constexpr char kQuote = '"';

constexpr bool IsFieldEnd(char c) { return c == ',' || c == '\n' || c == '\r'; }

// What a byte is to the fast paths for plain fields: the end of a field; a
// byte a plain text cannot hold as it is (NUL, or past ASCII); a byte no
// plain text starts with, as it may start a field of another type (a
// number, logical, error, formula, a quoted field) or an empty one; the
// first byte of a plain number ("-12.5", "3E4").
enum ByteClass : uint8_t {
  kEndsField = 1,
  kNotPlainAscii = 2,
  kNotPlainTextStart = 4,
  kPlainNumberStart = 8
};
constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    char c = char(b);
    uint8_t k = 0;
    if (IsFieldEnd(c)) k |= kEndsField;
    if (b == 0 || b >= 0x80) k |= kNotPlainAscii;
    if (k != 0 || MayStartNumber(c) || MayStartLogical(c) || c == kErrorStart ||
        c == kFormulaStart || c == kArrayFormulaStart || c == kQuote)
      k |= kNotPlainTextStart;
    if ((c >= '0' && c <= '9') || c == '-') k |= kPlainNumberStart;
    classes[size_t(b)] = k;
  }
  return classes;
}();
uint8_t ClassOf(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

// Where the field that starts at `first` ends (its ',' or line end, or
// `last`) when each of its bytes is ASCII but NUL and it has no more bytes
// than a cell's text holds; null otherwise.
const char *EndOfPlainAscii(const char *first, const char *last) {
  // One byte past the longest text: a field that reaches it is too long.
  const char *limit = size_t(last - first) > kMaxTextLength ? first + kMaxTextLength + 1 : last;
  for (const char *p = first; p != limit; ++p)
    if (uint8_t k = ClassOf(*p); (k & (kEndsField | kNotPlainAscii)) != 0)
      return (k & kEndsField) != 0 ? p : nullptr;
  return size_t(limit - first) <= kMaxTextLength ? limit : nullptr;  // the file's end
}

// A field read as a number the way Excel reads "12", " 1.5E3 " or "50%".
bool ParseNumber(std::string_view s, double &out) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  if (b == e) return false;
  bool percent = s[e - 1] == '%';
  if (percent) --e;
  bool negative = false;
  if (b < e && (s[b] == '+' || s[b] == '-')) {
    negative = s[b] == '-';
    ++b;
  }
  if (b == e || !((s[b] >= '0' && s[b] <= '9') || s[b] == '.')) return false;
  double v = 0;
  if (ReadDecimal(s.data() + b, s.data() + e, v) != s.data() + e) return false;
  v = negative ? -v : v;
  out = percent ? v / 100 : v;
  return true;
}

// `raw` widened into `out` when it is ASCII without NUL bytes, in one pass
// over it; false otherwise (`out` then holds no text of use).
bool WidenAscii(std::string_view raw, std::u16string &out) {
  out.resize(raw.size());
  unsigned char outside = 0;  // the high bit of any non-ASCII byte or NUL
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    out[i] = char16_t(c);
    outside |= c | ((c == 0) << 7);
  }
  return (outside & 0x80) == 0;
}

// The problems of a file, or of a part of it, in file order: each kind up
// to its cap, with the count of all of that kind.
class Reports {
 public:
  // Keeps `text` (the whole message) when fewer than the cap of `kind` are kept.
  void add(Kind kind, std::string text) {
    if (++counts_[kind] <= kCaps[kind]) list_.push_back({kind, std::move(text)});
  }
  // Whether a report of `kind` is still kept: for the kinds not counted,
  // so that their message is only made when it is kept.
  bool wanted(Kind kind) const { return counts_[kind] < kCaps[kind]; }
  // Takes the reports of the part of the file after this one's.
  void append(Reports &&later) {
    for (int64_t k = 0; k < kKinds; ++k) counts_[k] += later.counts_[k];
    int64_t kept[kKinds] = {};
    for (const Entry &e : list_) ++kept[e.kind];
    for (Entry &e : later.list_)
      if (kept[e.kind]++ < kCaps[e.kind]) list_.push_back(std::move(e));
  }
  // Appends the messages kept to `problems`, then the count of each
  // counted kind past its cap.
  void finish(const std::string &path, std::vector<std::string> &problems) const {
    for (const Entry &e : list_) problems.push_back(e.text);
    for (int k = 0; k < kCountedKinds; ++k)
      if (counts_[k] > kReportsPerKind)
        problems.push_back(path + ": " + std::to_string(counts_[k] - kReportsPerKind) +
                           " more places with " + kCountedNames[k]);
  }

 private:
  static constexpr int64_t kCaps[kKinds] = {
      kReportsPerKind, kReportsPerKind, kReportsPerKind, kReportsPerKind, 1, 1, 1, INT64_MAX};
  static constexpr const char *kCountedNames[kCountedKinds] = {
      "invalid UTF-8", "NUL bytes", "text after a closing quote", "texts longer than a cell holds"};
  struct Entry {
    Kind kind;
    std::string text;
  };
  std::vector<Entry> list_;
  int64_t counts_[kKinds] = {};
};

// The form of a CSV array formula {=...}: its range is as large as its result.
FormulaForm SizedArrayForm(int32_t row, int32_t column) {
  FormulaForm form;
  form.isArray = form.sizedByResult = true;
  form.arrayRange = Area{row, row, column, column};
  return form;
}

// Stores the cells read straight into the sheet. The sink keeps references
// to the book and the sheet; the caller keeps them alive.
class BookSink {
 public:
  BookSink(Workbook::Impl &w, Sheet &sheet) : w_(w), sheet_(sheet), textsBefore_(w.texts.size()) {}

  void number(int32_t row, int32_t column, double n) {
    add(row, column, Workbook::Impl::NumberCell(n));
  }
  void value(int32_t row, int32_t column, const Value &v) { w_.putValue(sheet_, row, column, v); }
  void text(int32_t row, int32_t column, std::u16string_view t) {
    add(row, column, w_.textCell(t));
  }
  // A text of ASCII bytes without NUL, widened once, into its place in the
  // book's texts when no freed slot is there to reuse.
  void asciiText(int32_t row, int32_t column, std::string_view t) {
    if (!w_.freeTexts.empty()) {
      widened_.assign(t.begin(), t.end());
      return text(row, column, widened_);
    }
    Cell c;
    c.kind = CellKind::Text;
    c.index = w_.texts.addAscii(t);
    add(row, column, c);
  }
  void formula(int32_t row, int32_t column, std::u16string_view t, bool sizedArray) {
    w_.putFormula(sheet_, row, column, std::u16string(t));
    if (sizedArray) w_.forms[PackCell(sheet_.id, row, column)] = SizedArrayForm(row, column);
  }

  // Makes room, in every column and in the book's texts, for what the rest
  // of the file adds if it is `scale` times what was read so far: the
  // columns then grow once instead of by doublings, each of which copies
  // the column into fresh memory. Room a file does not use is address space
  // only, as no page of it is touched.
  void reserveForRest(double scale) {
    for (Column &c : sheet_.columns) c.reserve(size_t(double(c.cells.size()) * scale) + 1);
    w_.texts.reserve(w_.texts.size() + size_t(double(w_.texts.size() - textsBefore_) * scale));
  }

  Workbook::Impl &book() { return w_; }
  Sheet &sheet() { return sheet_; }
  size_t textsAdded() const { return w_.texts.size() - textsBefore_; }

 private:
  // Stores a number or text cell. Below a column's last cell, as every
  // cell of a line after the first is, it is appended here: the column's
  // first cell went through put(), which dropped the column's lookup index
  // and moved the book's generation, and nothing reads the sheet while the
  // file is read.
  void add(int32_t row, int32_t column, Cell cell) {
    if (size_t(column) < sheet_.columns.size()) [[likely]] {
      Column &c = sheet_.columns[size_t(column)];
      if (!c.rows.empty() && c.rows.back() < row) [[likely]]
        return c.append(row, cell);
    }
    w_.put(sheet_, row, column, cell);
  }

  Workbook::Impl &w_;
  Sheet &sheet_;
  size_t textsBefore_;
  std::u16string widened_;  // asciiText's text, when it goes to a freed slot
};

// Keeps the cells of a part of a file apart, numbering its texts and
// formulas from 0, for MergeParts to add after the parts before it.
class PartSink {
 public:
  struct Formula {
    int32_t row, column;
    size_t end;  // where its text ends in formulaChars
    bool sizedArray;
  };
  std::vector<Column> columns;  // rows, cells and formula rows only
  TextBlocks texts;
  std::vector<uint32_t> textPlaces;  // in `texts`, by the part's text number
  size_t textCharacters = 0;
  std::u16string formulaChars;
  std::vector<Formula> formulas;

  void number(int32_t row, int32_t column, double n) {
    append(row, column, Workbook::Impl::NumberCell(n));
  }
  void value(int32_t row, int32_t column, const Value &v) {
    std::optional<Cell> c = Workbook::Impl::ScalarCell(v);
    assert(c);  // the parser hands over logical values and errors only
    append(row, column, *c);
  }
  void text(int32_t row, int32_t column, std::u16string_view t) {
    appendText(row, column, texts.add(t), t.size());
  }
  // A text of ASCII bytes without NUL, widened once into its place.
  void asciiText(int32_t row, int32_t column, std::string_view t) {
    appendText(row, column, texts.addAscii(t), t.size());
  }
  void formula(int32_t row, int32_t column, std::u16string_view t, bool sizedArray) {
    Cell c;
    c.kind = CellKind::Formula;
    c.index = uint32_t(formulas.size());
    formulaChars.append(t);
    formulas.push_back(Formula{row, column, formulaChars.size(), sizedArray});
    append(row, column, c).formulaRows.push_back(row);
  }

  // Makes room for `cells[c]` cells in column c and `texts` texts.
  void reserve(const std::vector<size_t> &cells, size_t textCount) {
    columns.resize(cells.size());
    for (size_t c = 0; c < cells.size(); ++c) columns[c].reserve(cells[c]);
    textPlaces.reserve(textCount);
  }

 private:
  // Stores a text cell for the text of `characters` at `place` in `texts`.
  void appendText(int32_t row, int32_t column, uint32_t place, size_t characters) {
    Cell c;
    c.kind = CellKind::Text;
    c.index = uint32_t(textPlaces.size());
    textPlaces.push_back(place);
    textCharacters += characters;
    append(row, column, c);
  }
  Column &append(int32_t row, int32_t column, Cell c) {
    if (columns.size() <= size_t(column)) columns.resize(size_t(column) + 1);
    Column &col = columns[size_t(column)];
    col.append(row, c);
    return col;
  }
};

// The rows of a file from `from` on into a sink (BookSink or PartSink,
// which take numbers, logical values and errors, texts and formulas):
// fields typed as Excel types what is typed into a cell, problems kept with
// their line and column. The parser keeps references to all it is given;
// the caller keeps them alive.
template <typename Sink>
class CsvParser {
 public:
  // `line` and `row`: those of the line at `from`. `firstLineFields`: the
  // fields of line 1, or -1 when `from` is at line 1.
  CsvParser(const std::string &path, std::string_view data, Sink &sink, size_t from, int64_t line,
            int32_t row, int64_t firstLineFields)
      : path_(path),
        d_(data),
        sink_(sink),
        pos_(from),
        lineStart_(from),
        line_(line),
        row_(row),
        firstLineFields_(firstLineFields) {}

  // Reads the lines that start before `until`; false when the rest of the
  // file is dropped (rows past the last row of a sheet).
  bool run(size_t until) {
    while (pos_ < until && pos_ < d_.size()) {
      if (row_ >= kMaxRows) {
        reports_.add(RowsDropped,
                     place(line_, 1) + "rows past row " + std::to_string(kMaxRows) + " dropped");
        return false;
      }
      readLine();
    }
    return true;
  }

  size_t position() const { return pos_; }
  int64_t line() const { return line_; }
  int32_t row() const { return row_; }
  int64_t firstLineFields() const { return firstLineFields_; }
  Reports &reports() { return reports_; }

 private:
  const std::string &path_;
  std::string_view d_;
  Sink &sink_;
  size_t pos_, lineStart_;
  int64_t line_;
  int32_t row_;
  int64_t firstLineFields_;
  Reports reports_;
  std::string quoted_;
  std::u16string text_;

  std::string place(int64_t line, int64_t column) const {
    return path_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
  }
  void report(Kind kind, int64_t line, int64_t column, const std::string &what) {
    reports_.add(kind, place(line, column) + what);
  }
  int64_t columnAt(size_t at) const { return int64_t(at - lineStart_) + 1; }

  bool atLineEnd() const { return pos_ >= d_.size() || d_[pos_] == '\n' || d_[pos_] == '\r'; }
  void skipLineEnd() {
    if (pos_ < d_.size() && d_[pos_] == '\r') ++pos_;
    if (pos_ < d_.size() && d_[pos_] == '\n') ++pos_;
    ++line_;
    lineStart_ = pos_;
  }

  void readLine() {
    int64_t fields = 0;
    int64_t lineOfRow = line_;
    for (;;) {
      int32_t column = int32_t(std::min<int64_t>(fields, kMaxColumns));
      readField(column);
      ++fields;
      if (pos_ < d_.size() && d_[pos_] == ',') {
        ++pos_;
        continue;
      }
      break;
    }
    if (fields > kMaxColumns && reports_.wanted(Wide))
      report(Wide, lineOfRow, 1,
             std::to_string(fields) + " fields; fields past column XFD (" +
                 std::to_string(kMaxColumns) + ") dropped");
    if (firstLineFields_ < 0) {
      firstLineFields_ = fields;
    } else if (fields != firstLineFields_ && reports_.wanted(Ragged)) {
      report(Ragged, lineOfRow, 1,
             std::to_string(fields) + " fields where line 1 has " +
                 std::to_string(firstLineFields_) + "; rows kept as they are");
    }
    skipLineEnd();
    ++row_;
  }

  // Reads one field at pos_, leaving pos_ at the ',' or line end after it.
  void readField(int32_t column) {
    if (readPlainNumber(column) || readPlainText(column)) return;
    size_t start = pos_;
    int64_t line = line_, col = columnAt(start);
    if (pos_ < d_.size() && d_[pos_] == kQuote) {
      if (readQuoted(line, col)) return store(column, quoted_, line, col, true);
      // No closing quote: read the field again with the quote as a character.
      pos_ = start;
      line_ = line;
    }
    while (pos_ < d_.size() && !IsFieldEnd(d_[pos_])) ++pos_;
    store(column, d_.substr(start, pos_ - start), line, col, false);
  }

  // The field at pos_ when it is a plain number ("-12.5", "3E4": what most
  // cells of numeric files hold), read and stored in one pass over its bytes
  // with pos_ left after it; false, pos_ unchanged, for any other field,
  // which store() then types by the general rules.
  bool readPlainNumber(int32_t column) {
    const char *first = d_.data() + pos_, *last = d_.data() + d_.size();
    // After a '-', what fast_float reads that is no number of ParseNumber
    // ("-inf", "-nan") is not finite: ReadDecimal refuses it.
    if (first == last || (ClassOf(*first) & kPlainNumberStart) == 0) return false;
    double n;
    const char *end = ReadDecimal(first, last, n);
    if (end == nullptr || (end != last && (ClassOf(*end) & kEndsField) == 0)) return false;
    if (column < kMaxColumns) sink_.number(row_, column, n);
    pos_ = size_t(end - d_.data());
    return true;
  }

  // The field at pos_ when it is a text of ASCII bytes without NUL, no
  // longer than a cell holds, that starts with no byte of another type's
  // field ("item12", "Name 4": the texts of most files): stored straight
  // from the file's bytes, with pos_ left after it. False, pos_ unchanged,
  // for any other field, which store() then types by the general rules.
  bool readPlainText(int32_t column) {
    const char *first = d_.data() + pos_, *last = d_.data() + d_.size();
    if (first == last || (ClassOf(*first) & kNotPlainTextStart) != 0) return false;
    const char *end = EndOfPlainAscii(first, last);
    if (end == nullptr) return false;
    if (column < kMaxColumns)
      sink_.asciiText(row_, column, std::string_view(first, size_t(end - first)));
    pos_ = size_t(end - d_.data());
    return true;
  }

  // A quoted field into quoted_; false (pos_ unchanged for the caller) when
  // the closing quote is missing.
  bool readQuoted(int64_t line, int64_t col) {
    quoted_.clear();
    size_t p = pos_ + 1;
    int64_t lines = 0;
    size_t lastLineStart = lineStart_;
    for (;;) {
      size_t q = d_.find('"', p);
      if (q == std::string_view::npos) {
        report(Unclosed, line, col, "quoted field is not closed; its quote is read as a character");
        return false;
      }
      for (size_t k = p; k < q; ++k)
        if (d_[k] == '\n' || (d_[k] == '\r' && (k + 1 >= d_.size() || d_[k + 1] != '\n'))) {
          ++lines;
          lastLineStart = k + 1;
        }
      quoted_.append(d_.data() + p, q - p);
      if (q + 1 < d_.size() && d_[q + 1] == '"') {
        quoted_ += '"';
        p = q + 2;
        continue;
      }
      pos_ = q + 1;
      break;
    }
    line_ += lines;
    lineStart_ = lastLineStart;
    if (!atLineEnd() && d_[pos_] != ',') {
      report(TextAfterQuote, line_, columnAt(pos_),
             "text after the closing quote of a field; kept as part of the field");
      size_t b = pos_;
      while (!atLineEnd() && d_[pos_] != ',') ++pos_;
      quoted_.append(d_.data() + b, pos_ - b);
    }
    return true;
  }

  void store(int32_t column, std::string_view raw, int64_t line, int64_t col, bool quoted) {
    if (raw.empty() || column >= kMaxColumns) return;
    double n;
    char first = raw[0];
    if (MayStartNumber(first) && ParseNumber(raw, n)) {
      sink_.number(row_, column, n);
      return;
    }
    if (MayStartLogical(first)) {
      if (EqualsAsciiIgnoreCase(raw, "TRUE") || EqualsAsciiIgnoreCase(raw, "FALSE")) {
        sink_.value(row_, column, Value::boolean(first == 't' || first == 'T'));
        return;
      }
    }
    constexpr size_t kLongestErrorName = 7;  // "#VALUE!"
    if (first == kErrorStart && raw.size() <= kLongestErrorName) {
      if (std::optional<ErrorCode> e = ErrorFromText(std::u16string(raw.begin(), raw.end()))) {
        sink_.value(row_, column, Value::error(*e));
        return;
      }
    }
    decode(raw, line, col, quoted);
    std::u16string_view t = text_;
    if (t.size() > 1 && t[0] == char16_t(kFormulaStart))
      return sink_.formula(row_, column, t.substr(1), false);
    // {=formula}: an array formula whose range is as large as its result.
    if (IsArrayFormula(t)) return sink_.formula(row_, column, t.substr(2, t.size() - 3), true);
    sink_.text(row_, column, t);
  }

  static bool IsArrayFormula(std::u16string_view t) {
    return t.size() > 3 && t[0] == char16_t(kArrayFormulaStart) &&
           t[1] == char16_t(kFormulaStart) && t.back() == u'}';
  }

  // raw -> text_, with NUL and invalid UTF-8 replaced by U+FFFD.
  void decode(std::string_view raw, int64_t line, int64_t col, bool quoted) {
    text_.clear();
    // Past four bytes per character the text is cut anyway: decode no more.
    size_t bytes = raw.size();
    if (bytes > 4 * kMaxTextLength) {
      size_t cut = 4 * kMaxTextLength;
      while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;
      raw = raw.substr(0, cut);
    }
    if (!WidenAscii(raw, text_)) {
      text_.clear();
      size_t bad = DecodeUtf8(raw, text_);
      if (bad != std::string_view::npos)
        report(InvalidUtf8, line, quoted ? col : col + int64_t(bad),
               "invalid UTF-8 replaced by U+FFFD");
      size_t nul = text_.find(u'\0');
      if (nul != std::u16string::npos) {
        report(NulByte, line, col, "NUL byte replaced by U+FFFD");
        std::replace(text_.begin(), text_.end(), u'\0', char16_t(0xFFFD));
      }
    }
    if (text_.size() > kMaxTextLength) {
      std::string size = bytes > raw.size() ? std::to_string(bytes) + " bytes"
                                            : std::to_string(text_.size()) + " characters";
      report(LongText, line, col,
             "text of " + size + " cut to the " + std::to_string(kMaxTextLength) +
                 " characters a cell holds");
      text_.resize(kMaxTextLength);
    }
  }
};

// A part of a file read on its own: its bytes, and the line and row it starts at.
struct Part {
  size_t begin = 0, end = 0;
  int64_t line = 0;
  int32_t row = 0;
};

// The least bytes of a part: smaller files are read on one thread.
constexpr size_t kPartBytes = size_t(1) << 20;
// Parts per thread, so that a thread slowed down by others does not hold up the end.
constexpr size_t kPartsPerThread = 2;

// The line ends in [begin, end) of `d` (with the unended last line of the
// file), or -1 when a quote is among the bytes.
int64_t CountLines(std::string_view d, size_t begin, size_t end) {
  const char *first = d.data() + begin, *last = d.data() + end;
  if (std::memchr(first, '"', end - begin) != nullptr) return -1;
  int64_t lines = std::count(first, last, '\n');
  // A CR alone ends a line too; most files have none, or only before LFs.
  for (const char *cr = first;
       (cr = static_cast<const char *>(std::memchr(cr, '\r', size_t(last - cr)))) != nullptr; ++cr)
    if (cr + 1 == d.data() + d.size() || cr[1] != '\n') ++lines;
  if (end == d.size() && end > begin && d[end - 1] != '\n' && d[end - 1] != '\r') ++lines;
  return lines;
}

// Splits the file from `from` (line `line`, row `row`) into parts that
// start at line starts, for `threads` threads; none when the rest is too
// small or holds a quote (a quoted field may hold line ends, so only a
// reading from the start finds where its lines end). Of the parts that
// start past the last row of a sheet only the first is kept: it reports
// the rows dropped.
std::vector<Part> PlanParts(std::string_view d, size_t from, int64_t line, int32_t row,
                            unsigned threads) {
  size_t rest = d.size() - from;
  size_t count = std::min<size_t>(size_t(threads) * kPartsPerThread, rest / kPartBytes);
  if (threads < 2 || count < 2) return {};
  std::vector<Part> parts;
  for (size_t k = 0, begin = from; k < count && begin < d.size(); ++k) {
    size_t end = k + 1 == count ? d.size() : from + rest / count * (k + 1);
    if (end < begin) end = begin;
    const void *lf = std::memchr(d.data() + end, '\n', d.size() - end);
    end = lf == nullptr || k + 1 == count ? d.size()
                                          : size_t(static_cast<const char *>(lf) - d.data()) + 1;
    parts.push_back(Part{begin, end, 0, 0});
    begin = end;
  }
  std::vector<int64_t> lines(parts.size());
  RunTasks(parts.size(), threads,
           [&](size_t k) { lines[k] = CountLines(d, parts[k].begin, parts[k].end); });
  for (size_t k = 0; k < parts.size(); ++k) {
    if (lines[k] < 0) return {};
    if (int64_t(row) > kMaxRows) {
      parts.resize(k);
      break;
    }
    parts[k].line = line;
    parts[k].row = row;
    line += lines[k];
    row = int32_t(std::min<int64_t>(int64_t(row) + lines[k], int64_t(kMaxRows) + 1));
  }
  return parts;
}

// Adds the texts and formulas of the parts to the book, in file order.
void MergeTextsAndFormulas(Workbook::Impl &w, uint32_t sheetId, std::vector<PartSink> &parts) {
  for (PartSink &p : parts) {
    w.texts.append(std::move(p.texts), p.textPlaces, p.textCharacters);
    std::vector<uint32_t>().swap(p.textPlaces);
    size_t from = 0;
    for (const PartSink::Formula &f : p.formulas) {
      std::u16string_view text = std::u16string_view(p.formulaChars).substr(from, f.end - from);
      w.addFormula(CellAddress{sheetId, f.row, f.column}, text);
      if (f.sizedArray)
        w.forms[PackCell(sheetId, f.row, f.column)] = SizedArrayForm(f.row, f.column);
      from = f.end;
    }
    std::u16string().swap(p.formulaChars);
  }
}

// Appends column `c` of the parts to `to`, their texts and formulas
// numbered on from `textBase` and `formulaBase` of each part.
void MergeColumn(Column &to, size_t c, std::vector<PartSink> &parts,
                 const std::vector<uint32_t> &textBase, const std::vector<uint32_t> &formulaBase) {
  size_t cells = to.cells.size();
  for (PartSink &p : parts)
    if (c < p.columns.size()) cells += p.columns[c].cells.size();
  to.reserve(cells);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (c >= parts[k].columns.size()) continue;
    Column &from = parts[k].columns[c];
    to.rows.insert(to.rows.end(), from.rows.begin(), from.rows.end());
    for (Cell cell : from.cells) {
      if (cell.kind == CellKind::Text) cell.index += textBase[k];
      if (cell.kind == CellKind::Formula) cell.index += formulaBase[k];
      to.cells.push_back(cell);
    }
    to.formulaRows.insert(to.formulaRows.end(), from.formulaRows.begin(), from.formulaRows.end());
    from = Column();
  }
  to.index.reset();
}

// Adds the parts' cells to the sheet after those there, in file order:
// texts and formulas numbered on from the book's, on `threads` threads (one
// for the texts and formulas, the others a column each). The parts' memory
// is given back as they are added.
void MergeParts(Workbook::Impl &w, Sheet &sheet, std::vector<PartSink> &parts, unsigned threads) {
  std::vector<uint32_t> textBase(parts.size()), formulaBase(parts.size());
  size_t texts = w.texts.size(), formulas = w.formulas.size(), width = sheet.columns.size();
  for (size_t k = 0; k < parts.size(); ++k) {
    textBase[k] = uint32_t(texts);
    formulaBase[k] = uint32_t(formulas);
    texts += parts[k].textPlaces.size();
    formulas += parts[k].formulas.size();
    width = std::max(width, parts[k].columns.size());
  }
  bool added = formulas > w.formulas.size();
  w.texts.reserve(texts);
  w.formulas.reserve(formulas);
  sheet.columns.resize(width);
  RunTasks(width + 1, threads, [&](size_t task) {
    if (task == 0) return MergeTextsAndFormulas(w, sheet.id, parts);
    MergeColumn(sheet.columns[task - 1], task - 1, parts, textBase, formulaBase);
  });
  ++w.generation;
  if (added) ++w.formulaLayout;
}

// The bytes read between two givings back of the file's pages.
constexpr size_t kReleaseStep = size_t(1) << 20;

// Reads with `parser` the lines that start before `until`, giving back the
// pages of `bytes` from `from` on behind it as it goes; false as run() is.
template <typename Sink>
bool RunReleasing(CsvParser<Sink> &parser, FileBytes &bytes, size_t from, size_t until) {
  while (parser.position() < until) {
    if (!parser.run(std::min(until, parser.position() + kReleaseStep))) return false;
    bytes.release(from, parser.position());
    from = parser.position();
  }
  return true;
}

// Reads the rest of the file of `bytes` after `first` stopped on `threads`
// threads, when it is large and free of quotes, giving back the file's
// pages behind each part; false, nothing read, otherwise.
bool ReadRestInParts(const std::string &path, FileBytes &bytes, CsvParser<BookSink> &first,
                     BookSink &book, unsigned threads) {
  std::string_view d = bytes.view();
  // Texts are numbered on from the book's last: no slot is reused.
  if (!book.book().freeTexts.empty()) return false;
  std::vector<Part> plan = PlanParts(d, first.position(), first.line(), first.row(), threads);
  if (plan.empty()) return false;
  // Room in each part for what it holds if it is like the part read.
  double perByte = kRoomMargin / double(first.position());
  std::vector<size_t> cells;
  for (const Column &c : book.sheet().columns) cells.push_back(c.cells.size());
  std::vector<PartSink> sinks(plan.size());
  std::vector<Reports> reports(plan.size());
  RunTasks(plan.size(), threads, [&](size_t k) {
    const Part &p = plan[k];
    double scale = double(p.end - p.begin) * perByte;
    std::vector<size_t> room(cells.size());
    for (size_t c = 0; c < cells.size(); ++c) room[c] = size_t(double(cells[c]) * scale) + 1;
    sinks[k].reserve(room, size_t(double(book.textsAdded()) * scale));
    CsvParser<PartSink> parser(path, d, sinks[k], p.begin, p.line, p.row, first.firstLineFields());
    RunReleasing(parser, bytes, p.begin, p.end);
    reports[k] = std::move(parser.reports());
  });
  for (Reports &r : reports) first.reports().append(std::move(r));
  MergeParts(book.book(), book.sheet(), sinks, threads);
  return true;
}

void AppendCsvField(std::u16string_view text, std::string &out) {
  bool quote = text.find_first_of(u",\"\r\n") != std::u16string_view::npos;
  if (!quote) return AppendUtf8(text, out);
  out += '"';
  size_t from = 0;
  for (size_t q; (q = text.find(u'"', from)) != std::u16string_view::npos; from = q + 1) {
    AppendUtf8(text.substr(from, q + 1 - from), out);
    out += '"';
  }
  AppendUtf8(text.substr(from), out);
  out += '"';
}

// Makes every formula of the sheet without a form of its own a
// dynamic-array formula anchored at its cell.
void MakeFormulasDynamic(Workbook::Impl &w, const Sheet &sheet) {
  for (size_t c = 0; c < sheet.columns.size(); ++c)
    for (int32_t row : sheet.columns[c].formulaRows) {
      FormulaForm form;
      form.isArray = form.isDynamic = true;
      form.arrayRange = Area{row, row, int32_t(c), int32_t(c)};
      w.forms.try_emplace(PackCell(sheet.id, row, int32_t(c)), std::move(form));
    }
}

}  // namespace

bool CsvReader::read(const std::string &path, Workbook &book, std::vector<std::string> &problems) {
  FileBytes bytes;
  std::string error;
  if (!bytes.open(path, error)) {
    problems.push_back(path + ": cannot read the file: " + error);
    return false;
  }
  std::string_view data = bytes.view();
  if (data.size() >= 2 &&
      ((data[0] == '\xFF' && data[1] == '\xFE') || (data[0] == '\xFE' && data[1] == '\xFF'))) {
    problems.push_back(path + ":1:1: a UTF-16 file; CSV files are read as UTF-8");
    return false;
  }
  std::u16string name = SheetNameOf(path);
  if (name.empty()) {
    problems.push_back(path + ": no sheet name in the file name");
    return false;
  }
  if (book.findSheet(name)) {
    problems.push_back(path + ": a sheet named '" + ToUtf8(name) + "' is already open");
    return false;
  }
  uint32_t id = book.addSheet(name);
  Workbook::Impl &w = book.impl();
  BookSink sink(w, *w.sheet(id));
  size_t start = data.size() >= 3 && std::memcmp(data.data(), "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  CsvParser<BookSink> first(path, data, sink, start, 1, 0, -1);
  unsigned threads = threads_ != 0 ? threads_ : MachineThreads();
  if (first.run(kSampleBytes) && first.position() < data.size() &&
      !ReadRestInParts(path, bytes, first, sink, threads)) {
    sink.reserveForRest(double(data.size()) / double(first.position()) * kRoomMargin);
    RunReleasing(first, bytes, 0, data.size());
  }
  first.reports().finish(path, problems);
  if (bytes.shortened())
    problems.push_back(path +
                       ": the file was shortened while it was read; what it no longer held "
                       "was read as NUL bytes");
  if (dynamicArrays_) MakeFormulasDynamic(w, *w.sheet(id));
  return true;
}

bool WriteSheetCsv(Evaluator &ev, uint32_t sheetId, const std::string &path, std::string &error) {
  Workbook::Impl &w = ev.impl().w;
  const Sheet *sheet = w.sheet(sheetId);
  if (!sheet) {
    error = "no sheet with id " + std::to_string(sheetId);
    return false;
  }
  int32_t lastRow = -1, lastColumn = -1;
  for (size_t c = 0; c < sheet->columns.size(); ++c)
    if (!sheet->columns[c].rows.empty()) {
      lastColumn = int32_t(c);
      lastRow = std::max(lastRow, sheet->columns[c].rows.back());
    }
  // The cells of array formulas' ranges are written too, though not stored.
  bool members = false;
  for (const Evaluator::Impl::ArrayBlock &b : ev.impl().arrayBlocks()) {
    if (b.sheetId != sheetId) continue;
    ev.impl().formulaValue(b.formula);  // fits a range sized by its result
    const Area &r = b.range;
    lastRow = std::max(lastRow, r.lastRow);
    lastColumn = std::max(lastColumn, r.lastColumn);
    members = true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<size_t> cursor(size_t(lastColumn + 1), 0);
  std::string buffer;
  constexpr size_t kFlushSize = 1 << 20;
  for (int32_t row = 0; row <= lastRow; ++row) {
    for (int32_t c = 0; c <= lastColumn; ++c) {
      if (c > 0) buffer += ',';
      // Re-fetched each time: calculating a formula may not move cells, but
      // the column object is cheap to look up.
      const std::vector<Column> &columns = w.sheet(sheetId)->columns;
      static const Column kNoColumn;
      const Column &col = size_t(c) < columns.size() ? columns[size_t(c)] : kNoColumn;
      size_t &i = cursor[size_t(c)];
      if (i >= col.rows.size() || col.rows[i] != row) {
        if (!members) continue;
        std::optional<std::u16string> t = ScalarToText(ev.cellValue(CellAddress{sheetId, row, c}));
        if (t) AppendCsvField(*t, buffer);
        continue;
      }
      Cell cell = col.cells[i++];
      if (cell.kind == CellKind::Number) {
        buffer += NumberToText(cell.number);
      } else if (cell.kind == CellKind::Text) {
        AppendCsvField(w.texts[cell.index], buffer);
      } else {
        Value v = ev.impl().valueOf(cell);
        std::optional<std::u16string> t = ScalarToText(v);
        if (t) AppendCsvField(*t, buffer);
      }
    }
    buffer += '\n';
    if (buffer.size() >= kFlushSize) {
      out.write(buffer.data(), std::streamsize(buffer.size()));
      buffer.clear();
    }
  }
  out.write(buffer.data(), std::streamsize(buffer.size()));
  out.close();
  if (!out) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace xllhost
