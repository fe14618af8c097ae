// Parsing and checking registration texts (see type_text.h): one table of
// the type letters, what each may be, and the rules between the modifiers.
#include "xllhost/bridge/type_text.h"

#include <cassert>

#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

// What each type letter may be: a return code, the argument a return digit
// names (changed in place by the call).
struct LetterRule {
  // Compared exactly, so a lower-case letter in a type text finds no rule.
  char16_t code;
  bool wide;  // written with % after the code
  // Unique within the table, which lets a Letter be mapped back to its one row.
  Letter letter;
  const char *name;
  // False for O, O% and X; it is tested only when the text starts with a letter, not with a digit
  // or >.
  bool mayReturn;
  bool mayBeModified;
};

// A code and its % form are separate rows with their own permissions: C may be changed in place,
// C% may not. The order of the rows matters only for the lists in messages.
constexpr LetterRule kLetters[] = {
    {u'A', false, Letter::Bool, "A", true, false},
    {u'B', false, Letter::Double, "B", true, false},
    {u'C', false, Letter::Text, "C", true, true},
    {u'C', true, Letter::WideText, "C%", true, false},
    {u'D', false, Letter::Counted, "D", true, true},
    {u'D', true, Letter::WideCounted, "D%", true, false},
    {u'E', false, Letter::DoublePtr, "E", true, true},
    {u'F', false, Letter::TextBuffer, "F", true, true},
    {u'F', true, Letter::WideTextBuffer, "F%", true, true},
    {u'G', false, Letter::CountedBuffer, "G", true, true},
    {u'G', true, Letter::WideCountedBuffer, "G%", true, true},
    {u'H', false, Letter::UInt16, "H", true, false},
    {u'I', false, Letter::Int16, "I", true, false},
    {u'J', false, Letter::Int32, "J", true, false},
    {u'K', false, Letter::Array, "K", true, true},
    {u'K', true, Letter::Array12, "K%", true, true},
    {u'L', false, Letter::BoolPtr, "L", true, true},
    {u'M', false, Letter::Int16Ptr, "M", true, true},
    {u'N', false, Letter::Int32Ptr, "N", true, true},
    {u'O', false, Letter::ArrayParts, "O", false, true},
    {u'O', true, Letter::ArrayParts12, "O%", false, true},
    {u'P', false, Letter::Value4, "P", true, true},
    {u'Q', false, Letter::Value12, "Q", true, true},
    {u'R', false, Letter::Ref4, "R", true, true},
    {u'U', false, Letter::Ref12, "U", true, true},
    {u'X', false, Letter::AsyncHandle, "X", false, false},
};

// The letters of the table that pass `keep`, as a message lists them.
template <class Keep>
std::string LetterList(Keep keep) {
  std::string list;
  for (const LetterRule &r : kLetters) {
    if (!keep(r)) continue;
    if (!list.empty()) list += ' ';
    list += r.name;
  }
  return list;
}

// Null is an ordinary answer here: ReadLetter asks a second time without the % to tell an unknown
// letter from one that merely has no % form.
const LetterRule *RuleOf(char16_t code, bool wide) {
  for (const LetterRule &r : kLetters)
    if (r.code == code && r.wide == wide) return &r;
  return nullptr;
}

const LetterRule &RuleOf(Letter l) {
  for (const LetterRule &r : kLetters)
    if (r.letter == l) return r;
  // A Letter added without a row in kLetters stops here in a debug build; with NDEBUG it would
  // pass for the first row, A.
  assert(false && "every letter has a rule");
  return kLetters[0];
}

