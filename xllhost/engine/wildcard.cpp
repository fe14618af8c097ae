// Wildcard patterns: compiled once into literal, one-character and run
// items, matched greedily with backtracking to the last run.
#include "xllhost/engine/wildcard.h"

#include "xllhost/engine/text_form.h"

namespace xllhost {

bool HasWildcards(std::u16string_view s) {
  return s.find_first_of(u"?*~") != std::u16string_view::npos;
}

WildcardPattern::WildcardPattern(std::u16string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    // Consuming the next character here makes it a literal whatever it is: `~*` gives one literal
    // `*`, and `~b` gives just b.
    if (p[i] == u'~' && i + 1 < p.size())
      items_.push_back({FoldCase(p[++i]), Item::Literal});
    else if (p[i] == u'?')
      items_.push_back({0, Item::One});
    else if (p[i] == u'*')
      items_.push_back({0, Item::Run});
    else
      items_.push_back({FoldCase(p[i]), Item::Literal});
  }
}

bool WildcardPattern::matches(std::u16string_view s) const {
  const std::vector<Item> &p = items_;
  size_t pi = 0, si = 0, starP = std::u16string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi].kind == Item::Run) {
      starP = pi++;
      starS = si;
    } else if (pi < p.size() && (p[pi].kind == Item::One || p[pi].c == FoldCase(s[si]))) {
      ++pi;
      ++si;
    } else if (starP != std::u16string_view::npos) {
      // On a mismatch the last run takes one more character and the items after it start again.
      // For `*ab` against "aab", b fails at index 1, so the run takes the first a and "ab" matches
      // from there. Earlier runs need no retry, since the last one can absorb whatever they would
      // have.
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == Item::Run) ++pi;
  return pi == p.size();
}

}  // namespace xllhost
