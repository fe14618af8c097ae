// XlsxReader: the package's relationships lead from _rels/.rels to the
// workbook part and from there to sheets, shared strings, cell metadata and
// tables. Every part is parsed as an expat stream fed straight from the ZIP,
// so memory holds the cells read, never a document tree.
#include "xllhost/io/xlsx_reader.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/run_tasks.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"
#include "xllhost/engine/workbook_impl.h"
#include "xllhost/io/formula_shift.h"
#include "xllhost/io/xlsx_writer.h"
#include "xllhost/io/xml_parallel.h"
#include "xllhost/io/xml_stream.h"

namespace xllhost {

namespace {

// Problems and notes of one kind reported in full before they are only counted.
constexpr int kReportsPerKind = 10;
// Most bytes kept of one XML text field: enough for any text a cell holds.
constexpr size_t kMaxFieldBytes = 4 * kMaxTextLength + 4;
// Most cells of a sheet's stated used range that its columns make room for
// before the cells arrive (20 bytes each).
constexpr int64_t kMaxRoomCells = int64_t(1) << 22;

constexpr std::string_view kRelationshipNamespaces[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "http://purl.oclc.org/ooxml/officeDocument/relationships"};
// The cell metadata type of dynamic-array formulas.
constexpr std::string_view kDynamicArrayType = "XLDAPR";
// The value metadata type of rich values (errors newer than the C API's).
constexpr std::string_view kRichValueType = "XLRICHVALUE";
// A rich value structure of an error, and its key holding the error's kind:
// ERROR.TYPE's number less one.
constexpr std::string_view kErrorStructure = "_error";
constexpr std::string_view kErrorTypeKey = "errorType";

// Relationship types by their last segment (the same in both namespaces).
constexpr std::string_view kOfficeDocument = "officeDocument";
constexpr std::string_view kCoreProperties = "core-properties";
constexpr std::string_view kWorksheet = "worksheet";
constexpr std::string_view kSharedStrings = "sharedStrings";
constexpr std::string_view kSheetMetadata = "sheetMetadata";
constexpr std::string_view kTable = "table";
constexpr std::string_view kRichValues = "rdRichValue";
constexpr std::string_view kRichValueStructures = "rdRichValueStructure";

// A cell's type (t attribute of <c>) and a formula's (t of <f>), told apart
// once per element; the attribute's text is kept for reports of unknown ones.
enum class CellType {
  Number,
  SharedString,
  InlineString,
  FormulaString,
  Bool,
  Error,
  Date,
  Unknown
};
enum class FormulaType { Normal, Shared, Array, DataTable, Unknown };

struct CellTypeName {
  std::string_view name;
  CellType type;
};
constexpr CellTypeName kCellTypes[] = {{"n", CellType::Number},
                                       {"s", CellType::SharedString},
                                       {"str", CellType::FormulaString},
                                       {"inlineStr", CellType::InlineString},
                                       {"b", CellType::Bool},
                                       {"e", CellType::Error},
                                       {"d", CellType::Date}};
struct FormulaTypeName {
  std::string_view name;
  FormulaType type;
};
constexpr FormulaTypeName kFormulaTypes[] = {{"normal", FormulaType::Normal},
                                             {"shared", FormulaType::Shared},
                                             {"array", FormulaType::Array},
                                             {"dataTable", FormulaType::DataTable}};

struct SkippedSheetType {
  std::string_view type, what;
};
constexpr SkippedSheetType kSkippedSheetTypes[] = {{"chartsheet", "a chart sheet"},
                                                   {"dialogsheet", "a dialog sheet"},
                                                   {"xlMacrosheet", "a macro sheet"},
                                                   {"xlIntlMacrosheet", "a macro sheet"}};

// ---------------------------------------------------------------- reporting

// Problems and notes of one read, each with the file, the part and the
// place; kinds that repeat are counted past kReportsPerKind.
class Reporter {
 public:
  Reporter(const std::string &file, std::vector<std::string> &problems,
           std::vector<std::string> &notes)
      : file_(file), problems_(problems), notes_(notes) {}

  void problem(const std::string &what) { problems_.push_back(file_ + ": " + what); }
  void problem(const std::string &part, const std::string &what) {
    problems_.push_back(file_ + ": " + part + ": " + what);
  }
  // A problem at a place in an XML part; `kind` groups repeats.
  void problemAt(std::string_view kind, const std::string &part, int64_t line, int64_t column,
                 const std::string &what) {
    if (++counts_[std::string(kind)].problems > kReportsPerKind) return;
    problems_.push_back(file_ + ": " + part + ":" + std::to_string(line) + ":" +
                        std::to_string(column) + ": " + what);
  }
  void note(std::string_view kind, const std::string &what) {
    if (++counts_[std::string(kind)].notes > kReportsPerKind) return;
    notes_.push_back(file_ + ": " + what);
  }
  // The counts of what was not reported in full.
  void finish() {
    for (const auto &[kind, c] : counts_) {
      if (c.problems > kReportsPerKind)
        problems_.push_back(file_ + ": " + std::to_string(c.problems - kReportsPerKind) +
                            " more places with " + kind);
      if (c.notes > kReportsPerKind)
        notes_.push_back(file_ + ": " + std::to_string(c.notes - kReportsPerKind) +
                         " more places with " + kind);
    }
  }

