// The argument shuffles behind Invoke, one per calling convention. Every
// form calls through a prototype whose register and stack layout matches
// any signature made of words and doubles:
//  - 32-bit x86 (__stdcall, callee pops): the exact number of 32-bit stack
//    words, a double taking two; one prototype per word count.
//  - x86-64 System V: six integer registers, eight vector registers, then
//    stack words in argument order; surplus words are ignored by the callee
//    and removed by the caller.
//  - x86-64 Windows: four positional slots, integer or vector register by
//    the argument's kind (16 prototypes), then positional stack words.
#include "xllhost/bridge/invoke.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <type_traits>
#include <utility>

#include "xlapi/xlcall.h"

namespace xllhost {

namespace {

#if defined(__i386__) || defined(_M_IX86)

constexpr size_t kMaxWords = 64;

template <class R, size_t... I>
R CallWords(RawProc proc, const uint32_t *w, std::index_sequence<I...>) {
  using Fn = R(XLSTDCALL *)(decltype((void)I, uint32_t())...);
  return reinterpret_cast<Fn>(proc)(w[I]...);
}

template <class R, size_t K>
R CallWordsK(RawProc proc, const uint32_t *w) {
  return CallWords<R>(proc, w, std::make_index_sequence<K>());
}

template <class R, size_t... K>
constexpr auto WordTable(std::index_sequence<K...>) {
  return std::array<R (*)(RawProc, const uint32_t *), sizeof...(K)>{&CallWordsK<R, K>...};
}

}  // namespace

size_t MaxCallArguments() { return kMaxWords / 2; }

CallOutcome Invoke(RawProc proc, std::span<const CallArgument> args, bool returnsDouble) {
  assert(args.size() <= MaxCallArguments());
  uint32_t words[kMaxWords];  // the callee's prototype reads the first n only
  size_t n = 0;
  for (const CallArgument &a : args) {
    if (a.isDouble) {
      std::memcpy(&words[n], &a.number, sizeof a.number);
      n += 2;
    } else {
      words[n++] = uint32_t(a.word);
    }
  }
  CallOutcome out;
  if (returnsDouble) {
    static constexpr auto table = WordTable<double>(std::make_index_sequence<kMaxWords + 1>());
    out.number = table[n](proc, words);
  } else {
    static constexpr auto table = WordTable<uintptr_t>(std::make_index_sequence<kMaxWords + 1>());
    out.word = table[n](proc, words);
  }
  return out;
}

#elif defined(__x86_64__) && defined(_WIN32)

constexpr size_t kRegisterSlots = 4;
constexpr size_t kStackWords = 64;

template <int M, int I>
using Slot = std::conditional_t<(M >> I) & 1, double, uint64_t>;

template <int M, int I>
Slot<M, I> Pick(const uint64_t *w, const double *d) {
  if constexpr (((M >> I) & 1) != 0)
    return d[I];
  else
    return w[I];
}

template <class R, int M, size_t... S>
R CallSlots(RawProc proc, const uint64_t *w, const double *d, std::index_sequence<S...>) {
  using Fn =
      R (*)(Slot<M, 0>, Slot<M, 1>, Slot<M, 2>, Slot<M, 3>, decltype((void)S, uint64_t())...);
  return reinterpret_cast<Fn>(proc)(Pick<M, 0>(w, d), Pick<M, 1>(w, d), Pick<M, 2>(w, d),
                                    Pick<M, 3>(w, d), w[kRegisterSlots + S]...);
}

template <class R, int M>
R CallMask(RawProc proc, const uint64_t *w, const double *d) {
  return CallSlots<R, M>(proc, w, d, std::make_index_sequence<kStackWords>());
}

template <class R, int... M>
constexpr auto MaskTable(std::integer_sequence<int, M...>) {
  return std::array<R (*)(RawProc, const uint64_t *, const double *), sizeof...(M)>{
      &CallMask<R, M>...};
}

}  // namespace

size_t MaxCallArguments() { return kRegisterSlots + kStackWords; }

