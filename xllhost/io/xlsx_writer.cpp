// The .xlsx writer: the package's fixed parts, one worksheet part per sheet
// built row by row from the column-wise cell storage, a shared-string table
// for text constants, and the cell metadata of dynamic-array formulas.
#include "xllhost/io/xlsx_writer.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <new>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook_impl.h"
#include "xllhost/io/formula_shift.h"
#include "xllhost/io/function_prefixes.h"
#include "xllhost/io/saved_compare.h"
#include "xllhost/io/zip_writer.h"

namespace xllhost {

namespace {

constexpr char kXmlHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr char kMainNs[] = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr char kRelNs[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr char kPackageRelNs[] = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr char kOfficeRel[] =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr char kContentTypePrefix[] = "application/vnd.openxmlformats-officedocument.";
constexpr char kWorkbookType[] = "spreadsheetml.sheet.main+xml";
constexpr char kMacroWorkbookType[] = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
// The save time the package states: fixed, so that the bytes repeat (the
// same moment as the ZIP members' timestamps).
constexpr char kSavedAt[] = "1980-01-01T00:00:00Z";
// The calculation engine the values come from, as Excel numbers its own: a
// current one, so that Excel keeps the saved values instead of recalculating.
constexpr char kCalcId[] = "191029";
// The cell-metadata index of the dynamic-array property (the first block).
constexpr char kDynamicArrayMetadata[] = "1";
constexpr char16_t kEscapeMark[] = u"_x";
// Excel's rules for sheet names: their length, the characters they may not
// hold, and the one name it keeps for itself.
constexpr size_t kMaxSheetName = 31;
constexpr std::u16string_view kSheetNameForbidden = u":\\/?*[]";
constexpr std::u16string_view kReservedSheetName = u"History";
constexpr size_t kEscapeLength = 7;  // _xHHHH_
// Room past a deflate block's size for the row that crosses it.
constexpr size_t kBlockSlack = 64 * 1024;

bool IsHex(char16_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether text[i] starts a sequence that reads as an _xHHHH_ escape.
bool StartsEscape(std::u16string_view text, size_t i) {
  if (text.size() - i < kEscapeLength || text.substr(i, 2) != kEscapeMark) return false;
  for (size_t k = 2; k < 6; ++k)
    if (!IsHex(text[i + k])) return false;
  return text[i + 6] == '_';
}

void AppendEscape(char16_t c, std::string &out) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(c >> shift) & 0xF];
  out += '_';
}

bool NeedsEscape(char16_t c) { return (c < 0x20 && c != '\t' && c != '\n') || c >= 0xFFFE; }

// Whether a text is written with xml:space="preserve", as Excel writes
// texts with white space at either end or a line break anywhere: readers
// that honour XML's default white-space handling trim them otherwise.
bool NeedsPreservedSpace(std::u16string_view s) {
  auto space = [](char16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (s.empty()) return false;
  return space(s.front()) || space(s.back()) || s.find_first_of(u"\r\n") != s.npos;
}

// Appends `n` in decimal.
void AppendInteger(int64_t n, std::string &out) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

// Appends `text` escaped for XML (AppendXmlText with the buffer first).
void Append(std::string &out, std::u16string_view text) { AppendXmlText(text, out); }

// ---- package parts -------------------------------------------------------

// The package path of the worksheet part of sheet `n` (from 1).
std::string WorksheetPath(size_t n) { return "xl/worksheets/sheet" + std::to_string(n) + ".xml"; }

std::string ContentTypes(size_t sheets, size_t tables, bool macroEnabled, bool hasMetadata) {
  std::string s = kXmlHeader;
  s += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  s += "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package."
       "relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  auto over = [&s](const std::string &part, const std::string &type) {
    s += "<Override PartName=\"/" + part + "\" ContentType=\"" + type + "\"/>";
  };
  const std::string office = kContentTypePrefix;
  over("xl/workbook.xml", macroEnabled ? kMacroWorkbookType : office + kWorkbookType);
  for (size_t i = 1; i <= sheets; ++i)
    over(WorksheetPath(i), office + "spreadsheetml.worksheet+xml");
  for (size_t i = 1; i <= tables; ++i)
    over("xl/tables/table" + std::to_string(i) + ".xml", office + "spreadsheetml.table+xml");
  over("xl/styles.xml", office + "spreadsheetml.styles+xml");
  over("xl/sharedStrings.xml", office + "spreadsheetml.sharedStrings+xml");
  if (hasMetadata) over("xl/metadata.xml", office + "spreadsheetml.sheetMetadata+xml");
  over("docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  over("docProps/app.xml", office + "extended-properties+xml");
  return s + "</Types>";
}

std::string PackageRels() {
  std::string s = kXmlHeader;
  s += std::string("<Relationships xmlns=\"") + kPackageRelNs + "\">";
  s += std::string("<Relationship Id=\"rId1\" Type=\"") + kOfficeRel +
       "officeDocument\" Target=\"xl/workbook.xml\"/>";
  s += std::string("<Relationship Id=\"rId2\" Type=\"") + kPackageRelNs +
       "/metadata/core-properties\" Target=\"docProps/core.xml\"/>";
  s += std::string("<Relationship Id=\"rId3\" Type=\"") + kOfficeRel +
       "extended-properties\" Target=\"docProps/app.xml\"/>";
  return s + "</Relationships>";
}

std::string CoreProperties() {
  std::string s = kXmlHeader;
  s += "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
       "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
       "xmlns:dcterms=\"http://purl.org/dc/terms/\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
  for (const char *element : {"created", "modified"})
    s += std::string("<dcterms:") + element + " xsi:type=\"dcterms:W3CDTF\">" + kSavedAt +
         "</dcterms:" + element + ">";
  return s + "</cp:coreProperties>";
}

std::string AppProperties() {
  std::string s = kXmlHeader;
  s += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "extended-properties\"><Application>xllhost</Application></Properties>";
  return s;
}

// One font, the two fills Excel requires, one border, one cell format.
std::string Styles() {
  std::string s = kXmlHeader;
  s += std::string("<styleSheet xmlns=\"") + kMainNs + "\">";
  s += "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
       "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
       "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
       "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border>"
       "</borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
       "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" "
       "fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs><cellStyles count=\"1\">"
       "<cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>";
  return s + "</styleSheet>";
}

// The dynamic-array property as Excel writes it: one future-metadata block
// XLDAPR with fDynamic, and one cell-metadata block pointing at it.
std::string Metadata() {
  std::string s = kXmlHeader;
  s += std::string("<metadata xmlns=\"") + kMainNs +
       "\" xmlns:xda=\"http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray\">"
       "<metadataTypes count=\"1\"><metadataType name=\"XLDAPR\" minSupportedVersion=\"120000\" "
       "copy=\"1\" pasteAll=\"1\" pasteValues=\"1\" merge=\"1\" splitFirst=\"1\" "
       "rowColShift=\"1\" clearFormats=\"1\" clearComments=\"1\" assign=\"1\" coerce=\"1\" "
       "cellMeta=\"1\"/></metadataTypes><futureMetadata name=\"XLDAPR\" count=\"1\"><bk><extLst>"
       "<ext uri=\"{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}\"><xda:dynamicArrayProperties "
       "fDynamic=\"1\" fCollapsed=\"0\"/></ext></extLst></bk></futureMetadata>"
       "<cellMetadata count=\"1\"><bk><rc t=\"1\" v=\"0\"/></bk></cellMetadata>";
  return s + "</metadata>";
}

std::string WorkbookRels(size_t sheets, bool hasMetadata) {
  std::string s = kXmlHeader;
  s += std::string("<Relationships xmlns=\"") + kPackageRelNs + "\">";
  auto rel = [&s](size_t id, const char *type, const std::string &target) {
    s += "<Relationship Id=\"rId" + std::to_string(id) + "\" Type=\"" + kOfficeRel + type +
         "\" Target=\"" + target + "\"/>";
  };
  for (size_t i = 1; i <= sheets; ++i)
    rel(i, "worksheet", "worksheets/sheet" + std::to_string(i) + ".xml");
  rel(sheets + 1, "styles", "styles.xml");
  rel(sheets + 2, "sharedStrings", "sharedStrings.xml");
  if (hasMetadata) rel(sheets + 3, "sheetMetadata", "metadata.xml");
  return s + "</Relationships>";
}

// Appends an area in A1 form: "B2:C5", or "B2" for one cell.
void AppendArea(const Area &a, std::string &out) {
  AppendCellName(a.firstRow, a.firstColumn, out);
  if (a.rows() == 1 && a.columns() == 1) return;
  out += ':';
  AppendCellName(a.lastRow, a.lastColumn, out);
}

// A table (ListObject) with its range and column names; `id` is its number
// in the workbook, from 1.
std::string TableXml(const TablePart &t, size_t id) {
  std::string s = kXmlHeader;
  s += std::string("<table xmlns=\"") + kMainNs + "\" id=\"" + std::to_string(id) + "\" name=\"";
  Append(s, t.name.empty() ? t.displayName : t.name);
  s += "\" displayName=\"";
  Append(s, t.displayName.empty() ? t.name : t.displayName);
  s += "\" ref=\"";
  AppendArea(t.range, s);
  s += '"';
  if (t.headerRows != 1) s += " headerRowCount=\"" + std::to_string(t.headerRows) + "\"";
  if (t.totalsRows != 0) s += " totalsRowCount=\"" + std::to_string(t.totalsRows) + "\"";
  s += "><tableColumns count=\"" + std::to_string(t.columns.size()) + "\">";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    s += "<tableColumn id=\"" + std::to_string(i + 1) + "\" name=\"";
    Append(s, t.columns[i]);
    s += "\"/>";
  }
  return s + "</tableColumns></table>";
}

// The relationships of a sheet to its tables, numbered from `firstTable`.
std::string SheetRels(size_t firstTable, size_t count) {
  std::string s = kXmlHeader;
  s += std::string("<Relationships xmlns=\"") + kPackageRelNs + "\">";
  for (size_t i = 0; i < count; ++i)
    s += "<Relationship Id=\"rId" + std::to_string(i + 1) + "\" Type=\"" + kOfficeRel +
         "table\" Target=\"../tables/table" + std::to_string(firstTable + i) + ".xml\"/>";
  return s + "</Relationships>";
}

// The formula text as the file stores it: as read when it was read, else
// with the prefixes of newer functions.
std::u16string StoredText(std::u16string_view text, std::u16string_view written) {
  return written.empty() ? AddFunctionPrefixes(text) : std::u16string(written);
}

// The workbook part: date system, sheets in order, defined names.
std::string WorkbookPart(const Workbook &book) {
  std::string s = kXmlHeader;
  s += std::string("<workbook xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\">";
  s += book.date1904() ? "<workbookPr date1904=\"1\"/>" : "<workbookPr/>";
  s += "<bookViews><workbookView/></bookViews><sheets>";
  const std::vector<uint32_t> &sheets = book.sheets();
  for (size_t i = 0; i < sheets.size(); ++i) {
    s += "<sheet name=\"";
    Append(s, book.sheetName(sheets[i]));
    s += "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" + std::to_string(i + 1) + "\"/>";
  }
  s += "</sheets>";
  if (!book.definedNames().empty()) {
    s += "<definedNames>";
    for (const DefinedName &n : book.definedNames()) {
      s += "<definedName name=\"";
      Append(s, n.name);
      s += '"';
      if (n.scopeSheet != 0) {
        auto at = std::find(sheets.begin(), sheets.end(), n.scopeSheet);
        assert(at != sheets.end());
        s += " localSheetId=\"" + std::to_string(at - sheets.begin()) + "\"";
      }
      if (n.hidden) s += " hidden=\"1\"";
      s += '>';
      Append(s, StoredText(n.formula, n.written));
      s += "</definedName>";
    }
    s += "</definedNames>";
  }
  s += std::string("<calcPr calcId=\"") + kCalcId + "\"/>";
  return s + "</workbook>";
}

// ---- worksheets ----------------------------------------------------------

// Texts of constants, numbered in order of first use.
class SharedStrings {
 public:
  // The number of `text` in the table, added when new.
  uint32_t index(std::u16string_view text) {
    count_++;
    auto it = indexes_.find(text);
    if (it != indexes_.end()) return it->second;
    it = indexes_.emplace(std::u16string(text), uint32_t(order_.size())).first;
    order_.push_back(&it->first);
    return it->second;
  }

  // The shared-strings part.
  std::string part() const {
    std::string s = kXmlHeader;
    s += std::string("<sst xmlns=\"") + kMainNs + "\" count=\"" + std::to_string(count_) +
         "\" uniqueCount=\"" + std::to_string(order_.size()) + "\">";
    for (const std::u16string *text : order_) {
      s += NeedsPreservedSpace(*text) ? "<si><t xml:space=\"preserve\">" : "<si><t>";
      Append(s, *text);
      s += "</t></si>";
    }
    return s + "</sst>";
  }

 private:
  // Hashes texts and their views alike, so that a view finds its text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view text) const {
      return std::hash<std::u16string_view>()(text);
    }
  };
  std::unordered_map<std::u16string, uint32_t, TextHash, std::equal_to<>> indexes_;
  std::vector<const std::u16string *> order_;  // keys of indexes_, which stay put
  size_t count_ = 0;
};

// A shared-formula group as written: its anchor (first cell in row order),
// the range it spans and its number in the sheet.
struct SharedGroup {
  CellAddress anchor;
  Area range;
  int32_t index = -1;
};

struct Position {
  int32_t row, column;
  friend auto operator<=>(const Position &, const Position &) = default;
};

class SheetWriter {
 public:
  SheetWriter(Evaluator &ev, uint32_t sheetId, SharedStrings &strings)
      : ev_(ev), w_(ev.workbook().impl()), sheetId_(sheetId), strings_(strings) {}

