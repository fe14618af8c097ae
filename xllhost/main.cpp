// xllhost's command line: loads XLLs as Excel does, then lists what they
// registered (info), plays the Add-in Manager (manager add|remove),
// recalculates workbooks, .xlsx or CSV (calc), runs a command of an XLL on
// one and recalculates it (run), or evaluates formulas (eval).
// Exit codes are listed in README.md and in ExitCode below.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/crash_guard.h"
#include "xllhost/bridge/loader.h"
#include "xllhost/bridge/time_limit.h"
#include "xllhost/bridge/user_break.h"
#include "xllhost/engine/dates.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/run_tasks.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook.h"
#include "xllhost/engine/workbook_reader.h"
#include "xllhost/io/book_files.h"
#include "xllhost/io/saved_compare.h"
#include "xllhost/io/xlsx_reader.h"
#include "xllhost/io/xlsx_writer.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

using namespace xllhost;

namespace {

// When several apply, the largest code is the exit code.
enum ExitCode {
  kSuccess = 0,
  kInternalError = 1,
  kUsageError = 2,
  kUnusableInput = 3,
  kMismatch = 4,
  kCheckFailed = 5,
  kLoadFailed = 6,
  kCrashed = 7,
  kTimedOut = 8
};

const char kDefaultAddin[] = "QUIBLON.xll";
const char kDefaultSheet[] = "Sheet1";
// --now's word for the workbook's own last-saved time.
const char kSavedTime[] = "saved";

void Error(const std::string &line) { std::fprintf(stderr, "xllhost: %s\n", line.c_str()); }

void Out(const std::string &line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

std::string Quote(std::u16string_view s) { return "\"" + ToUtf8(s) + "\""; }

// A value as Excel shows it as text; an array as {a,b;c,d}.
std::string ValueText(Evaluator &ev, const Value &value) {
  // The two common kinds go straight to UTF-8, without a copy of the value
  // or a trip through UTF-16: calc prints one per formula cell.
  if (value.kind() == Value::Kind::Number) return NumberToText(value.asNumber());
  if (value.kind() == Value::Kind::Text) return ToUtf8(value.asText());
  Value v = value.kind() == Value::Kind::Reference ? ev.dereference(value) : value;
  if (v.kind() == Value::Kind::Array) {
    const Array &a = v.asArray();
    std::string s = "{";
    for (int32_t r = 0; r < a.rows; r++) {
      if (r > 0) s += ";";
      for (int32_t c = 0; c < a.columns; c++) {
        if (c > 0) s += ",";
        s += ValueText(ev, a.at(r, c));
      }
    }
    return s + "}";
  }
  if (v.kind() == Value::Kind::Missing) return std::string();
  std::optional<std::u16string> t = ScalarToText(v);
  return t ? ToUtf8(*t) : std::string();
}

// Prints every formula cell as "sheet<TAB>cell<TAB>=formula<TAB>value", a
// line each. Each line is built in one reused buffer and the sheet's name is
// converted once per run of cells of a sheet: a book may hold millions.
void PrintFormulaCells(Evaluator &ev, Workbook &book) {
  std::string line, sheetName;
  std::optional<uint32_t> namedSheet;
  for (const CellAddress &at : ev.formulaCells()) {
    if (namedSheet != at.sheetId) {
      sheetName = ToUtf8(book.sheetName(at.sheetId));
      namedSheet = at.sheetId;
    }
    line.assign(sheetName);
    line += '\t';
    line += CellName(at.row, at.column);
    line += "\t=";
    AppendUtf8(ev.formulaText(at), line);
    line += '\t';
    line += ValueText(ev, ev.cellValue(at));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
}

std::string Place(Workbook &book, const CellAddress &at) {
  return ToUtf8(book.sheetName(at.sheetId)) + "!" + CellName(at.row, at.column);
}

// "B3" or "$B$3" to 0-based row and column.
std::optional<CellAddress> ParseCell(std::string_view s, uint32_t sheet) {
  size_t i = 0;
  int64_t column = 0, row = 0;
  if (i < s.size() && s[i] == '$') i++;
  size_t letters = i;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i])) && i - letters < 4)
    column = column * 26 + (std::toupper(static_cast<unsigned char>(s[i++])) - 'A' + 1);
  if (i == letters || column > kMaxColumns) return std::nullopt;
  if (i < s.size() && s[i] == '$') i++;
  size_t digits = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && row <= kMaxRows)
    row = row * 10 + (s[i++] - '0');
  if (i == digits || i != s.size() || row < 1 || row > kMaxRows) return std::nullopt;
  return CellAddress{sheet, int32_t(row - 1), int32_t(column - 1)};
}

