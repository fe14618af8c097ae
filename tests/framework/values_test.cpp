/*
** Release of heap values, the rectangle conversions, the counted-string
** conversions in both widths and the large buffer. The release cases rely on
** the sanitizers of linux-x64: a leak or a double free fails the program.
*/
#include "framework/values.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

/* ---- rectangle conversions ---- */

struct RefCase {
  const char *name;
  XLREF source;
  // Decides which half of the loop runs: a copied rectangle with result -1, or result 0 with the
  // target left as it was.
  bool accepted;
};

// The two records differ in field width, not in meaning, so widening can only fail on order. First
// and last may be equal, as the corner cell shows; only a first above its last is refused.
TEST(RefToRef12, AcceptsOrderedRectanglesAndRejectsReversedOnes) {
  const RefCase cases[] = {
      {"rows 5-7, columns 200-255", {5, 7, 200, 255}, true},
      {"one cell at the far corner", {65535, 65535, 255, 255}, true},
      {"columns 9-8", {0, 0, 9, 8}, false},
      {"rows 8-7", {8, 7, 0, 0}, false},
  };
  for (const RefCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The narrow record has unsigned fields, so no widened row or column can be -9. A -9 found
    // afterwards therefore proves that the field was not written.
    XLREF12 target = {-9, -9, -9, -9};
    int32_t result = RefToRef12(&c.source, &target);
    if (c.accepted) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(target.rwFirst, c.source.rwFirst);
      EXPECT_EQ(target.rwLast, c.source.rwLast);
      EXPECT_EQ(target.colFirst, c.source.colFirst);
      EXPECT_EQ(target.colLast, c.source.colLast);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(target.rwFirst, -9);
      EXPECT_EQ(target.colLast, -9);
    }
  }
}

struct Ref12Case {
  const char *name;
  XLREF12 source;
  bool accepted;
};

// The narrow record holds rows 0 to 65535 and columns 0 to 255, both ends included. Without the
// range check, row 65536 would wrap to 0 in 16 bits and column 256 to 0 in 8 bits, giving a
// rectangle that looks valid but names other cells. Negative and reversed bounds are refused too.
TEST(Ref12ToRef, AcceptsWhatTheNarrowRecordHoldsAndRejectsTheRest) {
  const Ref12Case cases[] = {
      {"last row 65535, last column 255", {0, 65535, 0, 255}, true},
      {"rows 3-4, columns 1-2", {3, 4, 1, 2}, true},
      {"last row 65536", {0, 65536, 0, 0}, false},
      {"last column 256", {0, 0, 0, 256}, false},
      {"first row -1", {-1, 0, 0, 0}, false},
      {"first column -1", {0, 0, -1, 0}, false},
      {"rows 4-3", {4, 3, 0, 0}, false},
      {"columns 2-1", {0, 0, 2, 1}, false},
  };
  for (const Ref12Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The marker must fit the narrow fields, so it is 7 here rather than a negative number; no
    // accepted case has a 7 in it.
    XLREF target = {7, 7, 7, 7};
    int32_t result = Ref12ToRef(&c.source, &target);
    if (c.accepted) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(target.rwFirst, c.source.rwFirst);
      EXPECT_EQ(target.rwLast, c.source.rwLast);
      EXPECT_EQ(target.colFirst, c.source.colFirst);
      EXPECT_EQ(target.colLast, c.source.colLast);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(target.rwFirst, 7);
      EXPECT_EQ(target.rwLast, 7);
      EXPECT_EQ(target.colFirst, 7);
      EXPECT_EQ(target.colLast, 7);
    }
  }
}

/* ---- narrow strings ---- */

struct ToCountedCase {
  const char *name;
  std::string text;
  // A std::string cannot hold a null pointer, so this flag makes the loop pass nullptr in place of
  // the text.
  bool nullText;
  size_t expectedCount; /* 0: a null result */
};

