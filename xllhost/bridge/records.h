// Excel's value records on the host side: the ledger of memory the host put
// into records (so that xlFree and --check know what is the host's), and
// conversions between engine values and XLOPER12/XLOPER records, with the
// XLOPER form's limits (Latin-1 bytes, 255-byte texts, 65536 x 256 grid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "xlapi/xlcall.h"
#include "xllhost/engine/value.h"

namespace xllhost {

constexpr size_t kMaxText12 = 32767;  // units in an XLOPER12 string
constexpr size_t kMaxText4 = 255;     // bytes in an XLOPER string
constexpr int32_t kMaxRows4 = 65536;
constexpr int32_t kMaxColumns4 = 256;

// Heap parts of one record under construction, freed together unless handed
// on. Allocation failures leave `failed` set and return null.
class RecordParts {
 public:
  RecordParts() = default;
  ~RecordParts();
  RecordParts(const RecordParts &) = delete;
  RecordParts &operator=(const RecordParts &) = delete;

  void *allocate(size_t bytes);
  // Zeroed room for one argument record: the first few come from storage
  // inside this object (a worksheet call must not cost a heap block per
  // argument), later ones from allocate. Such room is never handed on.
  void *record(size_t bytes);
  bool failed() const { return failed_; }
  // Gives up ownership of every heap part; the caller frees them with free.
  std::vector<std::pair<void *, size_t>> release();
  // True when `p` lies inside one of the parts or the records.
  bool contains(const void *p) const;

 private:
  static constexpr size_t kInlineBytes = 8 * sizeof(XLOPER12);
  alignas(XLOPER12) unsigned char inline_[kInlineBytes];
  size_t inlineUsed_ = 0;
  std::vector<std::pair<void *, size_t>> parts_;
  bool failed_ = false;
};

// Memory that the host put into result records, keyed by the record's root
// pointer (its string, array or rectangle list), each block tagged with the
// call during which it was handed out.
class HostMemory {
 public:
  struct Block {
    std::vector<void *> parts;
    uint64_t call = 0;
    std::string context;
  };

  HostMemory();
  ~HostMemory();
  HostMemory(const HostMemory &) = delete;
  HostMemory &operator=(const HostMemory &) = delete;

  // Records the parts of a filled record as one block under `root`.
  void adopt(const void *root, RecordParts &parts, uint64_t call, std::string context);
  // Zeroed memory of `bytes` for a small part (a one-area rectangle list),
  // recorded at once as a block of its own, with no heap work: it comes
  // from a pool of fixed slots. Null when `bytes` exceeds a slot or every
  // slot is in use; the caller then takes ordinary parts. `context` is a
  // text that lives as long as the program (a request name).
  void *adoptSmall(size_t bytes, uint64_t call, const char *context);
  // Frees the block of `root`. False when the host owns no such block.
  bool release(const void *root);
  bool owns(const void *root) const { return slotOf(root) >= 0 || blocks_.count(root) != 0; }
  // Takes out every block handed out during `call` (the caller reports
  // them; the memory is freed).
  std::vector<Block> takeBlocksOf(uint64_t call);
  size_t liveBlocks() const { return blocks_.size() + slotsInUse_; }

 private:
  static constexpr size_t kSlotBytes = 32;
  static constexpr size_t kSlots = 64;
  struct Slot {
    alignas(8) unsigned char bytes[kSlotBytes];
  };
  // The index of the slot in use that starts at `root`, or -1.
  long slotOf(const void *root) const;

  std::unordered_map<const void *, Block> blocks_;
  Slot slots_[kSlots];
  uint64_t slotCall_[kSlots] = {};
  const char *slotContext_[kSlots] = {};
  bool slotUsed_[kSlots] = {};
  uint8_t freeSlots_[kSlots];
  size_t freeCount_ = kSlots;
  size_t slotsInUse_ = 0;
};

// The root pointer of a record's host memory (string, array or rectangle
// list), or null when its type holds none. Memory bits are ignored.
const void *RootOf(const XLOPER12 &r);
const void *RootOf(const XLOPER &r);

// Reads a record as an engine value; an xltypeSRef lies on `callingSheet`.
// nullopt for a record Excel would refuse: an unknown or combined type code,
// a null string/array/rectangle pointer, an XLOPER12 text longer than 32767
// units, empty or inverted bounds, array counts past the form's grid or
// over 2^24 elements, an unknown error code, nested arrays or references
// inside an array.
// Memory bits are ignored; xltypeInt reads as a number.
std::optional<Value> FromRecord(const XLOPER12 &r, uint32_t callingSheet);
std::optional<Value> FromRecord(const XLOPER &r, uint32_t callingSheet);

// Writes a value into a record, taking memory from `parts`. An empty cell
// becomes xltypeNil, a reference xltypeRef, texts are cut to the form's
// limit (the XLOPER form narrows to Latin-1, '?' above U+00FF). False when
// the value does not fit the form (XLOPER: references outside the 65536 x
// 256 grid, arrays over 65535 rows or columns) or memory ran out; `out` is
// then unspecified and the caller discards `parts`.
bool ToRecord(const Value &v, XLOPER12 &out, RecordParts &parts);
bool ToRecord(const Value &v, XLOPER &out, RecordParts &parts);

// The one-area SRef form of `area`; false when it does not fit the form.
bool ToSRef(const Area &area, XLOPER12 &out);
bool ToSRef(const Area &area, XLOPER &out);

// Latin-1 narrowing of a 16-bit text: units up to U+00FF become that byte,
// others '?'; at most `limit` bytes.
std::string NarrowLatin1(std::u16string_view text, size_t limit);
std::u16string WidenLatin1(std::string_view bytes);

// The area and sheet of an xltypeSRef (on `callingSheet`) or a one-area
// xltypeRef record, read as FromRecord reads it; false for any other record
// and for one FromRecord refuses.
bool OneAreaOf(const XLOPER12 &r, uint32_t callingSheet, uint32_t &sheet, Area &area);
bool OneAreaOf(const XLOPER &r, uint32_t callingSheet, uint32_t &sheet, Area &area);

// True when every area lies inside the XLOPER form's grid.
bool FitsGrid4(const Reference &r);

// A short name of a record's type code ("Num", "Str|xlbitXLFree", "0x0003").
std::string TypeName(uint32_t xltype);

}  // namespace xllhost
