// The asynchronous-functions group: xlAsyncReturn (one handle and value, or
// a batch of both as one-dimensional arrays), served from any thread of
// the XLL; and the bridge's wait after the pass for the calls still
// pending, and the calculation of the formulas their values complete.
#include <cstdint>
#include <string>
#include <vector>

#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/records.h"
#include "xllhost/bridge/user_break.h"

namespace xllhost {

namespace {

// The values of xlAsyncReturn in one record form: a BigData handle and any
// value, or a Multi of handles and a Multi of as many values, each of one
// row or one column. The values are read (and copied) under the table's
// lock, before the request returns and the XLL frees them.
template <class R>
int CompleteCalls(RequestContext &ctx) {
  auto *const *records = reinterpret_cast<R *const *>(ctx.records);
  if (records[0] == nullptr || records[1] == nullptr) return xlretInvXloper;
  const R handle = LoadRecord(records[0]), value = LoadRecord(records[1]);
  uint32_t handleType = handle.xltype & ~kMemoryBits;
  if (handleType == xltypeBigData) {
    void *const h = handle.val.bigdata.h.hdata;
    return ctx.host.async.complete(
        {&h, 1}, [&](size_t, uint32_t sheet) { return FromRecord(value, sheet); });
  }
  if (handleType != xltypeMulti || (value.xltype & ~kMemoryBits) != xltypeMulti)
    return xlretInvXloper;
  const auto &handles = handle.val.array, &values = value.val.array;
  auto oneDimensional = [](int64_t rows, int64_t columns) {
    return rows >= 1 && columns >= 1 && (rows == 1 || columns == 1);
  };
  int64_t n = int64_t(handles.rows) * int64_t(handles.columns);
  if (handles.lparray == nullptr || values.lparray == nullptr ||
      !oneDimensional(handles.rows, handles.columns) ||
      !oneDimensional(values.rows, values.columns) ||
      n != int64_t(values.rows) * int64_t(values.columns))
    return xlretInvXloper;
  std::vector<void *> list;
  list.reserve(size_t(n));
  for (int64_t i = 0; i < n; i++) {
    const R e = LoadRecord(handles.lparray + i);
    if ((e.xltype & ~kMemoryBits) != xltypeBigData) return xlretInvXloper;
    list.push_back(e.val.bigdata.h.hdata);
  }
  return ctx.host.async.complete(list, [&](size_t i, uint32_t sheet) {
    return FromRecord(LoadRecord(values.lparray + i), sheet);
  });
}

// xlAsyncReturn(handle, value): completes the pending call; TRUE. A batch
// is taken whole or not at all. Unknown, answered or stale handle:
// kRetInvAsyncContext; records that are none of the two forms:
// xlretInvXloper. The value's memory bits are ignored: the XLL frees its
// own record.
Answer AsyncReturn(RequestContext &ctx, std::span<const Value>) {
  int code = ctx.form12 ? CompleteCalls<XLOPER12>(ctx) : CompleteCalls<XLOPER>(ctx);
  return code == xlretSuccess ? Answer::of(Value::boolean(true)) : Answer::fail(code);
}

constexpr RequestSpec kRows[] = {
    {kAsyncReturnNumber, "xlAsyncReturn", 2, 2, kAnyCaller | CallerClass::kNone, true, true,
     AsyncReturn},
};

}  // namespace

std::span<const RequestSpec> AsyncRequests() { return kRows; }

void Bridge::settleAsyncCalls() {
  AsyncCalls &calls = host_.async;
  for (;;) {
    if (!calls.waitForAll(UserBreakPending)) {
      for (const AsyncCalls::Key &k : calls.cancelPending()) {
        CallFrame f;
        f.addin = host_.registrations[k.registration].addin;
        f.what = host_.registrations[k.registration].functionUtf8;
        f.cell = k.cell;
        say("xllhost: " + frameText(f) +
            ": the recalculation was cancelled before the asynchronous call returned its value "
            "with xlAsyncReturn: #N/A");
      }
    }
    std::vector<CellAddress> cells = calls.keepCompleted();
    if (cells.empty()) break;
    // The pass reported the problems of these formulas already.
    ev_.recalculateDependents(cells);
  }
  calls.clear();
}

}  // namespace xllhost
