// FileBytes: files mapped for reading, or read whole. A mapped file that
// another program shortens raises SIGBUS on a read past its new end; the
// handler here lays zero pages over the rest of that mapping and marks it,
// so that the reader goes on over zeros and reports the change afterwards.
#include "xllhost/engine/file_bytes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace xllhost {

namespace {

// The file's bytes in `out` (not zero-filled first: files may be large);
// false, with `error` saying why, when it cannot be read.
bool ReadWholeFile(const std::string &path, std::unique_ptr<char[]> &out, size_t &length,
                   std::string &error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  std::streamoff size = in.tellg();
  if (size < 0 || uint64_t(size) > uint64_t(SIZE_MAX / 2)) {
    error = "the file is too large to read";
    return false;
  }
  length = size_t(size);
  out.reset(new char[length + 1]);
  in.seekg(0);
  if (size > 0 && !in.read(out.get(), size)) {
    error = "read error";
    return false;
  }
  return true;
}

#ifndef _WIN32

// The mappings being read, for the bus-error handler, which may only read
// them lock-free. A file mapped while all slots are taken is read whole.
constexpr int kGuardedMappings = 64;
struct GuardedMapping {
  std::atomic<bool> taken{false};
  std::atomic<char *> begin{nullptr};  // set last: the handler sees a whole slot
  std::atomic<size_t> pages{0};        // bytes mapped, whole pages
  std::atomic<bool> cut{false};        // zero pages were laid over a part of it
};
GuardedMapping g_mappings[kGuardedMappings];
struct sigaction g_previousBusHandler;
uintptr_t g_pageSize = 4096;

// Passes a bus error that is not a mapping's to the handler that was there
// before; with none, the signal's default ends the process when the
// faulting instruction runs again.
void PassOn(int signal, siginfo_t *info, void *context) {
  const struct sigaction &p = g_previousBusHandler;
  if ((p.sa_flags & SA_SIGINFO) != 0 && p.sa_sigaction != nullptr)
    return p.sa_sigaction(signal, info, context);
  if ((p.sa_flags & SA_SIGINFO) == 0 && p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN)
    return p.sa_handler(signal);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
}

// Async-signal-safe: atomics, mmap and sigaction only.
void OnBusError(int signal, siginfo_t *info, void *context) {
  char *at = static_cast<char *>(info->si_addr);
  for (GuardedMapping &m : g_mappings) {
    char *begin = m.begin.load(std::memory_order_acquire);
    size_t pages = m.pages.load(std::memory_order_relaxed);
    if (begin == nullptr || at < begin || at >= begin + pages) continue;
    char *page = reinterpret_cast<char *>(uintptr_t(at) & ~(g_pageSize - 1));
    void *zeros = mmap(page, size_t(begin + pages - page), PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) break;
    m.cut.store(true, std::memory_order_relaxed);
    return;
  }
  PassOn(signal, info, context);
}

// Installs OnBusError once per process, in front of the handler there.
void InstallBusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_pageSize = uintptr_t(sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_previousBusHandler);
  });
}

// Takes a slot for the mapping [begin, begin + pages); -1 when none is free.
int Guard(char *begin, size_t pages) {
  InstallBusHandler();
  for (int k = 0; k < kGuardedMappings; ++k) {
    GuardedMapping &m = g_mappings[k];
    if (m.taken.exchange(true, std::memory_order_acquire)) continue;
    m.cut.store(false, std::memory_order_relaxed);
    m.pages.store(pages, std::memory_order_relaxed);
    m.begin.store(begin, std::memory_order_release);
    return k;
  }
  return -1;
}

void Unguard(int slot) {
  GuardedMapping &m = g_mappings[slot];
  m.begin.store(nullptr, std::memory_order_release);
  m.taken.store(false, std::memory_order_release);
}

#endif

}  // namespace

FileBytes::~FileBytes() {
#ifndef _WIN32
  unmap();
#endif
}

bool FileBytes::open(const std::string &path, std::string &error) {
#ifndef _WIN32
  if (map(path)) return true;
#endif
  return ReadWholeFile(path, buffer_, length_, error);
}

#ifndef _WIN32

// The whole file is read front to back: mapping its pages in one call
// spares a page fault per few pages.
#ifdef MAP_POPULATE
constexpr int kMapAtOnce = MAP_POPULATE;
#else
constexpr int kMapAtOnce = 0;
#endif

bool FileBytes::map(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                 uint64_t(st.st_size) <= uint64_t(SIZE_MAX / 2);
  void *p = regular ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | kMapAtOnce, fd, 0)
                    : MAP_FAILED;
  if (p == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  size_t length = size_t(st.st_size);
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  int slot = Guard(static_cast<char *>(p), (length + page - 1) & ~(page - 1));
  if (slot < 0) {
    munmap(p, length);
    ::close(fd);
    return false;
  }
  mapped_ = static_cast<char *>(p);
  length_ = length;
  fd_ = fd;
  guard_ = slot;
  return true;
}

void FileBytes::unmap() {
  if (mapped_ == nullptr) return;
  Unguard(guard_);
  munmap(mapped_, length_);
  ::close(fd_);
  mapped_ = nullptr;
}

void FileBytes::release(size_t from, size_t upTo) {
  if (mapped_ == nullptr) return;
  size_t page = size_t(g_pageSize);
  size_t begin = from / page * page, end = std::min(upTo, length_) / page * page;
  if (end <= begin) return;
  // Advice only: pages it leaves in place cost memory, not correctness.
  madvise(mapped_ + begin, end - begin, MADV_DONTNEED);
}

bool FileBytes::shortened() const {
  if (mapped_ == nullptr) return false;
  if (g_mappings[guard_].cut.load(std::memory_order_relaxed)) return true;
  struct stat st;
  return fstat(fd_, &st) != 0 || uint64_t(st.st_size) < uint64_t(length_);
}

#else

void FileBytes::release(size_t, size_t) {}

bool FileBytes::shortened() const { return false; }

#endif

}  // namespace xllhost