  // Writes the worksheet part into `deflater`, with `tables` table parts
  // related to it (rId1 on); sets usesDynamicArrays() when it holds a
  // dynamic-array formula. The cell data goes in blocks as it is made;
  // the head, which states the dimension, is made last.
  void write(size_t tables, PartDeflater &deflater) {
    findSharedGroups();
    size_t head = deflater.reserve();
    std::string s;
    walkCells(s, deflater);
    s += "</sheetData>";
    if (tables > 0) {
      s += "<tableParts count=\"" + std::to_string(tables) + "\">";
      for (size_t i = 1; i <= tables; ++i)
        s += "<tablePart r:id=\"rId" + std::to_string(i) + "\"/>";
      s += "</tableParts>";
    }
    deflater.add(s + "</worksheet>");
    deflater.fill(head, headXml());
  }
  bool usesDynamicArrays() const { return dynamic_; }

 private:
  const Sheet &sheet() const { return *w_.sheet(sheetId_); }

  // The part's start, up to <sheetData>: its dimension is known once the
  // cells are walked.
  std::string headXml() const {
    std::string s = kXmlHeader;
    s += std::string("<worksheet xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\">";
    s += "<dimension ref=\"";
    AppendArea(lastRow_ < 0 ? Area{} : Area{firstRow_, lastRow_, firstColumn_, lastColumn_}, s);
    return s + "\"/><sheetData>";
  }

  // The form of formula `formula` (stored in `at`), as Workbook::formulaForm
  // gives it. A formula whose form says nothing but its group has its
  // group's form, the same for all such members: looked up once per group.
  const FormulaForm *formOf(uint32_t formula, const CellAddress &at) {
    int32_t group = w_.formulas[formula].sharedGroup;
    if (group < 0) return ev_.workbook().formulaForm(at);
    auto [it, added] = groupForms_.try_emplace(group, nullptr);
    if (added) it->second = ev_.workbook().formulaForm(at);
    return it->second;
  }

  // Groups whose every member is its anchor's text moved to the member, so
  // that a reader moving the anchor's text gets each member's formula back.
  // The anchor is the group's first cell in row order, as readers meet it.
  void findSharedGroups() {
    struct Member {
      CellAddress at;
      uint32_t formula;
      int32_t source;  // the group it was read in
    };
    std::vector<Member> members;
    SharedGroup *last = nullptr;  // the group of the last member: columns run in groups
    int32_t lastSource = -1;
    const std::vector<Column> &columns = sheet().columns;
    for (size_t c = 0; c < columns.size(); ++c)
      for (size_t k = 0; k < columns[c].rows.size(); ++k) {
        const Cell &cell = columns[c].cells[k];
        if (cell.kind != CellKind::Formula) continue;
        CellAddress at{sheetId_, columns[c].rows[k], int32_t(c)};
        const FormulaForm *form = formOf(cell.index, at);
        if (!form || form->isArray || form->sharedGroup < 0) continue;
        members.push_back(Member{at, cell.index, form->sharedGroup});
        if (!last || lastSource != form->sharedGroup) {
          auto [it, added] = groups_.try_emplace(form->sharedGroup);
          if (added) it->second.anchor = at;
          last = &it->second;
          lastSource = form->sharedGroup;
        }
        if (Position{at.row, at.column} < Position{last->anchor.row, last->anchor.column})
          last->anchor = at;
      }
    std::vector<SharedGroup *> byAnchor;
    for (auto &[source, g] : groups_) {
      g.range = Area{g.anchor.row, g.anchor.row, g.anchor.column, g.anchor.column};
      byAnchor.push_back(&g);
    }
    std::sort(byAnchor.begin(), byAnchor.end(), [](const SharedGroup *a, const SharedGroup *b) {
      return Position{a->anchor.row, a->anchor.column} < Position{b->anchor.row, b->anchor.column};
    });
    for (size_t i = 0; i < byAnchor.size(); ++i) byAnchor[i]->index = int32_t(i);
    written_.assign(byAnchor.begin(), byAnchor.end());
    // Each anchor's text read once for all its members.
    std::unordered_map<int32_t, FormulaMover> movers;
    std::unordered_map<int32_t, bool> madeFromAnchor;
    if (!members.empty()) memberOf_.assign(w_.formulas.size(), kNoGroup);
    for (const Member &m : members) {
      const CellAddress &at = m.at;
      SharedGroup &g = groups_.at(m.source);
      auto made = madeFromAnchor.find(m.source);
      if (made == madeFromAnchor.end())
        made = madeFromAnchor.try_emplace(m.source, MadeFromAnchor(m.source, g.anchor)).first;
      // A member whose text the book makes from this anchor is the anchor's
      // text moved: nothing to compare.
      bool moved = made->second && w_.formulas[m.formula].text == kNoText;
      if (!(at == g.anchor) && !moved) {
        auto mover = movers.find(m.source);
        if (mover == movers.end())
          mover = movers.try_emplace(m.source, ev_.formulaText(g.anchor)).first;
        if (mover->second.movedBy(at.row - g.anchor.row, at.column - g.anchor.column) !=
            ev_.formulaText(at))
          continue;  // written as a plain formula
      }
      g.range.firstRow = std::min(g.range.firstRow, at.row);
      g.range.lastRow = std::max(g.range.lastRow, at.row);
      g.range.firstColumn = std::min(g.range.firstColumn, at.column);
      g.range.lastColumn = std::max(g.range.lastColumn, at.column);
      memberOf_[m.formula] = g.index;
    }
  }

  // The group formula `formula` is written in, null when none.
  const SharedGroup *writtenGroup(uint32_t formula) const {
    if (memberOf_.empty() || memberOf_[formula] == kNoGroup) return nullptr;
    return written_[size_t(memberOf_[formula])];
  }

  // Whether the book makes the texts of the members of group `source` by
  // moving the text of `anchor`.
  bool MadeFromAnchor(int32_t source, const CellAddress &anchor) const {
    auto it = w_.sharedTexts.find(SharedGroupKey(sheetId_, source));
    return it != w_.sharedTexts.end() && it->second->movesFrom(anchor.row, anchor.column);
  }

  // Visits the stored cells and the filled cells of array formulas in row
  // order, merging the columns with a heap of their next rows. Appends
  // their XML to `out`, handing it to `deflater` whenever a row ends past
  // a block's size.
  void walkCells(std::string &out, PartDeflater &deflater) {
    using Next = std::pair<Position, size_t>;  // position, index in its column
    std::priority_queue<Next, std::vector<Next>, std::greater<Next>> heap;
    for (size_t c = 0; c < sheet().columns.size(); ++c)
      if (!sheet().columns[c].rows.empty())
        heap.push({Position{sheet().columns[c].rows[0], int32_t(c)}, 0});
    int32_t openRow = -1;
    while (!heap.empty() || !filled_.empty()) {
      bool stored =
          !heap.empty() && (filled_.empty() || heap.top().first <= filled_.begin()->first);
      Position at = stored ? heap.top().first : filled_.begin()->first;
      if (at.row != openRow) {
        if (openRow >= 0) endRow(out, deflater);
        openRow = at.row;
        out += "<row r=\"";
        AppendInteger(int64_t(at.row) + 1, out);
        out += '"';
        if (ev_.workbook().rowHidden(sheetId_, at.row)) out += " hidden=\"1\"";
        out += '>';
      }
      extend(at);
      if (stored) {
        size_t i = heap.top().second;
        heap.pop();
        const Column &col = sheet().columns[size_t(at.column)];
        if (i + 1 < col.rows.size()) heap.push({Position{col.rows[i + 1], at.column}, i + 1});
        filled_.erase(at);  // a stored cell wins over a filled one
        storedCell(at, col.cells[i], out);
      } else {
        filledCell(at, filled_.begin()->second, out);
        filled_.erase(filled_.begin());
      }
    }
    if (openRow >= 0) out += "</row>";
  }

  // Closes a row; past a block's size, the block goes to `deflater` and
  // `out` starts the next.
  static void endRow(std::string &out, PartDeflater &deflater) {
    out += "</row>";
    if (out.size() < PartDeflater::kBlockSize) return;
    deflater.add(std::move(out));
    out = std::string();
    out.reserve(PartDeflater::kBlockSize + kBlockSlack);
  }

  // Widens the sheet's dimension to take in `at`.
  void extend(const Position &at) {
    if (lastRow_ < 0) {
      firstRow_ = lastRow_ = at.row;
      firstColumn_ = lastColumn_ = at.column;
      return;
    }
    firstRow_ = std::min(firstRow_, at.row);
    lastRow_ = std::max(lastRow_, at.row);
    firstColumn_ = std::min(firstColumn_, at.column);
    lastColumn_ = std::max(lastColumn_, at.column);
  }

  // Appends "<c r=... t=..." (not closed); no t attribute when `type` is null.
  void openCell(const Position &at, const char *type, std::string &out) {
    out += "<c r=\"";
    AppendCellName(at.row, at.column, out);
    out += '"';
    if (type) {
      out += " t=\"";
      out += type;
      out += '"';
    }
  }

  // The type attribute of a formula's value ("str" for text), null for
  // numbers and for no value.
  static const char *ResultType(const Value &v) {
    switch (v.kind()) {
      case Value::Kind::Text:
        return "str";
      case Value::Kind::Bool:
        return "b";
      case Value::Kind::Error:
        return "e";
      default:
        return nullptr;
    }
  }

  // Appends the <v> of a scalar, nothing for Empty.
  static void AppendValue(const Value &v, std::string &out) {
    switch (v.kind()) {
      case Value::Kind::Number:
        out += "<v>";
        AppendXmlNumber(v.asNumber(), out);
        out += "</v>";
        return;
      case Value::Kind::Text:
        out += NeedsPreservedSpace(v.asText()) ? "<v xml:space=\"preserve\">" : "<v>";
        Append(out, v.asText());
        out += "</v>";
        return;
      case Value::Kind::Bool:
        out += v.asBool() ? "<v>1</v>" : "<v>0</v>";
        return;
      case Value::Kind::Error:
        out += std::string("<v>") + ErrorName(v.asError()) + "</v>";
        return;
      default:  // no value
        return;
    }
  }

  // Appends the <c> of a stored cell: a constant, or a formula with its value.
  void storedCell(const Position &at, const Cell &cell, std::string &out) {
    switch (cell.kind) {
      case CellKind::Number:
        openCell(at, nullptr, out);
        out += "><v>";
        AppendXmlNumber(cell.number, out);
        out += "</v></c>";
        return;
      case CellKind::Text:
        openCell(at, "s", out);
        out += "><v>";
        AppendInteger(strings_.index(w_.texts[cell.index]), out);
        out += "</v></c>";
        return;
      case CellKind::Bool:
      case CellKind::Error: {
        Value v = w_.constant(cell);
        openCell(at, ResultType(v), out);
        out += '>';
        AppendValue(v, out);
        out += "</c>";
        return;
      }
      case CellKind::Formula:
        formulaCell(CellAddress{sheetId_, at.row, at.column}, cell.index, out);
        return;
    }
  }

  // Appends the <c> of formula `formula`, stored in `at`, in its form
  // (plain, shared, array, dynamic array) with its value; keeps the other
  // cells of an array range for the walk.
  void formulaCell(const CellAddress &at, uint32_t formula, std::string &out) {
    const SharedGroup *group = writtenGroup(formula);
    const FormulaForm *form = formOf(formula, at);
    FormulaResult result = ComputedResult(ev_, at, form);
    const Value &value = result.values.front();
    openCell(Position{at.row, at.column}, ResultType(value), out);
    bool isArray = form && (form->isArray || form->isDynamic);
    if (isArray && form->isDynamic) {
      out += std::string(" cm=\"") + kDynamicArrayMetadata + "\"";
      dynamic_ = true;
    }
    out += "><f";
    if (isArray) {
      out += " t=\"array\" ref=\"";
      AppendArea(result.range, out);
      out += "\">";
      Append(out, StoredText(ev_.formulaText(at), form->written));
      out += "</f>";
    } else if (group) {
      out += " t=\"shared\"";
      if (group->anchor == at) {
        out += " ref=\"";
        AppendArea(group->range, out);
        out += "\" si=\"";
        AppendInteger(group->index, out);
        out += "\">";
        Append(out, StoredText(ev_.formulaText(at), form->written));
        out += "</f>";
      } else {
        out += " si=\"";
        AppendInteger(group->index, out);
        out += "\"/>";
      }
    } else {
      out += '>';
      Append(out, StoredText(ev_.formulaText(at), form ? form->written : std::u16string()));
      out += "</f>";
    }
    AppendValue(value, out);
    out += "</c>";
    // The other cells of the range are written when the walk reaches them:
    // they all come after the anchor, the range's top-left cell.
    assert(result.range.firstRow == at.row && result.range.firstColumn == at.column);
    size_t i = 0;
    for (int32_t row = result.range.firstRow; row <= result.range.lastRow; ++row)
      for (int32_t column = result.range.firstColumn; column <= result.range.lastColumn; ++column) {
        const Value &v = result.values[i++];
        if (row != at.row || column != at.column) filled_.emplace(Position{row, column}, v);
      }
  }

  // Appends the <c> of a cell of an array range other than its anchor.
  void filledCell(const Position &at, const Value &v, std::string &out) {
    openCell(at, ResultType(v), out);
    out += '>';
    AppendValue(v, out);
    out += "</c>";
  }

  Evaluator &ev_;
  const Workbook::Impl &w_;
  uint32_t sheetId_;
  SharedStrings &strings_;
  static constexpr int32_t kNoGroup = -1;
  // By formula index: the number of the group it is written in, kNoGroup
  // for none (empty when the sheet has no shared formula).
  std::vector<int32_t> memberOf_;
  std::map<int32_t, SharedGroup> groups_;     // by source group number
  std::vector<const SharedGroup *> written_;  // by their number in the sheet
  // formOf()'s forms of the groups whose members have their group's form.
  std::unordered_map<int32_t, const FormulaForm *> groupForms_;
  std::map<Position, Value> filled_;  // array cells not yet written
  int32_t firstRow_ = -1, lastRow_ = -1, firstColumn_ = -1, lastColumn_ = -1;
  bool dynamic_ = false;
};

// Why Excel would refuse `name` as a sheet's name; empty when it takes it.
std::string SheetNameProblem(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxSheetName)
    return "has " + std::to_string(name.size()) + " characters (Excel takes 1 to " +
           std::to_string(kMaxSheetName) + ")";
  if (name.find_first_of(kSheetNameForbidden) != std::u16string_view::npos)
    return "holds one of : \\ / ? * [ ]";
  if (name.front() == '\'' || name.back() == '\'') return "begins or ends with an apostrophe";
  if (EqualsIgnoreCase(name, kReservedSheetName)) return "is the name Excel keeps for itself";
  return std::string();
}

bool EndsWithIgnoreCase(const std::string &s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i])
      return false;
  return true;
}