// The % is not among these: it belongs to the letter before it, and ReadLetter consumes the two
// together.
bool IsModifier(char16_t c) { return c == u'!' || c == u'#' || c == u'$' || c == u'&'; }
// 0 is left out because arguments are counted from 1; a 0 in the text ends up in ReadLetter as an
// unknown letter.
bool IsReturnDigit(char16_t c) { return c >= u'1' && c <= u'9'; }
bool IsXloper4(Letter l) { return l == Letter::Value4 || l == Letter::Ref4; }

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// A1-style address within the sheet's bounds: 1-3 letters up to XFD, then a
// row number from 1 to 1048576.
bool IsA1Address(std::u16string_view s) {
  size_t i = 0;
  int64_t column = 0;
  // Base 26 with A as 1: XFD gives 24*676 + 6*26 + 4 = 16384, the last column. Stopping at a
  // fourth letter keeps the number small, and the next check then refuses that length.
  while (i < s.size() && IsAsciiLetter(s[i]) && i < 4)
    column = column * 26 + (Upper(s[i++]) - u'A' + 1);
  if (i == 0 || i > 3 || i == s.size()) return false;
  int64_t row = 0;
  for (size_t j = i; j < s.size(); j++) {
    // Testing the row before it is multiplied keeps it far from overflow, however many digits
    // follow.
    if (!IsDigit(s[j]) || row > 1048576) return false;
    row = row * 10 + (s[j] - u'0');
  }
  // Row 0 is no address, so A0 passes as a name, while TAX2020 is column 13570, row 2020, and does
  // not.
  return column <= 16384 && row >= 1 && row <= 1048576;
}

// R1C1-style: "R", "C", "RnCm", "Rn", "Cm".
bool IsR1C1Address(std::u16string_view s) {
  size_t i = 0;
  auto digits = [&]() {
    while (i < s.size() && IsDigit(s[i])) i++;
  };
  // Both halves are optional and their numbers have no upper bound. R2D2 stops after R2, short of
  // the end, and so is no address; RC and R1C1 are read to the end.
  if (i < s.size() && Upper(s[i]) == u'R') {
    i++;
    digits();
  }
  if (i < s.size() && Upper(s[i]) == u'C') {
    i++;
    digits();
  }
  return i > 0 && i == s.size();
}

std::string Quoted(char16_t c) {
  std::string quoted = "'";
  quoted += ToUtf8(std::u16string(1, c));
  quoted += '\'';
  return quoted;
}

// Positions in messages count from 1, so callers pass their index plus one.
std::string At(size_t position) { return "type text position " + std::to_string(position) + ": "; }

// Reads the letter (with its % if any) at `i` and moves past it. Null with
// `error` set when it is no type letter.
const LetterRule *ReadLetter(std::u16string_view text, size_t &i, std::string &error) {
  // The caller guarantees that i is inside the text; only the look ahead for % needs its own
  // bound.
  bool wide = i + 1 < text.size() && text[i + 1] == u'%';
  const LetterRule *rule = RuleOf(text[i], wide);
  if (rule == nullptr && wide && RuleOf(text[i], false) != nullptr) {
    // This list of letters is written by hand, unlike the one LetterList builds, and has to follow
    // the % rows of kLetters.
    error = At(i + 1) + "type letter '" + ToUtf8(text.substr(i, 2)) +
            "' is unknown: only C D F G K O have a % form";
    return nullptr;
  }
  if (rule == nullptr) {
    error = At(i + 1) + "type letter " + Quoted(text[i]) + " is unknown (" +
            LetterList([](const LetterRule &) { return true; }) +
            ", a return digit 1-9 or > first, then the modifiers ! # $ &)";
    return nullptr;
  }
  // Moved only on success; a % form such as C% takes two characters but makes one argument.
  i += wide ? 2 : 1;
  return rule;
}

// The modifiers after the last argument: each at most once, in any order,
// nothing else after them.
bool ReadModifiers(std::u16string_view text, size_t i, TypeText &t, std::string &error) {
  for (; i < text.size(); i++) {
    char16_t c = text[i];
    if (!IsModifier(c)) {
      error = At(i + 1) + Quoted(c) +
              " after the modifiers ! # $ &, which must come last, after the argument letters";
      return false;
    }
    // The last branch stands for & only because IsModifier has let nothing else through. A new
    // modifier needs its own branch here, or it would set clusterSafe.
    bool &flag = c == u'#'   ? t.macroEquivalent
                 : c == u'!' ? t.isVolatile
                 : c == u'$' ? t.threadSafe
                             : t.clusterSafe;
    // The flag doubles as the record of what was seen: in BB!! the second ! is refused at position
    // 4.
    if (flag) {
      error = At(i + 1) + "modifier " + Quoted(c) + " given twice";
      return false;
    }
    flag = true;
  }
  return true;
}

