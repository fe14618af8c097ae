// Workbook: sheets by id and name, and the storing of constants and formulas
// into the sparse per-column cell lists.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook_impl.h"

namespace xllhost {

namespace {

// Large room rounded up to whole huge pages.
size_t HugePagesFor(size_t bytes) { return (bytes + kLargeRoom - 1) & ~(kLargeRoom - 1); }

// Whether room of kLargeRoom bytes or more made on this thread now goes in
// huge pages (while a HugeRoomScope lives).
thread_local bool t_hugeRoom = false;

// Large room asked for while it lives is in huge pages.
class HugeRoomScope {
 public:
  // Remembers the former flag, so that the end of an inner scope leaves an outer one in force.
  HugeRoomScope() : outer_(t_hugeRoom) { t_hugeRoom = true; }
  ~HugeRoomScope() { t_hugeRoom = outer_; }
  HugeRoomScope(const HugeRoomScope &) = delete;
  HugeRoomScope &operator=(const HugeRoomScope &) = delete;

 private:
  bool outer_;
};

// Large room in small pages sits after the start of its allocation, which
// is kept kRoomHeaderSize bytes before it, and is never aligned to a huge
// page: room that is so aligned is in huge pages, with nothing before it.
constexpr uintptr_t kRoomHeaderSize = 64;
// One step of operator new's default alignment: enough to leave a huge page boundary, and the room
// stays aligned as before.
constexpr uintptr_t kRoomNudge = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(sizeof(void *) <= kRoomHeaderSize &&
                  kRoomHeaderSize % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0,
              "the allocation's start fits before room aligned as operator new's");

// The address alone tells the two kinds of large room apart, so FreeRoom needs no other mark.
bool InHugePages(const void *room) { return uintptr_t(room) % kLargeRoom == 0; }

// Reserves room for `n` elements in `v`, in huge pages when it is large.
template <typename T>
void ReserveLarge(std::vector<T, RoomAllocator<T>> &v, size_t n) {
  // The flag has to be set while reserve allocates; it goes back to its former state on return,
  // also when reserve throws.
  HugeRoomScope huge;
  v.reserve(n);
}

}  // namespace

// Chooses one of three layouts: plain operator new below kLargeRoom, aligned room while a
// HugeRoomScope lives, and otherwise room behind a header. The same `bytes` must be given to
// FreeRoom, which uses it to tell small room from large.
void *AllocateRoom(size_t bytes) {
  if (bytes < kLargeRoom) return ::operator new(bytes);
  // Without this bound, rounding up to whole huge pages could wrap round to a small size and
  // return too little room.
  if (bytes > SIZE_MAX - 2 * kLargeRoom) throw std::bad_alloc();
  if (t_hugeRoom) {
    void *room = ::operator new(HugePagesFor(bytes), std::align_val_t(kLargeRoom));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: where the system has no huge pages, or refuses, nothing changes.
    madvise(room, HugePagesFor(bytes), MADV_HUGEPAGE);
#endif
    return room;
  }
  // The nudge is paid for in advance, because whether it is needed shows only once the address is
  // known.
  char *allocation = static_cast<char *>(::operator new(bytes + kRoomHeaderSize + kRoomNudge));
  char *room = allocation + kRoomHeaderSize;
  // If the allocation starts 64 bytes before a huge page boundary, the room would land on that
  // boundary and FreeRoom would take it for room in huge pages. The nudge moves it off.
  if (InHugePages(room)) room += kRoomNudge;
  // Written after the nudge, so the start of the allocation is found at the same distance before
  // the room whether it moved or not.
  std::memcpy(room - kRoomHeaderSize, &allocation, sizeof allocation);
  return room;
}

// Undoes AllocateRoom by the size and the address, not by t_hugeRoom, so room may be freed after
// the scope it was made in has ended.
void FreeRoom(void *room, size_t bytes) {
  if (bytes < kLargeRoom) return ::operator delete(room);
  if (InHugePages(room)) return ::operator delete(room, std::align_val_t(kLargeRoom));
  void *allocation;
  std::memcpy(&allocation, static_cast<char *>(room) - kRoomHeaderSize, sizeof allocation);
  ::operator delete(allocation);
}

// `rows` and `cells` are parallel: entry i of both describes one cell. When the second push fails,
// the first is taken back, so their lengths stay equal.
void Column::appendGrowing(int32_t row, Cell cell) {
  cells.push_back(cell);
  try {
    rows.push_back(row);
  } catch (...) {
    cells.pop_back();
    throw;
  }
}

void Column::reserve(size_t n) {
  ReserveLarge(rows, n);
  ReserveLarge(cells, n);
}

void CellTexts::reserve(size_t slots) { ReserveLarge(places_, slots); }

Workbook::Workbook() : impl_(std::make_unique<Impl>()) {}
Workbook::~Workbook() = default;

uint32_t Workbook::addSheet(std::u16string name) {
  Sheet s;
  // An id is the sheet's position plus one, so the third sheet gets 3. That leaves 0 free to mean
  // no sheet in activeSheet and workbook scope in defined names.
  s.id = uint32_t(impl_->sheets.size() + 1);
  s.name = std::move(name);
  impl_->sheets.push_back(std::move(s));
  impl_->order.push_back(impl_->sheets.back().id);
  ++impl_->generation;
  return impl_->sheets.back().id;
}

std::optional<uint32_t> Workbook::findSheet(std::u16string_view name) const {
  for (const Sheet &s : impl_->sheets)
    if (EqualsIgnoreCase(s.name, name)) return s.id;
  return std::nullopt;
}

const std::u16string &Workbook::sheetName(uint32_t sheetId) const {
  // The result is a reference, so an unknown id needs an empty name that outlives the call.
  static const std::u16string none;
  const Sheet *s = impl_->sheet(sheetId);
  return s ? s->name : none;
}

const std::vector<uint32_t> &Workbook::sheets() const { return impl_->order; }

// The first sheet in order counts as the active one; 0 means that the workbook has no sheets.
uint32_t Workbook::activeSheet() const { return impl_->order.empty() ? 0 : impl_->order.front(); }

uint64_t Workbook::generation() const { return impl_->generation; }

void Workbook::setValue(const CellAddress &at, Value v) {
  Sheet *s = impl_->sheet(at.sheetId);
  // An unknown sheet or a position outside the grid is ignored without an error. Impl::put only
  // asserts the range, so the check has to be made here.
  if (!s || at.row < 0 || at.row >= kMaxRows || at.column < 0 || at.column >= kMaxColumns) return;
  impl_->putValue(*s, at.row, at.column, v);
}

void Workbook::setFormula(const CellAddress &at, std::u16string formulaText) {
  Sheet *s = impl_->sheet(at.sheetId);
  if (!s || at.row < 0 || at.row >= kMaxRows || at.column < 0 || at.column >= kMaxColumns) return;
  impl_->putFormula(*s, at.row, at.column, std::move(formulaText));
}

// Whether `form` says nothing beyond its shared group: such forms are kept
// once per group instead of once per cell.
static bool IsSharedGroupOnly(const FormulaForm &form) {
  return form.sharedGroup >= 0 && form.written.empty() && !form.isArray && !form.isDynamic &&
         !form.sizedByResult && form.arrayRange == Area{};
}

void Workbook::setFormula(const CellAddress &at, std::u16string formulaText, FormulaForm form) {
  Sheet *s = impl_->sheet(at.sheetId);
  if (!s || at.row < 0 || at.row >= kMaxRows || at.column < 0 || at.column >= kMaxColumns) return;
  // This must come before the form is stored: put erases the form of the cell it replaces, and
  // addFormula has just made the new formula the last one, which back() below relies on.
  impl_->putFormula(*s, at.row, at.column, std::move(formulaText));
  if (IsSharedGroupOnly(form)) {
    impl_->formulas.back().sharedGroup = form.sharedGroup;
    // The group's first form stays; later members add only their group number to their formula.
    impl_->sharedForms.try_emplace(form.sharedGroup, std::move(form));
    return;
  }
  impl_->forms[PackCell(at.sheetId, at.row, at.column)] = std::move(form);
}

const FormulaForm *Workbook::formulaForm(const CellAddress &at) const {
  if (impl_->forms.empty() && impl_->sharedForms.empty()) return nullptr;
  // Forms belong to formula cells, and a member of a shared group has its
  // group's form only: one look-up per cell.
  const FormulaCell *f = impl_->formulaAt(at);
  if (!f) return nullptr;
  uint64_t key = PackCell(at.sheetId, at.row, at.column);
  if (f->sharedGroup >= 0) {
    assert(impl_->forms.count(key) == 0);
    auto it = impl_->sharedForms.find(f->sharedGroup);
    assert(it != impl_->sharedForms.end());
    return &it->second;
  }
  auto it = impl_->forms.find(key);
  return it == impl_->forms.end() ? nullptr : &it->second;
}

void Workbook::setSavedValue(const CellAddress &at, Value v) {
  // Unlike the other setters this changes no cell and leaves the generation alone; the position
  // need not hold a cell yet.
  if (!impl_->sheet(at.sheetId) || at.row < 0 || at.row >= kMaxRows || at.column < 0 ||
      at.column >= kMaxColumns)
    return;
  const Cell *c = impl_->find(at);
  // A formula's saved value goes into the compact array at the formula's index. Values for other
  // cells, and those putSaved turns down, go into the map by position.
  if (c && c->kind == CellKind::Formula && impl_->putSaved(c->index, v)) return;
  impl_->saved[PackCell(at.sheetId, at.row, at.column)] = std::move(v);
}

// For a formula the value is rebuilt into savedView, and the pointer leads there. The next call
// for a formula cell may overwrite it, so a caller who needs two values must copy the first.
const Value *Workbook::savedValue(const CellAddress &at) const {
  if (const Cell *c = impl_->find(at); c && c->kind == CellKind::Formula) {
    Value v = impl_->savedOf(c->index);
    if (!v.isEmpty()) {
      impl_->savedView = std::move(v);
      return &impl_->savedView;
    }
  }
  if (impl_->saved.empty()) return nullptr;
  auto it = impl_->saved.find(PackCell(at.sheetId, at.row, at.column));
  return it == impl_->saved.end() ? nullptr : &it->second;
}

void Workbook::setDate1904(bool on) {
  impl_->date1904 = on;
  ++impl_->generation;
}
bool Workbook::date1904() const { return impl_->date1904; }

void Workbook::setName(std::u16string name) { impl_->name = std::move(name); }
const std::u16string &Workbook::name() const { return impl_->name; }

std::u16string Workbook::qualifiedSheetName(uint32_t sheetId) const {
  // With workbook name Book1 and sheet name Data this gives [Book1]Data. No quotes are added
  // around names with spaces, and an unknown id leaves nothing after the bracket.
  return u"[" + impl_->name + u"]" + sheetName(sheetId);
}

void Workbook::addDefinedName(DefinedName n) {
  for (DefinedName &d : impl_->names)
    if (d.scopeSheet == n.scopeSheet && EqualsIgnoreCase(d.name, n.name)) {
      // A name equal but for case in the same scope is replaced in place, so each scope holds a
      // name once. The same name may still exist in another scope.
      d = std::move(n);
      ++impl_->generation;
      return;
    }
  impl_->names.push_back(std::move(n));
  ++impl_->generation;
}

const std::vector<DefinedName> &Workbook::definedNames() const { return impl_->names; }

const DefinedName *Workbook::findDefinedName(std::u16string_view name, uint32_t sheetId) const {
  const DefinedName *global = nullptr;
  for (const DefinedName &d : impl_->names) {
    if (!EqualsIgnoreCase(d.name, name)) continue;
    // A name scoped to the asked sheet wins over a workbook-wide one wherever it stands in the
    // list, which is why the global match is only remembered and the search goes on. A sheetId of
    // 0 finds workbook-wide names only.
    if (d.scopeSheet == sheetId && sheetId != 0) return &d;
    if (d.scopeSheet == 0) global = &d;
  }
  return global;
}

void Workbook::setRowHidden(uint32_t sheetId, int32_t row, bool hidden) {
  if (!impl_->sheet(sheetId) || row < 0 || row >= kMaxRows) return;
  // A hidden row is kept under the key of its cell in column 0, so rowHidden must build the key in
  // the same way.
  if (hidden)
    impl_->hiddenRows.insert(PackCell(sheetId, row, 0));
  else
    impl_->hiddenRows.erase(PackCell(sheetId, row, 0));
  ++impl_->generation;
}

bool Workbook::rowHidden(uint32_t sheetId, int32_t row) const {
  return !impl_->hiddenRows.empty() && impl_->hiddenRows.count(PackCell(sheetId, row, 0)) != 0;
}

void Workbook::addTable(TablePart t) {
  impl_->tables.push_back(std::move(t));
  ++impl_->generation;
}
const std::vector<TablePart> &Workbook::tables() const { return impl_->tables; }

// put and erase end here once they have changed a column: its index is reset, since it may no
// longer agree with the rows and cells.
void Workbook::Impl::touch(Column &col) {
  col.index.reset();
  ++generation;
}

// Gives up what a replaced or erased cell held. The caller must do this while the old cell can
// still be read, and once only, because a text slot returned twice would be handed to two cells.
void Workbook::Impl::retire(const Cell &old) {
  if (old.kind == CellKind::Text) {
    // Several cells may point to a shared slot, so losing one of them must not free it. Slots past
    // the end of the flags were added as ordinary texts.
    if (old.index < sharedTextSlots.size() && sharedTextSlots[old.index]) return;
    texts.drop(old.index);
    freeTexts.push_back(old.index);
  } else if (old.kind == CellKind::Formula) {
    FormulaCell &f = formulas[old.index];
    // The saved value outlives the formula, as it does for other cells.
    if (Value v = savedOf(old.index); !v.isEmpty()) {
      saved[PackCell(f.at.sheetId, f.at.row, f.at.column)] = std::move(v);
      formulaSaved[old.index] = SavedScalar();
    }
    f.sharedGroup = -1;
    // The entry stays in `formulas`, marked as not live: removing it would shift the indexes that
    // other formula cells hold.
    f.live = false;
    releaseProgram(f);
    f.value = Value();
    f.text = kNoText;
  }
}

static void removeFormulaRow(Column &col, int32_t row) {
  // formulaRows is sorted, as put inserts at the lower bound, so a binary search finds the row; a
  // row that is not there changes nothing.
  auto it = std::lower_bound(col.formulaRows.begin(), col.formulaRows.end(), row);
  if (it != col.formulaRows.end() && *it == row) col.formulaRows.erase(it);
}

// Stores a cell and keeps the column's rows ascending and unique, with `cells` parallel to them.
// The three cases are a row past the last, a row already stored, and a row in between, which
// shifts the later entries. formulaRows lists the rows that hold formulas.
void Workbook::Impl::put(Sheet &sheet, int32_t row, int32_t column, Cell cell) {
  assert(row >= 0 && row < kMaxRows && column >= 0 && column < kMaxColumns);
  if (sheet.columns.size() <= size_t(column)) sheet.columns.resize(size_t(column) + 1);
  Column &col = sheet.columns[size_t(column)];
  size_t i = col.lowerBound(row);
  if (i == col.rows.size()) {
    col.append(row, cell);  // after the column's last cell, as files are read
  } else if (col.rows[i] == row) {
    // Forms belong to formula cells: only a cell stored before has one.
    if (!forms.empty()) forms.erase(PackCell(sheet.id, row, column));
    if (col.cells[i].kind == CellKind::Formula) {
      // Taken out even when the new cell is a formula too: the row is inserted again below, and
      // would otherwise be listed twice.
      removeFormulaRow(col, row);
      ++formulaLayout;
    }
    retire(col.cells[i]);
    col.cells[i] = cell;
  } else {
    col.rows.insert(col.rows.begin() + std::ptrdiff_t(i), row);
    col.cells.insert(col.cells.begin() + std::ptrdiff_t(i), cell);
  }
  if (cell.kind == CellKind::Formula) {
    auto it = std::lower_bound(col.formulaRows.begin(), col.formulaRows.end(), row);
    col.formulaRows.insert(it, row);
    ++formulaLayout;
  }
  touch(col);
}

void Workbook::Impl::erase(Sheet &sheet, int32_t row, int32_t column) {
  if (sheet.columns.size() <= size_t(column)) return;
  Column &col = sheet.columns[size_t(column)];
  size_t i = col.lowerBound(row);
  // Where no cell is stored nothing changes, and the generation stays as it is.
  if (i >= col.rows.size() || col.rows[i] != row) return;
  if (!forms.empty()) forms.erase(PackCell(sheet.id, row, column));
  if (col.cells[i].kind == CellKind::Formula) {
    removeFormulaRow(col, row);
    ++formulaLayout;
  }
  retire(col.cells[i]);
  col.rows.erase(col.rows.begin() + std::ptrdiff_t(i));
  col.cells.erase(col.cells.begin() + std::ptrdiff_t(i));
  touch(col);
}

// The cell for a value that fits in the cell itself. Texts need a slot, so they give nullopt along
// with empty values, arrays and references; putValue must deal with texts before it takes nullopt
// to mean clearing.
std::optional<Cell> Workbook::Impl::ScalarCell(const Value &v) {
  Cell c;
  switch (v.kind()) {
    case Value::Kind::Number:
      if (std::isfinite(v.asNumber())) return NumberCell(v.asNumber());
      // Infinities and NaN are stored as #NUM!, so no number cell made here holds one.
      c.kind = CellKind::Error;
      c.index = uint32_t(ErrorCode::Num);
      return c;
    case Value::Kind::Bool:
      c.kind = CellKind::Bool;
      c.index = v.asBool() ? 1 : 0;
      return c;
    case Value::Kind::Error:
      c.kind = CellKind::Error;
      c.index = uint32_t(v.asError());
      return c;
    default:
      return std::nullopt;
  }
}

void Workbook::Impl::putNumber(Sheet &sheet, int32_t row, int32_t column, double n) {
  put(sheet, row, column, NumberCell(n));
}

Cell Workbook::Impl::textCell(std::u16string_view text) {
  Cell c;
  c.kind = CellKind::Text;
  if (!freeTexts.empty()) {
    c.index = freeTexts.back();
    // The slot leaves the free list only after the text is stored; if storing throws, it is still
    // there for the next text.
    texts.set(c.index, text);
    freeTexts.pop_back();
  } else {
    c.index = texts.add(text);
  }
  return c;
}

void Workbook::Impl::putText(Sheet &sheet, int32_t row, int32_t column, std::u16string_view text) {
  put(sheet, row, column, textCell(text));
}

uint32_t Workbook::Impl::addSharedText(std::u16string_view text) {
  // Takes a new slot, not one from freeTexts. The resize then covers all slots so far, with
  // ordinary ones added since the last shared text left unmarked.
  uint32_t slot = texts.add(text);
  sharedTextSlots.resize(texts.size());
  sharedTextSlots[slot] = true;
  return slot;
}

void Workbook::Impl::putSharedText(Sheet &sheet, int32_t row, int32_t column, uint32_t slot) {
  assert(slot < sharedTextSlots.size() && sharedTextSlots[slot]);
  Cell c;
  c.kind = CellKind::Text;
  c.index = slot;
  put(sheet, row, column, c);
}

uint32_t Workbook::Impl::addFormula(const CellAddress &at, std::u16string_view text) {
  FormulaCell f;
  f.at = at;
  if (!text.empty()) f.text = formulaTexts.add(text);
  formulas.push_back(std::move(f));
  return uint32_t(formulas.size() - 1);
}

void Workbook::Impl::putFormula(Sheet &sheet, int32_t row, int32_t column, std::u16string text) {
  Cell c;
  c.kind = CellKind::Formula;
  // The formula is added before put runs, so if adding it throws, the cell at this position is
  // untouched.
  c.index = addFormula(CellAddress{sheet.id, row, column}, text);
  put(sheet, row, column, c);
}

void Workbook::Impl::putValue(Sheet &sheet, int32_t row, int32_t column, const Value &v) {
  if (v.kind() == Value::Kind::Text) return putText(sheet, row, column, v.asText());
  if (std::optional<Cell> c = ScalarCell(v)) return put(sheet, row, column, *c);
  erase(sheet, row, column);  // Empty, Missing, arrays and references clear the cell
}

// A formula's own text comes first. Without one, a member of a shared group gets the group's text
// made for its row and column; this is built in `scratch`, so the view lasts only as long as
// `scratch` is unchanged. With neither, the view is empty.
std::u16string_view Workbook::Impl::formulaText(uint32_t index, std::u16string &scratch) const {
  const FormulaCell &f = formulas[index];
  if (f.text != kNoText) return formulaTexts.at(f.text);
  if (f.sharedGroup < 0 || sharedTexts.empty()) return std::u16string_view();
  auto it = sharedTexts.find(SharedGroupKey(f.at.sheetId, f.sharedGroup));
  if (it == sharedTexts.end()) return std::u16string_view();
  scratch = it->second->textAt(f.at.row, f.at.column);
  return scratch;
}

// Returns the slot that a formula refers to, reusing a released one first. `own` says that the
// slot belongs to a single formula and may be emptied when that formula goes.
uint32_t Workbook::Impl::keepProgram(std::shared_ptr<const Program> program, bool own) {
  if (freePrograms.empty()) {
    programs.push_back(ProgramSlot{std::move(program), own});
    return uint32_t(programs.size() - 1);
  }
  uint32_t slot = freePrograms.back();
  freePrograms.pop_back();
  programs[slot] = ProgramSlot{std::move(program), own};
  return slot;
}

void Workbook::Impl::releaseProgram(FormulaCell &f) {
  // A slot not marked as own may serve other formulas, so this formula just lets go of it.
  if (f.program != kNoProgram && programs[f.program].own) {
    programs[f.program] = ProgramSlot();
    freePrograms.push_back(f.program);
  }
  f.program = kNoProgram;
}

uint32_t TextBlocks::add(std::u16string_view text) {
  uint32_t place;
  std::copy(text.begin(), text.end(), claim(text.size(), place));
  return place;
}

// Starts a block with room for `need` units, the length prefix included. A place has 32 bits,
// block number above and offset within the block below, which limits the number of blocks; the
// prefix has 32 bits too, which limits one text.
void TextBlocks::startBlock(size_t need) {
  if (need - kLengthSize > UINT32_MAX) throw std::length_error("a text past 4 Gi characters");
  // A text longer than a block gets a block of its own size.
  if (blocks_.size() >= (size_t(1) << (32 - kBlockBits)))
    throw std::length_error("texts past 8 GiB");
  // An oversized text still works with such places because it begins at offset 0 of its own block,
  // and only its start has to be addressable.
  size_t bytes = std::max(need, kBlockSize) * sizeof(char16_t);
  std::optional<HugeRoomScope> huge;
  // The first block is made without this scope, so a small set of texts does not ask for huge
  // pages by itself.
  if (hugeBlocks_ && !blocks_.empty()) huge.emplace();
  // The block owns its room before blocks_ may grow, so a failing push_back frees it. It also
  // carries its size, which can differ from block to block.
  Block block(static_cast<char16_t *>(AllocateRoom(bytes)), BlockFree{bytes});
  blocks_.push_back(std::move(block));
  used_ = 0;
}

std::u16string_view TextBlocks::at(uint32_t place) const {
  const char16_t *p = blocks_[place >> kBlockBits].get() + (place & (kBlockSize - 1));
  uint32_t length;
  // Copied because the length lies among 16-bit units and need not be aligned for a 32-bit read.
  std::memcpy(&length, p, sizeof length);
  return std::u16string_view(p + kLengthSize, length);
}

uint32_t TextBlocks::adopt(TextBlocks &&other) {
  if (blocks_.size() + other.blocks_.size() > (size_t(1) << (32 - kBlockBits)))
    throw std::length_error("texts past 8 GiB");
  // Places from `other` become valid here once this is added. With three blocks already held, its
  // block 0 becomes block 3, so the shift is 3 << kBlockBits.
  uint32_t shift = uint32_t(blocks_.size() << kBlockBits);
  if (other.blocks_.empty()) return shift;
  // Reserved up front, so no block is moved over before an allocation can fail.
  blocks_.reserve(blocks_.size() + other.blocks_.size());
  for (Block &b : other.blocks_) blocks_.push_back(std::move(b));
  // The last block now comes from `other`, so its fill level applies; the space left in the former
  // last block stays unused.
  used_ = other.used_;
  other = TextBlocks();
  return shift;
}

void CellTexts::append(TextBlocks &&blocks, const std::vector<uint32_t> &places,
                       size_t characters) {
  // Done before the blocks are taken over, so adding the places below needs no allocation that
  // could fail halfway.
  places_.reserve(places_.size() + places.size());
  uint32_t shift = blocks_.adopt(std::move(blocks));
  for (uint32_t p : places) places_.push_back(p + shift);
  // live_ counts each text with its length prefix, as set and forget do; `characters` must
  // therefore be the sum of the text lengths alone.
  live_ += characters + places.size() * TextBlocks::kLengthSize;
}

void CellTexts::set(uint32_t slot, std::u16string_view text) {
  // Stored before the old text is forgotten, so a failure here leaves the slot with its old text
  // and the counts right.
  uint32_t at = place(text);
  forget(slot);
  places_[slot] = at;
  live_ += TextBlocks::kLengthSize + text.size();
}

void CellTexts::drop(uint32_t slot) {
  forget(slot);
  places_[slot] = kNoPlace;
}

// Moves a text's size from live_ to dead_. The characters stay in their block until rebuild, and a
// slot already dropped is not counted again.
void CellTexts::forget(uint32_t slot) {
  if (places_[slot] == kNoPlace) return;
  size_t size = TextBlocks::kLengthSize + blocks_.at(places_[slot]).size();
  live_ -= size;
  dead_ += size;
}

// Copies the texts still in use into fresh blocks and leaves the dead ones behind. Slot numbers
// stay the same, so cells need no change, but views into the old blocks end here. The old blocks
// and places are replaced only after all copies are made.
void CellTexts::rebuild() {
  TextBlocks fresh(true);
  std::vector<uint32_t, RoomAllocator<uint32_t>> places(places_.size(), kNoPlace);
  for (size_t slot = 0; slot < places_.size(); ++slot)
    if (places_[slot] != kNoPlace) places[slot] = fresh.add(blocks_.at(places_[slot]));
  blocks_ = std::move(fresh);
  places_ = std::move(places);
  dead_ = 0;
}

// Packs a saved value into a kind and 64 bits at the formula's index. False tells setSavedValue to
// keep the value in the map instead.
bool Workbook::Impl::putSaved(uint32_t index, const Value &v) {
  SavedScalar s;
  s.kind = v.kind();
  switch (v.kind()) {
    case Value::Kind::Number:
      // Keeps the exact bits of the double, which savedOf turns back in the same way.
      s.payload = std::bit_cast<uint64_t>(v.asNumber());
      break;
    case Value::Kind::Bool:
      s.payload = v.asBool() ? 1 : 0;
      break;
    case Value::Kind::Error:
      s.payload = uint64_t(uint32_t(v.asError()));
      break;
    case Value::Kind::Text: {
      try {
        s.payload = savedTexts.add(v.asText());
      } catch (const std::length_error &) {
        return false;  // past what the texts hold: the map holds it
      }
      break;
    }
    default:
      // An older saved value must go, or savedValue would find it here before looking in the map.
      if (index < formulaSaved.size()) formulaSaved[index] = SavedScalar();
      return false;
  }
  if (formulaSaved.size() <= index) {
    // Grown as the formulas are, not one step at a time.
    formulaSaved.reserve(std::max(formulas.capacity(), size_t(index) + 1));
    formulaSaved.resize(size_t(index) + 1);
  }
  formulaSaved[index] = s;
  return true;
}

Value Workbook::Impl::savedOf(uint32_t index) const {
  // formulaSaved grows only as far as the highest index saved, so later formulas simply have no
  // saved value.
  if (index >= formulaSaved.size()) return Value();
  const SavedScalar &s = formulaSaved[index];
  switch (s.kind) {
    case Value::Kind::Number:
      return Value::number(std::bit_cast<double>(s.payload));
    case Value::Kind::Bool:
      return Value::boolean(s.payload != 0);
    case Value::Kind::Error:
      return Value::error(ErrorCode(int32_t(s.payload)));
    case Value::Kind::Text:
      return Value::text(std::u16string(savedTexts.at(uint32_t(s.payload))));
    default:
      return Value();
  }
}

Value Workbook::Impl::constant(const Cell &c) const {
  switch (c.kind) {
    case CellKind::Number:
      return Value::number(c.number);
    case CellKind::Text:
      return Value::text(std::u16string(texts[c.index]));
    case CellKind::Bool:
      return Value::boolean(c.index != 0);
    case CellKind::Error:
      return Value::error(ErrorCode(int32_t(c.index)));
    case CellKind::Formula:
      // A formula cell has no constant: it gives an empty value, so callers must look at the kind
      // to tell the two apart.
      break;
  }
  return Value();
}

std::string CellName(int32_t row, int32_t column) {
  std::string out;
  AppendCellName(row, column, out);
  return out;
}

void AppendCellName(int32_t row, int32_t column, std::string &out) {
  char name[kCellNameSize];
  // The characters have no terminator, so the returned length decides how much is appended.
  out.append(name, FormatCellName(row, column, name));
}

// Writes the name into `out`, which needs room for up to kCellNameSize characters, and returns its
// length without adding a terminator. Row and column count from 0: row 9, column 27 gives AB10.
size_t FormatCellName(int32_t row, int32_t column, char *out) {
  // Written from the end: the row number (at most 10 digits and a sign),
  // the column's letters (at most 7) before it.
  char text[kCellNameSize];
  size_t at = sizeof text;
  // Widened first, so that adding one to the largest row, or negating a negative one, cannot
  // overflow.
  int64_t r = int64_t(row) + 1;
  uint64_t m = r < 0 ? uint64_t(-r) : uint64_t(r);
  do {
    text[--at] = char('0' + m % 10);
    m /= 10;
  } while (m > 0);
  if (r < 0) text[--at] = '-';
  // Letters count from A = 1 with no zero, hence the minus one at both steps. For column 27, c is
  // 28: 27 % 26 gives B, then c becomes 27 / 26 = 1, which gives A, and the loop ends. A negative
  // column yields no letters.
  for (int32_t c = column + 1; c > 0; c = (c - 1) / 26) text[--at] = char('A' + (c - 1) % 26);
  size_t n = sizeof text - at;
  std::memcpy(out, text + at, n);
  return n;
}

}  // namespace xllhost
