// Loading an XLL into the process the way Excel does (dlopen on Linux,
// LoadLibrary on Windows) and finding its exported procedures by their
// undecorated names.
#pragma once

#include <cstdint>
#include <string>

namespace xllhost {

// Any exported procedure, before it is cast to its real signature.
using RawProc = void (*)();

class LoadedLibrary {
 public:
  LoadedLibrary() = default;
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary &) = delete;
  LoadedLibrary &operator=(const LoadedLibrary &) = delete;

  // Loads the file. On failure returns false and sets `error` to the
  // loader's own reason; the object stays unloaded.
  bool open(const std::string &path, std::string &error);
  // The exported procedure, or null when the module has no such export.
  RawProc find(const char *name) const;
  // The procedure exported under `ordinal`, or null when there is none
  // (always on Linux: ELF modules have no ordinals).
  RawProc findOrdinal(uint32_t ordinal) const;
  // Unloads the module; harmless when nothing is loaded.
  void close();
  bool isOpen() const { return handle_ != nullptr; }

 private:
  void *handle_ = nullptr;
};

// The full path of the running program's folder, with a trailing separator.
std::string ProgramFolder();

}  // namespace xllhost
