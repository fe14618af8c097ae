/*
** Scratch memory and the temporary-value constructors: where each request is
** served and how the offset moves (wraps, odd sizes, refused sizes), exactly
** which bytes each constructor writes, the console echo of the no-copy
** string, and the active-sheet references with Excel answering or refusing.
*/
#include "framework/scratch.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "gateway/requests.h"
#include "tests/support/fake_excel.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

/* Record sizes: literal on 32-bit targets, where Excel's layout is fixed. */
#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr size_t kRec = 16;
// Turns on the extra checks against literal offsets, which hold only for the fixed 32-bit layout.
constexpr bool kLayout32 = true;
#else
constexpr size_t kRec = sizeof(XLOPER);
constexpr bool kLayout32 = false;
#endif
constexpr size_t kRec12 = 32;
constexpr size_t kMref = 8;
// A 16-bit count, two bytes of padding and four 32-bit bounds.
constexpr size_t kMref12 = 20;
// Ties the literals to the real structures. The offsets expected throughout the tests are sums of
// these sizes, so a packing change stops the build here.
static_assert(kRec == sizeof(XLOPER) && kRec12 == sizeof(XLOPER12), "record sizes");
static_assert(kMref == sizeof(XLMREF) && kMref12 == sizeof(XLMREF12), "rectangle records");

/* What the block holds before each test, so that bytes left alone show. */
constexpr unsigned char kFill = 0xA5;

/* Whether bytes from..to-1 of the block still hold kFill, i.e. were not
** written. */
bool BlockKeepsFillFrom(size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (ScratchBlock[i] != kFill) return false;
  return true;
}

/* `n` rounded up to even, as the offset moves after a request. */
size_t RoundEven(size_t n) { return n + (n % 2); }

// Every test starts with a block full of kFill and offset 0. Tests that loop over cases have to
// refill the block themselves, because a record from the previous case would otherwise count as a
// stray write.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_excel::Reset();
    memset(ScratchBlock, kFill, sizeof ScratchBlock);
    ScratchReset();
  }
  void TearDown() override { fake_excel::Reset(); }
};

/* ---- ScratchAlloc ---- */

struct AllocStep {
  // Signed, so that negative sizes can be requested too.
  int32_t size;
  int64_t servedAt; /* -1: refused (null) */
  // The offset after a refused request must equal the one before it.
  int32_t offsetAfter;
};

struct AllocCase {
  const char *name;
  // Stored directly into ScratchOffset, which also allows values that no request could produce,
  // such as -8 or 20000.
  int32_t startOffset;
  // The steps run one after another without a reset, each from the offset the previous one left.
  std::vector<AllocStep> steps;
};

// A request that fits is served at the offset, which then moves to the next even number: 3 bytes
// at 0 give 4. One that does not fit is served at 0 and leaves its exact size, so 7 bytes give
// offset 7. Sizes below 0 or above 10240 return null and change nothing.
TEST_F(Scratch, AllocServesInPlaceWrapsAndRefuses) {
  const AllocCase cases[] = {
      {"4 bytes fill the block, then 1 byte wraps", 10236, {{4, 10236, 10240}, {1, 0, 1}}},
      {"7 bytes wrap, then 4 bytes at the odd offset", 10236, {{7, 0, 7}, {4, 7, 12}}},
      {"0 bytes at an even offset", 100, {{0, 100, 100}}},
      {"0 bytes round an odd offset up", 10236, {{7, 0, 7}, {0, 7, 8}}},
      {"0 bytes on a full block", 10240, {{0, 10240, 10240}}},
      {"odd sizes in place round up", 0, {{3, 0, 4}, {5, 4, 10}}},
      {"the whole block from the start", 0, {{10240, 0, 10240}}},
      {"the whole block wraps from anywhere else", 2, {{10240, 0, 10240}}},
      {"an odd wrap, then the last byte", 10240, {{10239, 0, 10239}, {1, 10239, 10240}}},
      {"one byte more than the block", 100, {{10241, -1, 100}}},
      {"negative size", 100, {{-1, -1, 100}}},
      {"largest size", 100, {{INT32_MAX, -1, 100}}},
      {"smallest size", 100, {{INT32_MIN, -1, 100}}},
      {"an offset set below the block wraps", -8, {{4, 0, 4}}},
      {"an offset set beyond the block wraps", 20000, {{4, 0, 4}}},
  };
  for (const AllocCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchOffset = c.startOffset;
    for (const AllocStep &s : c.steps) {
      SCOPED_TRACE(s.size);
      void *p = ScratchAlloc(s.size);
      if (s.servedAt < 0)
        EXPECT_EQ(p, nullptr);
      else
        EXPECT_EQ(p, ScratchBlock + s.servedAt);
      EXPECT_EQ(ScratchOffset, s.offsetAfter);
    }
  }
  // Neither serving nor wrapping clears memory, so callers must initialise whatever they read from
  // a new piece.
  EXPECT_TRUE(BlockKeepsFillFrom(0, sizeof ScratchBlock)) << "ScratchAlloc clears nothing";
}

