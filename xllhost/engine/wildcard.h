// Excel's wildcard patterns for texts: '?' one character, '*' any run, '~'
// before either (or before '~') makes it literal; matching ignores case.
// MATCH, the lookups, SEARCH and the criteria of COUNTIF and its kin share it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace xllhost {

// True when `s` holds ?, * or ~ (a pattern must be compiled to match it).
bool HasWildcards(std::u16string_view s);

class WildcardPattern {
 public:
  // Compiles `pattern` once, its letters case-folded; a '~' at its end stands for itself.
  explicit WildcardPattern(std::u16string_view pattern);
  // Whether the whole of `s` matches. Linear space, no recursion.
  bool matches(std::u16string_view s) const;

 private:
  struct Item {
    char16_t c;  // folded
    enum Kind : uint8_t { Literal, One, Run } kind;
  };
  std::vector<Item> items_;
};

}  // namespace xllhost