bool IsNameStart(char16_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '\\' || c >= 0x80;
}
bool IsNameChar(char16_t c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.'; }

// The end of the quoted run that starts at text[i] (a string literal or a
// quoted sheet name, the quote doubled inside), just past its closing quote.
size_t QuotedEnd(std::u16string_view text, size_t i) {
  char16_t quote = text[i];
  for (++i; i < text.size(); ++i) {
    if (text[i] != quote) continue;
    if (i + 1 < text.size() && text[i + 1] == quote)
      ++i;
    else
      return i + 1;
  }
  return text.size();
}

// The end of the bracketed run that starts at text[i], nested brackets
// included (structured references, external-book indexes).
size_t BracketEnd(std::u16string_view text, size_t i) {
  int depth = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '[') depth++;
    if (text[i] == ']' && --depth == 0) return i + 1;
  }
  return text.size();
}

}  // namespace

bool IsWorkbookFileName(const std::string &path) {
  return EndsWithIgnoreCase(path, ".xlsx") || EndsWithIgnoreCase(path, ".xlsm");
}

void AppendXmlText(std::u16string_view text, std::string &out) {
  size_t plain = 0;  // start of the run not yet appended
  auto flush = [&](size_t end) {
    AppendUtf8(text.substr(plain, end - plain), out);
    plain = end + 1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    const char *entity = c == '&'   ? "&amp;"
                         : c == '<' ? "&lt;"
                         : c == '>' ? "&gt;"
                         : c == '"' ? "&quot;"
                                    : nullptr;
    if (entity) {
      flush(i);
      out += entity;
    } else if (NeedsEscape(c) || (c == '_' && StartsEscape(text, i))) {
      flush(i);
      AppendEscape(c, out);
    }
  }
  flush(text.size());
}