// All three functions have to leave the offset at 0, whatever was allocated before.
TEST_F(Scratch, ResetStartAndStopReturnTheOffsetToZero) {
  void (*const resets[])(void) = {ScratchReset, FrameworkStart, FrameworkStop};
  for (void (*reset)(void) : resets) {
    ScratchAlloc(7);
    // Only offset 0 could hold the whole block in place, so this request wraps and the offset ends
    // at 10240 in each round.
    ScratchAlloc(10240);
    ASSERT_EQ(ScratchOffset, 10240);
    reset();
    EXPECT_EQ(ScratchOffset, 0);
    EXPECT_EQ(ScratchAlloc(2), ScratchBlock);
  }
}

/* ---- fixed-size constructors: exactly the named fields are written ---- */

struct FixedCase {
  const char *name;
  LPXLOPER (*make)(void);
  // Applies the expected writes to a record that is filled with kFill beforehand.
  void (*expect)(XLOPER &record);
};

struct FixedCase12 {
  const char *name;
  LPXLOPER12 (*make)(void);
  void (*expect)(XLOPER12 &record);
};

// NewTempBool takes a pointer to its value, unlike NewTempBool12, so the inputs need storage that
// outlives the call.
const int32_t kFive = 5, kZero = 0, kMinusOne = -1;

// Comparing the whole record shows both that type and value are right and that nothing else in it
// was written, padding and unused union bytes included. Truth values are normalised: 5 and -1 both
// become 1.
TEST_F(Scratch, XloperConstructorsWriteOnlyTypeAndValue) {
  const FixedCase cases[] = {
      {"Num 2.5", [] { return NewTempNum(2.5); },
       [](XLOPER &r) { r.xltype = xltypeNum, r.val.num = 2.5; }},
      {"Bool of 5", [] { return NewTempBool(&kFive); },
       [](XLOPER &r) { r.xltype = xltypeBool, r.val.xbool = 1; }},
      {"Bool of -1", [] { return NewTempBool(&kMinusOne); },
       [](XLOPER &r) { r.xltype = xltypeBool, r.val.xbool = 1; }},
      {"Bool of 0", [] { return NewTempBool(&kZero); },
       [](XLOPER &r) { r.xltype = xltypeBool, r.val.xbool = 0; }},
      {"Int -32768", [] { return NewTempInt(INT16_MIN); },
       [](XLOPER &r) { r.xltype = xltypeInt, r.val.w = INT16_MIN; }},
      {"Err #N/A", [] { return NewTempErr(xlerrNA); },
       [](XLOPER &r) { r.xltype = xltypeErr, r.val.err = xlerrNA; }},
      {"Missing", [] { return NewTempMissing(); }, [](XLOPER &r) { r.xltype = xltypeMissing; }},
  };
  for (const FixedCase &c : cases) {
    SCOPED_TRACE(c.name);
    memset(ScratchBlock, kFill, sizeof ScratchBlock);
    ScratchOffset = 2; /* a record that is only 2-aligned */
    LPXLOPER record = c.make();
    ASSERT_EQ(record, (LPXLOPER)(ScratchBlock + 2));
    // On a 32-bit target the offset moves from 2 to 18.
    EXPECT_EQ(ScratchOffset, (int32_t)(2 + kRec));
    XLOPER expected;
    memset(&expected, kFill, sizeof expected);
    c.expect(expected);
    EXPECT_EQ(memcmp(record, &expected, sizeof expected), 0);
    EXPECT_TRUE(BlockKeepsFillFrom(0, 2));
    // Nothing behind the record may be written either.
    EXPECT_TRUE(BlockKeepsFillFrom(2 + kRec, sizeof ScratchBlock));
  }
}