// The count is a single byte, which is why a text stops at 255. For 300 bytes the block holds the
// count 255, the first 255 bytes and a zero at index 256. An empty or null text yields no block at
// all, so callers must expect a null result.
TEST(ToCountedStr, CopiesWithCountAndTerminatorAndCutsAt255) {
  const ToCountedCase cases[] = {
      {"abc", "abc", false, 3},
      {"300 bytes", std::string(300, 'q'), false, 255},
      {"255 bytes", std::string(255, 'r'), false, 255},
      {"empty", "", false, 0},
      {"null", "", true, 0},
  };
  for (const ToCountedCase &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char *block = ToCountedStr(c.nullText ? nullptr : c.text.c_str());
    if (c.expectedCount == 0) {
      EXPECT_EQ(block, nullptr);
      continue;
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], c.expectedCount);
    EXPECT_EQ(memcmp(block + 1, c.text.data(), c.expectedCount), 0);
    EXPECT_EQ(block[c.expectedCount + 1], 0);
    // The block belongs to the caller and comes from the C heap, so it goes back through free.
    free(block);
  }
}

/* A string record over the caller's counted string, which it does not own. */
XLOPER StringValue(unsigned char *counted) {
  XLOPER value = {};
  value.xltype = xltypeStr;
  value.val.str = counted;
  return value;
}

TEST(FromCountedStr, CopiesTheCountedBytesInnerZerosIncluded) {
  // No zero follows the last byte: the count alone bounds the read, and the terminator in the
  // result is added by the conversion.
  unsigned char counted[] = {3, 'a', 0, 'b'};
  XLOPER value = StringValue(counted);
  char *text = FromCountedStr(&value);
  ASSERT_NE(text, nullptr);
  const char expected[] = {'a', 0, 'b', 0};
  // The comparison is by size because a string comparison would stop at the inner zero and miss
  // the last byte.
  EXPECT_EQ(memcmp(text, expected, sizeof expected), 0);
  free(text);
}

// Both cases return the one shared pointer instead of a new block. Nothing is freed here, and a
// caller must tell this pointer from a heap result before freeing.
TEST(FromCountedStr, GivesTheSharedEmptyTextForCountZeroAndANullString) {
  unsigned char counted[] = {0, 'x'};
  XLOPER empty = StringValue(counted);
  XLOPER nullString = StringValue(nullptr);
  EXPECT_EQ(FromCountedStr(&empty), SharedEmptyStr);
  EXPECT_EQ(FromCountedStr(&nullString), SharedEmptyStr);
  EXPECT_EQ(SharedEmptyStr[0], 0);
}

// Round trip at the largest count. Read as a signed byte, 255 would become -1, so the count has to
// be taken as unsigned.
TEST(FromCountedStr, ReadsAFull255ByteString) {
  unsigned char *counted = ToCountedStr(std::string(255, 'z').c_str());
  ASSERT_NE(counted, nullptr);
  XLOPER value = StringValue(counted);
  char *text = FromCountedStr(&value);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), std::string(255, 'z'));
  // The result is a copy with its own block, so the text and its source are freed separately.
  free(text);
  free(counted);
}

struct CopyCase {
  const char *name;
  const char *text;
  // Holds the count, the text and the zero, so its size is also the index of the first byte that
  // must stay untouched: 5 for "abc", 2 for the empty and null texts.
  std::vector<unsigned char> expected;
};

TEST(CopyToCountedStr, WritesCountTextAndZeroIntoTheBuffer) {
  const CopyCase cases[] = {
      {"abc", "abc", {3, 'a', 'b', 'c', 0}},
      {"empty", "", {0, 0}},
      {"null", nullptr, {0, 0}},
  };
  for (const CopyCase &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[8];
    memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(CopyToCountedStr(c.text, buffer), buffer);
    EXPECT_EQ(memcmp(buffer, c.expected.data(), c.expected.size()), 0);
    EXPECT_EQ(buffer[c.expected.size()], 0x5A) << "written past the text";
  }
}

// Unlike ToCountedStr, this copy does not cut the text. For 300 bytes the count byte is 300 - 256
// = 44, yet all 300 bytes and the zero are written.
TEST(CopyToCountedStr, KeepsTheLowEightBitsOfALongLength) {
  std::string text(300, 'k');
  // The caller has to provide the text length plus two bytes, one for the count and one for the
  // zero: 302 here.
  std::vector<char> buffer(text.size() + 2, 'X');
  CopyToCountedStr(text.c_str(), buffer.data());
  EXPECT_EQ((unsigned char)buffer[0], 300 % 256);
  EXPECT_EQ(std::string(buffer.data() + 1, text.size()), text);
  EXPECT_EQ(buffer[text.size() + 1], 0);
}

