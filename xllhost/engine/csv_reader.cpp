// CSV files as sheets: RFC 4180 reading with Excel's typing of fields and a
// recovering parser that reports each problem with its line and column, and
// the writing of a sheet's values as CSV.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"
#include "xllhost/engine/workbook_reader.h"

namespace xllhost {

namespace {

// Problems of one kind reported in full before they are only counted.
constexpr int kReportsPerKind = 10;

enum Problem { InvalidUtf8, NulByte, TextAfterQuote, LongText, Count };

// The file's bytes in `out` (not zero-filled first: files may be large).
bool ReadWholeFile(const std::string &path, std::unique_ptr<char[]> &out, size_t &length,
                   std::string &error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  std::streamoff size = in.tellg();
  if (size < 0 || uint64_t(size) > uint64_t(SIZE_MAX / 2)) {
    error = "the file is too large to read";
    return false;
  }
  length = size_t(size);
  out.reset(new char[length + 1]);
  in.seekg(0);
  if (size > 0 && !in.read(out.get(), size)) {
    error = "read error";
    return false;
  }
  return true;
}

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

// Digits with an optional point and exponent and at most 15 significant
// digits: the digits form an exact integer below 2^53 and a power of ten up
// to 1E22 is exact, so one multiplication or division rounds correctly. Most
// fields of numeric files take this path; the others go to from_chars.
bool ParseShortDecimal(std::string_view s, double &out) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int kMaxDigits = 15, kMaxPower = 22;
  uint64_t m = 0;
  int digits = 0, scale = 0;
  bool point = false, anyDigit = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      anyDigit = true;
      if (digits > 0 || c != '0') ++digits;
      if (digits > kMaxDigits) return false;
      m = m * 10 + uint64_t(c - '0');
      if (point) --scale;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return false;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (i == s.size()) return false;
    int exponent = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9' || exponent > 1000) return false;
      exponent = exponent * 10 + (s[i] - '0');
    }
    scale += negative ? -exponent : exponent;
  }
  if (scale < -kMaxPower || scale > kMaxPower) return false;
  out = scale < 0 ? double(m) / kPowers[-scale] : double(m) * kPowers[scale];
  return true;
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
  if (!ParseShortDecimal(s.substr(b, e - b), v)) {
    auto res = std::from_chars(s.data() + b, s.data() + e, v, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != s.data() + e || !std::isfinite(v)) return false;
  }
  v = negative ? -v : v;
  out = percent ? v / 100 : v;
  return true;
}
class CsvParser {
 public:
  CsvParser(const std::string &path, std::string_view data, Workbook::Impl &w, Sheet &sheet,
            std::vector<std::string> &problems)
      : path_(path), d_(data), w_(w), sheet_(sheet), problems_(problems) {}