// -70000 does not fit into 16 bits, so it shows that the XLOPER12 integer keeps its full width.
// INT32_MIN checks that a value whose low bits are all zero still becomes 1.
TEST_F(Scratch, Xloper12ConstructorsWriteOnlyTypeAndValue) {
  const FixedCase12 cases[] = {
      {"Num -0.125", [] { return NewTempNum12(-0.125); },
       [](XLOPER12 &r) { r.xltype = xltypeNum, r.val.num = -0.125; }},
      {"Bool of 5", [] { return NewTempBool12(5); },
       [](XLOPER12 &r) { r.xltype = xltypeBool, r.val.xbool = 1; }},
      {"Bool of INT32_MIN", [] { return NewTempBool12(INT32_MIN); },
       [](XLOPER12 &r) { r.xltype = xltypeBool, r.val.xbool = 1; }},
      {"Bool of 0", [] { return NewTempBool12(0); },
       [](XLOPER12 &r) { r.xltype = xltypeBool, r.val.xbool = 0; }},
      {"Int 8", [] { return NewTempInt12(8); },
       [](XLOPER12 &r) { r.xltype = xltypeInt, r.val.w = 8; }},
      {"Int -70000", [] { return NewTempInt12(-70000); },
       [](XLOPER12 &r) { r.xltype = xltypeInt, r.val.w = -70000; }},
      {"Err #DIV/0!", [] { return NewTempErr12(xlerrDiv0); },
       [](XLOPER12 &r) { r.xltype = xltypeErr, r.val.err = xlerrDiv0; }},
      {"Missing", [] { return NewTempMissing12(); }, [](XLOPER12 &r) { r.xltype = xltypeMissing; }},
  };
  for (const FixedCase12 &c : cases) {
    SCOPED_TRACE(c.name);
    memset(ScratchBlock, kFill, sizeof ScratchBlock);
    // As above, the record starts at an address that is only 2-aligned; the offset then ends at 2
    // + 32 = 34.
    ScratchOffset = 2;
    LPXLOPER12 record = c.make();
    ASSERT_EQ(record, (LPXLOPER12)(ScratchBlock + 2));
    EXPECT_EQ(ScratchOffset, (int32_t)(2 + kRec12));
    XLOPER12 expected;
    memset(&expected, kFill, sizeof expected);
    c.expect(expected);
    EXPECT_EQ(memcmp(record, &expected, sizeof expected), 0);
    EXPECT_TRUE(BlockKeepsFillFrom(2 + kRec12, sizeof ScratchBlock));
  }
}

/* ---- copied strings ---- */

/* Each string case is made twice: at offset 2 (in place when it fits), and on
** a full block, where the request wraps and the offset shows its exact size. */
struct StrCase {
  const char *name;
  bool null;
  // In characters for NewTempStr and in 16-bit units for NewTempWStr12.
  size_t length;
  size_t bytes32; /* the request on a 32-bit target */
};

