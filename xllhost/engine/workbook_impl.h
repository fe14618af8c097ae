// The storage behind Workbook: per sheet, per column, cells sorted by row in
// compact 16-byte records; texts and formulas live in tables of the book.
// Internal to the engine.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "xllhost/engine/workbook.h"

namespace xllhost {

struct Program;  // a parsed formula (formula.h)

enum class CellKind : uint8_t { Number, Text, Bool, Error, Formula };

// One stored cell. `index` is the text's slot in Impl::texts for Text, the
// formula's slot in Impl::formulas for Formula, the code for Error.
struct Cell {
  double number = 0;
  uint32_t index = 0;
  CellKind kind = CellKind::Number;
};
static_assert(sizeof(Cell) == 16, "cells stay compact");

// Exact-match lookup index of a column: normalised value -> rows, ascending.
struct LookupIndex {
  std::unordered_map<std::u16string, std::vector<int32_t>> rows;
  uint64_t generation = 0;  // for columns with formulas: the generation it holds
};

// Room for what may grow large. Room of kLargeRoom bytes or more that
// Column::reserve, CellTexts::reserve or a text block asks for is aligned to
// huge pages and advised as such: filling it then takes a page fault per
// 2 MiB, not per 4 KiB, but each page touched is 2 MiB, so room that grows
// by doublings keeps small pages. Throws std::bad_alloc when memory runs
// out. The caller frees it with FreeRoom and the same `bytes`.
constexpr size_t kLargeRoom = size_t(1) << 21;
void *AllocateRoom(size_t bytes);
void FreeRoom(void *room, size_t bytes);

// The allocator of vectors that may grow large (a column's rows and cells),
// from AllocateRoom.
template <typename T>
struct RoomAllocator {
  using value_type = T;
  RoomAllocator() = default;
  template <typename U>
  RoomAllocator(const RoomAllocator<U> &) {}
  T *allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T *>(AllocateRoom(n * sizeof(T)));
  }
  void deallocate(T *room, size_t n) { FreeRoom(room, n * sizeof(T)); }
  template <typename U>
  bool operator==(const RoomAllocator<U> &) const {
    return true;
  }
};

struct Column {
  std::vector<int32_t, RoomAllocator<int32_t>> rows;  // ascending
  std::vector<Cell, RoomAllocator<Cell>> cells;       // cells[i] is at rows[i]
  std::vector<int32_t> formulaRows;                   // ascending rows of formula cells
  // Formulas of this column not yet calculated in `pendingGeneration`.
  uint64_t pendingGeneration = 0;
  int64_t pending = 0;
  std::unique_ptr<LookupIndex> index;

  // Makes room for `cells` cells in all, so that appending them moves
  // nothing; large room in huge pages.
  void reserve(size_t cells);
  // Adds `cell` at `row`, past the last stored row. When memory runs out
  // (std::bad_alloc) the column is as it was.
  void append(int32_t row, Cell cell) {
    assert(rows.empty() || rows.back() < row);
    if (cells.size() == cells.capacity() || rows.size() == rows.capacity()) [[unlikely]]
      return appendGrowing(row, cell);
    // Room in both: neither can fail.
    cells.push_back(cell);
    rows.push_back(row);
  }
  // append() for a column without room for one more cell.
  void appendGrowing(int32_t row, Cell cell);
  // The position of the first stored row >= row.
  size_t lowerBound(int32_t row) const {
    if (rows.empty() || row > rows.back()) return rows.size();
    if (row <= rows.front()) return 0;
    // A column filled without gaps from its first row finds a row at once.
    size_t guess = size_t(row - rows.front());
    if (guess < rows.size() && rows[guess] == row) return guess;
    return size_t(std::lower_bound(rows.begin(), rows.end(), row) - rows.begin());
  }
  const Cell *find(int32_t row) const {
    size_t i = lowerBound(row);
    return i < rows.size() && rows[i] == row ? &cells[i] : nullptr;
  }
};

struct Sheet {
  uint32_t id = 0;
  std::u16string name;
  std::vector<Column> columns;  // grown to the last used column
};

enum class FormulaState : uint8_t { Stale, InProgress, Done };

// No text slot, no program slot.
constexpr uint32_t kNoText = UINT32_MAX;
constexpr uint32_t kNoProgram = UINT32_MAX;

