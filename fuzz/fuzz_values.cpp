/*
** Fuzz target: release of heap values, the rectangle conversions and the
** counted-string conversions, each result checked against its contract.
** Buffers are exactly as large as the contracts ask, so that the sanitizer
** reports any byte written or read beyond them; leaks of released values are
** reported by the leak checker.
*/
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "framework/values.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/value_decoder.h"

namespace {

// With nesting 2 an array may hold arrays whose own elements are never arrays. The narrow limit of
// 600 lies well past 255, so that texts longer than a count byte can tell reach the conversions.
// kOperations counts the switch's cases 0 to 10 plus the default; a new case needs it raised, or
// its number is never drawn.
enum { kNesting = 2, kNarrowTextMax = 600, kWideTextMax = 32767, kOperations = 12 };

void CheckRelease4(FuzzInput *in) {
  XLOPER value;
  DecodeOwnedValue4(in, &value, kNesting);
  XLOPER before = value;
  // The release frees the parts but must not touch the record, so its pointers dangle afterwards.
  // The two records are therefore compared as bytes and no pointer is followed.
  ReleaseValue(&value);
  FUZZ_CHECK(memcmp(&before, &value, sizeof value) == 0, "ReleaseValue leaves the record");
}

void CheckRelease12(FuzzInput *in) {
  XLOPER12 value;
  DecodeOwnedValue12(in, &value, kNesting);
  XLOPER12 before = value;
  ReleaseValue12(&value);
  FUZZ_CHECK(memcmp(&before, &value, sizeof value) == 0, "ReleaseValue12 leaves the record");
}

void CheckRefToRef12(FuzzInput *in) {
  XLREF source;
  source.rwFirst = FuzzU16(in);
  source.rwLast = FuzzU16(in);
  source.colFirst = FuzzByte(in);
  source.colLast = FuzzByte(in);
  // The bounds of an XLREF are unsigned, so a widened bound is never negative and -7 can only mean
  // that the field was not written.
  XLREF12 target = {-7, -7, -7, -7};
  int32_t ok = RefToRef12(&source, &target);
  // Equal bounds are in order: a single cell is accepted.
  int accepted = source.rwLast >= source.rwFirst && source.colLast >= source.colFirst;
  FUZZ_CHECK(ok == (accepted ? -1 : 0), "RefToRef12 accepts rectangles in order");
  if (accepted)
    FUZZ_CHECK(target.rwFirst == source.rwFirst && target.rwLast == source.rwLast &&
                   target.colFirst == source.colFirst && target.colLast == source.colLast,
               "RefToRef12 widens each bound");
  else
    FUZZ_CHECK(target.rwFirst == -7 && target.rwLast == -7 && target.colFirst == -7 &&
                   target.colLast == -7,
               "a rejected rectangle leaves the target");
}

void CheckRef12ToRef(FuzzInput *in) {
  // Braces evaluate their items from left to right, so the same input gives the same rectangle on
  // every compiler.
  XLREF12 source = {FuzzBound(in), FuzzBound(in), FuzzBound(in), FuzzBound(in)};
  XLREF target = {7, 7, 7, 7};
  int32_t ok = Ref12ToRef(&source, &target);
  // Testing the first bounds against 0 and the last ones against the limits is enough, since the
  // order puts the other bounds between them. A last row of 65535 is accepted, 65536 is not; for
  // columns the edge is 255.
  int accepted = source.rwLast >= source.rwFirst && source.colLast >= source.colFirst &&
                 source.rwFirst >= 0 && source.colFirst >= 0 && source.rwLast < 0x10000 &&
                 source.colLast < 0x100;
  FUZZ_CHECK(ok == (accepted ? -1 : 0), "Ref12ToRef accepts what the XLOPER form holds");
  if (accepted)
    FUZZ_CHECK(target.rwFirst == source.rwFirst && target.rwLast == source.rwLast &&
                   target.colFirst == source.colFirst && target.colLast == source.colLast,
               "Ref12ToRef narrows each bound");
  else
    FUZZ_CHECK(
        target.rwFirst == 7 && target.rwLast == 7 && target.colFirst == 7 && target.colLast == 7,
        "a rejected rectangle leaves the target");
}

void CheckToCountedStr(FuzzInput *in, FuzzArena *arena) {
  // A first byte below 16 stands for a null text, which must be answered as an empty one is.
  const char *text = FuzzByte(in) < 16 ? nullptr : DecodeNarrowText(in, arena, kNarrowTextMax);
  size_t n = text == nullptr ? 0 : strlen(text);
  unsigned char *counted = ToCountedStr(text);
  if (n == 0) {
    FUZZ_CHECK(counted == nullptr, "ToCountedStr of an empty text is null");
    return;
  }
  // A text of 300 bytes gives count 255, its first 255 bytes and a zero at index 256.
  size_t c = n < 255 ? n : 255;
  FUZZ_CHECK(counted != nullptr && counted[0] == c, "count byte cut to 255");
  FUZZ_CHECK(memcmp(counted + 1, text, c) == 0 && counted[c + 1] == 0, "text and terminator");
  free(counted);
}

void CheckFromCountedStr(FuzzInput *in, FuzzArena *arena) {
  XLOPER value;
  memset(&value, 0, sizeof value);
  value.xltype = xltypeStr;
  uint8_t kind = FuzzByte(in);
  // Three inputs are told apart: below 8 a null record, 8 to 15 a string record with a null
  // pointer, from 16 on a real counted string.
  if (kind >= 16) {
    uint8_t c = FuzzByte(in);
    // Only the count and its bytes fit the block, with no terminator, so a conversion that looks
    // for a zero instead of obeying the count reads past the end.
    unsigned char *str = (unsigned char *)FuzzArenaAlloc(arena, (size_t)c + 1);
    str[0] = c;
    for (int i = 1; i <= c; i++) str[i] = FuzzByte(in);
    value.val.str = str;
  }
  char *copy = FromCountedStr(kind < 8 ? nullptr : &value);
  // The null pointer is tested before the count is read through it. The shared text is not a heap
  // block, so this path returns without freeing it.
  if (value.val.str == nullptr || kind < 8 || value.val.str[0] == 0) {
    FUZZ_CHECK(copy == SharedEmptyStr, "FromCountedStr of nothing is the shared empty text");
    return;
  }
  size_t c = value.val.str[0];
  FUZZ_CHECK(copy != nullptr && memcmp(copy, value.val.str + 1, c) == 0 && copy[c] == 0,
             "FromCountedStr copies every byte and ends with a zero");
  free(copy);
}

void CheckToCountedWStr(FuzzInput *in, FuzzArena *arena) {
  const XCHAR *text = FuzzByte(in) < 16 ? nullptr : DecodeWideText(in, arena, kWideTextMax);
  size_t n = 0;
  while (text != nullptr && text[n] != 0) n++;
  XCHAR *counted = ToCountedWStr(text);
  if (n == 0) {
    FUZZ_CHECK(counted == nullptr, "ToCountedWStr of an empty text is null");
    return;
  }
  // Unlike the narrow form nothing is cut: the longest text, 32767 units, fits the 16-bit count.
  FUZZ_CHECK(counted != nullptr && counted[0] == (XCHAR)n, "count unit");
  FUZZ_CHECK(memcmp(counted + 1, text, n * sizeof(XCHAR)) == 0 && counted[n + 1] == 0,
             "units and terminator");
  /* And back: FromCountedWStr gives the text again. */
  XLOPER12 value;
  memset(&value, 0, sizeof value);
  value.xltype = xltypeStr;
  // The record only borrows the block, which is freed once, below, after the copy back. As n is
  // not 0 here, that copy is a heap block too and not the shared empty text.
  value.val.str = counted;
  XCHAR *back = FromCountedWStr(&value);
  FUZZ_CHECK(back != nullptr && memcmp(back, text, (n + 1) * sizeof(XCHAR)) == 0, "round trip");
  free(back);
  free(counted);
}

void CheckFromCountedWStr(FuzzInput *in, FuzzArena *arena) {
  XLOPER12 value;
  DecodeValue12(in, arena, &value, 0);
  // The exact comparison suffices: the decoder adds a flag bit to a raw value that hits a known
  // type code, so a plain xltypeStr always has a real string behind it.
  if (value.xltype != xltypeStr) return;
  XCHAR *copy = FromCountedWStr(&value);
  size_t c = value.val.str[0];
  if (c == 0) {
    FUZZ_CHECK(copy == SharedEmptyWStr, "count 0 gives the shared empty text");
    return;
  }
  FUZZ_CHECK(copy != nullptr, "a copy");
  size_t i = 0;
  for (; i < c && value.val.str[1 + i] != 0; i++)
    FUZZ_CHECK(copy[i] == value.val.str[1 + i], "units up to the first zero");
  // The index carries on from the loop above. Count 5 with units a, b, 0, c, d must give a, b and
  // then zeros at indexes 2 to 5.
  for (; i <= c; i++) FUZZ_CHECK(copy[i] == 0, "zero behind them");
  free(copy);
}

void CheckCopyToCountedStr(FuzzInput *in, FuzzArena *arena) {
  const char *text = FuzzByte(in) < 16 ? nullptr : DecodeNarrowText(in, arena, kNarrowTextMax);
  size_t n = text == nullptr ? 0 : strlen(text);
  // Room for the count byte, the text and the zero.
  char *buffer = (char *)FuzzArenaAlloc(arena, n + 2);
  FUZZ_CHECK(CopyToCountedStr(text, buffer) == buffer, "returns the buffer");
  // Here the count wraps while the text is copied whole: 600 bytes give count 88, followed by all
  // 600. The empty literal stands in for a null text because memcmp must not get a null pointer
  // even for length 0.
  FUZZ_CHECK((unsigned char)buffer[0] == (n & 0xFF) &&
                 memcmp(buffer + 1, text == nullptr ? "" : text, n) == 0 && buffer[n + 1] == 0,
             "count byte, text, zero");
}

void CheckCopyToCountedWStr(FuzzInput *in, FuzzArena *arena) {
  const XCHAR *text = FuzzByte(in) < 16 ? nullptr : DecodeWideText(in, arena, kWideTextMax);
  size_t n = 0;
  while (text != nullptr && text[n] != 0) n++;
  XCHAR *buffer = (XCHAR *)FuzzArenaAlloc(arena, (n + 2) * sizeof(XCHAR));
  FUZZ_CHECK(CopyToCountedWStr(text, buffer) == buffer, "returns the buffer");
  // This covers length 0 as well, so a null text never reaches the memcmp below. Other lengths
  // wrap: 300 units give count 44 and all 300 units.
  if (n % 256 == 0) {
    FUZZ_CHECK(buffer[0] == 0, "a length that is a multiple of 256 writes one zero unit");
    return;
  }
  FUZZ_CHECK(buffer[0] == n % 256 && memcmp(buffer + 1, text, n * sizeof(XCHAR)) == 0 &&
                 buffer[n + 1] == 0,
             "count unit, units, zero");
}

void CheckLargeBuffer(FuzzInput *in) {
  // The size asked for is any 32-bit value, negative ones included, and must not change which
  // block comes back.
  unsigned char *first = (unsigned char *)GetLargeBuffer((int32_t)FuzzU32(in));
  FUZZ_CHECK(first != nullptr, "the large buffer");
  // Filling the full size lets the sanitizer report a block that is smaller than kLargeBufferSize.
  // The block is not freed, since LargeBuffer still points at it for later inputs.
  memset(first, FuzzByte(in), kLargeBufferSize);
  FUZZ_CHECK(GetLargeBuffer(0) == first && LargeBuffer == first, "always the same block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in;
  FuzzInputInit(&in, data, size);
  FuzzArena arena;
  // The first byte picks the check and the bytes after it feed that check; 23, for example, leaves
  // 11 and runs the default.
  switch (FuzzByte(&in) % kOperations) {
    case 0:
      CheckRelease4(&in);
      break;
    case 1:
      CheckRelease12(&in);
      break;
    case 2:
      CheckRefToRef12(&in);
      break;
    case 3:
      CheckRef12ToRef(&in);
      break;
    case 4:
      CheckToCountedStr(&in, &arena);
      break;
    case 5:
      CheckFromCountedStr(&in, &arena);
      break;
    case 6:
      CheckToCountedWStr(&in, &arena);
      break;
    case 7:
      CheckFromCountedWStr(&in, &arena);
      break;
    case 8:
      CheckCopyToCountedStr(&in, &arena);
      break;
    case 9:
      CheckCopyToCountedWStr(&in, &arena);
      break;
    case 10:
      CheckLargeBuffer(&in);
      break;
    default:
      /* Null records and targets are refused, not written. */
      FUZZ_CHECK(RefToRef12(nullptr, nullptr) == 0 && Ref12ToRef(nullptr, nullptr) == 0,
                 "null rectangles are rejected");
      ReleaseValue(nullptr);
      ReleaseValue12(nullptr);
      break;
  }
  // The checks return early in places, so the arena is released here for all of them, once nothing
  // reads the decoded texts any more. Heap results of the conversions are not in it; each check
  // frees its own.
  FuzzArenaRelease(&arena);
  return 0;
}
