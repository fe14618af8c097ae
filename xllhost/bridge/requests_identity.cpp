// The identity and environment requests: who is calling (xlGetName,
// xlfCaller), the sheets by id and name (xlSheetId, xlSheetNm), the
// process's handles, the deprecated message switches, the XLM information
// functions XLLs ask (GET.WORKSPACE, GET.DOCUMENT) and xlfVolatile.
#include <cstdint>
#include <optional>
#include <string>

#include "xllhost/bridge/records.h"
#include "xllhost/bridge/registry.h"
#include "xllhost/bridge/requests.h"
#include "xllhost/engine/text_form.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace xllhost {

namespace {

// The numbers xlcall.h does not name (xlGetName and xlSheetId it does).
constexpr int kSheetNm = 0x4005, kGetInst = 0x4007, kGetHwnd = 0x4008, kEnableXLMsgs = 0x400A,
              kDisableXLMsgs = 0x400B, kRunningOnCluster = 0x4012, kGetInstPtr = 0x4013;
constexpr int kCaller = 89, kGetWorkspace = 186, kGetDocument = 188, kVolatile = 237;

// GET.WORKSPACE's and GET.DOCUMENT's type numbers the host answers.
constexpr int kWorkspacePlatform = 1, kWorkspaceVersion = 2, kWorkspaceProcedures = 44;
constexpr int kDocumentName = 1, kDocumentActiveSheet = 76, kDocumentBook = 88;

constexpr bool kHost64 = sizeof(void *) == 8;
constexpr const char16_t *kPlatform =
    kHost64 ? u"Windows (64-bit) NT 10.00" : u"Windows (32-bit) NT 10.00";
constexpr const char16_t *kVersion = u"16.0";

// Answers that the failed lookups share.
Answer ErrorAnswer(ErrorCode e) { return Answer::of(Value::error(e)); }

// The book's name without its extension ("Book.xlsx" -> "Book"); the name
// itself when it has none.
std::u16string_view WithoutExtension(std::u16string_view name) {
  size_t dot = name.rfind(u'.');
  return dot == std::u16string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// The sheet a sheet text names: "Sheet1", or "[Book]Sheet1" where Book is
// the open book's name with or without its extension. nullopt for a book
// or sheet that is not open.
std::optional<uint32_t> SheetNamed(const Workbook &book, std::u16string_view text) {
  if (!text.empty() && text.front() == u'[') {
    size_t close = text.find(u']');
    if (close == std::u16string_view::npos) return std::nullopt;
    std::u16string_view bookPart = text.substr(1, close - 1);
    if (!SameName(bookPart, book.name()) && !SameName(bookPart, WithoutExtension(book.name())))
      return std::nullopt;
    text = text.substr(close + 1);
  }
  if (text.empty()) return std::nullopt;
  return book.findSheet(text);
}

// The cells whose formula made the call in `cell`: a multi-cell array
// formula's whole range (entered over a range, not one that spills or is
// sized by its result), else the cell.
Area CallerArea(const Workbook &book, const CellAddress &cell) {
  const FormulaForm *form = book.formulaForm(cell);
  if (form && form->isArray && !form->isDynamic && !form->sizedByResult) return form->arrayRange;
  return Area{cell.row, cell.row, cell.column, cell.column};
}

// The process's instance handle: the main program's module (Windows), the
// loader's handle on the main program (elsewhere); null only if the loader
// has none.
void *InstanceHandle() {
#if defined(_WIN32)
  static void *const handle = GetModuleHandleW(nullptr);
#else
  static void *const handle = dlopen(nullptr, RTLD_LAZY);
#endif
  return handle;
}

// ---- handlers ----

// xlGetName: the calling XLL's full path.
Answer GetName(RequestContext &ctx, std::span<const Value>) {
  std::optional<size_t> addin = ctx.callingAddin();
  if (!addin) return Answer::fail(xlretFailed);
  return Answer::of(Value::text(FromUtf8(ctx.host.addins[*addin].path)));
}

// xlfCaller: the calling cell (or array range) as an SRef for worksheet
// functions, #REF! for commands and lifecycle procedures, which no cell
// calls. A cell the XLOPER grid cannot name is #REF! there too.
Answer Caller(RequestContext &ctx, std::span<const Value>) {
  const CallFrame *f = ctx.frame;
  if (f == nullptr || !f->cell || f->caller == CallerClass::kCommand)
    return ErrorAnswer(ErrorCode::Ref);
  Area area = CallerArea(ctx.book, *f->cell);
  if (!ctx.form12 && !FitsGrid4(Reference{f->cell->sheetId, {area}}))
    return ErrorAnswer(ErrorCode::Ref);
  return Answer::sref(area);
}

// xlSheetId: the active sheet's id, or that of the sheet named ("Sheet1",
// "[Book]Sheet1"); a sheet that is not open fails with xlretFailed.
Answer SheetId(RequestContext &ctx, std::span<const Value> args) {
  uint32_t sheet = ctx.book.activeSheet();
  if (!args.empty() && args[0].kind() != Value::Kind::Missing) {
    if (args[0].kind() != Value::Kind::Text) return Answer::fail(xlretInvXloper);
    std::optional<uint32_t> named = SheetNamed(ctx.book, args[0].asText());
    if (!named) return Answer::fail(xlretFailed);
    sheet = *named;
  }
  if (sheet == 0) return Answer::fail(xlretFailed);
  return Answer::sheetId(sheet);
}

// The sheet an xlSheetNm record names: a Ref's idSheet (its rectangles
// unread; 0 the calling sheet) or an SRef's calling sheet. 0 for other
// records.
template <class R>
uint32_t SheetOfRecord(const RequestContext &ctx, const void *record) {
  R r = LoadRecord(static_cast<const R *>(record));
  switch (r.xltype & ~kMemoryBits) {
    case xltypeSRef:
      return ctx.callingSheet();
    case xltypeRef: {
      uint64_t id = r.val.mref.idSheet;
      if (id == 0) return ctx.callingSheet();
      return (id >> 32) != 0 ? UINT32_MAX : uint32_t(id);
    }
    default:
      return 0;
  }
}

// xlSheetNm: "[Book]Sheet" of the sheet a Ref or SRef is on. Another
// record: xlretInvXloper; an id no open sheet has: xlretFailed.
Answer SheetName(RequestContext &ctx, std::span<const Value>) {
  const void *record = ctx.records[0];
  if (record == nullptr) return Answer::fail(xlretInvXloper);
  uint32_t sheet =
      ctx.form12 ? SheetOfRecord<XLOPER12>(ctx, record) : SheetOfRecord<XLOPER>(ctx, record);
  if (sheet == 0) return Answer::fail(xlretInvXloper);
  for (uint32_t id : ctx.book.sheets())
    if (id == sheet) return Answer::of(Value::text(ctx.book.qualifiedSheetName(sheet)));
  return Answer::fail(xlretFailed);
}

// xlGetHwnd: 0, the desktop: the host has no window of its own.
Answer GetHwnd(RequestContext &, std::span<const Value>) { return Answer::ofInt(0); }

// xlGetInst: the instance handle's low bits (the XLOPER form keeps 16);
// a 64-bit host fails with xlretFailed, as 64-bit Excel does, since the
// handle does not fit.
Answer GetInst(RequestContext &, std::span<const Value>) {
  if (kHost64) return Answer::fail(xlretFailed);
  return Answer::ofInt(int32_t(reinterpret_cast<uintptr_t>(InstanceHandle())));
}

// xlGetInstPtr: the whole instance handle in h.hdata; nothing to free.
Answer GetInstPtr(RequestContext &, std::span<const Value>) {
  return Answer::ofHandle(InstanceHandle());
}

// xlEnableXLMsgs, xlDisableXLMsgs: no-ops since Excel 2007; TRUE.
Answer NoOperation(RequestContext &, std::span<const Value>) {
  return Answer::of(Value::boolean(true));
}

// xlRunningOnCluster: 0, the host runs every function itself.
Answer RunningOnCluster(RequestContext &, std::span<const Value>) { return Answer::ofInt(0); }

// The type number argument of GET.WORKSPACE and GET.DOCUMENT, or nullopt.
std::optional<int> TypeNumber(const RequestContext &ctx, const Value &v) {
  std::optional<double> n = NumberOf(v, ctx.book.date1904());
  if (!n || !(*n >= 1 && *n < 1000)) return std::nullopt;
  return int(*n);
}

// GET.WORKSPACE(44): one row per procedure registered and not
// unregistered, of an XLL still loaded (its function text deleted or not):
// XLL path, procedure, type text; #N/A when there is none.
Value RegisteredProcedures(const HostState &host) {
  Array rows;
  rows.columns = 3;
  for (const Registration &r : host.registrations) {
    const Addin &a = host.addins[r.addin];
    if (r.useCount <= 0 || !a.library || !a.library->isOpen()) continue;
    rows.cells.push_back(Value::text(FromUtf8(a.path)));
    rows.cells.push_back(Value::text(r.procedure));
    rows.cells.push_back(Value::text(r.typeText));
    rows.rows++;
  }
  if (rows.rows == 0) return Value::error(ErrorCode::NA);
  return Value::array(std::move(rows));
}

// xlfGetWorkspace (GET.WORKSPACE): 1 the platform, 2 the version, 44 the
// registered procedures; other numbers #N/A, a type that is no number
// #VALUE!.
Answer GetWorkspace(RequestContext &ctx, std::span<const Value> args) {
  std::optional<int> type = TypeNumber(ctx, args[0]);
  if (!type) return ErrorAnswer(ErrorCode::Value);
  switch (*type) {
    case kWorkspacePlatform:
      return Answer::of(Value::text(kPlatform));
    case kWorkspaceVersion:
      return Answer::of(Value::text(kVersion));
    case kWorkspaceProcedures:
      return Answer::of(RegisteredProcedures(ctx.host));
    default:
      return ErrorAnswer(ErrorCode::NA);
  }
}

// xlfGetDocument (GET.DOCUMENT): 1 the sheet's "[Book]Sheet" (the book
// name alone for a book of one sheet), 76 the active sheet's "[Book]Sheet",
// 88 the book's name; the sheet is the one the optional name text names,
// else the active one. Other numbers #N/A; a name no open sheet has and a
// type that is no number #VALUE!.
Answer GetDocument(RequestContext &ctx, std::span<const Value> args) {
  std::optional<int> type = TypeNumber(ctx, args[0]);
  if (!type) return ErrorAnswer(ErrorCode::Value);
  uint32_t sheet = ctx.book.activeSheet();
  if (args.size() > 1 && args[1].kind() != Value::Kind::Missing) {
    std::optional<uint32_t> named =
        args[1].kind() == Value::Kind::Text ? SheetNamed(ctx.book, args[1].asText()) : std::nullopt;
    if (!named) return ErrorAnswer(ErrorCode::Value);
    sheet = *named;
  }
  if (sheet == 0) return ErrorAnswer(ErrorCode::Value);
  switch (*type) {
    case kDocumentName:
      if (ctx.book.sheets().size() == 1) return Answer::of(Value::text(ctx.book.name()));
      return Answer::of(Value::text(ctx.book.qualifiedSheetName(sheet)));
    case kDocumentActiveSheet:
      return Answer::of(Value::text(ctx.book.qualifiedSheetName(ctx.book.activeSheet())));
    case kDocumentBook:
      return Answer::of(Value::text(ctx.book.name()));
    default:
      return ErrorAnswer(ErrorCode::NA);
  }
}

// xlfVolatile (VOLATILE): TRUE or omitted makes the calling function's
// cell volatile from now on, FALSE takes that back; without a calling cell
// nothing changes. A value that is no logical value: xlretInvXloper.
Answer Volatile(RequestContext &ctx, std::span<const Value> args) {
  bool on = true;
  if (args[0].kind() != Value::Kind::Missing) {
    std::optional<bool> b = BoolOf(args[0]);
    if (!b) return Answer::fail(xlretInvXloper);
    on = *b;
  }
  if (ctx.frame != nullptr && ctx.frame->cell) ctx.ev.markVolatile(*ctx.frame->cell, on);
  return Answer::of(Value::boolean(true));
}

constexpr RequestSpec kRows[] = {
    // number, name, min, max, callers, thread-safe, raw arguments, handler
    {xlGetName, "xlGetName", 0, 0, kAnyCaller, true, false, GetName},
    {kCaller, "xlfCaller", 0, 0, kAnyCaller, true, false, Caller},
    {xlSheetId, "xlSheetId", 0, 1, kAnyCaller, true, false, SheetId},
    {kSheetNm, "xlSheetNm", 1, 1, kAnyCaller, true, true, SheetName},
    {kGetHwnd, "xlGetHwnd", 0, 0, kAnyCaller, true, false, GetHwnd},
    {kGetInst, "xlGetInst", 0, 0, kAnyCaller, true, false, GetInst},
    {kGetInstPtr, "xlGetInstPtr", 0, 0, kAnyCaller, true, false, GetInstPtr},
    {kEnableXLMsgs, "xlEnableXLMsgs", 0, 0, kAnyCaller, true, false, NoOperation},
    {kDisableXLMsgs, "xlDisableXLMsgs", 0, 0, kAnyCaller, true, false, NoOperation},
    {kRunningOnCluster, "xlRunningOnCluster", 0, 0, kAnyCaller, true, false, RunningOnCluster},
    {kGetWorkspace, "xlfGetWorkspace", 1, 1, kMacroCaller, false, false, GetWorkspace},
    {kGetDocument, "xlfGetDocument", 1, 2, kMacroCaller, false, false, GetDocument},
    {kVolatile, "xlfVolatile", 1, 1, kAnyCaller, false, false, Volatile},
};

}  // namespace

std::span<const RequestSpec> IdentityRequests() { return kRows; }

}  // namespace xllhost