// The state of one formula cell. Its code is a program that cells of the
// same shape share (Evaluator::Impl::program), so a cell keeps only its
// own state: value, flags, generation, place and where its text is.
struct FormulaCell {
  Value value;
  uint64_t generation = 0;  // state and value hold for this generation only
  CellAddress at;
  // The shared-formula group when that is all its form says (the group's
  // one FormulaForm is Impl::sharedForms[sharedGroup]), or -1.
  int32_t sharedGroup = -1;
  // Its text's place in Impl::formulaTexts; kNoText for a member whose
  // text its group makes (Impl::formulaText), or an empty text.
  uint32_t text = kNoText;
  // Its program's slot in Impl::programs, made on first calculation;
  // kNoProgram before.
  uint32_t program = kNoProgram;
  FormulaState state = FormulaState::Stale;
  bool onCycle = false;
  bool live = true;  // false once the cell was overwritten
};
static_assert(sizeof(FormulaCell) <= sizeof(Value) + 40,
              "a formula cell holds no more than its own state");

// A program of formula cells: a shared one serves every cell of its shape
// (and stays while the book does), an own one serves one cell and goes
// with it.
struct ProgramSlot {
  std::shared_ptr<const Program> program;
  bool own = false;
};

// Texts one after another in blocks that never move, each after its
// length: a holder keeps a 32-bit place, not a string of its own. Formula
// cells keep their formulas and saved texts here (the text of an overwritten
// formula stays until the book goes); CellTexts keeps constants' texts here.
class TextBlocks {
 public:
  // With `hugeBlocks`, the blocks after the first are in huge pages: for
  // texts that may fill many blocks at once (constants' texts).
  explicit TextBlocks(bool hugeBlocks = false) : hugeBlocks_(hugeBlocks) {}
  // Stores `text`; returns its place. Throws std::length_error past 8 GiB
  // of texts, std::bad_alloc when memory runs out.
  uint32_t add(std::u16string_view text);
  // Stores the ASCII `text` (no byte past 0x7F) widened, one character per
  // byte, as add() stores that widened text; the same result and failures.
  uint32_t addAscii(std::string_view text) {
    uint32_t place;
    char16_t *at = claim(text.size(), place);
    for (char c : text) {
      assert(static_cast<unsigned char>(c) < 0x80);
      *at++ = char16_t(c);
    }
    return place;
  }
  // The text at `place`; valid as long as the object.
  std::u16string_view at(uint32_t place) const;
  // Takes the blocks of `other`, leaving it empty; returns what to add to
  // a place in `other` for the place of the same text here. Throws
  // std::length_error (nothing taken) past 8 GiB of texts.
  uint32_t adopt(TextBlocks &&other);
  static constexpr size_t kLengthSize = 2;  // the length before each text, in characters

 private:
  static constexpr uint32_t kBlockBits = 20;  // characters of a block, as a power of 2
  static constexpr size_t kBlockSize = size_t(1) << kBlockBits;
  // Room for a text of `length` characters after its length, which is
  // written; returns where its characters go and sets `place`. The
  // failures of add().
  char16_t *claim(size_t length, uint32_t &place) {
    size_t need = kLengthSize + length;
    if (used_ + need > kBlockSize) [[unlikely]]
      startBlock(need);
    char16_t *at = blocks_.back().get() + used_;
    uint32_t stored = uint32_t(length);
    std::memcpy(at, &stored, sizeof stored);
    static_assert(sizeof stored == kLengthSize * sizeof(char16_t), "the length fills its place");
    place = uint32_t((blocks_.size() - 1) << kBlockBits | used_);
    used_ += need;
    return at + kLengthSize;
  }
  // A new last block with room for `need` characters; the failures of add().
  void startBlock(size_t need);
  // Frees a block from AllocateRoom.
  struct BlockFree {
    size_t bytes = 0;
    void operator()(char16_t *block) const { FreeRoom(block, bytes); }
  };
  using Block = std::unique_ptr<char16_t[], BlockFree>;
  std::vector<Block> blocks_;
  size_t used_ = kBlockSize;  // characters taken in the last block
  bool hugeBlocks_ = false;   // the blocks after the first in huge pages
};

// The texts of constant cells by slot: a slot is the 4-byte place of its
// text in TextBlocks, so a text costs its characters and 8 bytes. A text
// replaced or dropped leaves its characters behind; once those outweigh the
// live ones the blocks are rebuilt without them, so a cell rewritten again
// and again does not grow the book.
class CellTexts {
 public:
  // A new slot holding `text`; returns it. Throws std::length_error past
  // 8 GiB of texts, std::bad_alloc when memory runs out.
  uint32_t add(std::u16string_view text) { return addSlot(text); }
  // A new slot holding the ASCII `text` (no byte past 0x7F) widened, one
  // character per byte; the same result and failures as add() of that text.
  uint32_t addAscii(std::string_view text) { return addSlot(text); }
  // Replaces the text of `slot`; the same failures as add().
  void set(uint32_t slot, std::u16string_view text);
  // Empties `slot`, leaving its characters for the next rebuild.
  void drop(uint32_t slot);
  // The text of `slot`; valid until the next add, set or drop.
  std::u16string_view operator[](uint32_t slot) const {
    return places_[slot] == kNoPlace ? std::u16string_view() : blocks_.at(places_[slot]);
  }
  size_t size() const { return places_.size(); }
  // Makes room for `slots` slots in all, so that adding them moves nothing;
  // large room in huge pages.
  void reserve(size_t slots);
  // New slots for the texts at `places` in `blocks`, in that order, taking
  // the blocks; `characters`: the characters of those texts. The slot of
  // the first is size() before the call. The same failures as add().
  void append(TextBlocks &&blocks, const std::vector<uint32_t> &places, size_t characters);

