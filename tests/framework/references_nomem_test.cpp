/*
** BuildRef and its kin when the heap refuses the rectangle record: the
** target stays as it was and the flag is 0. The program is linked with
** --wrap=malloc, so that the framework's malloc comes here and can be made
** to fail for one call.
*/
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "framework/references.h"

namespace {
bool refuseNextMalloc = false;
}

extern "C" void *__real_malloc(size_t bytes);

/* The linker routes malloc here: null once after refuseNextMalloc is set,
** so that a test sees the one allocation it targets fail. */
extern "C" void *__wrap_malloc(size_t bytes) {
  if (refuseNextMalloc) {
    refuseNextMalloc = false;
    return NULL;
  }
  return __real_malloc(bytes);
}

namespace {

constexpr int32_t kUnset = 0x5EED;
const int32_t kSheet = 7;
const uint16_t kRow1 = 0, kRow2 = 9;
const uint8_t kCol1 = 0, kCol2 = 2;
const int32_t kRow1x = 0, kRow2x = 9, kCol1x = 0, kCol2x = 2;

TEST(BuildRefOutOfMemory, LeavesTheTargetAndClearsTheFlag) {
  void (*const entries[])(LPXLOPER, const int32_t *, const uint16_t *, const uint16_t *,
                          const uint8_t *, const uint8_t *, int32_t *) = {BuildRef, InitRef};
  for (auto entry : entries) {
    XLOPER target, before;
    memset(&target, 0xA5, sizeof target);
    before = target;
    int32_t valid = kUnset;
    refuseNextMalloc = true;
    entry(&target, &kSheet, &kRow1, &kRow2, &kCol1, &kCol2, &valid);
    EXPECT_FALSE(refuseNextMalloc) << "the rectangle record comes from malloc";
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(memcmp(&target, &before, sizeof target), 0);

    entry(&target, &kSheet, &kRow1, &kRow2, &kCol1, &kCol2, &valid);
    EXPECT_EQ(valid, -1) << "the next call succeeds";
    ASSERT_EQ(target.xltype, xltypeRef);
    free(target.val.mref.lpmref);
  }
}

TEST(BuildRefOutOfMemory, LeavesTheTarget12AndClearsTheFlag) {
  void (*const entries[])(LPXLOPER12, const int32_t *, const int32_t *, const int32_t *,
                          const int32_t *, const int32_t *, int32_t *) = {BuildRef12, InitRef12};
  for (auto entry : entries) {
    XLOPER12 target, before;
    memset(&target, 0xA5, sizeof target);
    before = target;
    int32_t valid = kUnset;
    refuseNextMalloc = true;
    entry(&target, &kSheet, &kRow1x, &kRow2x, &kCol1x, &kCol2x, &valid);
    EXPECT_FALSE(refuseNextMalloc);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(memcmp(&target, &before, sizeof target), 0);

    entry(&target, &kSheet, &kRow1x, &kRow2x, &kCol1x, &kCol2x, &valid);
    EXPECT_EQ(valid, -1);
    ASSERT_EQ(target.xltype, (uint32_t)xltypeRef);
    free(target.val.mref.lpmref);
  }
}

}  // namespace