// One request holds the record, a count byte and the text: 16 + 1 + 3 = 20 bytes on a 32-bit
// target. The count is the length modulo 256, so 300 characters are stored with count 44 although
// all 300 are copied. Null is treated as empty text.
TEST_F(Scratch, NewTempStrCopiesBehindTheRecordWithoutTerminator) {
  const StrCase cases[] = {
      {"null text", true, 0, 17},
      {"empty text", false, 0, 17},
      {"3 characters", false, 3, 20},
      {"255 characters", false, 255, 272},
      {"256 characters, count 0", false, 256, 273},
      {"300 characters, count 44", false, 300, 317},
      {"the most that fits", false, 10240 - kRec - 1, 10240},
  };
  for (const StrCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (size_t i = 0; i < c.length; i++) text.push_back((char)('a' + i % 26));
    const char *arg = c.null ? nullptr : text.c_str();
    const size_t bytes = kLayout32 ? c.bytes32 : c.length + sizeof(XLOPER) + 1;
    for (int32_t start : {(int32_t)2, (int32_t)kScratchBlockSize}) {
      SCOPED_TRACE(start);
      memset(ScratchBlock, kFill, sizeof ScratchBlock);
      ScratchOffset = start;
      LPXLOPER record = NewTempStr(arg);
      // Mirrors the rule of ScratchAlloc. The longest text needs the entire block and so wraps
      // even from offset 2.
      const bool wraps = start + bytes > kScratchBlockSize;
      const size_t base = wraps ? 0 : start;
      ASSERT_EQ(record, (LPXLOPER)(ScratchBlock + base));
      // In place, 17 bytes at offset 2 move the offset by 18, to 20. After a wrap it is the exact
      // 17, which reveals the size that was requested.
      EXPECT_EQ((size_t)ScratchOffset, wraps ? bytes : base + RoundEven(bytes));
      XLOPER head;
      // Copied out because the record may lie at an address that is not aligned for its pointer
      // member.
      memcpy(&head, record, sizeof head);
      EXPECT_EQ(head.xltype, xltypeStr);
      ASSERT_EQ(head.val.str, ScratchBlock + base + kRec);
      EXPECT_EQ(head.val.str[0], (unsigned char)(c.length % 256));
      EXPECT_EQ(memcmp(head.val.str + 1, text.data(), c.length), 0);
      // The check begins directly behind the last character, so it also covers the byte skipped by
      // rounding.
      EXPECT_TRUE(BlockKeepsFillFrom(base + bytes, sizeof ScratchBlock)) << "no terminator";
    }
  }
}

// The first length is one more than the longest that fits: with its count byte and record it needs
// 10241 bytes. The allocation must be refused before anything is written.
TEST_F(Scratch, NewTempStrTooLongForTheBlockIsRefusedAndWritesNothing) {
  for (size_t length : {10240 - kRec, (size_t)20000}) {
    SCOPED_TRACE(length);
    std::string text(length, 'x');
    ScratchOffset = 100;
    EXPECT_EQ(NewTempStr(text.c_str()), nullptr);
    EXPECT_EQ(ScratchOffset, 100);
    EXPECT_TRUE(BlockKeepsFillFrom(0, sizeof ScratchBlock));
  }
}