CallOutcome Invoke(RawProc proc, std::span<const CallArgument> args, bool returnsDouble) {
  assert(args.size() <= MaxCallArguments());
  uint64_t words[kRegisterSlots + kStackWords] = {0};
  double doubles[kRegisterSlots] = {0};
  int mask = 0;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i].isDouble && i < kRegisterSlots) {
      doubles[i] = args[i].number;
      mask |= 1 << i;
    } else if (args[i].isDouble) {
      std::memcpy(&words[i], &args[i].number, sizeof(double));
    } else {
      words[i] = args[i].word;
    }
  }
  CallOutcome out;
  if (returnsDouble) {
    static constexpr auto table = MaskTable<double>(std::make_integer_sequence<int, 16>());
    out.number = table[mask](proc, words, doubles);
  } else {
    static constexpr auto table = MaskTable<uintptr_t>(std::make_integer_sequence<int, 16>());
    out.word = table[mask](proc, words, doubles);
  }
  return out;
}

#elif defined(__x86_64__)

constexpr size_t kIntRegisters = 6;
constexpr size_t kVectorRegisters = 8;
constexpr size_t kStackWords = 64;

template <class R, size_t... S>
R CallSysV(RawProc proc, const uint64_t *g, const double *x, const uint64_t *s,
           std::index_sequence<S...>) {
  using Fn =
      R (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, double, double, double,
            double, double, double, double, double, decltype((void)S, uint64_t())...);
  return reinterpret_cast<Fn>(proc)(g[0], g[1], g[2], g[3], g[4], g[5], x[0], x[1], x[2], x[3],
                                    x[4], x[5], x[6], x[7], s[S]...);
}

// The prototype of a call that passes no doubles and no stack words: the
// vector registers the callee does not read stay unset.
template <class R>
R CallIntegers(RawProc proc, const uint64_t *g) {
  using Fn = R (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  return reinterpret_cast<Fn>(proc)(g[0], g[1], g[2], g[3], g[4], g[5]);
}

}  // namespace

size_t MaxCallArguments() { return kStackWords; }

CallOutcome Invoke(RawProc proc, std::span<const CallArgument> args, bool returnsDouble) {
  assert(args.size() <= MaxCallArguments());
  uint64_t g[kIntRegisters] = {0};
  // The vector registers past the doubles are cleared only when some are
  // passed, as the stack words below.
  double x[kVectorRegisters];
  // The stack words past the arguments are cleared only when some words
  // are passed: most calls pass none, and clearing all 64 on every call
  // would double the cost of the shuffle.
  uint64_t s[kStackWords];
  size_t gi = 0, xi = 0, si = 0;
  for (const CallArgument &a : args) {
    if (!a.isDouble && gi < kIntRegisters) {
      g[gi++] = a.word;
    } else if (a.isDouble && xi < kVectorRegisters) {
      x[xi++] = a.number;
    } else if (a.isDouble) {
      std::memcpy(&s[si++], &a.number, sizeof(double));
    } else {
      s[si++] = a.word;
    }
  }
  CallOutcome out;
  if (si == 0 && xi == 0) {
    if (returnsDouble)
      out.number = CallIntegers<double>(proc, g);
    else
      out.word = CallIntegers<uintptr_t>(proc, g);
    return out;
  }
  std::fill(x + xi, x + kVectorRegisters, 0.0);
  // Most procedures take all their arguments in registers: then no stack
  // words are pushed at all, which is most of the cost of a call.
  if (si == 0) {
    auto none = std::make_index_sequence<0>();
    if (returnsDouble)
      out.number = CallSysV<double>(proc, g, x, s, none);
    else
      out.word = CallSysV<uintptr_t>(proc, g, x, s, none);
    return out;
  }
  std::memset(s + si, 0, (kStackWords - si) * sizeof s[0]);
  auto seq = std::make_index_sequence<kStackWords>();
  if (returnsDouble)
    out.number = CallSysV<double>(proc, g, x, s, seq);
  else
    out.word = CallSysV<uintptr_t>(proc, g, x, s, seq);
  return out;
}

#else
#error "xllhost calls worksheet procedures on x86 and x86-64 only"
#endif

}  // namespace xllhost