 private:
  static constexpr uint32_t kNoPlace = UINT32_MAX;
  // Characters left behind before a rebuild is worth its copy.
  static constexpr size_t kRebuildFloor = size_t(1) << 20;
  // Stores `text` (UTF-16, or ASCII for addAscii) in a new slot.
  template <typename Text>
  uint32_t addSlot(Text text) {
    // Room for the slot first: once the text is stored nothing can fail.
    if (places_.size() == places_.capacity()) [[unlikely]]
      places_.reserve(places_.size() * 2 + 1);
    places_.push_back(place(text));
    live_ += TextBlocks::kLengthSize + text.size();
    return uint32_t(places_.size() - 1);
  }
  // Stores `text` for a slot, rebuilding first when the dead outweigh the live.
  template <typename Text>
  uint32_t place(Text text) {
    if (dead_ > live_ && dead_ >= kRebuildFloor) [[unlikely]]
      rebuild();
    if constexpr (std::is_same_v<Text, std::string_view>)
      return blocks_.addAscii(text);
    else
      return blocks_.add(text);
  }
  void forget(uint32_t slot);
  void rebuild();
  std::vector<uint32_t, RoomAllocator<uint32_t>> places_;
  TextBlocks blocks_{true};
  size_t live_ = 0, dead_ = 0;  // characters, with each text's length place
};

// The saved value of a formula cell in 16 bytes: a number's bits, a
// logical, an error's code, or a text's place in Impl::savedTexts.
// Empty: none saved.
struct SavedScalar {
  uint64_t payload = 0;
  Value::Kind kind = Value::Kind::Empty;
};
static_assert(sizeof(SavedScalar) <= 16, "saved values stay compact");

// The text of the members of one shared formula, made from the group's
// anchor by the file reader that knows how to move a formula: members of
// such a group keep no text of their own.
class SharedFormulaText {
 public:
  virtual ~SharedFormulaText() = default;
  // The text of the member at (row, column) of the group's sheet.
  virtual std::u16string textAt(int32_t row, int32_t column) const = 0;
  // Whether each text is the one of the cell at (row, column) as the
  // group's anchor stored it, moved to the member; false when unknown.
  virtual bool movesFrom(int32_t, int32_t) const { return false; }
};

// A cell address as one key.
constexpr uint64_t PackCell(uint32_t sheetId, int32_t row, int32_t column) {
  return (uint64_t(sheetId) << 35) | (uint64_t(uint32_t(row)) << 14) | uint64_t(uint32_t(column));
}
static_assert(kMaxRows <= (1 << 21) && kMaxColumns == (1 << 14), "PackCell's fields fit");
// A shared-formula group of a sheet as one key.
constexpr uint64_t SharedGroupKey(uint32_t sheetId, int32_t group) {
  return (uint64_t(sheetId) << 32) | uint64_t(uint32_t(group));
}

struct Workbook::Impl {
  std::vector<Sheet> sheets;  // sheet id n is sheets[n - 1]
  std::vector<uint32_t> order;
  CellTexts texts;
  std::vector<uint32_t> freeTexts;  // slots of overwritten texts, for reuse
  // The slots that any number of cells show (a file's shared strings, kept
  // once): overwriting such a cell leaves its text. Empty when none is.
  std::vector<bool> sharedTextSlots;
  std::vector<FormulaCell> formulas;
  TextBlocks formulaTexts;
  std::vector<ProgramSlot> programs;
  std::vector<uint32_t> freePrograms;  // slots of own programs gone, for reuse
  uint64_t generation = 1;
  // Counts changes of which cells hold formulas (the order of calculation).
  uint64_t formulaLayout = 0;
  // What files add beside the cells, keyed by PackCell(); few cells have it.
  // Forms that say no more than a shared group sit in sharedForms, one per
  // group number, named by FormulaCell::sharedGroup; saved values of
  // formula cells sit in their FormulaCell.
  std::unordered_map<uint64_t, FormulaForm> forms;
  std::unordered_map<int32_t, FormulaForm> sharedForms;
  std::unordered_map<uint64_t, Value> saved;
  // Saved scalars of formula cells by formula index (empty for books without
  // any), their texts one after another in savedTexts.
  std::vector<SavedScalar> formulaSaved;
  TextBlocks savedTexts;
  // What savedValue() last handed out.
  mutable Value savedView;
  // The makers of member texts by SharedGroupKey().
  std::unordered_map<uint64_t, std::shared_ptr<const SharedFormulaText>> sharedTexts;
  std::unordered_set<uint64_t> hiddenRows;  // PackCell(sheet, row, 0)
  std::vector<DefinedName> names;
  std::vector<TablePart> tables;
  std::u16string name = u"Book1";
  bool date1904 = false;