// The request is 32 bytes of record, 2 of count and 2 for each unit: 200 units make 434. It is
// always even, so the rounding never adds a byte here.
TEST_F(Scratch, NewTempWStr12CopiesSixteenBitUnitsBehindTheRecord) {
  const StrCase cases[] = {
      {"null text", true, 0, 34},
      {"empty text", false, 0, 34},
      {"5 units", false, 5, 44},
      {"200 units", false, 200, 434},
      {"the most that fits", false, (10240 - 34) / 2, 10240},
  };
  for (const StrCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string text;
    /* beyond ASCII, and a surrogate pair that counts as two units */
    const char16_t pattern[] = {u'A', 0x00E9, 0x4E2D, 0xD83D, 0xDE00};
    for (size_t i = 0; i < c.length; i++) text.push_back(pattern[i % 5]);
    const XCHAR *arg = c.null ? nullptr : text.c_str();
    // Holds on every target, since XLOPER12 has the same size everywhere; the assertion below
    // confirms it.
    const size_t bytes = c.bytes32;
    ASSERT_EQ(bytes, 2 * c.length + sizeof(XLOPER12) + sizeof(XCHAR));
    for (int32_t start : {(int32_t)2, (int32_t)kScratchBlockSize}) {
      SCOPED_TRACE(start);
      memset(ScratchBlock, kFill, sizeof ScratchBlock);
      ScratchOffset = start;
      LPXLOPER12 record = NewTempWStr12(arg);
      const bool wraps = start + bytes > kScratchBlockSize;
      const size_t base = wraps ? 0 : start;
      ASSERT_EQ(record, (LPXLOPER12)(ScratchBlock + base));
      EXPECT_EQ((size_t)ScratchOffset, wraps ? bytes : base + RoundEven(bytes));
      XLOPER12 head;
      memcpy(&head, record, sizeof head);
      EXPECT_EQ(head.xltype, (uint32_t)xltypeStr);
      ASSERT_EQ((unsigned char *)head.val.str, ScratchBlock + base + kRec12);
      XCHAR count;
      memcpy(&count, head.val.str, sizeof count);
      // The count is in 16-bit units, not characters: five units of the pattern hold four
      // characters but must be counted as 5.
      EXPECT_EQ(count, c.length);
      EXPECT_EQ(memcmp(ScratchBlock + base + kRec12 + 2, text.data(), 2 * c.length), 0);
      EXPECT_TRUE(BlockKeepsFillFrom(base + bytes, sizeof ScratchBlock)) << "no terminator";
    }
  }
}

// (10240 - 34) / 2 = 5103 units are the most that fit. One more needs 10242 bytes and must be
// refused with the offset unchanged.
TEST_F(Scratch, NewTempWStr12TooLongForTheBlockIsRefusedAndWritesNothing) {
  for (size_t length : {(size_t)(10240 - 34) / 2 + 1, (size_t)40000}) {
    SCOPED_TRACE(length);
    std::u16string text(length, u'x');
    ScratchOffset = 100;
    EXPECT_EQ(NewTempWStr12(text.c_str()), nullptr);
    EXPECT_EQ(ScratchOffset, 100);
    EXPECT_TRUE(BlockKeepsFillFrom(0, sizeof ScratchBlock));
  }
}

/* ---- the no-copy string and its console echo ---- */

/* Redirects the console output (file descriptor 1 on Linux, the standard
** output handle on Windows) into a temporary file until Finish. */
class ConsoleCapture {
 public:
  ConsoleCapture() : file_(tmpfile()) {
    // Text that stdio still holds must go to the real console before the switch, or it would end
    // up in the capture.
    fflush(stdout);
    // Without a temporary file the console stays as it is, and ok() tells the test to stop.
    if (file_ == nullptr) return;
#if defined(_WIN32)
    saved_ = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, (HANDLE)_get_osfhandle(_fileno(file_)));
#else
    // Keeps a second descriptor for the real console, because the dup2 below closes descriptor 1
    // before reusing it.
    saved_ = dup(1);
    dup2(fileno(file_), 1);
#endif
  }
  // Restores the console and returns what was captured. Call it exactly once after a successful
  // start: it closes the file, and no destructor restores the output if it is left out. The output
  // to be captured must have reached the descriptor or handle itself by then.
  std::string Finish() {
    if (file_ == nullptr) return std::string();
#if defined(_WIN32)
    SetStdHandle(STD_OUTPUT_HANDLE, saved_);
#else
    dup2(saved_, 1);
    close(saved_);
#endif
    std::string out;
    // Writing moved the position that the redirected output shares with this file to its end, so
    // reading has to start over.
    rewind(file_);
    int ch;
    while ((ch = fgetc(file_)) != EOF) out.push_back((char)ch);
    // Closing also deletes the file, as tmpfile promises.
    fclose(file_);
    return out;
  }
  bool ok() const { return file_ != nullptr; }

 private:
  FILE *file_;