// Which argument a return digit (or the old-style >) names as modified.
bool CheckModifiedArgument(const TypeText &t, size_t digit, std::string &error) {
  std::string code = "return digit " + std::to_string(digit);
  // The digit must be at least 1, since it is used less one as an index below. It counts
  // arguments, not call slots: 3BB is refused because only two arguments follow.
  if (digit > t.arguments.size()) {
    error = code + " names argument " + std::to_string(digit) + ", but the function has " +
            std::to_string(t.arguments.size());
    return false;
  }
  const LetterRule &rule = RuleOf(t.arguments[digit - 1]);
  if (!rule.mayBeModified) {
    error = code + " names argument " + std::to_string(digit) + " of type '" + rule.name +
            "', which is not changed in place (only " +
            LetterList([](const LetterRule &r) { return r.mayBeModified; }) + " are)";
    return false;
  }
  return true;
}

// The modifiers that exclude each other or some letters.
bool CheckModifiers(const TypeText &t, bool async, std::string &error) {
  // Runs before ParseTypeText has filled in returns, modified and result, so only the flags and
  // the arguments can be consulted here.
  if (t.macroEquivalent && t.threadSafe) {
    error = "type text marks the function both macro-sheet equivalent (#) and thread-safe ($)";
    return false;
  }
  if (t.macroEquivalent && t.clusterSafe) {
    error = "type text marks the function both macro-sheet equivalent (#) and cluster-safe (&)";
    return false;
  }
  if (async && t.clusterSafe) {
    error = "type text marks an asynchronous function (X) cluster-safe (&)";
    return false;
  }
  for (Letter l : t.arguments) {
    // Q is accepted with &, and so are $ and & together.
    if (t.clusterSafe && (IsXloper4(l) || l == Letter::Ref12)) {
      error = std::string("type text marks the function cluster-safe (&), which takes no '") +
              LetterName(l) + "' argument (no P, R or U)";
      return false;
    }
  }
  return true;
}

}  // namespace

const char *LetterName(Letter l) { return RuleOf(l).name; }

bool IsWideText(Letter l) {
  return l == Letter::WideText || l == Letter::WideCounted || l == Letter::WideTextBuffer ||
         l == Letter::WideCountedBuffer;
}

bool IsCountedText(Letter l) {
  return l == Letter::Counted || l == Letter::WideCounted || l == Letter::CountedBuffer ||
         l == Letter::WideCountedBuffer;
}

bool IsTextBuffer(Letter l) {
  return l == Letter::TextBuffer || l == Letter::WideTextBuffer || l == Letter::CountedBuffer ||
         l == Letter::WideCountedBuffer;
}

// A ! is enough by itself; a # counts only along with an R or U argument. So BU# is volatile from
// the start and BQ# is not.
bool TypeText::volatileFromStart() const {
  if (isVolatile) return true;
  if (!macroEquivalent) return false;
  for (Letter l : arguments)
    if (l == Letter::Ref4 || l == Letter::Ref12) return true;
  return false;
}

// The X handle does not come from the formula, so >BX has two arguments but counts one here.
// RegisterProcedure compares this count with the names in the argument text.
size_t TypeText::formulaArguments() const {
  size_t n = 0;
  for (Letter l : arguments)
    if (l != Letter::AsyncHandle) n++;
  return n;
}

