/*
** The process's console output, as Windows programs see it: text written here
** goes to standard output when there is one and is dropped otherwise.
*/
#ifndef QUIBLON_PLATFORM_CONSOLE_H
#define QUIBLON_PLATFORM_CONSOLE_H

#include <stddef.h>

/* Writes `count` bytes to the console output. Silently drops them when the
** process has no console or the write fails. */
void ConsoleWrite(const char *bytes, size_t count);

#endif
