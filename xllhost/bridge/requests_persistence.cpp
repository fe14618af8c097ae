// The persistence requests: binary names (xlDefineBinaryName,
// xlGetBinaryName), blocks of bytes an XLL keeps with the workbook under a
// name while the workbook is open, each found from the sheet that was
// active when it was defined.
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "xllhost/bridge/records.h"
#include "xllhost/bridge/registry.h"
#include "xllhost/bridge/requests.h"
#include "xllhost/bridge/type_text.h"

namespace xllhost {

namespace {

constexpr int kDefineBinaryName = 0x400C, kGetBinaryName = 0x400D;

// What the data argument of xlDefineBinaryName asks for.
struct BinaryData {
  bool remove = false;  // Missing or Nil: delete the name
  const unsigned char *bytes = nullptr;
  size_t size = 0;
};

// The data record read: BigData (lpbData, cbData bytes) or Missing/Nil;
// nullopt for anything else, a negative size, or no bytes behind a size.
template <class R>
std::optional<BinaryData> DataOfRecord(const void *record) {
  R r = LoadRecord(static_cast<const R *>(record));
  BinaryData d;
  switch (r.xltype & ~kMemoryBits) {
    case xltypeMissing:
    case xltypeNil:
      d.remove = true;
      return d;
    case xltypeBigData:
      if (r.val.bigdata.cbData < 0) return std::nullopt;
      if (r.val.bigdata.cbData > 0 && r.val.bigdata.h.lpbData == nullptr) return std::nullopt;
      d.bytes = r.val.bigdata.h.lpbData;
      d.size = size_t(r.val.bigdata.cbData);
      return d;
    default:
      return std::nullopt;
  }
}

// The name argument's text, read from a raw record; nullopt for a record
// that is no text.
template <class R>
std::optional<std::u16string> NameOfRecord(const RequestContext &ctx, const void *record) {
  std::optional<Value> v =
      FromRecord(LoadRecord(static_cast<const R *>(record)), ctx.callingSheet());
  if (!v || v->kind() != Value::Kind::Text) return std::nullopt;
  return v->asText();
}

// The key of a binary name: the sheet active now and the name's folded form.
std::pair<uint32_t, std::u16string> KeyOf(const RequestContext &ctx, std::u16string_view name) {
  return {ctx.book.activeSheet(), UpperName(name)};
}

// xlDefineBinaryName(name, data): keeps a copy of the bytes under the name
// (replacing what it held), or deletes the name when the data is Missing,
// Nil or not given. res TRUE. A name argument that is no text or data that
// is no BigData: xlretInvXloper; a text that is no valid name, or no memory
// for the copy: xlretFailed.
Answer DefineBinaryName(RequestContext &ctx, std::span<const Value>) {
  if (ctx.records[0] == nullptr || (ctx.recordCount > 1 && ctx.records[1] == nullptr))
    return Answer::fail(xlretInvXloper);
  std::optional<std::u16string> name = ctx.form12 ? NameOfRecord<XLOPER12>(ctx, ctx.records[0])
                                                  : NameOfRecord<XLOPER>(ctx, ctx.records[0]);
  if (!name) return Answer::fail(xlretInvXloper);
  if (!IsValidFunctionName(*name)) return Answer::fail(xlretFailed);
  BinaryData data;
  data.remove = true;
  if (ctx.recordCount > 1) {
    std::optional<BinaryData> d =
        ctx.form12 ? DataOfRecord<XLOPER12>(ctx.records[1]) : DataOfRecord<XLOPER>(ctx.records[1]);
    if (!d) return Answer::fail(xlretInvXloper);
    data = *d;
  }
  auto key = KeyOf(ctx, *name);
  std::lock_guard<std::mutex> guard(ctx.host.binaryNamesLock);
  if (data.remove) {
    ctx.host.binaryNames.erase(key);
    return Answer::of(Value::boolean(true));
  }
  try {
    ctx.host.binaryNames[std::move(key)].assign(data.bytes, data.bytes + data.size);
  } catch (const std::bad_alloc &) {
    return Answer::fail(xlretFailed);
  }
  return Answer::of(Value::boolean(true));
}

// xlGetBinaryName(name): a host block with a copy of the name's bytes
// (cbData their count), which the XLL hands back with xlFree. A name not
// defined from the active sheet: xlretFailed, so that an XLL which checks
// only the code never reads a handle it did not get.
Answer GetBinaryName(RequestContext &ctx, std::span<const Value> args) {
  if (args[0].kind() != Value::Kind::Text) return Answer::fail(xlretInvXloper);
  std::lock_guard<std::mutex> guard(ctx.host.binaryNamesLock);
  auto found = ctx.host.binaryNames.find(KeyOf(ctx, args[0].asText()));
  if (found == ctx.host.binaryNames.end()) return Answer::fail(xlretFailed);
  try {
    return Answer::bigData(found->second);
  } catch (const std::bad_alloc &) {
    return Answer::fail(xlretFailed);
  }
}

constexpr RequestSpec kRows[] = {
    // number, name, min, max, callers, thread-safe, raw arguments, handler
    {kDefineBinaryName, "xlDefineBinaryName", 1, 2, kAnyCaller, true, true, DefineBinaryName},
    {kGetBinaryName, "xlGetBinaryName", 1, 1, kAnyCaller, true, false, GetBinaryName},
};

}  // namespace

std::span<const RequestSpec> PersistenceRequests() { return kRows; }

}  // namespace xllhost
