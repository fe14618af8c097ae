/*
** The built QUIBLON.xll as a host sees it: it loads beside its XLCall32
** library, runs its entry on load, and exports the procedures Excel calls
** under their undecorated names.
*/
#include <gtest/gtest.h>

#include <string>

#include "xlapi/xlcall.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

/* Loading, lookup and unloading of a module by the platform's loader: Load
** gives null on failure, Find null for a missing export. */
#if defined(_WIN32)
using Module = HMODULE;
Module Load(const char *path) { return LoadLibraryA(path); }
void *Find(Module m, const char *name) { return (void *)GetProcAddress(m, name); }
void Unload(Module m) { FreeLibrary(m); }
#else
using Module = void *;
Module Load(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void *Find(Module m, const char *name) { return dlsym(m, name); }
void Unload(Module m) { dlclose(m); }
#endif

TEST(ModuleLoad, LoadsAndExportsItsProcedures) {
  Module module = Load(QUIBLON_XLL_PATH);
#if !defined(_WIN32)
  ASSERT_NE(module, nullptr) << dlerror();
#else
  ASSERT_NE(module, nullptr) << GetLastError();
#endif
  for (const char *name : {QUIBLON_EXPORTS}) EXPECT_NE(Find(module, name), nullptr) << name;
  Unload(module);
}

}  // namespace
