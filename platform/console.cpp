/*
** Console output for both platforms: WriteFile on the standard output handle
** on Windows, write(2) on file descriptor 1 on Linux.
*/
#include "platform/console.h"

#if defined(_WIN32)
#include <windows.h>

void ConsoleWrite(const char *bytes, size_t count) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == NULL || out == INVALID_HANDLE_VALUE) return;
  while (count > 0) {
    DWORD chunk = count > 0x40000000u ? 0x40000000u : (DWORD)count;
    DWORD written = 0;
    if (!WriteFile(out, bytes, chunk, &written, NULL) || written == 0) return;
    bytes += written;
    count -= written;
  }
}

#else
#include <unistd.h>

void ConsoleWrite(const char *bytes, size_t count) {
  while (count > 0) {
    ssize_t written = write(1, bytes, count);
    if (written <= 0) return;
    bytes += written;
    count -= (size_t)written;
  }
}
#endif
