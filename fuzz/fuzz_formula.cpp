/*
** Fuzz target: xllhost's formula parser and evaluator. The input holds
** formula texts separated by line feeds: the first is evaluated on its own,
** the others become formula cells of a small workbook (so that references,
** cycles and other sheets come into play), which is then recalculated.
*/
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/workbook.h"

namespace {

enum { kMaxFormulaCells = 8, kMaxInputBytes = 20000 };

/* The texts: bytes as Latin-1 units, or (when the first byte is odd) pairs
** of bytes as UTF-16 units, lone surrogates included. */
std::vector<std::u16string> Texts(const uint8_t *data, size_t size) {
  std::vector<std::u16string> texts(1);
  if (size == 0) return texts;
  int wide = data[0] & 1;
  for (size_t i = 1; i < size; i += wide ? 2 : 1) {
    char16_t unit = wide && i + 1 < size ? (char16_t)(data[i] | (data[i + 1] << 8)) : data[i];
    if (unit == u'\n') {
      texts.emplace_back();
      continue;
    }
    texts.back().push_back(unit);
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInputBytes) return 0;
  std::vector<std::u16string> texts = Texts(data, size);

  xllhost::Workbook book;
  uint32_t sheet = book.addSheet(u"Sheet1");
  uint32_t other = book.addSheet(u"My sheet");
  book.setValue({sheet, 0, 0}, xllhost::Value::number(1));
  book.setValue({sheet, 1, 0}, xllhost::Value::text(u"abc"));
  book.setValue({sheet, 2, 0}, xllhost::Value::boolean(true));
  book.setValue({sheet, 0, 1}, xllhost::Value::error(xllhost::ErrorCode::NA));
  book.setValue({other, 0, 0}, xllhost::Value::number(2.5));
  book.setFormula({sheet, 3, 0}, u"A1+1");

  xllhost::Evaluator ev(book);
  xllhost::DefineBuiltins(ev);
  ev.evaluate(texts[0], {sheet, 5, 5});
  for (size_t i = 1; i < texts.size() && i <= kMaxFormulaCells; i++)
    book.setFormula({i % 2 ? sheet : other, (int32_t)i - 1, 2}, texts[i]);
  ev.recalculate();
  for (const xllhost::CellAddress &at : ev.formulaCells()) ev.cellValue(at);
  return 0;
}