#if defined(_WIN32)
  HANDLE saved_;
#else
  int saved_;
#endif
};

struct NoCopyCase {
  const char *name;
  std::vector<unsigned char> bytes; /* the caller's buffer, exactly this long */
  // The count byte comes first, then the text, then a carriage return and line feed.
  std::string echoed;
};

// The echo stops at the count or at the first zero byte, whichever comes earlier. The count byte
// is part of the echo, so count 0 is itself the zero that ends it and just the line end remains.
TEST_F(Scratch, NewTempStrNoCopyKeepsThePointerAndEchoesOnlyTheCountedString) {
  const std::string max(255, 'q');
  // A single element of value 255, the largest count one byte can hold; the 255 characters are
  // appended next.
  std::vector<unsigned char> full(1, 255);
  full.insert(full.end(), max.begin(), max.end());
  const NoCopyCase cases[] = {
      {"the count ends the echo",
       {3, 'a', 'b', 'c', 'X', 'Y'},
       "\x03"
       "abc\r\n"},
      {"nothing after the counted characters",
       {3, 'a', 'b', 'c'},
       "\x03"
       "abc\r\n"},
      {"a zero byte ends it earlier",
       {5, 'a', 0, 'b', 'c', 'd'},
       "\x05"
       "a\r\n"},
      {"count 0 echoes only the line end", {0, 'a', 'b'}, "\r\n"},
      {"255 characters", full, "\xff" + max + "\r\n"},
  };
  for (const NoCopyCase &c : cases) {
    SCOPED_TRACE(c.name);
    /* a heap copy of exactly the case's size: reading past it is caught by
    ** AddressSanitizer, and on every target it shows in the echo */
    std::vector<unsigned char> caller(c.bytes);
    const std::vector<unsigned char> before(caller);
    ScratchReset();
    ConsoleCapture capture;
    ASSERT_TRUE(capture.ok());
    LPXLOPER record = NewTempStrNoCopy(caller.data());
    // Finish comes before the first EXPECT, since a failure message printed while the console is
    // redirected would land in the captured text.
    const std::string echoed = capture.Finish();
    EXPECT_EQ(echoed, c.echoed);
    ASSERT_EQ(record, (LPXLOPER)ScratchBlock);
    // Just the record is taken from scratch memory; the text uses none of it.
    EXPECT_EQ((size_t)ScratchOffset, kRec);
    EXPECT_EQ(record->xltype, xltypeStr);
    // The record borrows the caller's buffer, which therefore has to outlive every use of the
    // record.
    EXPECT_EQ(record->val.str, caller.data());
    EXPECT_EQ(caller, before);
  }
}

// The pointer is stored as it is, so the record is a string whose text pointer is null. NewTempStr
// differs: for null it builds a real counted string of length 0.
TEST_F(Scratch, NewTempStrNoCopyOfNullEchoesOnlyTheLineEnd) {
  ConsoleCapture capture;
  ASSERT_TRUE(capture.ok());
  LPXLOPER record = NewTempStrNoCopy(nullptr);
  EXPECT_EQ(capture.Finish(), "\r\n");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->xltype, xltypeStr);
  EXPECT_EQ(record->val.str, nullptr);
}

/* ---- active-sheet references ---- */

struct ActiveCase {
  const char *name;
  LPXLOPER (*make)(void);
  XLREF expected;
};

struct ActiveCase12 {
  const char *name;
  LPXLOPER12 (*make)(void);
  XLREF12 expected;
};

