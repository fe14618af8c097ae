// The PCRE2 wrapper of regex.h: compiling with Unicode, searching match by
// match under a match limit and a depth limit, and replacing chosen matches
// through pcre2_substitute's own replacement rules.
#include "xllhost/engine/regex.h"

#include <pcre2.h>

#include <cassert>
#include <cstdint>

namespace xllhost {

static_assert(sizeof(char16_t) == sizeof(PCRE2_UCHAR16), "UTF-16 texts are PCRE2 code units");

namespace {

// Bounds of one search: enough for ordinary patterns over Excel's 32767
// characters, far below what would stall a recalculation.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 100'000;

PCRE2_SPTR Units(std::u16string_view s) {
  static const char16_t kNone[1] = {0};
  return reinterpret_cast<PCRE2_SPTR>(s.data() ? s.data() : kNone);
}

RegexFailure FailureOf(int rc) {
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
      return RegexFailure::Limit;
    case PCRE2_ERROR_NOMEMORY:
      return RegexFailure::Memory;
    default:
      return RegexFailure::Syntax;
  }
}

// The offset one character after `at` (a surrogate pair is one character).
size_t NextCharacter(std::u16string_view s, size_t at) {
  bool pair = at + 1 < s.size() && (s[at] & 0xFC00) == 0xD800 && (s[at + 1] & 0xFC00) == 0xDC00;
  return at + (pair ? 2 : 1);
}

}  // namespace

// The compiled pattern with its match context and a match block sized for it.
struct Regex::Code {
  pcre2_code *code = nullptr;
  pcre2_match_context *context = nullptr;
  pcre2_match_data *data = nullptr;
  ~Code() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

namespace {

// Calls found(data) for each match of `code` in `subject`, left to right, not
// overlapping, until found returns false. An empty match is not repeated at its
// place: the next search there wants a non-empty match, else moves on by one
// character. Returns the failure that stopped the search, if any.
template <class F>
std::optional<RegexFailure> EachMatch(const pcre2_code *code, pcre2_match_context *context,
                                      pcre2_match_data *data, std::u16string_view subject,
                                      F &&found) {
  size_t start = 0;
  uint32_t options = 0;
  while (start <= subject.size()) {
    int rc = pcre2_match(code, Units(subject), subject.size(), start, options, data, context);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (options == 0) return std::nullopt;
      options = 0;
      start = NextCharacter(subject, start);
      continue;
    }
    if (rc < 0) return FailureOf(rc);
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
    assert(ovector[0] <= ovector[1]);  // \K in lookarounds is refused at compile time
    if (!found(data)) return std::nullopt;
    start = ovector[1];
    options = ovector[0] == ovector[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
  }
  return std::nullopt;
}

RegexMatch MatchOf(pcre2_match_data *data) {
  const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
  uint32_t pairs = pcre2_get_ovector_count(data);
  RegexMatch m;
  m.whole = RegexSpan{ovector[0], ovector[1]};
  for (uint32_t g = 1; g < pairs; ++g) {
    if (ovector[2 * g] == PCRE2_UNSET)
      m.groups.emplace_back(std::nullopt);
    else
      m.groups.emplace_back(RegexSpan{ovector[2 * g], ovector[2 * g + 1]});
  }
  return m;
}

// The replacement text for the match held in `data`, through PCRE2's own
// substitution rules; nullopt with `failure` set when PCRE2 refuses it.
std::optional<std::u16string> Substitution(const pcre2_code *code, pcre2_match_context *context,
                                           pcre2_match_data *data, std::u16string_view subject,
                                           std::u16string_view replacement, RegexFailure &failure) {
  constexpr uint32_t kOptions = PCRE2_SUBSTITUTE_MATCHED | PCRE2_SUBSTITUTE_REPLACEMENT_ONLY |
                                PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  std::u16string out(replacement.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(code, Units(subject), subject.size(), 0, kOptions, data, context,
                              Units(replacement), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR *>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) {
      failure = FailureOf(rc);
      return std::nullopt;
    }
    out.assign(length, u'\0');  // the length it needs, its terminator included
  }
  failure = RegexFailure::Memory;
  return std::nullopt;
}

}  // namespace

Regex::Regex(std::unique_ptr<Code> code) : code_(std::move(code)) {}
Regex::Regex(Regex &&) noexcept = default;
Regex &Regex::operator=(Regex &&) noexcept = default;
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::u16string_view pattern, bool ignoreCase) {
  // Texts may hold lone surrogates: they match nothing rather than fail.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (ignoreCase ? PCRE2_CASELESS : 0);
  auto code = std::make_unique<Code>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  code->code = pcre2_compile(Units(pattern), pattern.size(), options, &error, &offset, nullptr);
  if (!code->code) return std::nullopt;
  code->context = pcre2_match_context_create(nullptr);
  code->data = pcre2_match_data_create_from_pattern(code->code, nullptr);
  if (!code->context || !code->data) return std::nullopt;
  pcre2_set_match_limit(code->context, kMatchLimit);
  pcre2_set_depth_limit(code->context, kDepthLimit);
  return Regex(std::move(code));
}

std::optional<std::vector<RegexMatch>> Regex::find(std::u16string_view subject, size_t most,
                                                   RegexFailure &failure) const {
  std::vector<RegexMatch> out;
  if (most == 0) return out;
  std::optional<RegexFailure> f =
      EachMatch(code_->code, code_->context, code_->data, subject, [&](pcre2_match_data *d) {
        out.push_back(MatchOf(d));
        return out.size() < most;
      });
  if (f) {
    failure = *f;
    return std::nullopt;
  }
  return out;
}

std::optional<bool> Regex::test(std::u16string_view subject, RegexFailure &failure) const {
  std::optional<std::vector<RegexMatch>> m = find(subject, 1, failure);
  if (!m) return std::nullopt;
  return !m->empty();
}

std::optional<std::u16string> Regex::replace(std::u16string_view subject,
                                             std::u16string_view replacement, int64_t occurrence,
                                             RegexFailure &failure) const {
  // The 0-based number of the one match to replace, or every match for -1.
  int64_t target = occurrence > 0 ? occurrence - 1 : -1;
  if (occurrence < 0) {
    int64_t count = 0;
    std::optional<RegexFailure> f = EachMatch(code_->code, code_->context, code_->data, subject,
                                              [&](pcre2_match_data *) { return ++count, true; });
    if (f) {
      failure = *f;
      return std::nullopt;
    }
    target = count + occurrence;
    if (target < 0) return std::u16string(subject);
  }
  std::u16string out;
  size_t copied = 0;
  int64_t index = 0;
  std::optional<RegexFailure> stopped;
  std::optional<RegexFailure> f =
      EachMatch(code_->code, code_->context, code_->data, subject, [&](pcre2_match_data *d) {
        int64_t here = index++;
        if (target >= 0 && here != target) return true;
        std::optional<std::u16string> piece =
            Substitution(code_->code, code_->context, d, subject, replacement, failure);
        if (!piece) {
          stopped = failure;
          return false;
        }
        const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(d);
        out.append(subject.substr(copied, ovector[0] - copied));
        out.append(*piece);
        copied = ovector[1];
        return target < 0;
      });
  if (f || stopped) {
    failure = f ? *f : *stopped;
    return std::nullopt;
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace xllhost
