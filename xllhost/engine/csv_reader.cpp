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

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// A file's bytes: a regular file mapped where the system maps files (no copy
// and no fresh memory, whatever its size), anything else read whole. The
// object owns the mapping or the buffer; the view lives as long as it does.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes &) = delete;
  FileBytes &operator=(const FileBytes &) = delete;
  ~FileBytes() {
#ifndef _WIN32
    if (mapped_ != nullptr) munmap(mapped_, length_);
#endif
  }

  // Opens `path`; false, with `error` saying why, when it cannot be read.
  bool open(const std::string &path, std::string &error) {
#ifndef _WIN32
    if (map(path)) return true;
#endif
    return ReadWholeFile(path, buffer_, length_, error);
  }
  std::string_view view() const {
    return std::string_view(mapped_ != nullptr ? mapped_ : buffer_.get(), length_);
  }

 private:
  char *mapped_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  size_t length_ = 0;

#ifndef _WIN32
  // Maps a non-empty regular file; false when it is none or cannot be mapped
  // (then it is read, which reports what is wrong with it).
  bool map(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                   uint64_t(st.st_size) <= uint64_t(SIZE_MAX / 2);
    void *p =
        regular ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (p == MAP_FAILED) return false;
    mapped_ = static_cast<char *>(p);
    length_ = size_t(st.st_size);
    return true;
  }
#endif
};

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

// The number spelled from `first` on (digits, an optional point and
// exponent, a leading '-'), read by from_chars: where it ends, or null when
// no finite number starts there. The caller checks the first character, as
// from_chars also reads "inf" and "nan".
const char *ReadDecimal(const char *first, const char *last, double &out) {
  auto res = std::from_chars(first, last, out, std::chars_format::general);
  if (res.ec != std::errc() || !std::isfinite(out)) return nullptr;
  return res.ptr;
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

// One file's rows into one sheet: fields typed as Excel types what is typed
// into a cell, problems appended to `problems` with their line and column.
// The parser keeps references to all it is given; the caller keeps them alive.
class CsvParser {
 public:
  CsvParser(const std::string &path, std::string_view data, Workbook::Impl &w, Sheet &sheet,
            std::vector<std::string> &problems)
      : path_(path), d_(data), w_(w), sheet_(sheet), problems_(problems) {}

  void run() {
    if (d_.size() >= 3 && std::memcmp(d_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = lineStart_ = 3;
    size_t textsBefore = w_.texts.size();
    bool reserved = false;
    while (pos_ < d_.size()) {
      if (row_ >= kMaxRows) {
        report(line_, 1, "rows past row " + std::to_string(kMaxRows) + " dropped");
        break;
      }
      readLine();
      if (!reserved && pos_ >= kSampleBytes) {
        reserveForRest(w_.texts.size() - textsBefore);
        reserved = true;
      }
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

  // The part of a file read before the room for the rest is estimated.
  static constexpr size_t kSampleBytes = 1 << 16;

  // Makes room, in every column and in the book's texts (`textsRead` of
  // them came from the part read), for what the rest of the file adds if it
  // is like the part read: the columns then grow once instead of by
  // doublings, each of which copies the column into fresh memory. Room a
  // file does not use is address space only, as no page of it is touched.
  void reserveForRest(size_t textsRead) {
    double scale = double(d_.size()) / double(pos_) * kRoomMargin;
    auto grow = [scale](auto &v) { v.reserve(size_t(double(v.size()) * scale) + 1); };
    for (Column &c : sheet_.columns) {
      grow(c.rows);
      grow(c.cells);
    }
    w_.texts.reserve(w_.texts.size() + size_t(double(textsRead) * scale));
  }
  // Over the estimate, so that a file a little denser than its start does
  // not double its columns at the very end.
  static constexpr double kRoomMargin = 1.125;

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

  static bool IsFieldEnd(char c) { return c == ',' || c == '\n' || c == '\r'; }

  // Reads one field at pos_, leaving pos_ at the ',' or line end after it.
  void readField(int32_t column) {
    if (readPlainNumber(column)) return;
    size_t start = pos_;
    int64_t line = line_, col = columnAt(start);
    if (pos_ < d_.size() && d_[pos_] == '"') {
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
    const char *digit = first != last && *first == '-' ? first + 1 : first;
    if (digit == last || *digit < '0' || *digit > '9') return false;
    double n;
    const char *end = ReadDecimal(first, last, n);
    if (end == nullptr || (end != last && !IsFieldEnd(*end))) return false;
    if (column < kMaxColumns) w_.putNumber(sheet_, row_, column, n);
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
