/*
** The fuzz input as a stream of choices: every read takes the next bytes and
** gives zeros once the input is used up, so that any input decodes to one
** definite run. Shared by every fuzz target.
*/
#ifndef QUIBLON_FUZZ_FUZZ_INPUT_H
#define QUIBLON_FUZZ_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>

struct FuzzInput {
  const uint8_t *data;
  size_t size;
  size_t position;
};

void FuzzInputInit(FuzzInput *in, const uint8_t *data, size_t size);
int FuzzInputExhausted(const FuzzInput *in);

uint8_t FuzzByte(FuzzInput *in);
uint16_t FuzzU16(FuzzInput *in);
uint32_t FuzzU32(FuzzInput *in);

/* A number in 0..n-1 (0 for n of 0). */
uint32_t FuzzBelow(FuzzInput *in, uint32_t n);

/* A double from raw bits, or one of the values that matter: 0, -0, halves,
** infinities, NaN, the 32-bit limits. */
double FuzzDouble(FuzzInput *in);

/* A 32-bit bound: small, near a sheet or type limit, negative, or raw. */
int32_t FuzzBound(FuzzInput *in);

/* Prints `what` and aborts, so that libFuzzer keeps the input as a crash. */
[[noreturn]] void FuzzFail(const char *what);

#define FUZZ_CHECK(condition, what)   \
  do {                                \
    if (!(condition)) FuzzFail(what); \
  } while (0)

#endif
