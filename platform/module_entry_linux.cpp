/*
** Runs the add-in's DLL entry procedure on Linux as the Windows loader would:
** DLL_PROCESS_ATTACH when the shared object is loaded, DLL_PROCESS_DETACH
** when it is unloaded. Linked into the add-in module only.
*/
#include <dlfcn.h>

#include "platform/windows_api.h"

/* The module's own base address stands for its Windows instance handle;
** null when the loader does not know the address. */
static HINSTANCE ModuleHandle(void) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&ModuleHandle), &info) == 0) return NULL;
  return info.dli_fbase;
}

/* Run by the loader when the module is loaded. */
__attribute__((constructor)) static void ModuleAttach(void) {
  DllMain(ModuleHandle(), DLL_PROCESS_ATTACH, NULL);
}

/* Run by the loader when the module is unloaded (or the process ends). */
__attribute__((destructor)) static void ModuleDetach(void) {
  DllMain(ModuleHandle(), DLL_PROCESS_DETACH, NULL);
}