 private:
  struct Counts {
    int problems = 0, notes = 0;
  };
  const std::string &file_;
  std::vector<std::string> &problems_;
  std::vector<std::string> &notes_;
  std::map<std::string, Counts> counts_;
};

// ---------------------------------------------------------------- small readers

// Whether the element name `e` is `name`, compared in line: a sheet holds
// millions of one-letter names, for which a library call costs the most.
constexpr bool Named(std::string_view e, std::string_view name) {
  if (e.size() != name.size()) return false;
  for (size_t i = 0; i < e.size(); ++i)
    if (e[i] != name[i]) return false;
  return true;
}

// An XML boolean attribute ("1" or "true"); absent is false.
bool IsTrue(const char *attribute) {
  return attribute && (std::string_view(attribute) == "1" || std::string_view(attribute) == "true");
}

// The type that `name` names in `table`; `unknown` with the name kept in
// `unknownName` when none does.
template <typename Type, typename Entry, size_t N>
Type TypeNamed(std::string_view name, const Entry (&table)[N], Type unknown,
               std::string &unknownName) {
  for (const Entry &e : table)
    if (e.name == name) return e.type;
  unknownName = name;
  return unknown;
}

// `s` as a whole decimal integer; false when it is not one or overflows.
template <typename Int>
bool ParseInt(std::string_view s, Int &out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// `s` as a number in XML's form (spaces around it allowed); false when it is
// not one.
bool ParseDouble(std::string_view s, double &out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t'))
    s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// Appends `chunk` to `to` up to kMaxFieldBytes in all; the rest is dropped
// (the field is then cut, and FieldText says so).
void AppendCapped(std::string &to, std::string_view chunk) {
  if (to.size() < kMaxFieldBytes) to.append(chunk.substr(0, kMaxFieldBytes - to.size()));
}

// The text of a string field: _xHHHH_ escapes decoded (_x005F_ stands for
// the "_" of a literal "_x"), cut to what a cell holds; `cut` says whether
// it was.
std::u16string FieldText(std::string_view utf8, bool &cut) {
  std::u16string s = FromUtf8(utf8);
  if (s.find(u"_x") != std::u16string::npos) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == u'_' && i + 6 < s.size() && s[i + 1] == u'x' && s[i + 6] == u'_') {
        char hex[4];
        bool ascii = true;
        for (int k = 0; k < 4; ++k) {
          ascii &= s[i + 2 + k] < 0x80;
          hex[k] = char(s[i + 2 + k]);
        }
        uint16_t code = 0;
        auto r = std::from_chars(hex, hex + 4, code, 16);
        if (ascii && r.ec == std::errc() && r.ptr == hex + 4) {
          out += char16_t(code);
          i += 6;
          continue;
        }
      }
      out += s[i];
    }
    s = std::move(out);
  }
  cut = s.size() > kMaxTextLength;
  if (cut) s.resize(kMaxTextLength);
  return s;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// An ISO 8601 date and/or time ("2024-01-15", "2024-01-15T06:30:00Z",
// "06:30:00") as a serial number of the book's date system.
bool IsoToSerial(std::string_view s, bool date1904, double &serial) {
  constexpr double kSecondsPerDay = 86400;
  double days = 0;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    int64_t y, m, d;
    if (!ParseInt(s.substr(0, 4), y) || !ParseInt(s.substr(5, 2), m) ||
        !ParseInt(s.substr(8, 2), d) || m < 1 || m > 12 || d < 1 || d > 31)
      return false;
    int64_t n = DaysFromCivil(y, m, d);
    if (date1904) {
      days = double(n - DaysFromCivil(1904, 1, 1));
    } else {
      // Serial 60 is the 29 February 1900 that Excel counts: earlier dates
      // are one day closer to the epoch.
      days = double(n - DaysFromCivil(1899, 12, 30));
      if (n < DaysFromCivil(1900, 3, 1)) days -= 1;
    }
    s.remove_prefix(10);
    if (s.empty()) {
      serial = days;
      return true;
    }
    if (s[0] != 'T') return false;
    s.remove_prefix(1);
  }
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  int64_t h, min;
  double sec = 0;
  if (s.size() < 5 || s[2] != ':' || !ParseInt(s.substr(0, 2), h) || !ParseInt(s.substr(3, 2), min))
    return false;
  if (s.size() > 5 && (s[5] != ':' || !ParseDouble(s.substr(6), sec))) return false;
  serial = days + (double(h * 3600 + min * 60) + sec) / kSecondsPerDay;
  return true;
}

// ---------------------------------------------------------------- package paths

struct Relationship {
  std::string id, type, target;
  bool external = false;
};

// A relationship type's last segment ("worksheet").
std::string_view TypeName(std::string_view type) {
  size_t slash = type.rfind('/');
  return slash == std::string_view::npos ? type : type.substr(slash + 1);
}

// The folder of a part with its trailing "/"; empty at the package root.
std::string FolderOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// The relationships part of `part` ("xl/workbook.xml" -> "xl/_rels/workbook.xml.rels").
std::string RelsPartOf(std::string_view part) {
  std::string folder = FolderOf(part);
  return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

// The part that relationship `r` of `source` points at; false with `why`
// when it points outside the package.
bool ResolveTarget(std::string_view source, const Relationship &r, std::string &part,
                   std::string &why) {
  std::string target = r.target;
  std::replace(target.begin(), target.end(), '\\', '/');
  if (r.external || target.find(':') != std::string::npos || target.rfind("//", 0) == 0) {
    why = "an absolute location outside the package";
    return false;
  }
  std::string path = target.rfind('/', 0) == 0 ? target.substr(1) : FolderOf(source) + target;
  std::vector<std::string_view> segments;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (segments.empty()) {
        why = "a path that leaves the package (..)";
        return false;
      }
      segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  part.clear();
  for (std::string_view seg : segments) {
    if (!part.empty()) part += '/';
    part += seg;
  }
  if (part.empty()) {
    why = "an empty target";
    return false;
  }
  return true;
}

// The r:id attribute in either namespace of relationships; null when absent.
const char *RelationshipId(const XmlAttributes &a) {
  for (std::string_view ns : kRelationshipNamespaces)
    if (const char *id = a.get("id", ns)) return id;
  return nullptr;
}

// ---------------------------------------------------------------- part handlers

// A handler that may collect the text of one element at a time.
class PartHandler : public XmlHandler {
 public:
  const XmlPlace *xml = nullptr;  // set while the part is parsed
  void text(std::string_view chunk) override {
    if (collect_) AppendCapped(*collect_, chunk);
  }

 protected:
  std::string *collect_ = nullptr;
  // The text of the element just started goes into `s` (cleared first).
  void collectInto(std::string &s) {
    s.clear();
    collect_ = &s;
  }
  void stopCollecting() { collect_ = nullptr; }
};

class RelsHandler : public PartHandler {
 public:
  std::vector<Relationship> rels;
  void startElement(XmlName n, const XmlAttributes &a) override {
    if (n.local != "Relationship") return;
    const char *id = a.get("Id"), *type = a.get("Type"), *target = a.get("Target");
    const char *mode = a.get("TargetMode");
    if (!id || !type || !target) return;
    rels.push_back({id, type, target, mode && std::string_view(mode) == "External"});
  }
  void endElement(XmlName) override {}
};

// The text of a rich-text string (<si> or <is>): its <t> runs joined, the
// phonetic guides (<rPh>) left out.
class RichText {
 public:
  void clear() {
    utf8_.clear();
    phonetic_ = 0;
    inText_ = false;
  }
  void start(std::string_view e) {
    if (e == "rPh") ++phonetic_;
    if (e == "t" && phonetic_ == 0) inText_ = true;
  }
  void end(std::string_view e) {
    if (e == "rPh") --phonetic_;
    if (e == "t") inText_ = false;
  }
  void text(std::string_view chunk) {
    if (inText_) AppendCapped(utf8_, chunk);
  }
  const std::string &utf8() const { return utf8_; }

 private:
  std::string utf8_;
  int phonetic_ = 0;
  bool inText_ = false;
};

struct SheetEntry {
  std::string name, relId;
};
struct NameEntry {
  std::string name, text;
  int64_t localSheet = -1;
  bool hidden = false;
};

class WorkbookHandler : public PartHandler {
 public:
  bool date1904 = false;
  std::vector<SheetEntry> sheets;
  std::vector<NameEntry> names;

  void startElement(XmlName n, const XmlAttributes &a) override {
    if (n.local == "workbookPr") {
      date1904 = IsTrue(a.get("date1904"));
    } else if (n.local == "sheet") {
      const char *name = a.get("name"), *id = RelationshipId(a);
      sheets.push_back({name ? name : "", id ? id : ""});
    } else if (n.local == "definedName") {
      NameEntry e;
      if (const char *name = a.get("name")) e.name = name;
      if (const char *local = a.get("localSheetId"); !local || !ParseInt(local, e.localSheet))
        e.localSheet = -1;
      e.hidden = IsTrue(a.get("hidden"));
      names.push_back(std::move(e));
      collectInto(names.back().text);
    }
  }
  void endElement(XmlName n) override {
    if (n.local == "definedName") stopCollecting();
  }
};

// xl/sharedStrings.xml: each string goes into the book once, in a slot that
// the cells showing it share; `out` gets the slots in the part's order.
class SharedStringsHandler : public PartHandler {
 public:
  SharedStringsHandler(Workbook::Impl &book, std::vector<uint32_t> &out, Reporter &rep,
                       const std::string &part)
      : book_(book), out_(out), rep_(rep), part_(part) {}
  void startElement(XmlName n, const XmlAttributes &) override {
    if (n.local == "si") {
      inItem_ = true;
      rich_.clear();
    } else if (inItem_) {
      rich_.start(n.local);
    }
  }
  void endElement(XmlName n) override {
    if (n.local == "si") {
      bool cut;
      out_.push_back(book_.addSharedText(FieldText(rich_.utf8(), cut)));
      if (cut)
        rep_.problemAt("texts longer than a cell holds", part_, xml->line(), xml->column(),
                       "shared string " + std::to_string(out_.size() - 1) + " cut to the " +
                           std::to_string(kMaxTextLength) + " characters a cell holds");
      inItem_ = false;
    } else if (inItem_) {
      rich_.end(n.local);
    }
  }
  void text(std::string_view chunk) override {
    if (inItem_) rich_.text(chunk);
  }

 private:
  Workbook::Impl &book_;
  std::vector<uint32_t> &out_;
  Reporter &rep_;
  const std::string &part_;
  RichText rich_;
  bool inItem_ = false;
};

// xl/metadata.xml: which cell metadata indices (cm, 1-based) mark a
// dynamic-array formula.
class MetadataHandler : public PartHandler {
 public:
  // For each cell metadata record (cm - 1), whether it marks a dynamic
  // array: one of its records names the XLDAPR type with fDynamic set.
  std::vector<bool> dynamicByIndex() const {
    std::vector<bool> out;
    for (const std::vector<Record> &block : cellBlocks_) {
      bool dynamic = false;
      for (const Record &r : block) {
        if (r.type < 1 || size_t(r.type) > types_.size() ||
            types_[size_t(r.type - 1)] != kDynamicArrayType)
          continue;
        auto it = future_.find(std::string(kDynamicArrayType));
        dynamic |= it != future_.end() && r.value >= 0 && size_t(r.value) < it->second.size() &&
                   it->second[size_t(r.value)];
      }
      out.push_back(dynamic);
    }
    return out;
  }

  // For each value metadata record (vm - 1), the rich value it names
  // (0-based in rdrichvalue.xml); -1 when it names none.
  std::vector<int64_t> richValueByIndex() const {
    std::vector<int64_t> out;
    auto it = richValues_.find(std::string(kRichValueType));
    for (const std::vector<Record> &block : valueBlocks_) {
      int64_t rich = -1;
      for (const Record &r : block)
        if (r.type >= 1 && size_t(r.type) <= types_.size() &&
            types_[size_t(r.type - 1)] == kRichValueType && it != richValues_.end() &&
            r.value >= 0 && size_t(r.value) < it->second.size())
          rich = it->second[size_t(r.value)];
      out.push_back(rich);
    }
    return out;
  }

  void startElement(XmlName n, const XmlAttributes &a) override {
    std::string_view e = n.local;
    if (e == "valueMetadata") {
      inValues_ = true;
    } else if (e == "bk" && inValues_) {
      valueBlocks_.emplace_back();
    } else if (e == "rc" && inValues_ && !valueBlocks_.empty()) {
      Record r;
      const char *t = a.get("t"), *v = a.get("v");
      if (t && v && ParseInt(t, r.type) && ParseInt(v, r.value)) valueBlocks_.back().push_back(r);
    } else if (e == "rvb" && inFuture_) {
      std::vector<int64_t> &blocks = richValues_[future_name_];
      int64_t i;
      if (const char *v = a.get("i"); !blocks.empty() && v && ParseInt(v, i)) blocks.back() = i;
    }
    if (e == "metadataType") {
      const char *name = a.get("name");
      types_.push_back(name ? name : "");
    } else if (e == "futureMetadata") {
      const char *name = a.get("name");
      future_name_ = name ? name : "";
      inFuture_ = true;
    } else if (e == "cellMetadata") {
      inCells_ = true;
    } else if (e == "bk") {
      if (inFuture_) {
        future_[future_name_].push_back(false);
        richValues_[future_name_].push_back(-1);
      }
      if (inCells_) cellBlocks_.emplace_back();
    } else if (e == "dynamicArrayProperties" && inFuture_) {
      std::vector<bool> &blocks = future_[future_name_];
      if (!blocks.empty()) blocks.back() = IsTrue(a.get("fDynamic"));
    } else if (e == "rc" && inCells_ && !cellBlocks_.empty()) {
      Record r;
      const char *t = a.get("t"), *v = a.get("v");
      if (t && v && ParseInt(t, r.type) && ParseInt(v, r.value)) cellBlocks_.back().push_back(r);
    }
  }
  void endElement(XmlName n) override {
    if (n.local == "futureMetadata") inFuture_ = false;
    if (n.local == "cellMetadata") inCells_ = false;
    if (n.local == "valueMetadata") inValues_ = false;
  }

 private:
  struct Record {
    int64_t type = 0, value = 0;
  };
  std::vector<std::string> types_;
  std::map<std::string, std::vector<bool>> future_;
  std::map<std::string, std::vector<int64_t>> richValues_;  // per future block: its rvb i
  std::vector<std::vector<Record>> cellBlocks_, valueBlocks_;
  std::string future_name_;
  bool inFuture_ = false, inCells_ = false, inValues_ = false;
};

// xl/richData/rdrichvaluestructure.xml: each structure's type and key names.
class RichStructuresHandler : public PartHandler {
 public:
  struct Structure {
    std::string type;
    std::vector<std::string> keys;
  };
  std::vector<Structure> structures;

  void startElement(XmlName n, const XmlAttributes &a) override {
    if (n.local == "s") {
      const char *t = a.get("t");
      structures.push_back({t ? t : "", {}});
    } else if (n.local == "k" && !structures.empty()) {
      const char *name = a.get("n");
      structures.back().keys.emplace_back(name ? name : "");
    }
  }
  void endElement(XmlName) override {}
};

// xl/richData/rdrichvalue.xml: each rich value's structure and the texts
// of its values, in the order of the structure's keys.
class RichValuesHandler : public PartHandler {
 public:
  struct RichValue {
    int64_t structure = -1;
    std::vector<std::string> values;
  };
  std::vector<RichValue> values;

  void startElement(XmlName n, const XmlAttributes &a) override {
    if (n.local == "rv") {
      values.emplace_back();
      if (const char *st = a.get("s"); !st || !ParseInt(st, values.back().structure))
        values.back().structure = -1;
    } else if (n.local == "v" && !values.empty()) {
      values.back().values.emplace_back();
      collectInto(values.back().values.back());
    }
  }
  void endElement(XmlName n) override {
    if (n.local == "v") stopCollecting();
  }
};

// The error each value metadata record (vm - 1) stands for: a rich value
// of the _error structure, whose errorType is ERROR.TYPE's number less one;
// nullopt for records that are no such error.
std::vector<std::optional<ErrorCode>> ErrorsByValueMetadata(const std::vector<int64_t> &richByVm,
                                                            const RichValuesHandler &rich,
                                                            const RichStructuresHandler &shapes) {
  std::vector<std::optional<ErrorCode>> out(richByVm.size());
  for (size_t vm = 0; vm < richByVm.size(); ++vm) {
    int64_t i = richByVm[vm];
    if (i < 0 || size_t(i) >= rich.values.size()) continue;
    const RichValuesHandler::RichValue &v = rich.values[size_t(i)];
    if (v.structure < 0 || size_t(v.structure) >= shapes.structures.size()) continue;
    const RichStructuresHandler::Structure &s = shapes.structures[size_t(v.structure)];
    if (s.type != kErrorStructure) continue;
    auto key = std::find(s.keys.begin(), s.keys.end(), kErrorTypeKey);
    size_t k = size_t(key - s.keys.begin());
    int type;
    if (key != s.keys.end() && k < v.values.size() && ParseInt(v.values[k], type))
      out[vm] = ErrorOfTypeNumber(type + 1);
  }
  return out;
}

class TableHandler : public PartHandler {
 public:
  TablePart table;
  bool haveRange = false;
  void startElement(XmlName n, const XmlAttributes &a) override {
    bool cut;
    if (n.local == "table") {
      if (const char *v = a.get("name")) table.name = FieldText(v, cut);
      if (const char *v = a.get("displayName")) table.displayName = FieldText(v, cut);
      if (const char *v = a.get("ref")) haveRange = ParseAreaName(v, table.range);
      if (const char *v = a.get("headerRowCount")) ParseInt(v, table.headerRows);
      if (const char *v = a.get("totalsRowCount")) ParseInt(v, table.totalsRows);
    } else if (n.local == "tableColumn") {
      const char *v = a.get("name");
      table.columns.push_back(v ? FieldText(v, cut) : std::u16string());
    } else if (n.local == "filterColumn") {
      table.filtered = true;  // the hidden rows of a filtered table are filtered out
    }
  }
  void endElement(XmlName) override {}
};

class CorePropertiesHandler : public PartHandler {
 public:
  std::string modified;
  void startElement(XmlName n, const XmlAttributes &) override {
    if (n.local == "modified") collectInto(modified);
  }
  void endElement(XmlName n) override {
    if (n.local == "modified") stopCollecting();
  }
};

// Whether the writer, prefixing the functions of `evaluated` (the file's
// formula `written` without its function prefixes), stores `written` again:
// the file's text need not then be kept beside the formula.
bool WriterRestores(std::u16string_view evaluated, std::u16string_view written) {
  return evaluated == written || AddFunctionPrefixes(evaluated) == written;
}

// What a sheet part reads beside the book: shared strings and the
// dynamic-array metadata of the cells.
struct BookParts {
  std::vector<uint32_t> sharedStrings;              // index -> the book's text slot
  std::vector<bool> dynamicByCm;                    // cm - 1 -> dynamic array
  std::vector<std::optional<ErrorCode>> errorByVm;  // vm - 1 -> a newer error value
};

// The text of a shared formula's members: the anchor's text moved from the
// anchor's cell to the member's.
class MovedFormula : public SharedFormulaText {
 public:
  MovedFormula(int32_t row, int32_t column, std::u16string_view text)
      : row_(row), column_(column), mover_(text) {}
  std::u16string textAt(int32_t row, int32_t column) const override {
    return mover_.movedBy(row - row_, column - column_);
  }
  bool movesFrom(int32_t row, int32_t column) const override {
    return row == row_ && column == column_;
  }

 private:
  int32_t row_, column_;
  FormulaMover mover_;
};

// One worksheet part, cell by cell.
class SheetHandler : public PartHandler {
 public:
  SheetHandler(Workbook &book, uint32_t sheetId, const BookParts &parts, Reporter &rep,
               const std::string &part)
      : book_(book), sheetId_(sheetId), parts_(parts), rep_(rep), part_(part) {}

  std::vector<std::string> tableRelIds;

  void startElement(XmlName n, const XmlAttributes &a) override {
    std::string_view e = n.local;
    if (!inSheetData_) {
      if (e == "sheetData") inSheetData_ = true;
      if (e == "dimension") reserveForDimension(a.get("ref"));
      if (e == "tablePart")
        if (const char *id = RelationshipId(a)) tableRelIds.emplace_back(id);
      return;
    }
    if (inCell_) {
      if (inInline_) {
        rich_.start(e);
      } else if (Named(e, "f")) {
        startFormula(a);
      } else if (Named(e, "v")) {
        hasValue_ = true;
        collectInto(value_);
      } else if (Named(e, "is")) {
        inInline_ = hasValue_ = true;
        rich_.clear();
      }
      return;
    }
    if (Named(e, "row")) startRow(a);
    if (Named(e, "c")) startCell(a);
  }

  void endElement(XmlName n) override {
    std::string_view e = n.local;
    if (!inSheetData_) return;
    if (inCell_) {
      if (inInline_) {
        if (Named(e, "is")) inInline_ = false;
        rich_.end(e);
      } else if (Named(e, "f") || Named(e, "v")) {
        stopCollecting();
      } else if (Named(e, "c")) {
        inCell_ = false;
        finishCell();
      }
      return;
    }
    if (Named(e, "row")) makeAnnouncedRoom();
    if (Named(e, "sheetData")) inSheetData_ = false;
  }

  void text(std::string_view chunk) override {
    if (inInline_)
      rich_.text(chunk);
    else
      PartHandler::text(chunk);
  }

 private:
  // A shared formula's anchor, read once for all its members. `plain`: the
  // anchor's text has no function prefixes and no references to other
  // workbooks, and moving it adds neither, so members need no such checks.
  // `makesTexts`: the book makes the members' texts from it.
  struct SharedGroup {
    std::shared_ptr<const MovedFormula> anchor;
    bool plain, makesTexts;
  };

  Workbook &book_;
  uint32_t sheetId_;
  const BookParts &parts_;
  Reporter &rep_;
  const std::string &part_;

  bool inSheetData_ = false, inCell_ = false, inInline_ = false;
  bool rowValid_ = false;
  int64_t lastRowNumber_ = 0;   // 1-based, of the last <row>
  int32_t nextColumn_ = 0;      // of a cell without r
  int64_t lastCell_ = -1;       // row * kMaxColumns + column of the last cell
  int64_t announcedCells_ = 0;  // by the shared anchors of the row being read
  // Array ranges that later cells may fall in, by first column. Ranges of
  // a sheet do not overlap, so those still open have disjoint columns.
  std::map<int32_t, Area> arrays_;

  // The cell being read.
  bool cellValid_ = false, hasValue_ = false, hasFormula_ = false;
  int32_t row_ = 0, column_ = 0;
  CellType type_ = CellType::Number;
  FormulaType formulaType_ = FormulaType::Normal;
  std::string typeName_, formulaTypeName_;  // the attributes of unknown types
  std::string value_, formula_, formulaRef_;
  int64_t cm_ = 0, vm_ = 0, sharedIndex_ = -1;
  RichText rich_;
  std::unordered_map<int64_t, SharedGroup> groups_;

  // "Sheet!B3" of the cell being read, for problems.
  std::string cellName() const {
    return ToUtf8(book_.sheetName(sheetId_)) + "!" + CellName(row_, column_);
  }
  // A problem of the cell being read, at the parser's place.
  void cellProblem(std::string_view kind, const std::string &what) {
    rep_.problemAt(kind, part_, xml->line(), xml->column(), cellName() + ": " + what);
  }
  // A problem at the parser's place that belongs to no cell.
  void placeProblem(std::string_view kind, const std::string &what) {
    rep_.problemAt(kind, part_, xml->line(), xml->column(), what);
  }

  // Makes room in each column of the sheet's used range (the <dimension>'s
  // `ref`) for all its rows, so that the columns grow once instead of by
  // doublings, each of which copies the column into fresh memory. A range
  // of more than kMaxRoomCells cells, or none, makes no room: the columns
  // then grow as cells arrive. Room left unused is address space only.
  void reserveForDimension(const char *ref) {
    Area area;
    if (!ref || !ParseAreaName(ref, area)) return;
    int64_t rows = int64_t(area.lastRow) - area.firstRow + 1;
    int64_t columns = int64_t(area.lastColumn) - area.firstColumn + 1;
    if (rows < 1 || columns < 1 || rows * columns > kMaxRoomCells) return;
    Sheet &sheet = *book_.impl().sheet(sheetId_);
    if (sheet.columns.size() <= size_t(area.lastColumn))
      sheet.columns.resize(size_t(area.lastColumn) + 1);
    for (int32_t c = area.firstColumn; c <= area.lastColumn; ++c)
      sheet.columns[size_t(c)].reserve(size_t(rows));
  }

  // A <row>: its number (r, or the one after the last row) and hidden flag;
  // a row off the sheet is reported and its cells are dropped.
  void startRow(const XmlAttributes &a) {
    int64_t number = lastRowNumber_ + 1;
    const char *r = a.get("r");
    if (r && !ParseInt(r, number)) number = 0;
    rowValid_ = number >= 1 && number <= kMaxRows;
    if (!rowValid_) {
      placeProblem("rows off the sheet", std::string("row ") + (r ? r : "?") +
                                             " is not a row of the sheet (1 to " +
                                             std::to_string(kMaxRows) + "); its cells dropped");
      return;
    }
    lastRowNumber_ = number;
    nextColumn_ = 0;
    int32_t row = int32_t(number - 1);
    if (IsTrue(a.get("hidden"))) book_.setRowHidden(sheetId_, row, true);
  }

  // A <c>: its place (r, or the column after the last cell of the row),
  // type and metadata index; a cell off the sheet is reported and dropped,
  // one out of order is reported and kept.
  void startCell(const XmlAttributes &a) {
    inCell_ = true;
    hasValue_ = hasFormula_ = false;
    value_.clear();
    formula_.clear();
    const char *values[4];
    a.get({"t", "cm", "r", "vm"}, values);
    const char *t = values[0], *cm = values[1], *r = values[2], *vm = values[3];
    type_ = t ? TypeNamed(t, kCellTypes, CellType::Unknown, typeName_) : CellType::Number;
    if (!cm || !ParseInt(cm, cm_)) cm_ = 0;
    if (!vm || !ParseInt(vm, vm_)) vm_ = 0;
    cellValid_ = rowValid_;
    if (!cellValid_) return;
    row_ = int32_t(lastRowNumber_ - 1);
    column_ = nextColumn_;
    if (r && !ParseCellName(r, row_, column_)) {
      cellValid_ = false;
      placeProblem("cells off the sheet", std::string("cell reference '") + r +
                                              "' is not a cell of the sheet (A1 to XFD1048576); "
                                              "the cell is dropped");
      return;
    }
    if (column_ >= kMaxColumns) {
      cellValid_ = false;
      placeProblem("cells off the sheet", "a cell past column XFD; dropped");
      return;
    }
    nextColumn_ = column_ + 1;
    int64_t key = int64_t(row_) * kMaxColumns + column_;
    if (key <= lastCell_) reportOutOfOrder(key);
    lastCell_ = std::max(lastCell_, key);
  }

  // A cell at or before the last one read: given twice when the book
  // already holds it (only such cells are looked up).
  void reportOutOfOrder(int64_t key) {
    CellAddress at{sheetId_, row_, column_};
    bool twice = key == lastCell_ || book_.impl().find(at) || book_.savedValue(at);
    cellProblem("cells out of order", twice ? "the cell is given twice; the later one is kept"
                                            : "the cell comes after " +
                                                  CellName(int32_t(lastCell_ / kMaxColumns),
                                                           int32_t(lastCell_ % kMaxColumns)) +
                                                  " (cells must be in row and column order); kept");
  }

  // An <f>: its type, range and shared group; its text is collected.
  void startFormula(const XmlAttributes &a) {
    hasFormula_ = true;
    const char *values[3];
    a.get({"t", "ref", "si"}, values);
    const char *t = values[0], *ref = values[1], *si = values[2];
    formulaType_ = t ? TypeNamed(t, kFormulaTypes, FormulaType::Unknown, formulaTypeName_)
                     : FormulaType::Normal;
    formulaRef_ = ref ? ref : "";
    if (!si || !ParseInt(si, sharedIndex_)) sharedIndex_ = -1;
    collectInto(formula_);
  }

  // The book's text slot of the shared string a t="s" cell's value names;
  // nullopt (reported) when there is no such string.
  std::optional<uint32_t> sharedString() {
    size_t index;
    if (!ParseInt(value_, index) || index >= parts_.sharedStrings.size()) {
      cellProblem("bad values", "shared string index '" + value_ + "' does not exist");
      return std::nullopt;
    }
    return parts_.sharedStrings[index];
  }

  // The cell's saved value, typed by its t attribute; Empty when none (an
  // empty <v/> of any type but a text is none, as openpyxl writes it).
  Value savedValue() {
    if (!hasValue_ ||
        (value_.empty() && type_ != CellType::FormulaString && type_ != CellType::InlineString))
      return {};
    bool cut = false;
    Value v;
    if (type_ == CellType::SharedString) {
      std::optional<uint32_t> slot = sharedString();
      return slot ? Value::text(std::u16string(book_.impl().texts[*slot])) : Value();
    }
    if (type_ == CellType::InlineString) {
      v = Value::text(FieldText(rich_.utf8(), cut));
    } else if (type_ == CellType::FormulaString) {
      v = Value::text(FieldText(value_, cut));
    } else if (type_ == CellType::Bool) {
      if (value_ != "0" && value_ != "1" && value_ != "true" && value_ != "false") {
        cellProblem("bad values", "'" + value_ + "' is not a logical value");
        return {};
      }
      return Value::boolean(value_ == "1" || value_ == "true");
    } else if (type_ == CellType::Error) {
      // An error newer than the C API's is saved as #VALUE! with a rich value.
      if (vm_ >= 1 && size_t(vm_) <= parts_.errorByVm.size() && parts_.errorByVm[size_t(vm_ - 1)])
        return Value::error(*parts_.errorByVm[size_t(vm_ - 1)]);
      std::optional<ErrorCode> code = ErrorFromText(FromUtf8(value_));
      if (!code) {
        rep_.note("error values xllhost does not have",
                  part_ + ": " + cellName() + ": the saved error " + value_ +
                      " has no counterpart in xllhost; the saved value is left out");
        return {};
      }
      return Value::error(*code);
    } else if (type_ == CellType::Date) {
      double serial;
      if (!IsoToSerial(value_, book_.date1904(), serial)) {
        cellProblem("bad values", "'" + value_ + "' is not an ISO 8601 date");
        return {};
      }
      return Value::number(serial);
    } else if (type_ == CellType::Number) {
      double n;
      if (!ParseDouble(value_, n)) {
        cellProblem("bad values", "'" + value_ + "' is not a number");
        return {};
      }
      return Value::number(n);
    } else {
      cellProblem("bad values", "unknown cell type t=\"" + typeName_ + "\"");
      return {};
    }
    if (cut)
      cellProblem("texts longer than a cell holds",
                  "text cut to the " + std::to_string(kMaxTextLength) + " characters a cell holds");
    return v;
  }

  // Whether the cell lies in the range of an array formula read before
  // (the anchor itself excepted, which holds the formula). Ranges left
  // behind are closed on the way.
  bool insideArray(int32_t row, int32_t column) {
    auto it = arrays_.upper_bound(column);
    if (it == arrays_.begin()) return false;
    --it;
    const Area &a = it->second;
    if (a.lastRow < row) {
      arrays_.erase(it);  // passed: no later cell falls in it
      return false;
    }
    return row >= a.firstRow && column <= a.lastColumn;
  }

  // Opens the range of an array formula; ranges it overlaps are closed.
  void addArray(const Area &area) {
    auto it = arrays_.upper_bound(area.lastColumn);
    while (it != arrays_.begin()) {
      --it;
      if (it->second.lastColumn < area.firstColumn) break;
      it = arrays_.erase(it);
    }
    arrays_[area.firstColumn] = area;
  }

  // A </c>: the cell goes into the book as a constant, a formula with its
  // saved value, or (in an array range) a saved value alone.
  void finishCell() {
    if (!cellValid_) return;
    CellAddress at{sheetId_, row_, column_};
    bool member = insideArray(row_, column_);
    if (!hasFormula_ && !member && type_ == CellType::SharedString && hasValue_ &&
        !value_.empty()) {
      // The most common cell: it shows the book's one copy of the string.
      if (std::optional<uint32_t> slot = sharedString())
        book_.impl().putSharedText(*book_.impl().sheet(sheetId_), row_, column_, *slot);
      return;
    }
    Value saved = savedValue();
    // Excel marks the other cells of a volatile array formula with an empty
    // <f ca="1"/>: they are cells of the array, not formulas of their own.
    if (hasFormula_ && !(member && formula_.empty())) return storeFormula(at, std::move(saved));
    if (saved.isEmpty()) return;
    if (member) return book_.setSavedValue(at, std::move(saved));
    book_.setValue(at, std::move(saved));
  }

  // The range of an array or data-table formula at this cell, anchored at
  // its top left; the cell alone when the ref is missing or wrong.
  Area anchoredRange() {
    Area area{row_, row_, column_, column_};
    if (formulaRef_.empty()) return area;
    Area ref;
    if (!ParseAreaName(formulaRef_, ref) || ref.firstRow != row_ || ref.firstColumn != column_) {
      cellProblem("bad formulas", "the range '" + formulaRef_ +
                                      "' of the formula does not start at its cell; the cell "
                                      "alone is used");
      return area;
    }
    return ref;
  }

  // Counts the cells the range of a shared anchor (its `ref`) announces;
  // a range of more than kMaxRoomCells cells, or none, announces none.
  void announceSharedRange() {
    Area area;
    if (formulaRef_.empty() || !ParseAreaName(formulaRef_, area)) return;
    int64_t cells = (int64_t(area.lastRow) - area.firstRow + 1) *
                    (int64_t(area.lastColumn) - area.firstColumn + 1);
    if (cells < 1 || cells > kMaxRoomCells) return;
    announcedCells_ = std::min(announcedCells_ + cells, kMaxRoomCells);
  }

  // At a row's end: makes room in the book's formula table for the cells
  // its shared anchors announced, so that the table grows once for all the
  // groups of a row instead of by doublings, each of which moves every
  // formula. At least doubles when it grows (many small groups do not
  // reallocate each time).
  void makeAnnouncedRoom() {
    if (announcedCells_ == 0) return;
    std::vector<FormulaCell> &formulas = book_.impl().formulas;
    size_t need = formulas.size() + size_t(announcedCells_);
    announcedCells_ = 0;
    if (need > formulas.capacity()) formulas.reserve(std::max(need, 2 * formulas.capacity()));
  }

  // Opens shared group sharedIndex_ at the cell being read, with the
  // anchor's `text`. A group is plain when its members' texts, moved from
  // the anchor's without its function prefixes, are written back as the
  // file has them. The first plain anchor of a group number in the sheet
  // makes its members' texts in the book; a number given again (which
  // Excel does not do) gets members with texts of their own.
  void defineSharedGroup(const std::u16string &text) {
    announceSharedRange();
    std::u16string evaluated = StripFunctionPrefixes(text);
    bool plain = !RefersToOtherWorkbook(text) && WriterRestores(evaluated, text);
    auto anchor = std::make_shared<const MovedFormula>(row_, column_, plain ? evaluated : text);
    bool makesTexts = false;
    if (plain) {
      auto &makers = book_.impl().sharedTexts;
      makesTexts =
          makers.try_emplace(SharedGroupKey(sheetId_, int32_t(sharedIndex_)), anchor).second;
    }
    groups_.insert_or_assign(sharedIndex_, SharedGroup{std::move(anchor), plain, makesTexts});
  }

  // Stores the formula of the cell being read with its form and saved
  // value. Formulas xllhost cannot evaluate (data tables, references to
  // other workbooks, members of unknown shared groups) are reported and
  // become #REF!, keeping the file's text in `written`.
  void storeFormula(const CellAddress &at, Value saved) {
    FormulaForm form;
    std::u16string written = FromUtf8(formula_);
    bool unusable = false, plainMember = false;
    if (formulaType_ == FormulaType::DataTable) {
      // A What-If data table: Excel computes it by substituting inputs, which
      // xllhost does not do. Its range shows #REF!.
      form.isArray = true;
      form.arrayRange = anchoredRange();
      addArray(form.arrayRange);
      cellProblem("data tables",
                  "a data table (What-If analysis) is not calculated; its range "
                  "gets #REF!");
      unusable = true;
    } else if (formulaType_ == FormulaType::Shared) {
      form.sharedGroup = int32_t(sharedIndex_);
      if (!written.empty()) {
        if (sharedIndex_ >= 0) defineSharedGroup(written);
      } else {
        auto it = groups_.find(sharedIndex_);
        if (it == groups_.end()) {
          cellProblem("bad formulas", "shared formula group " + std::to_string(sharedIndex_) +
                                          " is not defined before this cell; the cell gets #REF!");
          form.sharedGroup = -1;
          unusable = true;
        } else {
          const SharedGroup &g = it->second;
          plainMember = g.plain;
          // The book makes the text of a plain member when asked for it.
          if (!(g.plain && g.makesTexts)) {
            written = g.anchor->textAt(row_, column_);
            written.shrink_to_fit();  // kept per cell: no spare room in it
          }
        }
      }
    } else if (formulaType_ == FormulaType::Array) {
      form.isArray = true;
      form.arrayRange = anchoredRange();
      form.isDynamic = cm_ >= 1 && size_t(cm_) <= parts_.dynamicByCm.size() &&
                       parts_.dynamicByCm[size_t(cm_ - 1)];
      addArray(form.arrayRange);
    } else if (formulaType_ != FormulaType::Normal) {
      cellProblem("bad formulas", "unknown formula type t=\"" + formulaTypeName_ +
                                      "\"; the cell "
                                      "gets #REF!");
      unusable = true;
    }
    if (plainMember) {
      // A member of a plain group: its text (empty when the book makes
      // it) is as Excel evaluates it.
      book_.setFormula(at, std::move(written), std::move(form));
      if (!saved.isEmpty()) book_.setSavedValue(at, std::move(saved));
      return;
    }
    if (!unusable && written.empty()) {
      cellProblem("bad formulas", "an empty formula; the saved value is kept as a constant");
      if (!saved.isEmpty()) book_.setValue(at, std::move(saved));
      return;
    }
    if (!unusable && RefersToOtherWorkbook(written)) {
      cellProblem("references to other workbooks",
                  "=" + ToUtf8(written) + " refers to another workbook; the cell gets #REF!");
      unusable = true;
    }
    std::u16string text = unusable ? std::u16string(u"#REF!") : StripFunctionPrefixes(written);
    if (text != written) form.written = std::move(written);
    bool plain = form.written.empty() && !form.isArray && form.sharedGroup < 0;
    if (plain) {
      book_.setFormula(at, std::move(text));
    } else {
      book_.setFormula(at, std::move(text), std::move(form));
    }
    if (!saved.isEmpty()) book_.setSavedValue(at, std::move(saved));
  }
};

// ---------------------------------------------------------------- the package

// The file name of `path` without its folders.
std::string BaseName(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class PackageReader {
 public:
  PackageReader(const ZipArchive &zip, const ReadOptions &options, Workbook &book, Reporter &rep,
                std::string &savedAt)
      : zip_(zip), options_(options), book_(book), rep_(rep), savedAt_(savedAt) {}

  // Reads the whole package into the book; false when no sheet was read.
  bool run(const std::string &bookName) {
    std::vector<Relationship> root;
    if (!readRels("", root, true)) return false;
    const Relationship *doc = find(root, kOfficeDocument);
    std::string workbookPart;
    if (!doc || !resolve("", *doc, workbookPart)) {
      rep_.problem("_rels/.rels", "no workbook part is named (officeDocument relationship)");
      return false;
    }
    if (workbookPart.size() > 4 && workbookPart.substr(workbookPart.size() - 4) == ".bin") {
      rep_.problem(workbookPart, "binary workbooks are not supported; save as .xlsx");
      return false;
    }
    if (!zip_.has(workbookPart)) {
      rep_.problem(workbookPart, "the workbook part named by _rels/.rels is missing");
      return false;
    }
    if (const Relationship *core = find(root, kCoreProperties)) readCoreProperties(*core);

    WorkbookHandler wb;
    parse(workbookPart, wb);
    std::vector<Relationship> rels;
    readRels(workbookPart, rels, false);
    book_.setName(FromUtf8(bookName));
    book_.setDate1904(wb.date1904);
    readBookParts(workbookPart, rels);

    std::vector<uint32_t> idByIndex;  // <sheet> position -> sheet id, 0 when skipped
    std::vector<std::pair<uint32_t, std::string>> worksheets;
    for (const SheetEntry &s : wb.sheets)
      idByIndex.push_back(addSheet(workbookPart, rels, s, worksheets));
    addNames(wb.names, idByIndex);
    for (const auto &[id, part] : worksheets) readSheet(id, part);
    if (worksheets.empty()) rep_.problem(workbookPart, "no worksheet could be read");
    return !worksheets.empty();
  }

 private:
  const ZipArchive &zip_;
  const ReadOptions &options_;
  Workbook &book_;
  Reporter &rep_;
  std::string &savedAt_;
  BookParts parts_;

  // Parses `part` with `h`; problems reported. False when the part could
  // not be read to its end (what was read before stays). With `cutRows`
  // (a worksheet) a long part is parsed on the reader's threads.
  bool parse(const std::string &part, PartHandler &h, bool cutRows = false) {
    unsigned threads = options_.threads ? options_.threads : MachineThreads();
    if (!cutRows || threads < 2) {
      XmlStream xml(h);
      return parseWith(xml, part, h, false);
    }
    ParallelXmlStream xml(h, "row", threads, options_.pieceBytes);
    return parseWith(xml, part, h, true);
  }

  // The input of `xml` ends without the end of its document (the part's
  // stream broke): what was fed is handed to the handler.
  static void EndInput(XmlStream &) {}
  static void EndInput(ParallelXmlStream &xml) { xml.endInput(); }

  // Parses `part` with `h` through `xml`; `ahead`: the part is inflated on
  // a thread of its own.
  template <typename Stream>
  bool parseWith(Stream &xml, const std::string &part, PartHandler &h, bool ahead) {
    h.xml = &xml;
    std::string zipError;
    auto feed = [&xml](std::string_view chunk) { return xml.feed(chunk, false); };
    bool streamed =
        ahead ? zip_.streamAhead(part, feed, zipError) : zip_.stream(part, feed, zipError);
    if (streamed && xml.error().empty()) xml.feed({}, true);
    if (!streamed) EndInput(xml);
    h.xml = nullptr;
    // A fault in the bytes that did arrive comes first: one stream meets it
    // and stops before the member's end, where a damaged member's CRC is
    // checked, while the inflating thread may have reached that end already.
    if (!xml.error().empty()) {
      rep_.problemAt("malformed XML", part, xml.errorLine(), xml.errorColumn(), xml.error());
      return false;
    }
    if (!streamed) {
      rep_.problem(part, zipError);
      return false;
    }
    return true;
  }

  // The relationships of `source` ("" for the package); a missing part is
  // a problem only when `required`.
  bool readRels(const std::string &source, std::vector<Relationship> &out, bool required) {
    std::string part = source.empty() ? "_rels/.rels" : RelsPartOf(source);
    if (!zip_.has(part)) {
      if (required) rep_.problem(part, "the part is missing: not a workbook package");
      return false;
    }
    RelsHandler h;
    bool ok = parse(part, h);
    out = std::move(h.rels);
    return ok;
  }

  // The first relationship of a type, or the one with an id; null when none.
  static const Relationship *find(const std::vector<Relationship> &rels, std::string_view type) {
    for (const Relationship &r : rels)
      if (TypeName(r.type) == type) return &r;
    return nullptr;
  }
  static const Relationship *findId(const std::vector<Relationship> &rels, std::string_view id) {
    for (const Relationship &r : rels)
      if (r.id == id) return &r;
    return nullptr;
  }

  // The part `r` of `source` points at, reported when outside the package.
  bool resolve(const std::string &source, const Relationship &r, std::string &part) {
    std::string why;
    if (ResolveTarget(source, r, part, why)) return true;
    rep_.problem(RelsPartOf(source), "relationship " + r.id + " (target '" + r.target +
                                         "') points at " + why + "; not read");
    return false;
  }

  // The part of relationship `r` when it exists, reported otherwise.
  bool existingPart(const std::string &source, const Relationship &r, std::string &part) {
    if (!resolve(source, r, part)) return false;
    if (zip_.has(part)) return true;
    rep_.problem(RelsPartOf(source),
                 "relationship " + r.id + " names the part " + part + ", which is missing");
    return false;
  }

  // docProps/core.xml's modified time into savedAt_.
  void readCoreProperties(const Relationship &r) {
    std::string part;
    if (!existingPart("", r, part)) return;
    CorePropertiesHandler h;
    if (parse(part, h)) savedAt_ = h.modified;
  }

  // The shared strings and the cell metadata, when the workbook has them.
  void readBookParts(const std::string &workbookPart, const std::vector<Relationship> &rels) {
    std::string part;
    if (const Relationship *r = find(rels, kSharedStrings);
        r && existingPart(workbookPart, *r, part)) {
      SharedStringsHandler h(book_.impl(), parts_.sharedStrings, rep_, part);
      parse(part, h);
    }
    if (const Relationship *r = find(rels, kSheetMetadata);
        r && existingPart(workbookPart, *r, part)) {
      MetadataHandler h;
      parse(part, h);
      parts_.dynamicByCm = h.dynamicByIndex();
      std::vector<int64_t> richByVm = h.richValueByIndex();
      if (!richByVm.empty()) readRichErrors(workbookPart, rels, richByVm);
    }
  }

  // The errors that value metadata records stand for, from the rich value
  // parts (when the workbook has them) into parts_.errorByVm.
  void readRichErrors(const std::string &workbookPart, const std::vector<Relationship> &rels,
                      const std::vector<int64_t> &richByVm) {
    const Relationship *values = find(rels, kRichValues);
    const Relationship *structures = find(rels, kRichValueStructures);
    std::string valuesPart, structuresPart;
    if (!values || !structures || !existingPart(workbookPart, *values, valuesPart) ||
        !existingPart(workbookPart, *structures, structuresPart))
      return;
    RichValuesHandler rich;
    RichStructuresHandler shapes;
    if (parse(valuesPart, rich) && parse(structuresPart, shapes))
      parts_.errorByVm = ErrorsByValueMetadata(richByVm, rich, shapes);
  }

  // Adds a <sheet> of the workbook part: a worksheet to the book (its part
  // into `worksheets`), other kinds skipped with a note. Returns its id or 0.
  uint32_t addSheet(const std::string &workbookPart, const std::vector<Relationship> &rels,
                    const SheetEntry &s,
                    std::vector<std::pair<uint32_t, std::string>> &worksheets) {
    bool cut;
    std::u16string name = FieldText(s.name, cut);
    if (name.empty()) {
      rep_.problem(workbookPart, "a sheet without a name; not read");
      return 0;
    }
    const Relationship *r = findId(rels, s.relId);
    if (!r) {
      rep_.problem(workbookPart, "sheet '" + s.name + "' names relationship '" + s.relId +
                                     "', which " + RelsPartOf(workbookPart) + " lacks; not read");
      return 0;
    }
    std::string_view type = TypeName(r->type);
    for (const SkippedSheetType &k : kSkippedSheetTypes)
      if (type == k.type) {
        rep_.note("skipped sheets", "sheet '" + s.name + "' is " + std::string(k.what) +
                                        "; skipped (it holds no cells)");
        return 0;
      }
    if (type != kWorksheet) {
      rep_.note("skipped sheets", "sheet '" + s.name + "' is of type " + r->type + "; skipped");
      return 0;
    }
    if (book_.findSheet(name)) {
      rep_.problem(workbookPart, "a second sheet named '" + s.name + "'; not read");
      return 0;
    }
    uint32_t id = book_.addSheet(name);
    std::string part;
    if (existingPart(workbookPart, *r, part)) worksheets.emplace_back(id, part);
    return id;
  }

  // The defined names into the book; `idByIndex` maps localSheetId (the
  // position among all <sheet>s) to a sheet id, 0 for a sheet not read.
  void addNames(const std::vector<NameEntry> &names, const std::vector<uint32_t> &idByIndex) {
    for (const NameEntry &e : names) {
      DefinedName n;
      bool cut;
      n.name = FieldText(e.name, cut);
      if (e.localSheet >= 0) {
        if (size_t(e.localSheet) >= idByIndex.size() || idByIndex[size_t(e.localSheet)] == 0) {
          rep_.note("names of skipped sheets",
                    "the name " + e.name + " belongs to a sheet that is not read; left out");
          continue;
        }
        n.scopeSheet = idByIndex[size_t(e.localSheet)];
      }
      std::u16string written = FromUtf8(e.text);
      if (RefersToOtherWorkbook(written)) {
        // Only a formula that uses the name would be wrong; that formula's
        // value shows it. A name alone does not make the book unusable.
        rep_.note(
            "names referring to other workbooks",
            "the name " + e.name + " refers to another workbook (" + e.text + "); it gives #REF!");
        n.formula = u"#REF!";
      } else {
        n.formula = StripFunctionPrefixes(written);
      }
      if (n.formula != written) n.written = std::move(written);
      n.hidden = e.hidden;
      book_.addDefinedName(std::move(n));
    }
  }

  // Reads a worksheet part and then its tables; what a damaged part held
  // before the damage stays in the book.
  void readSheet(uint32_t id, const std::string &part) {
    SheetHandler h(book_, id, parts_, rep_, part);
    parse(part, h, true);
    if (h.tableRelIds.empty()) return;
    std::vector<Relationship> rels;
    readRels(part, rels, false);
    for (const std::string &relId : h.tableRelIds) {
      const Relationship *r = findId(rels, relId);
      if (!r) {
        rep_.problem(part, "a table part names relationship '" + relId + "', which " +
                               RelsPartOf(part) + " lacks; the table is left out");
        continue;
      }
      std::string tablePart;
      if (!existingPart(part, *r, tablePart) || TypeName(r->type) != kTable) continue;
      TableHandler t;
      if (!parse(tablePart, t)) continue;
      if (!t.haveRange) {
        rep_.problem(tablePart, "the table has no valid range (ref); left out");
        continue;
      }
      t.table.sheetId = id;
      book_.addTable(std::move(t.table));
    }
  }
};

// Reads an opened package into `book`; false when no sheet was read.
bool ReadZip(const ZipArchive &zip, const std::string &name, const ReadOptions &options,
             Workbook &book, Reporter &rep, std::string &savedAt) {
  bool ok = PackageReader(zip, options, book, rep, savedAt).run(BaseName(name));
  rep.finish();
  return ok;
}

}  // namespace

XlsxReader::XlsxReader(ReadOptions options) : options_(options) {}

bool XlsxReader::read(const std::string &path, Workbook &book, std::vector<std::string> &problems) {
  notes_.clear();
  savedAt_.clear();
  std::string error;
  std::unique_ptr<ZipArchive> zip = ZipArchive::Open(path, options_.zip, error);
  if (!zip) {
    problems.push_back(path + ": cannot read the file as a ZIP package: " + error);
    return false;
  }
  Reporter rep(path, problems, notes_);
  return ReadZip(*zip, path, options_, book, rep, savedAt_);
}

bool XlsxReader::readMemory(const void *data, size_t size, const std::string &name, Workbook &book,
                            std::vector<std::string> &problems) {
  notes_.clear();
  savedAt_.clear();
  std::string error;
  std::unique_ptr<ZipArchive> zip = ZipArchive::OpenMemory(data, size, options_.zip, error);
  if (!zip) {
    problems.push_back(name + ": cannot read the file as a ZIP package: " + error);
    return false;
  }
  Reporter rep(name, problems, notes_);
  return ReadZip(*zip, name, options_, book, rep, savedAt_);
}

}  // namespace xllhost
