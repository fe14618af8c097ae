/*
** Decoding of XLOPER and XLOPER12 values from the fuzz input: every type
** code (flag bits and unknown codes included), strings of every length up to
** the form's most with zero units and lone surrogates, arrays of random shapes
** and element types, references with random and out-of-order bounds, single-
** sheet and multi-area. A range or array covers at most kFuzzMaxCells cells.
*/
#ifndef QUIBLON_FUZZ_VALUE_DECODER_H
#define QUIBLON_FUZZ_VALUE_DECODER_H

#include <vector>

#include "fuzz/fuzz_input.h"
#include "xlapi/xlcall.h"

enum { kFuzzMaxCells = 10000 };

/* Blocks that back decoded argument values; FuzzArenaRelease frees them. */
struct FuzzArena {
  std::vector<void *> blocks;
};

void FuzzArenaRelease(FuzzArena *arena);

/* A block of exactly `bytes` bytes (at least 1), zero-filled, owned by the
** arena. */
void *FuzzArenaAlloc(FuzzArena *arena, size_t bytes);

/* Values as Excel passes them: the parts live in the arena; a value of a
** type code that is not exactly one of the known ones holds raw bits. With
** `nested` 0, array elements are never arrays themselves. */
void DecodeValue12(FuzzInput *in, FuzzArena *arena, XLOPER12 *out, int nested);
void DecodeValue4(FuzzInput *in, FuzzArena *arena, XLOPER *out, int nested);

/* Values whose parts (strings, rectangle records, arrays, big data) are
** single malloc blocks owned by the value, as the framework builds them, so
** that ReleaseValue/ReleaseValue12 frees them all. A value of any other type
** code points only at static storage, which must never be freed. */
void DecodeOwnedValue12(FuzzInput *in, XLOPER12 *out, int nested);
void DecodeOwnedValue4(FuzzInput *in, XLOPER *out, int nested);

/* A zero-terminated text of random length (up to `maxUnits` units before the
** terminator) in an arena block of exactly length + 1 units. */
XCHAR *DecodeWideText(FuzzInput *in, FuzzArena *arena, int32_t maxUnits);
char *DecodeNarrowText(FuzzInput *in, FuzzArena *arena, int32_t maxBytes);

#endif
