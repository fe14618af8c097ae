/*
** The fuzz input as a stream of choices (fuzz_input.h).
*/
#include "fuzz/fuzz_input.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns raw bytes into numbers of several widths and shapes. FuzzByte is the one reader that moves
// the position, and the wider readers and choosers are built on it, so the order of calls decides
// what each byte means. The bytes are borrowed, not copied, and must outlive the stream.
void FuzzInputInit(FuzzInput *in, const uint8_t *data, size_t size) {
  in->data = data;
  in->size = size;
  in->position = 0;
}

int FuzzInputExhausted(const FuzzInput *in) { return in->position >= in->size; }

uint8_t FuzzByte(FuzzInput *in) {
  if (in->position >= in->size) return 0;
  return in->data[in->position++];
}

uint16_t FuzzU16(FuzzInput *in) {
  // The low half is read first, in a statement of its own, because one expression would leave the
  // order of the two reads open; bytes 34 12 (hex) give 0x1234.
  uint16_t low = FuzzByte(in);
  return (uint16_t)(low | (FuzzByte(in) << 8));
}

uint32_t FuzzU32(FuzzInput *in) {
  uint32_t low = FuzzU16(in);
  return low | ((uint32_t)FuzzU16(in) << 16);
}

uint32_t FuzzBelow(FuzzInput *in, uint32_t n) {
  if (n == 0) return 0;
  // Spends only as many bytes as n needs; for n of 6, a byte of 200 gives 2.
  if (n <= 0x100) return FuzzByte(in) % n;
  if (n <= 0x10000) return FuzzU16(in) % n;
  return FuzzU32(in) % n;
}

double FuzzDouble(FuzzInput *in) {
  static const double kSpecial[] = {
      0.0,          -0.0,          0.5,          -0.5,     1.5,       2.5,          1.0,
      3.0,          1e308,         -1e308,       HUGE_VAL, -HUGE_VAL, NAN,          2147483647.0,
      2147483647.5, -2147483648.5, 4294967296.0, 5e-324,   1e16,      -2147483649.0};
  enum { kSpecialCount = sizeof kSpecial / sizeof kSpecial[0] };
  uint8_t kind = FuzzByte(in);
  if (kind < 96) return kSpecial[kind % kSpecialCount];
  // Quarters from -8192 to 8191.75, all exact in a double.
  if (kind < 192) return (double)(int16_t)FuzzU16(in) / 4.0;
  uint64_t bits = FuzzU32(in);
  bits |= (uint64_t)FuzzU32(in) << 32;
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

int32_t FuzzBound(FuzzInput *in) {
  static const int32_t kSpecial[] = {
      0,     1,      2,     -1,        254,       255,           256,     32767,
      32768, -32768, 65534, 65535,     65536,     1048575,       1048576, 1048577,
      16383, 16384,  16385, INT32_MAX, INT32_MIN, INT32_MAX - 1, -2,      100};
  enum { kSpecialCount = sizeof kSpecial / sizeof kSpecial[0] };
  uint8_t kind = FuzzByte(in);
  if (kind < 128) return (int32_t)(kind % 16);
  // A kind of 130 picks entry 130 % 24 = 10, which is 65534.
  if (kind < 224) return kSpecial[kind % kSpecialCount];
  return (int32_t)FuzzU32(in);
}

void FuzzFail(const char *what) {
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}