/* ---- wide strings ---- */

TEST(ToCountedWStr, BuildsCountTextAndZeroUnit) {
  std::u16string text(200, u'w');
  text[0] = u'\u00E9';
  XCHAR *block = ToCountedWStr(text.c_str());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 200);
  EXPECT_EQ(std::u16string(block + 1, 200), text);
  EXPECT_EQ(block[201], 0);
  free(block);
}

TEST(ToCountedWStr, GivesNullForEmptyAndNullTexts) {
  EXPECT_EQ(ToCountedWStr(u""), nullptr);
  EXPECT_EQ(ToCountedWStr(nullptr), nullptr);
}

// The count is a whole 16-bit unit here, so a text far beyond the narrow limit of 255 keeps its
// full length.
TEST(ToCountedWStr, DoesNotCapTheLength) {
  std::u16string text(32767, u'L');
  XCHAR *block = ToCountedWStr(text.c_str());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 32767);
  EXPECT_EQ(block[32767], u'L');
  EXPECT_EQ(block[32768], 0);
  free(block);
}

/* The XLOPER12 form of StringValue. */
XLOPER12 WideStringValue(XCHAR *counted) {
  XLOPER12 value = {};
  value.xltype = xltypeStr;
  value.val.str = counted;
  return value;
}

struct FromWideCase {
  const char *name;
  std::u16string counted; /* count unit first */
  std::u16string expected;
};

TEST(FromCountedWStr, CopiesUpToTheFirstZeroUnit) {
  // The explicit length of 4 keeps units after an inner zero; without it the constructor would end
  // the second case at "x".
  const FromWideCase cases[] = {
      {"plain", std::u16string(u"\x0003xyz", 4), u"xyz"},
      {"zero as second unit", std::u16string(u"\x0003x\0z", 4), u"x"},
      {"count shorter than the units", std::u16string(u"\x0002xyz", 4), u"xy"},
  };
  for (const FromWideCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The record needs a pointer to writable units, and the case itself is const, so the loop
    // works on a copy.
    std::u16string counted = c.counted;
    XLOPER12 value = WideStringValue(counted.data());
    XCHAR *text = FromCountedWStr(&value);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), c.expected);
    size_t count = counted[0];
    // The block has count + 2 units, and those after the copied text are zero. With count 3 and an
    // inner zero after "x", units 1 to 4 are checked.
    for (size_t i = c.expected.size(); i < count + 2; i++) EXPECT_EQ(text[i], 0) << "unit " << i;
    free(text);
  }
}

TEST(FromCountedWStr, GivesTheSharedEmptyTextForCountZeroAndANullString) {
  XCHAR counted[] = {0, u'x'};
  XLOPER12 empty = WideStringValue(counted);
  XLOPER12 nullString = WideStringValue(nullptr);
  EXPECT_EQ(FromCountedWStr(&empty), SharedEmptyWStr);
  EXPECT_EQ(FromCountedWStr(&nullString), SharedEmptyWStr);
  EXPECT_EQ(SharedEmptyWStr[0], 0);
}

struct CopyWideCase {
  const char *name;
  size_t length;
  bool copied;
};

