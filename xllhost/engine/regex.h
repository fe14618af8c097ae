// Regular expressions over the engine's UTF-16 texts, as REGEXTEST,
// REGEXEXTRACT, REGEXREPLACE and the regex match mode of XMATCH and XLOOKUP
// use them: a thin wrapper of PCRE2's 16-bit library, with bounded matching
// so that a pathological pattern cannot hang a recalculation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xllhost {

// One match in a subject: the whole match and each capturing group, as
// [begin, end) offsets in UTF-16 code units; a group that took no part in the
// match is nullopt.
struct RegexSpan {
  size_t begin = 0, end = 0;
};
struct RegexMatch {
  RegexSpan whole;
  std::vector<std::optional<RegexSpan>> groups;
};

// Why a search gave no answer.
enum class RegexFailure {
  Limit,   // the match or depth limit was reached
  Memory,  // PCRE2 could not allocate
  Syntax,  // a replacement text that PCRE2 refuses ("$9" past the groups...)
};

// A compiled pattern. Movable, not copyable; it owns its PCRE2 code and one
// match block, so one search runs at a time (the engine calculates on one
// thread).
class Regex {
 public:
  // Compiles `pattern` (Unicode, PCRE2's syntax); caseless when `ignoreCase`.
  // nullopt when the pattern does not compile or memory runs out.
  static std::optional<Regex> compile(std::u16string_view pattern, bool ignoreCase);

  // The matches of the pattern in `subject`, left to right and not
  // overlapping, at most `most` of them (an empty match never repeats at one
  // place). Failure: nullopt with `failure` set.
  std::optional<std::vector<RegexMatch>> find(std::u16string_view subject, size_t most,
                                              RegexFailure &failure) const;

  // Whether the pattern matches anywhere in `subject`; nullopt with `failure`
  // set when the search could not finish.
  std::optional<bool> test(std::u16string_view subject, RegexFailure &failure) const;

  // `subject` with the chosen matches replaced by `replacement`, in which
  // $n, ${n} and ${name} stand for groups and $$ for a dollar (PCRE2's
  // rules). `occurrence` 0 replaces every match; n > 0 the n-th, n < 0 the
  // n-th from the end; a match that does not exist leaves `subject` as it is.
  // Failure: nullopt with `failure` set.
  std::optional<std::u16string> replace(std::u16string_view subject,
                                        std::u16string_view replacement, int64_t occurrence,
                                        RegexFailure &failure) const;

  Regex(Regex &&) noexcept;
  Regex &operator=(Regex &&) noexcept;
  ~Regex();

 private:
  struct Code;
  explicit Regex(std::unique_ptr<Code> code);
  std::unique_ptr<Code> code_;
};

}  // namespace xllhost
