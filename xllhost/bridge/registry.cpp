// The host state's lookups (see registry.h): names compared as Excel
// compares them, without regard to the case of ASCII letters; hidden names,
// registrations by id and by name; unloading XLLs left with nothing
// registered; the calling thread's frames and the registry's read lock.
#include "xllhost/bridge/registry.h"

#include "xllhost/bridge/thread_owned.h"
#include "xllhost/engine/text_form.h"

namespace xllhost {

uint64_t HostState::newSerial() {
  // 2^40 calls per thread, 2^24 threads per process.
  constexpr int kCallBits = 40;
  static std::atomic<uint64_t> threads{0};
  thread_local uint64_t thread = 0, calls = 0;
  if (thread == 0) thread = (threads.fetch_add(1, std::memory_order_relaxed) + 1) << kCallBits;
  return thread | ++calls;
}

RegistryReadLock::RegistryReadLock(const HostState &host)
    : locked_(host.onMainThread() ? nullptr : &host) {
  if (locked_ != nullptr) locked_->registry.lock_shared();
}

RegistryReadLock::~RegistryReadLock() {
  if (locked_ != nullptr) locked_->registry.unlock_shared();
}

std::u16string UpperName(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t &c : out)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return out;
}

bool SameName(std::u16string_view a, std::u16string_view b) { return UpperName(a) == UpperName(b); }

std::string Quote(std::u16string_view s) {
  std::string out = ToUtf8(s);
  out.insert(out.begin(), '"');
  out.push_back('"');
  return out;
}

const Registration &RegistrationAt(const HostState &host, size_t index) {
  RegistryReadLock reading(host);
  return host.registrations[index];
}

std::optional<Value> FindHiddenName(const HostState &host, size_t addin, std::u16string_view name) {
  RegistryReadLock reading(host);
  if (addin >= host.addins.size() || !host.addins[addin].library->isOpen()) return std::nullopt;
  const std::map<std::u16string, Value> &names = host.addins[addin].hiddenNames;
  auto found = names.find(UpperName(name));
  if (found == names.end()) return std::nullopt;
  return found->second;
}

std::optional<size_t> FindRegisteredId(RequestContext &ctx, double id) {
  std::string unregistered;
  {
    RegistryReadLock reading(ctx.host);
    for (size_t i = 0; i < ctx.host.registrations.size(); i++) {
      const Registration &r = ctx.host.registrations[i];
      if (r.registerId != id) continue;
      if (r.useCount > 0) return i;
      unregistered = r.functionText.empty() ? Quote(r.procedure) : Quote(r.functionText);
      break;
    }
  }
  if (!unregistered.empty() && ctx.check)
    ctx.finding("register id used after xlfUnregister (" + NumberToText(id) + ", " + unregistered +
                ")");
  return std::nullopt;
}

std::optional<size_t> FindRegistrationById(RequestContext &ctx, double id) {
  std::optional<size_t> i = FindRegisteredId(ctx, id);
  RegistryReadLock reading(ctx.host);
  if (i && !ctx.host.registrations[*i].active) return std::nullopt;
  return i;
}

namespace {

// The newest callable registration under `functionText` that is a command
// or not, as `command` asks.
std::optional<size_t> FindByName(const HostState &host, std::u16string_view functionText,
                                 bool command) {
  RegistryReadLock reading(host);
  for (size_t i = host.registrations.size(); i-- > 0;) {
    const Registration &r = host.registrations[i];
    if (r.active && r.isCommand() == command && SameName(r.functionText, functionText)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> FindFunctionByName(const HostState &host, std::u16string_view functionText) {
  return FindByName(host, functionText, false);
}

std::optional<size_t> FindCommandByName(const HostState &host, std::u16string_view functionText) {
  return FindByName(host, functionText, true);
}

void FinishPendingUnloads(HostState &host) {
  // Only commands unregister, and they run on the main thread outside any
  // recalculation: its calls are all the calls there are then.
  // Most calls return with no XLL waiting: they look at one flag.
  if (!host.unloadsPending.load(std::memory_order_relaxed) || !host.onMainThread()) return;
  bool waiting = false;
  for (size_t i = 0; i < host.addins.size(); i++) {
    Addin &a = host.addins[i];
    if (!a.unloadPending) continue;
    bool called = false;
    for (const CallFrame &f : HostState::frames())
      if (f.addin == i) called = true;
    if (called) {
      waiting = true;
      continue;
    }
    for (Registration &r : host.registrations)
      if (r.addin == i) r.active = false;
    a.unloadPending = false;
    a.library->close();
  }
  host.unloadsPending.store(waiting, std::memory_order_relaxed);
}

}  // namespace xllhost
