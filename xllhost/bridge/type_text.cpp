// Parsing and checking registration texts (see type_text.h).
#include "xllhost/bridge/type_text.h"

#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

std::optional<Letter> LetterOf(char16_t c, bool wide) {
  switch (c) {
    case u'A':
      return wide ? std::nullopt : std::optional(Letter::Bool);
    case u'B':
      return wide ? std::nullopt : std::optional(Letter::Double);
    case u'I':
      return wide ? std::nullopt : std::optional(Letter::Int16);
    case u'J':
      return wide ? std::nullopt : std::optional(Letter::Int32);
    case u'C':
      return wide ? Letter::WideText : Letter::Text;
    case u'D':
      return wide ? Letter::WideCounted : Letter::Counted;
    case u'P':
      return wide ? std::nullopt : std::optional(Letter::Value4);
    case u'Q':
      return wide ? std::nullopt : std::optional(Letter::Value12);
    case u'R':
      return wide ? std::nullopt : std::optional(Letter::Ref4);
    case u'U':
      return wide ? std::nullopt : std::optional(Letter::Ref12);
    default:
      return std::nullopt;
  }
}

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// A1-style address within the sheet's bounds: 1-3 letters up to XFD, then a
// row number from 1 to 1048576.
bool IsA1Address(std::u16string_view s) {
  size_t i = 0;
  int64_t column = 0;
  while (i < s.size() && IsAsciiLetter(s[i]) && i < 4)
    column = column * 26 + (Upper(s[i++]) - u'A' + 1);
  if (i == 0 || i > 3 || i == s.size()) return false;
  int64_t row = 0;
  for (size_t j = i; j < s.size(); j++) {
    if (!IsDigit(s[j]) || row > 1048576) return false;
    row = row * 10 + (s[j] - u'0');
  }
  return column <= 16384 && row >= 1 && row <= 1048576;
}

// R1C1-style: "R", "C", "RnCm", "Rn", "Cm".
bool IsR1C1Address(std::u16string_view s) {
  size_t i = 0;
  auto digits = [&]() {
    while (i < s.size() && IsDigit(s[i])) i++;
  };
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

}  // namespace

const char *LetterName(Letter l) {
  switch (l) {
    case Letter::Bool:
      return "A";
    case Letter::Double:
      return "B";
    case Letter::Int16:
      return "I";
    case Letter::Int32:
      return "J";
    case Letter::Text:
      return "C";
    case Letter::WideText:
      return "C%";
    case Letter::Counted:
      return "D";
    case Letter::WideCounted:
      return "D%";
    case Letter::Value4:
      return "P";
    case Letter::Value12:
      return "Q";
    case Letter::Ref4:
      return "R";
    case Letter::Ref12:
      return "U";
  }
  return "?";
}

std::optional<TypeText> ParseTypeText(std::u16string_view text, size_t maxArguments,
                                      std::string &error) {
  TypeText t;
  std::vector<Letter> letters;
  bool inMarkers = false;
  for (size_t i = 0; i < text.size(); i++) {
    char16_t c = text[i];
    std::string where = "type text position " + std::to_string(i + 1);
    if (c == u'#' || c == u'!' || c == u'$') {
      bool &flag = c == u'#' ? t.macroEquivalent : c == u'!' ? t.isVolatile : t.threadSafe;
      if (flag) {
        error = where + ": marker " + Quoted(c) + " given twice";
        return std::nullopt;
      }
      flag = true;
      inMarkers = true;
      continue;
    }
    if (inMarkers) {
      error = where + ": " + Quoted(c) + " after the markers # ! $, which must come last";
      return std::nullopt;
    }
    bool wide = i + 1 < text.size() && text[i + 1] == u'%';
    std::optional<Letter> l = LetterOf(c, wide);
    if (!l) {
      std::string shown = Quoted(c) + (wide ? "%" : "");
      error = where + ": type letter " + shown +
              " is not one xllhost passes (A B I J C C% D D% P Q R U and the markers # ! $)";
      return std::nullopt;
    }
    letters.push_back(*l);
    if (wide) i++;
  }
  if (letters.empty()) {
    error = "type text is empty: it needs at least the result letter";
    return std::nullopt;
  }
  if (t.macroEquivalent && t.threadSafe) {
    error = "type text marks the function both macro-sheet equivalent (#) and thread-safe ($)";
    return std::nullopt;
  }
  t.result = letters[0];
  t.arguments.assign(letters.begin() + 1, letters.end());
  if (t.arguments.size() > maxArguments) {
    error = "type text has " + std::to_string(t.arguments.size()) + " arguments, more than the " +
            std::to_string(maxArguments) + " xllhost can pass";
    return std::nullopt;
  }
  return t;
}

bool IsValidFunctionName(std::u16string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (!(IsAsciiLetter(name[0]) || name[0] == u'_' || name[0] == u'\\' || name[0] > 0x7F))
    return false;
  for (char16_t c : name) {
    bool ok = IsAsciiLetter(c) || IsDigit(c) || c == u'_' || c == u'.' || c == u'\\' || c > 0x7F;
    if (!ok) return false;
  }
  return !IsA1Address(name) && !IsR1C1Address(name);
}

size_t CountArgumentNames(std::u16string_view text) {
  if (text.empty()) return 0;
  size_t n = 1;
  for (char16_t c : text)
    if (c == u',') n++;
  return n;
}

}  // namespace xllhost
