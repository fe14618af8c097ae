// The platform's dynamic loader behind LoadedLibrary, and the program's own
// folder (where the default add-in lies).
#include "xllhost/bridge/loader.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace xllhost {

// Holds at most one loaded module by its platform handle, with a Windows half and a dlopen half
// chosen at compile time. A successful open fills the handle, find and findOrdinal look procedures
// up through it and give null while it is null, and close or the destructor gives it back. A
// procedure pointer found here dies with the module, so the object must outlive every call made
// through one. ProgramFolder stands apart and uses none of this state.
LoadedLibrary::~LoadedLibrary() { close(); }

#if defined(_WIN32)

static std::string LastErrorText() {
  // Read before any other system call, which could overwrite the thread's last error.
  DWORD code = GetLastError();
  char buffer[512] = {0};
  // IGNORE_INSERTS leaves placeholders such as %1 in a message alone, since no arguments are
  // passed for them. A failure gives n = 0, and the number is reported instead.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ')) n--;
  std::string text(buffer, n);
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

bool LoadedLibrary::open(const std::string &path, std::string &error) {
  // The earlier module goes first, so a failed open leaves nothing loaded rather than the old
  // module.
  close();
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    error = LastErrorText();
    return false;
  }
  handle_ = reinterpret_cast<void *>(module);
  return true;
}

RawProc LoadedLibrary::find(const char *name) const {
  if (handle_ == nullptr) return nullptr;
  FARPROC proc = GetProcAddress(reinterpret_cast<HMODULE>(handle_), name);
  RawProc result = nullptr;
  static_assert(sizeof result == sizeof proc, "procedure pointers");
  std::memcpy(&result, &proc, sizeof result);
  return result;
}

RawProc LoadedLibrary::findOrdinal(uint32_t ordinal) const {
  constexpr uint32_t kMaxOrdinal = 0xFFFF;  // ordinals are 16-bit
  // Without the upper bound the cast to WORD would cut 65537 to 1 and find some other procedure.
  if (handle_ == nullptr || ordinal == 0 || ordinal > kMaxOrdinal) return nullptr;
  FARPROC proc = GetProcAddress(reinterpret_cast<HMODULE>(handle_),
                                MAKEINTRESOURCEA(static_cast<WORD>(ordinal)));
  RawProc result = nullptr;
  std::memcpy(&result, &proc, sizeof result);
  return result;
}

void LoadedLibrary::close() {
  if (handle_ != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

std::string ProgramFolder() {
  char buffer[MAX_PATH * 4] = {0};
  // A failure gives 0, so the path and the result are empty.
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  std::string path(buffer, n);
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

#else

bool LoadedLibrary::open(const std::string &path, std::string &error) {
  close();
  // dlopen searches the library path for a bare name; Excel opens the file
  // it is given, so a bare name means the current folder.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW binds all functions at load, so an unresolved one fails here and not in the middle of
  // a later call. RTLD_LOCAL keeps the module's symbols from serving libraries loaded afterwards.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char *reason = dlerror();
    error = reason != nullptr ? reason : "unknown loader error";
    return false;
  }
  return true;
}

RawProc LoadedLibrary::find(const char *name) const {
  if (handle_ == nullptr) return nullptr;
  void *symbol = dlsym(handle_, name);
  RawProc result = nullptr;
  static_assert(sizeof result == sizeof symbol, "procedure pointers");
  // dlsym returns an object pointer; copying its bits avoids a direct cast to a function pointer.
  std::memcpy(&result, &symbol, sizeof result);
  return result;
}

RawProc LoadedLibrary::findOrdinal(uint32_t) const { return nullptr; }

void LoadedLibrary::close() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

std::string ProgramFolder() {
  char buffer[4096];
  // readlink writes no closing zero, so the string is built from the returned length; -1 on
  // failure gives an empty folder.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  std::string path(buffer, size_t(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

#endif

}  // namespace xllhost