// All numbers are zero-based. A full column runs to row 65535 here, without the cap to 65534 that
// the reference readers apply, and a reversed rectangle is stored as given.
const ActiveCase kActiveCases[] = {
    {"rows 1-5, columns 2-3", [] { return NewTempActiveRef(1, 5, 2, 3); }, {1, 5, 2, 3}},
    {"reversed bounds pass", [] { return NewTempActiveRef(9, 2, 200, 4); }, {9, 2, 200, 4}},
    {"cell E3", [] { return NewTempActiveCell(2, 4); }, {2, 2, 4, 4}},
    {"row 7", [] { return NewTempActiveRow(7); }, {7, 7, 0, 255}},
    {"column D", [] { return NewTempActiveColumn(3); }, {0, 65535, 3, 3}},
};

// The larger grid ends at column 16383 and row 1048575. Negative and oversized bounds reach the
// rectangle unchanged.
const ActiveCase12 kActiveCases12[] = {
    {"rows 1-5, columns 2-3", [] { return NewTempActiveRef12(1, 5, 2, 3); }, {1, 5, 2, 3}},
    {"bounds are not validated",
     [] { return NewTempActiveRef12(-1, -7, 20000, 3); },
     {-1, -7, 20000, 3}},
    {"cell E3", [] { return NewTempActiveCell12(2, 4); }, {2, 2, 4, 4}},
    {"row 7", [] { return NewTempActiveRow12(7); }, {7, 7, 0, 16383}},
    {"column D", [] { return NewTempActiveColumn12(3); }, {0, 1048575, 3, 3}},
};

/* Checks that exactly one request was made: xlSheetId in the given form,
** with no arguments and a result record. */
void ExpectOneSheetIdRequest(bool form12) {
  // Asserted before the first call is taken from the list, which would not exist if no request had
  // been made.
  ASSERT_EQ(fake_excel::Calls().size(), 1u);
  const fake_excel::Call &call = fake_excel::Calls()[0];
  EXPECT_EQ(call.form12, form12);
  EXPECT_EQ(call.xlfn, 0x4004);
  EXPECT_EQ(call.count, 0);
  EXPECT_TRUE(call.resultGiven);
}

// The record and its rectangle are two neighbouring pieces of scratch memory, 16 + 8 = 24 bytes on
// a 32-bit target. Both are gone as soon as that memory is reused, and neither may be freed.
TEST_F(Scratch, ActiveRefAsksForTheSheetAndPointsAtItsRectangle) {
  for (const ActiveCase &c : kActiveCases) {
    SCOPED_TRACE(c.name);
    // Empties the request log, so that the check for exactly one request applies to this case
    // alone.
    fake_excel::Reset();
    ScratchReset();
    LPXLOPER record = c.make();
    ASSERT_EQ(record, (LPXLOPER)ScratchBlock);
    EXPECT_EQ((size_t)ScratchOffset, kRec + kMref);
    if (kLayout32) {
      EXPECT_EQ(ScratchOffset, 24);
    }
    ExpectOneSheetIdRequest(false);
    EXPECT_EQ(record->xltype, xltypeRef);
    EXPECT_EQ(record->val.mref.idSheet, fake_excel::kActiveSheetId);
    LPXLMREF rect = record->val.mref.lpmref;
    ASSERT_EQ((unsigned char *)rect, ScratchBlock + kRec);
    EXPECT_EQ(rect->count, 1);
    EXPECT_EQ(rect->reftbl[0].rwFirst, c.expected.rwFirst);
    EXPECT_EQ(rect->reftbl[0].rwLast, c.expected.rwLast);
    EXPECT_EQ(rect->reftbl[0].colFirst, c.expected.colFirst);
    EXPECT_EQ(rect->reftbl[0].colLast, c.expected.colLast);
  }
}