// The count unit gets the length modulo 256, and a remainder of 0 is treated like an empty text.
// So 300 units give count 44 with all 300 copied, while 256 and 512 write just one zero unit.
TEST(CopyToCountedWStr, WritesLengthModulo256OrASingleZeroUnit) {
  const CopyWideCase cases[] = {
      {"3 units", 3, true},     {"255 units", 255, true},  {"256 units", 256, false},
      {"300 units", 300, true}, {"512 units", 512, false}, {"empty", 0, false},
  };
  for (const CopyWideCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string text(c.length, u'c');
    // Room for the count, the text and the zero, plus one guard unit that must keep its '#'.
    std::vector<XCHAR> buffer(c.length + 3, u'#');
    EXPECT_EQ(CopyToCountedWStr(text.c_str(), buffer.data()), buffer.data());
    if (c.copied) {
      EXPECT_EQ(buffer[0], c.length % 256);
      EXPECT_EQ(std::u16string(buffer.data() + 1, c.length), text);
      EXPECT_EQ(buffer[c.length + 1], 0);
      EXPECT_EQ(buffer[c.length + 2], u'#') << "written past the text";
    } else {
      EXPECT_EQ(buffer[0], 0);
      EXPECT_EQ(buffer[1], u'#') << "the text was copied";
    }
  }
  // Null writes one zero unit, whereas the narrow CopyToCountedStr writes two zero bytes.
  XCHAR buffer[2] = {u'#', u'#'};
  CopyToCountedWStr(nullptr, buffer);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], u'#');
}

/* ---- release ---- */

/* A one-rectangle record from malloc, for ReleaseValue to free. */
XLMREF *NewRectangleRecord(void) {
  XLMREF *record = (XLMREF *)malloc(sizeof(XLMREF));
  record->count = 1;
  record->reftbl[0] = XLREF{0, 1, 0, 1};
  return record;
}

/* A 2 x 2 array of a heap string, a number, a nested 1 x 2 array (a heap
** string and a number) and a reference with a heap rectangle record. */
XLOPER NewMixedArray(void) {
  // Cell arrays come from the C heap because ReleaseValue frees them along with what their cells
  // own.
  XLOPER *inner = (XLOPER *)calloc(2, sizeof(XLOPER));
  inner[0].xltype = xltypeStr;
  inner[0].val.str = ToCountedStr("inner");
  inner[1].xltype = xltypeNum;
  inner[1].val.num = 2.0;

  XLOPER *cells = (XLOPER *)calloc(4, sizeof(XLOPER));
  cells[0].xltype = xltypeStr;
  cells[0].val.str = ToCountedStr("outer");
  cells[1].xltype = xltypeNum;
  cells[1].val.num = 1.0;
  cells[2].xltype = xltypeMulti;
  cells[2].val.array.lparray = inner;
  cells[2].val.array.rows = 1;
  cells[2].val.array.columns = 2;
  cells[3].xltype = xltypeRef;
  cells[3].val.mref.lpmref = NewRectangleRecord();
  cells[3].val.mref.idSheet = 5;

  // The outer record lives on the stack and is returned by value, so its copies share the same
  // pointers and only one may be released. Five heap blocks hang from it: two cell arrays, two
  // strings and the rectangle record.
  XLOPER value = {};
  value.xltype = xltypeMulti;
  value.val.array.lparray = cells;
  value.val.array.rows = 2;
  value.val.array.columns = 2;
  return value;
}

// ReleaseValue frees what the record points to but neither clears nor frees the record. The
// pointer left in it is stale: it is only compared here, and a second release would free the same
// blocks again.
TEST(ReleaseValue, FreesEveryHeapPartOfANestedArrayOnce) {
  XLOPER value = NewMixedArray();
  XLOPER *cells = value.val.array.lparray;
  ReleaseValue(&value);
  EXPECT_EQ(value.xltype, xltypeMulti) << "the record itself changed";
  EXPECT_EQ(value.val.array.lparray, cells);
  EXPECT_EQ(value.val.array.rows, 2);
  EXPECT_EQ(value.val.array.columns, 2);
}

TEST(ReleaseValue, FreesStringReferenceAndBigData) {
  XLOPER str = StringValue(ToCountedStr("abc"));
  XLOPER ref = {};
  ref.xltype = xltypeRef;
  ref.val.mref.lpmref = NewRectangleRecord();
  XLOPER big = {};
  big.xltype = xltypeBigData;
  big.val.bigdata.h.lpbData = (unsigned char *)malloc(16);
  big.val.bigdata.cbData = 16;
  ReleaseValue(&str);
  ReleaseValue(&ref);
  ReleaseValue(&big);
}

