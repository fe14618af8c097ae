/*
** Linux stand-ins for the Windows calls declared in windows_api.h, built on
** the dynamic loader and the C heap.
*/
#include <dlfcn.h>
#include <stdlib.h>

#include "platform/windows_api.h"

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  /* dlopen(NULL) yields the global scope; a named module must already be
  ** loaded, as GetModuleHandleA never loads one. The reference that dlopen
  ** takes is kept, as Windows module handles carry none. */
  if (moduleName == NULL) return dlopen(NULL, RTLD_LAZY);
  return dlopen(moduleName, RTLD_LAZY | RTLD_NOLOAD);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (module == NULL || name == NULL) return NULL;
  void *symbol = dlsym(module, name);
  FARPROC proc;
  static_assert(sizeof proc == sizeof symbol, "code and data pointers");
  __builtin_memcpy(&proc, &symbol, sizeof proc);
  return proc;
}

int lstrlenW(LPCWSTR text) {
  if (text == NULL) return 0;
  int n = 0;
  while (text[n] != 0) n++;
  return n;
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (flags != GMEM_FIXED) return NULL;
  return malloc(bytes == 0 ? 1 : bytes);
}