void AppendXmlNumber(double n, std::string &out) {
  assert(std::isfinite(n));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, n == 0 ? 0.0 : n);
  out.append(buf, res.ptr);
}

// Where the reference that ends `text` starts: a run of name characters
// and '$' (A1, $B$2, MyName), with the sheet before its '!' (Data!A1,
// 'My data'!A1); npos when `text` ends in none.
size_t ReferenceStart(std::u16string_view text) {
  auto isPart = [](char16_t c) { return IsNameChar(c) || c == '$'; };
  size_t j = text.size();
  while (j > 0 && isPart(text[j - 1])) --j;
  if (j == text.size()) return std::u16string_view::npos;
  if (j == 0 || text[j - 1] != '!') return j;
  size_t k = j - 1;
  if (k > 0 && text[k - 1] == '\'') {
    // Back to the opening quote, past doubled quotes inside the name.
    for (k -= 1; k > 0; --k) {
      if (text[k - 1] != '\'') continue;
      if (k >= 2 && text[k - 2] == '\'') {
        --k;
        continue;
      }
      return k - 1;
    }
    return j;
  }
  while (k > 0 && IsNameChar(text[k - 1])) --k;
  return k;
}

std::u16string AddFunctionPrefixes(std::u16string_view formula) {
  std::u16string out;
  out.reserve(formula.size());
  size_t i = 0;
  while (i < formula.size()) {
    char16_t c = formula[i];
    size_t end = i + 1;
    size_t reference = c == '#' ? ReferenceStart(out) : std::u16string_view::npos;
    if (reference != std::u16string_view::npos) {
      // The spill operator after a reference: A1# is saved as ANCHORARRAY(A1).
      std::string_view prefix = FunctionPrefix(kSpillFunction);
      std::u16string call(prefix.begin(), prefix.end());
      call += kSpillFunction;
      call += u'(';
      out.insert(reference, call);
      out += u')';
      i = end;
      continue;
    }
    if (c == '"' || c == '\'') {
      end = QuotedEnd(formula, i);
    } else if (c == '[') {
      end = BracketEnd(formula, i);
    } else if (IsNameChar(c)) {
      while (end < formula.size() && IsNameChar(formula[end])) ++end;
      std::u16string_view name = formula.substr(i, end - i);
      if (IsNameStart(c) && end < formula.size() && formula[end] == '(') {
        std::string_view prefix = FunctionPrefix(name);
        out.append(prefix.begin(), prefix.end());
      }
    }
    out.append(formula.substr(i, end - i));
    i = end;
  }
  return out;
}

