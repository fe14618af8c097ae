// The host-side harness of the C API tests: ProbeHost's loading and
// requests, TestRecords' records, and the value texts.
#include "tests/host/capi/support/host_harness.h"

#include <gtest/gtest.h>

#include "xllhost/engine/text_form.h"

namespace xllhost::probe_test {

// Turns values into text, drives a bridge with a probe loaded, and builds the records passed in
// requests. A ProbeHost must have its bridge started before it loads an XLL or makes a request,
// and what the bridge reports collects in lines, which reported() searches. TestRecords puts each
// record in a deque through add(), with texts, areas and elements in deques of their own that the
// records point into. StagedProbe resolves a probe's exports by name.
std::string ScalarText(const Value &v) {
  std::optional<std::u16string> t = ScalarToText(v);
  return t ? ToUtf8(*t) : std::string("<no text>");
}

std::string ValueText(const Value &v) {
  if (v.kind() != Value::Kind::Array) return ScalarText(v);
  const Array &a = v.asArray();
  std::string s = "{";
  for (int32_t r = 0; r < a.rows; r++)
    for (int32_t c = 0; c < a.columns; c++) {
      // Only the first element goes without a separator: in a 2 by 2 array, r=1, c=0 gives ';' and
      // r=1, c=1 gives ','.
      if (r + c > 0) s += c == 0 ? ';' : ',';
      s += ValueText(a.at(r, c));
    }
  return s + "}";
}

void ProbeHost::startBridge(BridgeOptions options) {
  DefineBuiltins(ev);
  // The callback holds this, so the ProbeHost must stay at its address while the bridge can
  // report.
  options.report = [this](const std::string &line) { lines.push_back(line); };
  bridge = std::make_unique<Bridge>(book, ev, options);
}

std::string FormName(const ::testing::TestParamInfo<Form> &info) {
  return info.param == Form::Xloper12 ? "Xloper12" : "Xloper";
}

std::optional<size_t> ProbeHost::open(const char *path, BridgeOptions options) {
  startBridge(std::move(options));
  return loadAndOpen(path);
}

std::optional<size_t> ProbeHost::loadAndOpen(const char *path) {
  std::string error;
  std::optional<size_t> i = bridge->load(path, error);
  EXPECT_TRUE(i.has_value()) << error;
  // A failed xlAutoOpen is recorded as a test failure, but the index is still returned.
  if (i) {
    EXPECT_TRUE(bridge->callAuto(*i, "xlAutoOpen"));
  }
  return i;
}

bool ProbeHost::reported(const std::string &part) const {
  for (const std::string &l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

int ProbeHost::request(int fn, std::vector<LPXLOPER12> args, XLOPER12 *result) {
  int code = -1;
  // The lambda writes code by reference, so the result relies on runAsCommand running it before
  // returning.
  bridge->runAsCommand(
      0, [&] { code = bridge->request12(fn, int(args.size()), args.data(), result); });
  return code;
}

int ProbeHost::request4(int fn, std::vector<LPXLOPER> args, XLOPER *result) {
  int code = -1;
  bridge->runAsCommand(0,
                       [&] { code = bridge->request4(fn, int(args.size()), args.data(), result); });
  return code;
}

LPXLOPER12 TestRecords::str(std::u16string_view s) {
  // A deque keeps earlier elements in place as it grows. This matters for short strings, whose
  // units may lie inside the string object itself.
  std::u16string &units = texts_.emplace_back();
  // The first unit is the count, so "ab" is stored as 2, 'a', 'b'; a text may have at most 65535
  // units.
  units.push_back(char16_t(s.size()));
  units += s;
  XLOPER12 &x = add(xltypeStr);
  // Taken only after the last append, which could have moved the buffer.
  x.val.str = units.data();
  return &x;
}

LPXLOPER12 TestRecords::str(const std::string &utf8) { return str(FromUtf8(utf8)); }

LPXLOPER12 TestRecords::num(double n) {
  XLOPER12 &x = add(xltypeNum);
  x.val.num = n;
  return &x;
}

LPXLOPER12 TestRecords::integer(int n) {
  XLOPER12 &x = add(xltypeInt);
  x.val.w = n;
  return &x;
}

LPXLOPER12 TestRecords::boolean(bool b) {
  XLOPER12 &x = add(xltypeBool);
  x.val.xbool = b;
  return &x;
}

LPXLOPER12 TestRecords::error(int e) {
  XLOPER12 &x = add(xltypeErr);
  x.val.err = e;
  return &x;
}

LPXLOPER12 TestRecords::missing() { return &add(xltypeMissing); }

LPXLOPER12 TestRecords::nil() { return &add(xltypeNil); }

LPXLOPER12 TestRecords::sref(int r0, int r1, int c0, int c1) {
  XLOPER12 &x = add(xltypeSRef);
  x.val.sref.count = 1;
  x.val.sref.ref = XLREF12{r0, r1, c0, c1};
  return &x;
}

LPXLOPER12 TestRecords::ref(uint32_t sheet, std::vector<XLREF12> rects) {
  // XLMREF12 already has room for one rectangle, so three need two more XLREF12; an empty list
  // still gets a whole XLMREF12.
  std::vector<unsigned char> &block = blocks_.emplace_back(
      sizeof(XLMREF12) + (rects.size() > 1 ? rects.size() - 1 : 0) * sizeof(XLREF12));
  auto *m = reinterpret_cast<XLMREF12 *>(block.data());
  m->count = uint16_t(rects.size());
  for (size_t i = 0; i < rects.size(); i++) m->reftbl[i] = rects[i];
  XLOPER12 &x = add(xltypeRef);
  x.val.mref.lpmref = m;
  x.val.mref.idSheet = sheet;
  return &x;
}

LPXLOPER12 TestRecords::ref(uint32_t sheet, int r0, int r1, int c0, int c1) {
  return ref(sheet, std::vector<XLREF12>{XLREF12{r0, r1, c0, c1}});
}

LPXLOPER12 TestRecords::multi(int rows, int columns, std::vector<LPXLOPER12> cells) {
  std::vector<XLOPER12> &elements = arrays_.emplace_back();
  // The copy is shallow: a text cell still points at the units of the original record.
  for (LPXLOPER12 c : cells) elements.push_back(*c);
  XLOPER12 &x = add(xltypeMulti);
  x.val.array.lparray = elements.data();
  x.val.array.rows = rows;
  x.val.array.columns = columns;
  return &x;
}

LPXLOPER12 TestRecords::row(std::vector<LPXLOPER12> cells) {
  // Read before the move, since the order in which arguments are evaluated is not fixed.
  int columns = int(cells.size());
  return multi(1, columns, std::move(cells));
}

XLOPER12 &TestRecords::add(uint32_t type) {
  XLOPER12 &x = records_.emplace_back();
  x = XLOPER12{};
  x.xltype = type;
  return x;
}

void StagedProbe::open(const std::string &path) {
  std::string error;
  // A failed ASSERT_TRUE leaves only open(), so the calling test runs on unless it checks for the
  // failure.
  ASSERT_TRUE(library.open(path, error)) << error;
  stage = find<Stage>("ProbeStage");
  lastCode = find<LastCode>("ProbeLastCode");
  lastText = find<LastText>("ProbeLastText");
  ASSERT_TRUE(stage && lastCode && lastText);
}

}  // namespace xllhost::probe_test