// Splits one CSV record (RFC 4180 quoting); false on an unterminated quote.
bool SplitCsv(const std::string &line, std::vector<std::string> &fields, size_t &badColumn) {
  fields.assign(1, std::string());
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        i++;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
      badColumn = i + 1;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return !quoted;
}

// Compares computed values with those of an expectations file (CSV of
// sheet, cell, value; an optional header "sheet,cell,value"). Returns the
// exit code this contributes.
int CompareExpected(Evaluator &ev, Workbook &book, const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Error("cannot open the expectations file " + path);
    return kUnusableInput;
  }
  int code = kSuccess;
  size_t mismatches = 0, compared = 0;
  std::string line;
  std::vector<std::string> fields;
  for (size_t number = 1; std::getline(in, line); number++) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string where = path + ":" + std::to_string(number);
    size_t badColumn = 0;
    if (!SplitCsv(line, fields, badColumn)) {
      Error(where + ":" + std::to_string(badColumn) + ": quoted field is not closed");
      code = kUnusableInput;
      continue;
    }
    if (number == 1 && fields.size() == 3 && fields[0] == "sheet" && fields[1] == "cell") continue;
    if (fields.size() != 3) {
      Error(where + ": expected 3 fields (sheet, cell, value), found " +
            std::to_string(fields.size()));
      code = kUnusableInput;
      continue;
    }
    std::optional<uint32_t> sheet = book.findSheet(FromUtf8(fields[0]));
    if (!sheet) {
      Error(where + ": no sheet named \"" + fields[0] + "\"");
      code = kUnusableInput;
      continue;
    }
    std::optional<CellAddress> at = ParseCell(fields[1], *sheet);
    if (!at) {
      Error(where + ": \"" + fields[1] + "\" is not a cell address such as B3");
      code = kUnusableInput;
      continue;
    }
    compared++;
    std::string got = ValueText(ev, ev.cellValue(*at));
    if (got != fields[2]) {
      mismatches++;
      std::string formula = ToUtf8(ev.formulaText(*at));
      Error("mismatch at " + Place(book, *at) + (formula.empty() ? "" : " (=" + formula + ")") +
            ": expected \"" + fields[2] + "\", got \"" + got + "\"");
    }
  }
  if (mismatches > 0) {
    Error(std::to_string(mismatches) + " of " + std::to_string(compared) +
          " expected values differ (" + path + ")");
    return std::max(code, int(kMismatch));
  }
  return code;
}

// What was read besides the cells: the last-saved time of a workbook file
// (as docProps/core.xml states it) and the file it came from.
struct ReadResult {
  int code = kSuccess;
  std::string savedAt, savedFrom;
};