  void run() {
    if (d_.size() >= 3 && std::memcmp(d_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = lineStart_ = 3;
    while (pos_ < d_.size()) {
      if (row_ >= kMaxRows) {
        report(line_, 1, "rows past row " + std::to_string(kMaxRows) + " dropped");
        break;
      }
      readLine();
    }
    for (int k = 0; k < Problem::Count; ++k)
      if (counts_[k] > kReportsPerKind)
        problems_.push_back(path_ + ": " + std::to_string(counts_[k] - kReportsPerKind) +
                            " more places with " + kProblemNames[k]);
  }

 private:
  static constexpr const char *kProblemNames[Problem::Count] = {
      "invalid UTF-8", "NUL bytes", "text after a closing quote", "texts longer than a cell holds"};

  const std::string &path_;
  std::string_view d_;
  Workbook::Impl &w_;
  Sheet &sheet_;
  std::vector<std::string> &problems_;
  size_t pos_ = 0, lineStart_ = 0;
  int64_t line_ = 1;
  int32_t row_ = 0;
  int64_t firstLineFields_ = -1;
  bool raggedReported_ = false, wideReported_ = false;
  int counts_[Problem::Count] = {};
  std::string quoted_;
  std::u16string text_;

  void report(int64_t line, int64_t column, const std::string &what) {
    problems_.push_back(path_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
                        what);
  }
  void reportOnce(Problem kind, int64_t line, int64_t column, const std::string &what) {
    if (++counts_[kind] <= kReportsPerKind) report(line, column, what);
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
    if (fields > kMaxColumns && !wideReported_) {
      wideReported_ = true;
      report(lineOfRow, 1,
             std::to_string(fields) + " fields; fields past column XFD (" +
                 std::to_string(kMaxColumns) + ") dropped");
    }
    if (firstLineFields_ < 0) {
      firstLineFields_ = fields;
    } else if (fields != firstLineFields_ && !raggedReported_) {
      raggedReported_ = true;
      report(lineOfRow, 1,
             std::to_string(fields) + " fields where line 1 has " +
                 std::to_string(firstLineFields_) + "; rows kept as they are");
    }
    skipLineEnd();
    ++row_;
  }

  // Reads one field at pos_, leaving pos_ at the ',' or line end after it.
  void readField(int32_t column) {
    size_t start = pos_;
    int64_t line = line_, col = columnAt(start);
    if (pos_ < d_.size() && d_[pos_] == '"') {
      if (readQuoted(line, col)) return store(column, quoted_, line, col, true);
      // No closing quote: read the field again with the quote as a character.
      pos_ = start;
      line_ = line;
    }
    while (pos_ < d_.size()) {
      char c = d_[pos_];
      if (c == ',' || c == '\n' || c == '\r') break;
      ++pos_;
    }
    store(column, d_.substr(start, pos_ - start), line, col, false);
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
        report(line, col, "quoted field is not closed; its quote is read as a character");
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
      reportOnce(TextAfterQuote, line_, columnAt(pos_),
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
    if (first != '=' &&
        ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.' ||
         first == ' ') &&
        ParseNumber(raw, n)) {
      w_.putNumber(sheet_, row_, column, n);
      return;
    }
    if (first == 't' || first == 'T' || first == 'f' || first == 'F') {
      if (EqualsAsciiIgnoreCase(raw, "TRUE") || EqualsAsciiIgnoreCase(raw, "FALSE")) {
        w_.putValue(sheet_, row_, column, Value::boolean(first == 't' || first == 'T'));
        return;
      }
    }
    constexpr size_t kLongestErrorName = 7;  // "#VALUE!"
    if (first == '#' && raw.size() <= kLongestErrorName) {
      if (std::optional<ErrorCode> e = ErrorFromText(std::u16string(raw.begin(), raw.end()))) {
        w_.putValue(sheet_, row_, column, Value::error(*e));
        return;
      }
    }
    decode(raw, line, col, quoted);
    if (text_.size() > 1 && text_[0] == u'=') {
      w_.putFormula(sheet_, row_, column, text_.substr(1));
      return;
    }
    if (IsArrayFormula(text_)) {
      // {=formula}: an array formula whose range is as large as its result.
      w_.putFormula(sheet_, row_, column, text_.substr(2, text_.size() - 3));
      FormulaForm form;
      form.isArray = form.sizedByResult = true;
      form.arrayRange = Area{row_, row_, column, column};
      w_.forms[PackCell(sheet_.id, row_, column)] = std::move(form);
      return;
    }
    w_.putText(sheet_, row_, column, text_);
  }

  static bool IsArrayFormula(std::u16string_view t) {
    return t.size() > 3 && t[0] == u'{' && t[1] == u'=' && t.back() == u'}';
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
    bool ascii = true;
    for (char c : raw)
      if (static_cast<unsigned char>(c) >= 0x80 || c == 0) {
        ascii = false;
        break;
      }
    if (ascii) {
      text_.assign(raw.begin(), raw.end());
    } else {
      size_t bad = DecodeUtf8(raw, text_);
      if (bad != std::string_view::npos)
        reportOnce(InvalidUtf8, line, quoted ? col : col + int64_t(bad),
                   "invalid UTF-8 replaced by U+FFFD");
      size_t nul = text_.find(u'\0');
      if (nul != std::u16string::npos) {
        reportOnce(NulByte, line, col, "NUL byte replaced by U+FFFD");
        std::replace(text_.begin(), text_.end(), u'\0', char16_t(0xFFFD));
      }
    }
    if (text_.size() > kMaxTextLength) {
      std::string size = bytes > raw.size() ? std::to_string(bytes) + " bytes"
                                            : std::to_string(text_.size()) + " characters";
      reportOnce(LongText, line, col,
                 "text of " + size + " cut to the " + std::to_string(kMaxTextLength) +
                     " characters a cell holds");
      text_.resize(kMaxTextLength);
    }
  }
};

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
  std::unique_ptr<char[]> bytes;
  size_t length = 0;
  std::string error;
  if (!ReadWholeFile(path, bytes, length, error)) {
    problems.push_back(path + ": cannot read the file: " + error);
    return false;
  }
  std::string_view data(bytes.get(), length);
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
  CsvParser(path, data, w, *w.sheet(id), problems).run();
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