TEST_F(Scratch, ActiveRef12AsksForTheSheetAndPointsAtItsRectangle) {
  for (const ActiveCase12 &c : kActiveCases12) {
    SCOPED_TRACE(c.name);
    fake_excel::Reset();
    ScratchReset();
    LPXLOPER12 record = c.make();
    ASSERT_EQ(record, (LPXLOPER12)ScratchBlock);
    // 32 + 20 bytes on every target, hence no separate check for 32-bit layouts.
    EXPECT_EQ(ScratchOffset, 52);
    ExpectOneSheetIdRequest(true);
    EXPECT_EQ(record->xltype, (uint32_t)xltypeRef);
    EXPECT_EQ(record->val.mref.idSheet, fake_excel::kActiveSheetId);
    LPXLMREF12 rect = record->val.mref.lpmref;
    ASSERT_EQ((unsigned char *)rect, ScratchBlock + kRec12);
    EXPECT_EQ(rect->count, 1);
    EXPECT_EQ(rect->reftbl[0].rwFirst, c.expected.rwFirst);
    EXPECT_EQ(rect->reftbl[0].rwLast, c.expected.rwLast);
    EXPECT_EQ(rect->reftbl[0].colFirst, c.expected.colFirst);
    EXPECT_EQ(rect->reftbl[0].colLast, c.expected.colLast);
  }
}

/* Excel refuses the sheet id and writes an error into the result, as it does
** for a failed request. */
int RefuseSheetId4(int, int, LPXLOPER *, LPXLOPER result) {
  // Written into the record that the constructor passed as the result, which is how the test can
  // find it again at the start of the block.
  result->xltype = xltypeErr;
  result->val.err = xlerrValue;
  return xlretFailed;
}

/* The XLOPER12 form of RefuseSheetId4. */
int RefuseSheetId12(int, int, LPXLOPER12 *, LPXLOPER12 result) {
  result->xltype = xltypeErr;
  result->val.err = xlerrValue;
  return xlretAbort;
}

// A refusal returns null, but the 24 or 52 bytes already taken stay used. The rectangle is filled
// in only after Excel has answered, so its bytes must still hold kFill.
TEST_F(Scratch, RefusedSheetIdGivesNullAndKeepsBothRequestsUsed) {
  for (const ActiveCase &c : kActiveCases) {
    SCOPED_TRACE(c.name);
    fake_excel::Reset();
    fake_excel::SetHandler4(RefuseSheetId4);
    // The previous case left its error record at the start of the block, so the fill is renewed
    // for each case.
    memset(ScratchBlock, kFill, sizeof ScratchBlock);
    ScratchReset();
    EXPECT_EQ(c.make(), nullptr);
    EXPECT_EQ((size_t)ScratchOffset, kRec + kMref);
    if (kLayout32) {
      EXPECT_EQ(ScratchOffset, 24);
    }
    ExpectOneSheetIdRequest(false);
    XLOPER record;
    // The constructor returned null, so the record is read straight from the position where it was
    // allocated.
    memcpy(&record, ScratchBlock, sizeof record);
    EXPECT_EQ(record.xltype, xltypeErr) << "the record keeps what Excel wrote";
    EXPECT_TRUE(BlockKeepsFillFrom(kRec, sizeof ScratchBlock)) << "no rectangle written";
  }
  for (const ActiveCase12 &c : kActiveCases12) {
    SCOPED_TRACE(c.name);
    fake_excel::Reset();
    fake_excel::SetHandler12(RefuseSheetId12);
    memset(ScratchBlock, kFill, sizeof ScratchBlock);
    ScratchReset();
    EXPECT_EQ(c.make(), nullptr);
    // Both pieces were taken before the request, so the offset equals that of a successful call.
    EXPECT_EQ(ScratchOffset, 52);
    ExpectOneSheetIdRequest(true);
    XLOPER12 record;
    memcpy(&record, ScratchBlock, sizeof record);
    EXPECT_EQ(record.xltype, (uint32_t)xltypeErr);
    EXPECT_TRUE(BlockKeepsFillFrom(kRec12, sizeof ScratchBlock));
  }
}

}  // namespace