// Reads the workbook files: one .xlsx/.xlsm workbook, or CSV sheets (the
// reader is chosen by the content). Problems go to standard error; notes
// too, without changing the exit code. The sheets that could be read stay
// in `book`. With `dynamicArrays`, CSV formulas are dynamic-array formulas;
// a large CSV file or sheet of a workbook is read on up to `threads` threads.
ReadResult ReadBooks(const std::vector<std::string> &files, Workbook &book, bool dynamicArrays,
                     unsigned threads) {
  ReadResult result;
  for (const std::string &file : files) {
    std::string why;
    std::unique_ptr<WorkbookReader> reader = ReaderFor(file, why);
    if (!reader) {
      Error(why);
      result.code = kUnusableInput;
      continue;
    }
    if (auto *csv = dynamic_cast<CsvReader *>(reader.get())) {
      csv->setDynamicArrays(dynamicArrays);
      csv->setThreads(threads);
    }
    auto *xlsx = dynamic_cast<XlsxReader *>(reader.get());
    if (xlsx && files.size() > 1) {
      Error(file + " is a workbook file: it must be the only book given");
      result.code = kUsageError;
      return result;
    }
    if (xlsx) xlsx->setThreads(threads);
    std::vector<std::string> problems;
    bool usable = reader->read(file, book, problems);
    for (const std::string &p : problems) Error(p);
    if (!usable && problems.empty()) Error("cannot read the workbook " + file);
    if (!usable || !problems.empty()) result.code = kUnusableInput;
    if (!xlsx) continue;
    for (const std::string &n : xlsx->notes()) Error("note: " + n);
    result.savedAt = xlsx->savedAt();
    result.savedFrom = file;
  }
  return result;
}

// A moment given as YYYY-MM-DD, optionally followed by THH:MM, :SS, a
// fraction of a second and Z (W3C date-time, as docProps/core.xml has it).
struct Moment {
  int year = 0, month = 0, day = 0;
  double seconds = 0;  // into the day
};

// Reads `n` digits at text[i] into `out`, moving i past them.
bool ReadDigits(std::string_view text, size_t &i, size_t n, int &out) {
  if (text.size() - i < n) return false;
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + n, out);
  if (ec != std::errc() || end != text.data() + i + n) return false;
  i += n;
  return true;
}

bool ReadMark(std::string_view text, size_t &i, char mark) {
  if (i >= text.size() || text[i] != mark) return false;
  ++i;
  return true;
}

// The moment `text` states; nullopt when it is not one of the forms above
// or names a day or time that does not exist.
std::optional<Moment> ParseMoment(std::string_view text) {
  constexpr int kMaxHour = 23, kMaxMinute = 59, kMaxSecond = 59;
  size_t i = 0;
  Moment m;
  if (!ReadDigits(text, i, 4, m.year) || !ReadMark(text, i, '-') ||
      !ReadDigits(text, i, 2, m.month) || !ReadMark(text, i, '-') || !ReadDigits(text, i, 2, m.day))
    return std::nullopt;
  std::chrono::year_month_day day{std::chrono::year{m.year}, std::chrono::month{unsigned(m.month)},
                                  std::chrono::day{unsigned(m.day)}};
  if (!day.ok()) return std::nullopt;
  if (ReadMark(text, i, 'T')) {
    int hh = 0, mm = 0, ss = 0;
    if (!ReadDigits(text, i, 2, hh) || !ReadMark(text, i, ':') || !ReadDigits(text, i, 2, mm))
      return std::nullopt;
    double fraction = 0;
    if (ReadMark(text, i, ':')) {
      if (!ReadDigits(text, i, 2, ss)) return std::nullopt;
      if (i < text.size() && text[i] == '.') {
        size_t start = i;
        while (++i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        }
        if (i == start + 1) return std::nullopt;
        std::from_chars(text.data() + start, text.data() + i, fraction);
      }
    }
    if (hh > kMaxHour || mm > kMaxMinute || ss > kMaxSecond) return std::nullopt;
    m.seconds = hh * 3600.0 + mm * 60.0 + ss + fraction;
  }
  ReadMark(text, i, 'Z');
  if (i != text.size()) return std::nullopt;
  return m;
}

