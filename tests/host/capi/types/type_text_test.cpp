// The type-text parser as a table: every letter as argument and as result,
// return digits and >, F/G return letters, the modifiers and the rules
// between them, and the refusals with the sentence that names the fault.
#include "xllhost/bridge/type_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xllhost/engine/text_form.h"

using namespace xllhost;

namespace {

// Feeds short type texts to ParseTypeText and compares the TypeText it yields, or the sentence it
// leaves in the error string, with constant tables. One letter table drives three tests, which put
// the same letter in argument, result and return-digit position, so editing a row changes what all
// three expect. Accepted and refused texts have a table and a loop each, and the last two tests
// cover the word limit and volatileFromStart. The tests share only constant data, so their order
// does not matter.
constexpr size_t kSlots = 64;

// An empty optional means refusal, with the reason in error. The default of 64 words is more than
// any table row needs, so only the test that passes its own slots meets the limit.
std::optional<TypeText> Parse(const char *text, std::string &error, size_t slots = kSlots) {
  return ParseTypeText(FromUtf8(text), slots, error);
}

// Every letter, as written, with the kind it stands for; whether it may be a
// return letter, and whether a return digit may name it.
struct LetterCase {
  const char *code;
  // Both the argument and the result tests expect this same value: the position of a letter does
  // not change its kind.
  Letter letter;
  bool mayReturn;
  // Not implied by mayReturn: C% may be returned but not modified, while O may be modified but not
  // returned.
  bool mayBeModified;
};

// The % form is a row of its own because its flags can differ: C and D may be changed in place, C%
// and D% may not, yet F%, G%, K% and O% may.
const LetterCase kLetterCases[] = {
    {"A", Letter::Bool, true, false},
    {"B", Letter::Double, true, false},
    {"C", Letter::Text, true, true},
    {"C%", Letter::WideText, true, false},
    {"D", Letter::Counted, true, true},
    {"D%", Letter::WideCounted, true, false},
    {"E", Letter::DoublePtr, true, true},
    {"F", Letter::TextBuffer, true, true},
    {"F%", Letter::WideTextBuffer, true, true},
    {"G", Letter::CountedBuffer, true, true},
    {"G%", Letter::WideCountedBuffer, true, true},
    {"H", Letter::UInt16, true, false},
    {"I", Letter::Int16, true, false},
    {"J", Letter::Int32, true, false},
    {"K", Letter::Array, true, true},
    {"K%", Letter::Array12, true, true},
    {"L", Letter::BoolPtr, true, true},
    {"M", Letter::Int16Ptr, true, true},
    {"N", Letter::Int32Ptr, true, true},
    {"O", Letter::ArrayParts, false, true},
    {"O%", Letter::ArrayParts12, false, true},
    {"P", Letter::Value4, true, true},
    {"Q", Letter::Value12, true, true},
    {"R", Letter::Ref4, true, true},
    {"U", Letter::Ref12, true, true},
    {"X", Letter::AsyncHandle, false, false},
};

TEST(TypeText, EveryLetterAsArgument) {
  for (const LetterCase &c : kLetterCases) {
    // The letter stands between B and J so that a two-character code must be consumed whole: C%
    // gives QBC%J, which has three arguments, not four. X is refused unless the return code is >,
    // hence the other start.
    std::string text = std::string(c.code[0] == 'X' ? ">" : "Q") + "B" + c.code + "J";
    std::string error;
    std::optional<TypeText> t = Parse(text.c_str(), error);
    // An ASSERT, because the lines below dereference t; a refusal here ends the test and leaves
    // the later rows unchecked.
    ASSERT_TRUE(t) << text << ": " << error;
    ASSERT_EQ(t->arguments.size(), 3u) << text;
    EXPECT_EQ(t->arguments[1], c.letter) << text;
    EXPECT_STREQ(LetterName(t->arguments[1]), c.code);
    // The parts of an O or O% argument travel separately, so it takes three words of the call
    // though it is one entry in arguments.
    EXPECT_EQ(WireSlots(c.letter), c.code[0] == 'O' ? 3u : 1u) << text;
  }
}

TEST(TypeText, EveryLetterAsResult) {
  for (const LetterCase &c : kLetterCases) {
    // An F/G return letter needs an argument of its own letter to read.
    bool buffer = c.code[0] == 'F' || c.code[0] == 'G';
    // For F% this builds F%BF%: the B in front puts the matching argument at index 1, so a parser
    // that simply took the first argument would be caught. For E it builds EB.
    std::string text = std::string(c.code) + "B" + (buffer ? c.code : "");
    std::string error;
    std::optional<TypeText> t = Parse(text.c_str(), error);
    EXPECT_EQ(t.has_value(), c.mayReturn) << text << ": " << error;
    // A refused letter has no TypeText to look at, so only its sentence is checked before the next
    // row.
    if (!t) {
      EXPECT_NE(error.find("for arguments only"), std::string::npos) << text << ": " << error;
      continue;
    }
    EXPECT_EQ(t->result, c.letter) << text;
    EXPECT_EQ(t->returns, buffer ? Returns::Modified : Returns::Value) << text;
    if (buffer) {
      EXPECT_EQ(t->modified, 1u) << text;
    }
  }
}

TEST(TypeText, ReturnDigitNamesAModifiableArgument) {
  for (const LetterCase &c : kLetterCases) {
    if (c.letter == Letter::AsyncHandle) continue;  // X needs >, checked below
    // The digit counts from 1 and modified from 0: in 2BE the 2 names the E, which is index 1.
    std::string text = std::string("2B") + c.code;
    std::string error;
    std::optional<TypeText> t = Parse(text.c_str(), error);
    EXPECT_EQ(t.has_value(), c.mayBeModified) << text << ": " << error;
    if (t) {
      EXPECT_EQ(t->returns, Returns::Modified);
      EXPECT_EQ(t->modified, 1u);
      // With a return digit the result has no letter of its own and takes that of the argument it
      // names.
      EXPECT_EQ(t->result, c.letter);
    } else {
      EXPECT_NE(error.find("is not changed in place"), std::string::npos) << error;
    }
  }
}

// Type texts Excel takes, and what they say.
struct Accepted {
  const char *text;
  Returns returns;
  // Zero-based, and compared only in rows whose returns is Modified; the 0 in the other rows is
  // not checked.
  size_t modified;
  // Counts letters, not words of the call: BO has one argument, and the X of >QX counts as one.
  size_t arguments;
  bool macro, isVolatile, threadSafe, clusterSafe;
};

const Accepted kAccepted[] = {
    {"B", Returns::Value, 0, 0, false, false, false, false},
    {"QQ!", Returns::Value, 0, 1, false, true, false, false},
    {"QQ$", Returns::Value, 0, 1, false, false, true, false},
    {"QQ&", Returns::Value, 0, 1, false, false, false, true},
    {"QQ$&", Returns::Value, 0, 1, false, false, true, true},
    {"QQ&$", Returns::Value, 0, 1, false, false, true, true},  // any order
    {"RR#", Returns::Value, 0, 1, true, false, false, false},
    {"RR#!", Returns::Value, 0, 1, true, true, false, false},
    {"QQ!$", Returns::Value, 0, 1, false, true, true, false},
    {"1E", Returns::Modified, 0, 1, false, false, false, false},
    {"9BBBBBBBBE", Returns::Modified, 8, 9, false, false, false, false},
    {"3BBK%", Returns::Modified, 2, 3, false, false, false, false},
    {">E", Returns::Modified, 0, 1, false, false, false, false},  // the old n = 1
    {">QX", Returns::Async, 0, 2, false, false, false, false},
    {">XQ$", Returns::Async, 0, 2, false, false, true, false},
    {"F%BF%", Returns::Modified, 1, 2, false, false, false, false},
    {"GGG", Returns::Modified, 0, 2, false, false, false, false},  // the first G
    {"BO", Returns::Value, 0, 1, false, false, false, false},
};

TEST(TypeText, AcceptedTexts) {
  for (const Accepted &c : kAccepted) {
    std::string error;
    std::optional<TypeText> t = Parse(c.text, error);
    ASSERT_TRUE(t) << c.text << ": " << error;
    EXPECT_EQ(t->returns, c.returns) << c.text;
    // The digit 9 in 9BBBBBBBBE must give index 8, and > before a plain E must give index 0.
    if (c.returns == Returns::Modified) {
      EXPECT_EQ(t->modified, c.modified) << c.text;
    }
    EXPECT_EQ(t->arguments.size(), c.arguments) << c.text;
    EXPECT_EQ(t->macroEquivalent, c.macro) << c.text;
    // This is the ! mark alone: RR# expects false here, although # with an R argument is volatile
    // from the start.
    EXPECT_EQ(t->isVolatile, c.isVolatile) << c.text;
    EXPECT_EQ(t->threadSafe, c.threadSafe) << c.text;
    EXPECT_EQ(t->clusterSafe, c.clusterSafe) << c.text;
  }
}

// Type texts Excel refuses, each with the words its sentence must hold.
struct Refused {
  const char *text;
  // A part of the sentence, matched anywhere in it. Positions in it count characters from 1 and
  // point at the letter, not its %: in QB% the fault is at position 2.
  const char *says;
};

// Pairs such as QQ#$ and QQ$# expect the same words, so the sentence for a conflict must not
// depend on the order of the modifiers.
const Refused kRefused[] = {
    {"", "type text is empty"},
    {"!", "no return code"},
    {"QZ", "position 2: type letter 'Z' is unknown"},
    {"Qq", "position 2: type letter 'q' is unknown"},
    {"QB%", "position 2: type letter 'B%' is unknown: only C D F G K O have a % form"},
    {"J%", "position 1: type letter 'J%' is unknown"},
    {"Q Q", "position 2: type letter ' ' is unknown"},
    {"Q!Q", "position 3: 'Q' after the modifiers ! # $ &, which must come last"},
    {"Q#B", "position 3: 'B' after the modifiers"},
    {"QQ!!", "position 4: modifier '!' given twice"},
    {"QQ2", "position 3: '2' is a return code, which only comes first"},
    {"QQ>", "position 3: '>' is a return code"},
    {"O", "return letter 'O' is for arguments only"},
    {"O%B", "return letter 'O%' is for arguments only"},
    {"XB", "return letter 'X' is for arguments only"},
    {"QX", "its return code must be >"},
    {">XX", "a second X argument"},
    {"2B", "names argument 2, but the function has 1"},
    {"1", "names argument 1, but the function has 0"},
    {">", "names argument 1, but the function has 0"},
    {"1B", "argument 1 of type 'B', which is not changed in place"},
    {"1A", "of type 'A'"},
    {"1H", "of type 'H'"},
    {"1C%", "of type 'C%'"},
    {">B", "of type 'B'"},
    {"FB", "return letter 'F' takes its result from the first 'F' argument"},
    {"F%F", "the first 'F%' argument, and the function has none"},
    {"QQ#$", "both macro-sheet equivalent (#) and thread-safe ($)"},
    {"QQ$#", "both macro-sheet equivalent (#) and thread-safe ($)"},
    {"QQ#&", "both macro-sheet equivalent (#) and cluster-safe (&)"},
    {">QX&", "asynchronous function (X) cluster-safe (&)"},
    {"QP&", "takes no 'P' argument"},
    {"QR&", "takes no 'R' argument"},
    {"QU&", "takes no 'U' argument"},
};

TEST(TypeText, RefusedTextsSayWhy) {
  for (const Refused &c : kRefused) {
    // A fresh string for each row, so that the sentence of an earlier row cannot satisfy this one.
    std::string error;
    EXPECT_FALSE(Parse(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos)
        << "'" << c.text << "' gave: " << error << "\nwanted: " << c.says;
  }
}

TEST(TypeText, ArgumentsCountInWords) {
  std::string error;
  // Four B arguments fill the four words exactly, so the limit is inclusive and the return letter
  // takes none of it.
  EXPECT_TRUE(Parse("QBBBB", error, 4)) << error;
  EXPECT_FALSE(Parse("QBBBBB", error, 4));
  EXPECT_NE(error.find("5 words of a call, more than the 4"), std::string::npos) << error;
  // An O argument is three arguments on the wire.
  EXPECT_TRUE(Parse("QOB", error, 4)) << error;
  // Three words for O and one for each B make five, one too many, though there are only three
  // arguments.
  EXPECT_FALSE(Parse("QOBB", error, 4));
  // Two O% arguments need six words, so a limit of five refuses them.
  EXPECT_FALSE(Parse("QO%O%", error, 5));
}

TEST(TypeText, VolatileFromStart) {
  struct Case {
    const char *text;
    bool isVolatile;
  } cases[] = {{"QQ", false}, {"QQ!", true}, {"QQ#", false}, {"QR#", true},
               {"QU#", true}, {"QR", false}, {"QU!#", true}};
  for (const Case &c : cases) {
    std::string error;
    std::optional<TypeText> t = Parse(c.text, error);
    ASSERT_TRUE(t) << c.text << ": " << error;
    // True for !, and also for # together with an R or U argument; neither # with only Q nor R
    // without # is enough.
    EXPECT_EQ(t->volatileFromStart(), c.isVolatile) << c.text;
  }
}

}  // namespace
