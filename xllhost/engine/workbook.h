// A workbook: sheets of sparse cells, each a constant or a formula, with
// stable non-zero sheet ids. The first sheet added is the active sheet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xllhost/engine/value.h"

namespace xllhost {

constexpr int32_t kMaxRows = 1048576;
constexpr int32_t kMaxColumns = 16384;

// Where a cell is: its sheet and 0-based row and column.
struct CellAddress {
  uint32_t sheetId = 0;
  int32_t row = 0, column = 0;
  friend bool operator==(const CellAddress &, const CellAddress &) = default;
};

class Workbook {
 public:
  Workbook();
  ~Workbook();
  Workbook(const Workbook &) = delete;
  Workbook &operator=(const Workbook &) = delete;

  // Adds an empty sheet; returns its id. Names are compared case-insensitively.
  uint32_t addSheet(std::u16string name);
  std::optional<uint32_t> findSheet(std::u16string_view name) const;
  const std::u16string &sheetName(uint32_t sheetId) const;
  const std::vector<uint32_t> &sheets() const;  // in the order added
  uint32_t activeSheet() const;                 // 0 when there is none

  // Stores a constant, or a formula given by its text without the "=".
  // Empty, Missing, arrays and references clear the cell; infinities and NaN
  // are stored as #NUM!. Unknown sheets and addresses off the sheet are
  // ignored. Every change makes formula results stale (generation()).
  void setValue(const CellAddress &at, Value v);
  void setFormula(const CellAddress &at, std::u16string formulaText);

  // Counts changes of cells; a formula result is current only for the
  // generation it was calculated in.
  uint64_t generation() const;

  // The storage, for the engine's own files.
  struct Impl;
  Impl &impl() { return *impl_; }
  const Impl &impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A cell address in A1 form, without a sheet ("B3").
std::string CellName(int32_t row, int32_t column);
// The same appended to `out`, with no string of its own.
void AppendCellName(int32_t row, int32_t column, std::string &out);
// The same written to `out` (kCellNameSize bytes, no terminating zero);
// returns its length. Safe in a signal handler: it only computes.
constexpr size_t kCellNameSize = 24;
size_t FormatCellName(int32_t row, int32_t column, char *out);

}  // namespace xllhost