bool XlsxBytes(Evaluator &ev, bool macroEnabled, std::string &out, std::string &error,
               const XlsxWriteOptions &options) {
  try {
    const Workbook &book = ev.workbook();
    ZipWriter zip;
    zip.setDeflation(options.threads, options.allocator);
    SharedStrings strings;
    std::vector<DeflatedData> sheets;
    std::vector<std::vector<const TablePart *>> tablesOf;  // per sheet, in book order
    size_t tables = 0;
    bool dynamic = false;
    for (uint32_t id : book.sheets()) {
      tablesOf.emplace_back();
      for (const TablePart &t : book.tables())
        if (t.sheetId == id) tablesOf.back().push_back(&t);
      tables += tablesOf.back().size();
      std::string problem = SheetNameProblem(book.sheetName(id));
      if (!problem.empty()) {
        error = "the sheet name '" + ToUtf8(book.sheetName(id)) + "' " + problem;
        return false;
      }
      SheetWriter writer(ev, id, strings);
      PartDeflater deflater(options.threads, options.allocator);
      writer.write(tablesOf.back().size(), deflater);
      sheets.emplace_back();
      if (!deflater.finish(sheets.back(), error)) {
        error += " " + WorksheetPath(sheets.size());
        return false;
      }
      dynamic = dynamic || writer.usesDynamicArrays();
    }
    zip.add("[Content_Types].xml", ContentTypes(sheets.size(), tables, macroEnabled, dynamic));
    zip.add("_rels/.rels", PackageRels());
    zip.add("docProps/app.xml", AppProperties());
    zip.add("docProps/core.xml", CoreProperties());
    zip.add("xl/workbook.xml", WorkbookPart(book));
    zip.add("xl/_rels/workbook.xml.rels", WorkbookRels(sheets.size(), dynamic));
    size_t nextTable = 1;
    for (size_t i = 0; i < sheets.size(); ++i) {
      std::string name = "sheet" + std::to_string(i + 1) + ".xml";
      zip.addDeflated(WorksheetPath(i + 1), std::move(sheets[i]));
      if (tablesOf[i].empty()) continue;
      zip.add("xl/worksheets/_rels/" + name + ".rels", SheetRels(nextTable, tablesOf[i].size()));
      for (const TablePart *t : tablesOf[i]) {
        zip.add("xl/tables/table" + std::to_string(nextTable) + ".xml", TableXml(*t, nextTable));
        nextTable++;
      }
    }
    zip.add("xl/styles.xml", Styles());
    zip.add("xl/sharedStrings.xml", strings.part());
    if (dynamic) zip.add("xl/metadata.xml", Metadata());
    return zip.finish(out, error);
  } catch (const std::bad_alloc &) {
    error = "not enough memory to write the workbook";
    return false;
  }
}

bool WriteXlsx(Evaluator &ev, const std::string &path, std::string &error,
               const XlsxWriteOptions &options) {
  std::string bytes;
  bool macroEnabled = EndsWithIgnoreCase(path, ".xlsm");
  return XlsxBytes(ev, macroEnabled, bytes, error, options) && WriteFileBytes(path, bytes, error);
}

}  // namespace xllhost