  Sheet *sheet(uint32_t id) { return id >= 1 && id <= sheets.size() ? &sheets[id - 1] : nullptr; }
  const Sheet *sheet(uint32_t id) const {
    return id >= 1 && id <= sheets.size() ? &sheets[id - 1] : nullptr;
  }
  const Column *column(uint32_t sheetId, int32_t column) const {
    const Sheet *s = sheet(sheetId);
    if (!s || column < 0 || size_t(column) >= s->columns.size()) return nullptr;
    return &s->columns[size_t(column)];
  }
  Column *column(uint32_t sheetId, int32_t column) {
    return const_cast<Column *>(std::as_const(*this).column(sheetId, column));
  }
  const Cell *find(const CellAddress &at) const {
    const Column *c = column(at.sheetId, at.column);
    return c ? c->find(at.row) : nullptr;
  }
  // The formula stored at `at`; null when the cell holds none.
  const FormulaCell *formulaAt(const CellAddress &at) const {
    const Cell *c = find(at);
    return c && c->kind == CellKind::Formula ? &formulas[c->index] : nullptr;
  }

  // Stores `cell` at (row, column) of `sheet`, replacing what was there.
  // Cheapest when rows of a column arrive in ascending order.
  void put(Sheet &sheet, int32_t row, int32_t column, Cell cell);
  void erase(Sheet &sheet, int32_t row, int32_t column);
  void putNumber(Sheet &sheet, int32_t row, int32_t column, double n);
  void putText(Sheet &sheet, int32_t row, int32_t column, std::u16string_view text);
  // Keeps `text` in a slot that cells share (putSharedText); returns the slot.
  uint32_t addSharedText(std::u16string_view text);
  // Stores a cell showing `slot`, a slot from addSharedText.
  void putSharedText(Sheet &sheet, int32_t row, int32_t column, uint32_t slot);
  void putFormula(Sheet &sheet, int32_t row, int32_t column, std::u16string text);
  void putValue(Sheet &sheet, int32_t row, int32_t column, const Value &v);
  // A new formula of text `text` at `at`, in no cell yet; returns its index.
  uint32_t addFormula(const CellAddress &at, std::u16string_view text);
  // The cell of number `n` (-0 stored as 0).
  static Cell NumberCell(double n) {
    Cell c;
    c.number = n + 0.0;  // no -0 in cells: -0 + 0 is +0, any other n stays n
    c.kind = CellKind::Number;
    return c;
  }
  // The cell of `text`, in a free slot or a new one: the cell must then be
  // stored (put). Throws as CellTexts::add does.
  Cell textCell(std::u16string_view text);
  // The cell of a number, logical or error value (non-finite numbers as
  // #NUM!); nothing for other values.
  static std::optional<Cell> ScalarCell(const Value &v);
  // The constant in a cell as a Value (formula cells: not handled here).
  Value constant(const Cell &c) const;
  // Keeps `program` in a slot; returns the slot. `own`: it serves one cell.
  uint32_t keepProgram(std::shared_ptr<const Program> program, bool own);
  // Takes formula `f`'s program from it, freeing an own program's slot.
  void releaseProgram(FormulaCell &f);
  // Formula `index`'s text: its own, or for a member of a shared group with
  // a text maker, the one made into `scratch`. The view lives as long as
  // the formula's text or `scratch`.
  std::u16string_view formulaText(uint32_t index, std::u16string &scratch) const;
  // Stores `v` as formula `index`'s saved value; false (nothing stored) for
  // what is no scalar.
  bool putSaved(uint32_t index, const Value &v);
  // Formula `index`'s saved value; Empty when none.
  Value savedOf(uint32_t index) const;

 private:
  void retire(const Cell &old);
  void touch(Column &col);
};

}  // namespace xllhost
