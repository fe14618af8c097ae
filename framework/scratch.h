/*
** Scratch memory and temporary values: one process-wide block from which
** argument records for Excel calls are handed out by a moving offset, and one
** constructor per kind of value in both record forms. Nothing is freed; a
** temporary lives until ScratchReset or until the block wraps over it.
*/
#ifndef QUIBLON_FRAMEWORK_SCRATCH_H
#define QUIBLON_FRAMEWORK_SCRATCH_H

#include <stdint.h>

#include "xlapi/xlcall.h"

enum { kScratchBlockSize = 10240 };

/* The block itself, zero at load, never cleared or freed. */
extern unsigned char ScratchBlock[kScratchBlockSize];

/* Bytes handed out since the last reset or wrap. */
extern int32_t ScratchOffset;

/* `size` bytes inside ScratchBlock, not cleared. A request that does not fit
** behind the offset wraps to the block's start. Null for a size below 0 or
** above kScratchBlockSize: memory outside the block is never handed out. */
void *ScratchAlloc(int32_t size);

/* Sets the offset to 0: every temporary handed out so far may be reused by
** the next request. */
void ScratchReset(void);

/* The framework's start and stop hooks; each calls ScratchReset and nothing
** else, so that no temporary outlives a session. */
void FrameworkStart(void);
void FrameworkStop(void);

/* Constructors. Each returns a record in ScratchBlock with only the named
** fields written, or null when its scratch request is refused. */
LPXLOPER NewTempNum(double number);
LPXLOPER12 NewTempNum12(double number);

/* A counted copy of a zero-terminated text behind the record, in the same
** request (count byte = length modulo 256; no terminator). Null pointer:
** empty text. Null when the copy does not fit in the block, i.e. for a text
** longer than kScratchBlockSize - sizeof(XLOPER) - 1 bytes. */
LPXLOPER NewTempStr(const char *text);

/* The caller's counted string, not copied: the caller keeps it alive. Its
** count byte and the characters it counts (up to the first zero byte, the
** count byte included) are echoed to the console with "\r\n"; nothing beyond
** them is read. A null pointer is stored as is and echoes only "\r\n". */
LPXLOPER NewTempStrNoCopy(const unsigned char *countedText);

/* A counted copy of a zero-terminated wide text behind the record, in the
** same request (16-bit count, as lstrlenW counts; no terminator). Null
** pointer: empty text. Null when the copy does not fit in the block, i.e.
** for a text longer than (kScratchBlockSize - 34) / 2 units. */
LPXLOPER12 NewTempWStr12(const XCHAR *text);

/* Reads the integer at `value` (not null); stores 1 if it is non-zero,
** else 0. */
LPXLOPER NewTempBool(const int32_t *value);
LPXLOPER12 NewTempBool12(int32_t value);

/* An integer, an error code or the missing-argument value, in each form. */
LPXLOPER NewTempInt(int16_t value);
LPXLOPER12 NewTempInt12(int32_t value);
LPXLOPER NewTempErr(uint16_t code);
LPXLOPER12 NewTempErr12(int32_t code);
LPXLOPER NewTempMissing(void);
LPXLOPER12 NewTempMissing12(void);

/* A one-rectangle reference on the active sheet (asked of Excel with
** xlSheetId). Null when Excel refuses; the scratch bytes stay used. */
LPXLOPER NewTempActiveRef(uint16_t firstRow, uint16_t lastRow, uint8_t firstColumn,
                          uint8_t lastColumn);
LPXLOPER12 NewTempActiveRef12(int32_t firstRow, int32_t lastRow, int32_t firstColumn,
                              int32_t lastColumn);
/* NewTempActiveRef over one cell, one whole row (columns 0 to the form's
** last) or one whole column (rows 0 to the form's last), with its failure
** outcome. */
LPXLOPER NewTempActiveCell(uint16_t row, uint8_t column);
LPXLOPER12 NewTempActiveCell12(int32_t row, int32_t column);
LPXLOPER NewTempActiveRow(uint16_t row);
LPXLOPER12 NewTempActiveRow12(int32_t row);
LPXLOPER NewTempActiveColumn(uint8_t column);
LPXLOPER12 NewTempActiveColumn12(int32_t column);

#endif
