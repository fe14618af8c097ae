/*
** The few Windows calls that the add-in makes: the module handle and export
** lookup of the Excel12 callback, lstrlenW, GlobalAlloc and the DLL entry
** contract. Windows targets take them from <windows.h>; on Linux this header
** declares stand-ins with the same names and meanings (windows_api_linux.cpp).
*/
#ifndef QUIBLON_PLATFORM_WINDOWS_API_H
#define QUIBLON_PLATFORM_WINDOWS_API_H

#include "xlapi/xlcall.h"

#if defined(_WIN32)

#include <windows.h>

#else

#include <stddef.h>
#include <stdint.h>

typedef void *HMODULE;
typedef void *HINSTANCE;
typedef void *HGLOBAL;
typedef void *LPVOID;
typedef int BOOL;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef size_t SIZE_T;
typedef const char *LPCSTR;
typedef const XCHAR *LPCWSTR;
typedef void (*FARPROC)(void);

#define WINAPI XLSTDCALL
#define TRUE 1
#define FALSE 0

enum {
  DLL_PROCESS_DETACH = 0,
  DLL_PROCESS_ATTACH = 1,
  DLL_THREAD_ATTACH = 2,
  DLL_THREAD_DETACH = 3
};

enum { GMEM_FIXED = 0x0000 };

/* A handle on the named module, or on the main program for a null name: a
** handle whose symbol lookups search the global scope (the main program and
** everything it loaded globally). Null when the loader has no such module. */
HMODULE GetModuleHandleA(LPCSTR moduleName);

/* The address of the exported symbol `name` of `module`, or null. */
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

/* The number of 16-bit units before the first zero unit; 0 for null. */
int lstrlenW(LPCWSTR text);

/* A fixed block of `bytes` bytes, or null when memory is short. GMEM_FIXED is
** the only flag supported. The block is never freed by this project. */
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);

#endif

/* lstrlenW on the project's 16-bit character type, on every target. */
static inline int WideTextLength(const XCHAR *text) {
  return lstrlenW(reinterpret_cast<LPCWSTR>(text));
}

/* The DLL entry procedure of the add-in. On Windows the loader calls it; on
** Linux the module's load and unload hooks (module_entry_linux.cpp) call it
** with DLL_PROCESS_ATTACH and DLL_PROCESS_DETACH. */
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

#endif