// Pins the clock for --now: a moment, or the book's last-saved time.
// Returns the exit code this contributes.
int PinClock(Evaluator &ev, const std::string &now, const ReadResult &read) {
  std::string text = now;
  if (now == kSavedTime) {
    if (read.savedAt.empty()) {
      Error(
          "--now saved: the workbook states no last-saved time (docProps/core.xml "
          "dcterms:modified); the clock is not pinned");
      return kUnusableInput;
    }
    text = read.savedAt;
  }
  constexpr double kSecondsPerDay = 86400;
  std::optional<Moment> m = ParseMoment(text);
  std::optional<double> day =
      m ? CalendarDateToSerial(m->year, m->month, m->day, ev.workbook().date1904()) : std::nullopt;
  if (!day) {
    std::string source = now == kSavedTime ? " (the time saved in " + read.savedFrom + ")" : "";
    Error("--now: \"" + text + "\"" + source +
          " is not a date-time of the workbook's date system, such as 2026-07-30T14:38:00; the "
          "clock is not pinned");
    return kUnusableInput;
  }
  ev.pinClock(*day + m->seconds / kSecondsPerDay);
  return kSuccess;
}

// Compares every formula cell's value with the saved one, lists the
// differences and a summary on standard error. Returns the exit code this
// contributes.
// Writes one tab-separated line per formula cell of a comparison: sheet,
// cell, outcome, the functions its formula and the formulas it reads call,
// the formula, the saved and the computed value. Returns false when the
// file cannot be written.
// A text for one field of a tab-separated line: tabs, line breaks and
// backslashes written as \t, \n, \r and \\.
std::string TsvField(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool WriteComparisonReport(Evaluator &ev, Workbook &book, const SavedComparison &c,
                           const std::string &path) {
  static constexpr const char *kOutcomeNames[] = {"agrees", "differs", "unsaved", "volatile"};
  std::ofstream out(path, std::ios::binary);
  out << "sheet\tcell\toutcome\tfunctions\tformula\tsaved\tcomputed\n";
  std::vector<std::u16string> functions;
  CellAddress lastAnchor{0, -1, -1};
  for (const CellOutcome &o : c.outcomes) {
    if (!(o.anchor == lastAnchor)) functions = ev.functionsUsed(o.anchor);
    lastAnchor = o.anchor;
    std::string names;
    for (const std::u16string &f : functions) {
      if (!names.empty()) names += ',';
      names += ToUtf8(f);
    }
    const Value *saved = book.savedValue(o.cell);
    out << TsvField(ToUtf8(book.sheetName(o.cell.sheetId))) << '\t'
        << CellName(o.cell.row, o.cell.column) << '\t' << kOutcomeNames[size_t(o.outcome)] << '\t'
        << names << "\t=" << TsvField(ToUtf8(ev.formulaText(o.anchor))) << '\t'
        << TsvField(saved ? ComparedValueText(*saved) : "") << '\t'
        << TsvField(ComparedValueText(ev.cellValue(o.cell))) << '\n';
  }
  return bool(out.flush());
}

int CompareSaved(Evaluator &ev, Workbook &book, const NumberRule &rule, bool clockPinned,
                 const std::string &report) {
  SavedComparison c = CompareWithSaved(ev, rule, clockPinned, !report.empty());
  for (const SavedDifference &d : c.differences) {
    std::string formula = "=" + ToUtf8(ev.formulaText(d.anchor));
    if (!(d.anchor == d.cell)) formula += " at " + CellName(d.anchor.row, d.anchor.column);
    Error("differs from the saved value at " + Place(book, d.cell) + " (" + formula + "): saved " +
          ComparedValueText(d.saved) + ", computed " + ComparedValueText(d.computed));
  }
  Error("expect-saved: " + std::to_string(c.compared) + " cells compared, " +
        std::to_string(c.agreeing) + " agree, " + std::to_string(c.differences.size()) +
        " differ; not compared: " + std::to_string(c.withoutSaved) + " without a saved value, " +
        std::to_string(c.volatileCells) + " depending on a volatile function");
  if (!report.empty() && !WriteComparisonReport(ev, book, c, report)) {
    Error("cannot write the comparison report " + report);
    return kUnusableInput;
  }
  return c.differences.empty() ? kSuccess : kMismatch;
}

// Writes the calculated book: one .xlsx/.xlsm file (its parts deflated on
// `threads` threads), or one CSV per sheet into a folder. Returns the exit
// code this contributes.
int WriteOutput(Evaluator &ev, Workbook &book, const std::string &out, unsigned threads) {
  std::string error;
  std::error_code ec;
  if (IsWorkbookFileName(out)) {
    // Its folder is made as --out DIR makes its own; a failure shows in the write.
    std::filesystem::path folder = std::filesystem::path(out).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    XlsxWriteOptions options;
    options.threads = threads;
    if (WriteXlsx(ev, out, error, options)) return kSuccess;
    Error("cannot write " + out + ": " + error);
    return kUnusableInput;
  }
  int code = kSuccess;
  std::filesystem::create_directories(out, ec);
  for (uint32_t sheet : book.sheets()) {
    std::string path =
        (std::filesystem::path(out) / (ToUtf8(book.sheetName(sheet)) + ".csv")).string();
    if (!WriteSheetCsv(ev, sheet, path, error)) {
      Error("cannot write " + path + ": " + error);
      code = kUnusableInput;
    }
  }
  return code;
}

// The threads a recalculation uses unless --threads says: the machine's
// cores (1 where the system cannot tell), at most kMaxThreads.
constexpr unsigned kMaxThreads = 1024;
unsigned DefaultThreads() { return std::min(MachineThreads(), kMaxThreads); }

struct Options {
  std::vector<std::string> addins;
  bool check = false;
  bool trace = false;
  std::vector<std::string> books;
  std::string out;
  std::string expect;
  bool expectSaved = false;
  std::optional<double> tolerance;
  std::string report;
  std::string now;
  std::optional<uint64_t> seed;
  unsigned threads = DefaultThreads();  // recalculation's threads
  bool dynamicArrays = false;           // CSV formulas (and eval's) as dynamic-array formulas
  int repeat = 1;
  std::vector<std::string> sheets;
  std::string book;
  std::vector<std::string> formulas;
  std::string managerAction;
  std::string command;            // run: the command's name
  std::optional<double> timeout;  // seconds
};

// One recalculation, bracketed for the bridge: progress, then the user
// break cleared and the XLLs' event handlers run.
std::vector<Diagnostic> Recalculate(Bridge &bridge, Evaluator &ev) {
  bridge.beginRecalculation();
  std::vector<Diagnostic> diagnostics = ev.recalculate();
  bridge.endRecalculation();
  return diagnostics;
}

// Whether the work was cut short: the time limit passed, or Ctrl-C.
bool CutShort(const std::optional<TimeLimit> &limit) {
  return Interrupted() || (limit && limit->expired());
}

// Says why the work was cut short, if it was; returns the exit code this
// contributes.
int ReportCutShort(const Options &o, const std::optional<TimeLimit> &limit) {
  if (!CutShort(limit)) return kSuccess;
  std::string why = Interrupted()
                        ? std::string("interrupted (Ctrl-C)")
                        : "the time limit of " + NumberToText(*o.timeout) + " s passed (--timeout)";
  Error(why + ": the recalculation in progress was cancelled and nothing after it ran; the " +
        "values are as they stood");
  return kTimedOut;
}

int Run(const Options &o, CLI::App *info, CLI::App *manager, CLI::App *calc, CLI::App *eval,
        CLI::App *run) {
  Workbook book;
  int code = kSuccess;
  ReadResult read;
  bool recalculates = calc->parsed() || run->parsed();
  if (recalculates) read = ReadBooks(o.books, book, o.dynamicArrays, o.threads);
  if (eval->parsed())
    read = ReadBooks(o.book.empty() ? o.sheets : std::vector{o.book}, book, o.dynamicArrays,
                     o.threads);
  if (read.code == kUsageError) return kUsageError;
  code = std::max(code, read.code);
  if (book.sheets().empty()) {
    if (recalculates) {
      Error("no sheet could be read from the workbook files");
      return kUnusableInput;
    }
    book.addSheet(FromUtf8(kDefaultSheet));
  }
  Evaluator ev(book);
  DefineBuiltins(ev);
  if (!o.now.empty()) code = std::max(code, PinClock(ev, o.now, read));
  if (o.seed) ev.seedRandom(*o.seed);
  ev.setThreads(o.threads);
  BridgeOptions bo;
  bo.check = o.check;
  bo.trace = o.trace;
  Bridge bridge(book, ev, bo);

  std::vector<std::string> addins = o.addins;
  if (addins.empty()) addins.push_back(ProgramFolder() + kDefaultAddin);
  for (const std::string &path : addins) {
    std::string error;
    if (!bridge.load(path, error)) {
      Error(error);
      return kLoadFailed;
    }
  }
  // The limit covers the XLLs' work on the book: opening them, the
  // recalculations, the command and the event handlers.
  std::optional<TimeLimit> limit;
  if (o.timeout) limit.emplace(*o.timeout, kTimedOut);
  bool adding = manager->parsed() && o.managerAction == "add";
  for (size_t i = 0; i < bridge.addinCount(); i++) {
    if (adding && !bridge.callAuto(i, "xlAutoAdd"))
      Error(bridge.addinPath(i) + " exports no xlAutoAdd");
    bridge.callAuto(i, "xlAutoOpen");
    if (manager->parsed() && !adding && !bridge.callAuto(i, "xlAutoRemove"))
      Error(bridge.addinPath(i) + " exports no xlAutoRemove");
  }

  if (info->parsed()) {
    for (size_t i = 0; i < bridge.addinCount(); i++) {
      Out(bridge.addinPath(i));
      std::optional<Value> title = bridge.managerInfo(i, 1);
      if (!title)
        Out("  Add-in Manager title: (none: no xlAddInManagerInfo12 or xlAddInManagerInfo)");
      else if (title->kind() == Value::Kind::Text)
        Out("  Add-in Manager title: " + Quote(title->asText()));
      else
        Out("  Add-in Manager title: " + ValueText(ev, *title));
      for (const Registration &r : bridge.registrations()) {
        if (r.addin != i || !r.active) continue;
        Out((r.isCommand() ? "  command " : "  function ") + Quote(r.functionText));
        Out("    procedure:     " + Quote(r.procedure));
        Out("    type text:     " + Quote(r.typeText));
        Out("    function text: " + Quote(r.functionText));
        Out("    argument text: " + Quote(r.argumentText));
        Out("    macro type:    \"" + std::to_string(r.macroType) + "\"");
        Out("    category:      " + Quote(r.category));
        Out("    shortcut:      " + Quote(r.shortcut));
        Out("    help topic:    " + Quote(r.helpTopic));
        Out("    function help: " + Quote(r.functionHelp));
        for (size_t a = 0; a < r.argumentHelp.size(); a++)
          Out("    argument help " + std::to_string(a + 1) + ": " + Quote(r.argumentHelp[a]));
      }
    }
  } else if (manager->parsed()) {
    for (size_t i = 0; i < bridge.addinCount(); i++)
      Out((adding ? "added " : "removed ") + bridge.addinPath(i));
  } else if (recalculates) {
    std::vector<Diagnostic> diagnostics;
    if (run->parsed()) {
      std::optional<size_t> command = bridge.findCommand(FromUtf8(o.command));
      if (!command) {
        std::string known;
        for (const Registration &r : bridge.registrations())
          if (r.active && r.isCommand())
            known += (known.empty() ? "" : ", ") + ToUtf8(r.functionText);
        Error("no XLL registered a command named \"" + o.command + "\" (" +
              (known.empty() ? std::string("they registered none") : "commands: " + known) + ")");
        return kUsageError;
      }
      // The command works on the book as it was opened: calculated.
      diagnostics = Recalculate(bridge, ev);
      if (!CutShort(limit)) bridge.runCommand(*command);
    }
    for (int n = 0; n < o.repeat && !CutShort(limit); n++) diagnostics = Recalculate(bridge, ev);
    code = std::max(code, ReportCutShort(o, limit));
    limit.reset();
    for (const Diagnostic &d : diagnostics) Error(d.message);
    if (!diagnostics.empty()) code = std::max(code, int(kUnusableInput));
    if (o.out.empty()) {
      PrintFormulaCells(ev, book);
    } else {
      code = std::max(code, WriteOutput(ev, book, o.out, o.threads));
    }
    if (!o.expect.empty()) code = std::max(code, CompareExpected(ev, book, o.expect));
    if (o.expectSaved) {
      NumberRule rule{o.tolerance};
      code = std::max(code, CompareSaved(ev, book, rule, !o.now.empty(), o.report));
    }
  } else if (eval->parsed()) {
    // Each formula goes into a cell of its own at the far end of the first
    // sheet, so that it is calculated, and its problems reported, as a cell.
    std::vector<CellAddress> cells;
    for (size_t i = 0; i < o.formulas.size(); i++) {
      const std::string &f = o.formulas[i];
      CellAddress at{book.activeSheet(), kMaxRows - 1 - int32_t(i), kMaxColumns - 1};
      std::u16string text = FromUtf8(!f.empty() && f[0] == '=' ? f.substr(1) : f);
      if (o.dynamicArrays) {
        // Evaluated as a dynamic-array formula, its whole result printed:
        // from the sheet's far corner it could not spill.
        FormulaForm whole;
        whole.isArray = true;
        whole.arrayRange = Area{at.row, at.row, at.column, at.column};
        book.setFormula(at, std::move(text), std::move(whole));
      } else {
        book.setFormula(at, std::move(text));
      }
      cells.push_back(at);
    }
    for (const Diagnostic &d : Recalculate(bridge, ev)) {
      std::string message = d.message;
      for (size_t i = 0; i < cells.size(); i++) {
        if (!(d.cell == cells[i])) continue;
        size_t colon = message.find(": ");
        if (colon != std::string::npos) message = message.substr(colon + 2);
        message = "formula " + std::to_string(i + 1) + " (" + o.formulas[i] + "): " + message;
      }
      Error(message);
      code = std::max(code, int(kUnusableInput));
    }
    code = std::max(code, ReportCutShort(o, limit));
    limit.reset();
    for (const CellAddress &at : cells)
      Out(ValueText(ev, o.dynamicArrays ? ev.arrayResult(at) : ev.cellValue(at)));
  }
  std::fflush(stdout);
  bridge.closeAll();
  if (o.check && bridge.checkFindings() > 0) {
    Error("check: " + std::to_string(bridge.checkFindings()) + " problem(s) found");
    code = std::max(code, int(kCheckFailed));
  }
  return code;
}

}  // namespace