// Reads the return code, the arguments and the modifiers in that order, then checks how they fit
// together. The first problem ends the parse with error set; on success error is left untouched.
std::optional<TypeText> ParseTypeText(std::u16string_view text, size_t maxWireSlots,
                                      std::string &error) {
  // Must come first, as the checks below read text[0].
  if (text.empty()) {
    error = "type text is empty: it needs at least a return code";
    return std::nullopt;
  }
  if (IsModifier(text[0])) {
    error = "type text has no return code: it starts with a return letter, a digit 1-9 or >";
    return std::nullopt;
  }
  TypeText t;
  size_t i = 0;
  size_t digit = 0;  // 1..9: a return digit; '>' reads as 1 unless asynchronous
  // Kept apart from digit because 1 and > both give 1, yet only > may go with an X argument.
  bool arrow = false;
  const LetterRule *resultRule = nullptr;
  if (IsReturnDigit(text[0]) || text[0] == u'>') {
    arrow = text[0] == u'>';
    digit = arrow ? 1 : size_t(text[0] - u'0');
    i = 1;
  } else {
    resultRule = ReadLetter(text, i, error);
    if (resultRule == nullptr) return std::nullopt;
  }
  size_t asyncHandles = 0, slots = 0;
  while (i < text.size() && !IsModifier(text[i])) {
    // Taken before ReadLetter moves i, so that a second X is reported where it stands: position 4
    // in >XBX.
    size_t position = i + 1;
    if (IsReturnDigit(text[i]) || text[i] == u'>') {
      error = At(position) + Quoted(text[i]) + " is a return code, which only comes first";
      return std::nullopt;
    }
    const LetterRule *rule = ReadLetter(text, i, error);
    if (rule == nullptr) return std::nullopt;
    if (rule->letter == Letter::AsyncHandle && ++asyncHandles > 1) {
      error = At(position) + "a second X argument: an asynchronous call has one handle";
      return std::nullopt;
    }
    t.arguments.push_back(rule->letter);
    // The limit is on slots, not on arguments, so each letter adds its own WireSlots.
    slots += WireSlots(rule->letter);
  }
  if (!ReadModifiers(text, i, t, error)) return std::nullopt;
  bool async = asyncHandles > 0;
  // The reverse is allowed: > without an X means that the first argument is changed in place, as
  // in >E.
  if (async && !arrow) {
    error = "an X argument makes the function asynchronous: its return code must be >";
    return std::nullopt;
  }
  if (resultRule != nullptr && !resultRule->mayReturn) {
    error = std::string("return letter '") + resultRule->name + "' is for arguments only";
    return std::nullopt;
  }
  if (slots > maxWireSlots) {
    error = "type text has arguments for " + std::to_string(slots) +
            " words of a call, more than the " + std::to_string(maxWireSlots) + " xllhost can pass";
    return std::nullopt;
  }
  if (!CheckModifiers(t, async, error)) return std::nullopt;
  if (async) {
    t.returns = Returns::Async;
  } else if (digit != 0) {
    if (!CheckModifiedArgument(t, digit, error)) return std::nullopt;
    t.returns = Returns::Modified;
    // Stored 0-based: 2BEE gives modified 1, the first E, and the result takes that argument's
    // letter.
    t.modified = digit - 1;
  } else if (IsTextBuffer(resultRule->letter)) {
    // The return value is ignored: the result is the first argument of the
    // same letter, as the call left it.
    size_t k = 0;
    while (k < t.arguments.size() && t.arguments[k] != resultRule->letter) k++;
    // The letter must match with its %: FDF takes its result from argument 2, while FF% is refused
    // because F and F% are different letters.
    if (k == t.arguments.size()) {
      error = std::string("return letter '") + resultRule->name +
              "' takes its result from the first '" + resultRule->name +
              "' argument, and the function has none";
      return std::nullopt;
    }
    t.returns = Returns::Modified;
    t.modified = k;
  }
  // resultRule is null after a digit or >, but those cases have set Modified or Async by now, so
  // the last branch never meets the null.
  t.result = t.returns == Returns::Modified ? t.arguments[t.modified]
             : t.returns == Returns::Async  ? Letter::AsyncHandle
                                            : resultRule->letter;
  return t;
}

bool IsValidFunctionName(std::u16string_view name) {
  if (name.empty() || name.size() > 255) return false;
  // A digit or a dot may not come first, though both may follow. Characters beyond ASCII are
  // accepted anywhere without being classified.
  if (!(IsAsciiLetter(name[0]) || name[0] == u'_' || name[0] == u'\\' || name[0] > 0x7F))
    return false;
  for (char16_t c : name) {
    bool ok = IsAsciiLetter(c) || IsDigit(c) || c == u'_' || c == u'.' || c == u'\\' || c > 0x7F;
    if (!ok) return false;
  }
  // Names that read as cell references are refused in either style, so R, C and RC are no function
  // names.
  return !IsA1Address(name) && !IsR1C1Address(name);
}

size_t CountArgumentNames(std::u16string_view text) {
  if (text.empty()) return 0;
  // One name more than there are commas, and the names themselves are not looked at: "a,b," counts
  // 3.
  size_t n = 1;
  for (char16_t c : text)
    if (c == u',') n++;
  return n;
}

}  // namespace xllhost