TEST(ReleaseValue, IgnoresFlaggedCodesOtherTypesAndNullPointers) {
  unsigned char *counted = ToCountedStr("kept");
  // Both records point at one block, so a release that ignored either flag would show up when the
  // bytes are read below.
  XLOPER flagged[] = {StringValue(counted), StringValue(counted)};
  flagged[0].xltype = xltypeStr | xlbitDLLFree;
  flagged[1].xltype = xltypeStr | xlbitXLFree;
  for (XLOPER &value : flagged) ReleaseValue(&value);
  EXPECT_EQ(counted[0], 4) << "a flagged string was freed";
  // Five bytes take in the terminator as well as the text.
  EXPECT_EQ(memcmp(counted + 1, "kept", 5), 0);
  free(counted);

  XLOPER nulls[4] = {};
  nulls[0].xltype = xltypeStr;
  nulls[1].xltype = xltypeRef;
  nulls[2].xltype = xltypeMulti;
  // The dimensions promise nine cells while the array pointer is null, so the pointer must be
  // checked before the cells are walked.
  nulls[2].val.array.rows = 3;
  nulls[2].val.array.columns = 3;
  nulls[3].xltype = xltypeBigData;
  for (XLOPER &value : nulls) ReleaseValue(&value);
  XLOPER number = {};
  number.xltype = xltypeNum;
  number.val.num = 4.0;
  ReleaseValue(&number);
  ReleaseValue(nullptr);
}

// Same ownership rules as for ReleaseValue, on the wide records: the nested array has to be
// descended into before its cells are freed.
TEST(ReleaseValue12, FreesEveryHeapPartOfANestedArrayOnce) {
  XLOPER12 *inner = (XLOPER12 *)calloc(1, sizeof(XLOPER12));
  inner[0].xltype = xltypeStr;
  inner[0].val.str = ToCountedWStr(u"inner");
  XLOPER12 *cells = (XLOPER12 *)calloc(4, sizeof(XLOPER12));
  cells[0].xltype = xltypeStr;
  cells[0].val.str = ToCountedWStr(u"outer");
  cells[1].xltype = xltypeNum;
  cells[2].xltype = xltypeMulti;
  cells[2].val.array.lparray = inner;
  cells[2].val.array.rows = 1;
  cells[2].val.array.columns = 1;
  cells[3].xltype = xltypeRef;
  XLMREF12 *record = (XLMREF12 *)malloc(sizeof(XLMREF12));
  record->count = 1;
  record->reftbl[0] = XLREF12{0, 1, 0, 1};
  cells[3].val.mref.lpmref = record;
  XLOPER12 value = {};
  value.xltype = xltypeMulti;
  value.val.array.lparray = cells;
  value.val.array.rows = 2;
  value.val.array.columns = 2;
  ReleaseValue12(&value);
  // The type field is an unsigned 32-bit value here, and the cast keeps the comparison between
  // equal signedness.
  EXPECT_EQ(value.xltype, (uint32_t)xltypeMulti);
  EXPECT_EQ(value.val.array.lparray, cells);
}

TEST(ReleaseValue12, IgnoresAFlaggedString) {
  XCHAR *counted = ToCountedWStr(u"kept");
  XLOPER12 value = WideStringValue(counted);
  value.xltype = xltypeStr | xlbitDLLFree;
  ReleaseValue12(&value);
  EXPECT_EQ(counted[0], 4);
  EXPECT_EQ(std::u16string(counted + 1), u"kept");
  free(counted);
}

/* ---- large buffer ---- */

TEST(GetLargeBuffer, GivesTheSameWholeBlockEveryTime) {
  // Even a request for 0 bytes yields the block, since the argument does not affect the result.
  void *first = GetLargeBuffer(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(LargeBuffer, first);
  // Filling the full size lets the sanitizers catch a block that is too short. The last byte must
  // then survive the second call, which shows that the block is neither replaced nor cleared. It
  // is shared, so the test does not free it.
  memset(first, 0xA5, kLargeBufferSize);
  EXPECT_EQ(GetLargeBuffer(12345), first);
  EXPECT_EQ(((unsigned char *)first)[kLargeBufferSize - 1], 0xA5);
}

}  // namespace