int main(int argc, char **argv) {
#if defined(_WIN32)
  // LF line endings on both streams, so that outputs and diagnostics compare
  // byte for byte with those of the Linux build.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  InstallCrashGuard(kCrashed);
  InstallUserBreakHandler();
  CLI::App app{"xllhost: loads XLLs as Excel does and recalculates workbooks with them"};
  app.require_subcommand(1, 1);
  app.fallthrough();
  Options o;
  app.add_option("--addin", o.addins,
                 "XLL to load (repeatable; default QUIBLON.xll beside xllhost)")
      ->type_name("FILE")
      ->allow_extra_args(false);
  app.add_flag("--check", o.check, "check the XLL's use of host memory and of results");
  app.add_flag("--trace", o.trace, "log every C API request on standard error");

  CLI::App *info = app.add_subcommand("info", "list what each XLL registered");
  CLI::App *manager = app.add_subcommand("manager", "add or remove the XLLs in the Add-in Manager");
  manager->add_option("action", o.managerAction, "add or remove")
      ->required()
      ->check(CLI::IsMember({"add", "remove"}));
  CLI::App *calc =
      app.add_subcommand("calc", "recalculate a workbook (.xlsx/.xlsm, or CSV sheets)");
  CLI::App *run = app.add_subcommand(
      "run", "run a command of an XLL on a workbook, then recalculate it as calc does");
  run->add_option("name", o.command, "the command, by the name its XLL registered")
      ->required()
      ->type_name("NAME");
  for (CLI::App *command : {calc, run}) {
    command->add_option("books", o.books, "one workbook file, or the CSV sheets of the workbook")
        ->required()
        ->type_name("BOOK");
    command
        ->add_option("--out", o.out,
                     "write the calculated workbook: FILE.xlsx/.xlsm, else each sheet's values as "
                     "CSV into the folder DIR")
        ->type_name("FILE.xlsx|DIR");
    command
        ->add_option("--expect", o.expect,
                     "compare with expected values (CSV of sheet, cell, value)")
        ->type_name("FILE");
    CLI::Option *expectSaved = command->add_flag(
        "--expect-saved", o.expectSaved, "compare with the values saved in the workbook file");
    command
        ->add_option("--tolerance", o.tolerance,
                     "with --expect-saved: numbers also agree within this relative difference")
        ->check(CLI::NonNegativeNumber)
        ->needs(expectSaved)
        ->type_name("REL");
    command
        ->add_option("--report", o.report,
                     "with --expect-saved: write every compared cell with its outcome and the "
                     "functions it uses (tab-separated) to FILE")
        ->needs(expectSaved)
        ->type_name("FILE");
    command->add_option("--repeat", o.repeat, "recalculate N times")
        ->check(CLI::PositiveNumber)
        ->type_name("N");
  }
  CLI::App *eval = app.add_subcommand("eval", "evaluate formulas, one value per line");
  CLI::Option *sheets =
      eval->add_option("--sheet", o.sheets, "CSV sheet to load first (repeatable)")
          ->type_name("FILE")
          ->allow_extra_args(false);
  eval->add_option("--book", o.book, "workbook file to load first (.xlsx/.xlsm)")
      ->type_name("FILE.xlsx")
      ->excludes(sheets);
  eval->add_option("formulas", o.formulas, "formulas")->required()->type_name("FORMULA");
  for (CLI::App *command : {calc, eval, run}) {
    command
        ->add_option("--timeout", o.timeout,
                     "past SECONDS raise the user break (xlAbort), then give the XLL a second "
                     "to stop")
        ->check([](const std::string &text) {
          double seconds = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
          return ec == std::errc() && end == text.data() + text.size() && seconds > 0 &&
                         std::isfinite(seconds)
                     ? std::string()
                     : "not a number of seconds above 0";
        })
        ->type_name("SECONDS");
    command
        ->add_option("--now", o.now,
                     "pin the clock of NOW and TODAY: 2026-07-30T14:38:00, or \"saved\" for the "
                     "workbook's last-saved time")
        ->check([](const std::string &text) {
          return text == kSavedTime || ParseMoment(text) ? std::string()
                                                         : "not a date-time such as "
                                                           "2026-07-30T14:38:00 or \"saved\"";
        })
        ->type_name("TIME");
    command->add_option("--seed", o.seed, "make RAND and its kin repeatable")->type_name("N");
    command
        ->add_option("--threads", o.threads,
                     "threads that recalculate, read and write (default: the machine's cores); 1: "
                     "all on one")
        ->check([](const std::string &text) {
          unsigned n = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
          return ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= kMaxThreads
                     ? std::string()
                     : "not a whole number of threads from 1 to " + std::to_string(kMaxThreads);
        })
        ->type_name("N");
    command->add_flag("--dynamic-arrays", o.dynamicArrays,
                      "CSV formulas as typed into a current Excel: they spill, '@' intersects");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    app.exit(e);
    return kUsageError;
  }
  try {
    return Run(o, info, manager, calc, eval, run);
  } catch (const std::exception &e) {
    Error(std::string("internal error: ") + e.what());
    return kInternalError;
  }
}
