// The worksheet functions newer than Excel 2007, which files store under a
// prefix ("_xlfn.", and "_xlfn._xlws." for FILTER and SORT) so that older
// versions show them as unknown instead of misreading them. The one table of
// them, for the writer and for whoever else must tell these names apart.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "xllhost/engine/text_form.h"

namespace xllhost {

constexpr std::string_view kFunctionPrefix = "_xlfn.";
constexpr std::string_view kWorksheetPrefix = "_xlfn._xlws.";

struct PrefixedFunction {
  std::string_view name;    // upper case, as Excel documents it
  std::string_view prefix;  // kFunctionPrefix or kWorksheetPrefix
};

// Sorted by name (checked below), so that a lookup is a binary search.
inline constexpr auto kPrefixedFunctions = std::to_array<PrefixedFunction>({
    {"ACOT", kFunctionPrefix},
    {"ACOTH", kFunctionPrefix},
    {"AGGREGATE", kFunctionPrefix},
    {"ANCHORARRAY", kFunctionPrefix},
    {"ARABIC", kFunctionPrefix},
    {"ARRAYTOTEXT", kFunctionPrefix},
    {"BASE", kFunctionPrefix},
    {"BETA.DIST", kFunctionPrefix},
    {"BETA.INV", kFunctionPrefix},
    {"BINOM.DIST", kFunctionPrefix},
    {"BINOM.DIST.RANGE", kFunctionPrefix},
    {"BINOM.INV", kFunctionPrefix},
    {"BITAND", kFunctionPrefix},
    {"BITLSHIFT", kFunctionPrefix},
    {"BITOR", kFunctionPrefix},
    {"BITRSHIFT", kFunctionPrefix},
    {"BITXOR", kFunctionPrefix},
    {"BYCOL", kFunctionPrefix},
    {"BYROW", kFunctionPrefix},
    {"CEILING.MATH", kFunctionPrefix},
    {"CEILING.PRECISE", kFunctionPrefix},
    {"CHISQ.DIST", kFunctionPrefix},
    {"CHISQ.DIST.RT", kFunctionPrefix},
    {"CHISQ.INV", kFunctionPrefix},
    {"CHISQ.INV.RT", kFunctionPrefix},
    {"CHISQ.TEST", kFunctionPrefix},
    {"CHOOSECOLS", kFunctionPrefix},
    {"CHOOSEROWS", kFunctionPrefix},
    {"COMBINA", kFunctionPrefix},
    {"CONCAT", kFunctionPrefix},
    {"CONFIDENCE.NORM", kFunctionPrefix},
    {"CONFIDENCE.T", kFunctionPrefix},
    {"COT", kFunctionPrefix},
    {"COTH", kFunctionPrefix},
    {"COVARIANCE.P", kFunctionPrefix},
    {"COVARIANCE.S", kFunctionPrefix},
    {"CSC", kFunctionPrefix},
    {"CSCH", kFunctionPrefix},
    {"DAYS", kFunctionPrefix},
    {"DECIMAL", kFunctionPrefix},
    {"DROP", kFunctionPrefix},
    {"ENCODEURL", kFunctionPrefix},
    {"ERF.PRECISE", kFunctionPrefix},
    {"ERFC.PRECISE", kFunctionPrefix},
    {"EXPAND", kFunctionPrefix},
    {"EXPON.DIST", kFunctionPrefix},
    {"F.DIST", kFunctionPrefix},
    {"F.DIST.RT", kFunctionPrefix},
    {"F.INV", kFunctionPrefix},
    {"F.INV.RT", kFunctionPrefix},
    {"F.TEST", kFunctionPrefix},
    {"FILTER", kWorksheetPrefix},
    {"FILTERXML", kFunctionPrefix},
    {"FLOOR.MATH", kFunctionPrefix},
    {"FLOOR.PRECISE", kFunctionPrefix},
    {"FORECAST.ETS", kFunctionPrefix},
    {"FORECAST.ETS.CONFINT", kFunctionPrefix},
    {"FORECAST.ETS.SEASONALITY", kFunctionPrefix},
    {"FORECAST.ETS.STAT", kFunctionPrefix},
    {"FORECAST.LINEAR", kFunctionPrefix},
    {"FORMULATEXT", kFunctionPrefix},
    {"GAMMA", kFunctionPrefix},
    {"GAMMA.DIST", kFunctionPrefix},
    {"GAMMA.INV", kFunctionPrefix},
    {"GAMMALN.PRECISE", kFunctionPrefix},
    {"GAUSS", kFunctionPrefix},
    {"GROUPBY", kFunctionPrefix},
    {"HSTACK", kFunctionPrefix},
    {"HYPGEOM.DIST", kFunctionPrefix},
    {"IFNA", kFunctionPrefix},
    {"IFS", kFunctionPrefix},
    {"IMAGE", kFunctionPrefix},
    {"IMCOSH", kFunctionPrefix},
    {"IMCOT", kFunctionPrefix},
    {"IMCSC", kFunctionPrefix},
    {"IMCSCH", kFunctionPrefix},
    {"IMSEC", kFunctionPrefix},
    {"IMSECH", kFunctionPrefix},
    {"IMSINH", kFunctionPrefix},
    {"IMTAN", kFunctionPrefix},
    {"ISFORMULA", kFunctionPrefix},
    {"ISO.CEILING", kFunctionPrefix},
    {"ISOMITTED", kFunctionPrefix},
    {"ISOWEEKNUM", kFunctionPrefix},
    {"LAMBDA", kFunctionPrefix},
    {"LET", kFunctionPrefix},
    {"LOGNORM.DIST", kFunctionPrefix},
    {"LOGNORM.INV", kFunctionPrefix},
    {"MAKEARRAY", kFunctionPrefix},
    {"MAP", kFunctionPrefix},
    {"MAXIFS", kFunctionPrefix},
    {"MINIFS", kFunctionPrefix},
    {"MODE.MULT", kFunctionPrefix},
    {"MODE.SNGL", kFunctionPrefix},
    {"MUNIT", kFunctionPrefix},
    {"NEGBINOM.DIST", kFunctionPrefix},
    {"NETWORKDAYS.INTL", kFunctionPrefix},
    {"NORM.DIST", kFunctionPrefix},
    {"NORM.INV", kFunctionPrefix},
    {"NORM.S.DIST", kFunctionPrefix},
    {"NORM.S.INV", kFunctionPrefix},
    {"NUMBERVALUE", kFunctionPrefix},
    {"PDURATION", kFunctionPrefix},
    {"PERCENTILE.EXC", kFunctionPrefix},
    {"PERCENTILE.INC", kFunctionPrefix},
    {"PERCENTOF", kFunctionPrefix},
    {"PERCENTRANK.EXC", kFunctionPrefix},
    {"PERCENTRANK.INC", kFunctionPrefix},
    {"PERMUTATIONA", kFunctionPrefix},
    {"PHI", kFunctionPrefix},
    {"PIVOTBY", kFunctionPrefix},
    {"POISSON.DIST", kFunctionPrefix},
    {"QUARTILE.EXC", kFunctionPrefix},
    {"QUARTILE.INC", kFunctionPrefix},
    {"RANDARRAY", kFunctionPrefix},
    {"RANK.AVG", kFunctionPrefix},
    {"RANK.EQ", kFunctionPrefix},
    {"REDUCE", kFunctionPrefix},
    {"REGEXEXTRACT", kFunctionPrefix},
    {"REGEXREPLACE", kFunctionPrefix},
    {"REGEXTEST", kFunctionPrefix},
    {"RRI", kFunctionPrefix},
    {"SCAN", kFunctionPrefix},
    {"SEC", kFunctionPrefix},
    {"SECH", kFunctionPrefix},
    {"SEQUENCE", kFunctionPrefix},
    {"SHEET", kFunctionPrefix},
    {"SHEETS", kFunctionPrefix},
    {"SINGLE", kFunctionPrefix},
    {"SKEW.P", kFunctionPrefix},
    {"SORT", kWorksheetPrefix},
    {"SORTBY", kFunctionPrefix},
    {"STDEV.P", kFunctionPrefix},
    {"STDEV.S", kFunctionPrefix},
    {"STOCKHISTORY", kFunctionPrefix},
    {"SWITCH", kFunctionPrefix},
    {"T.DIST", kFunctionPrefix},
    {"T.DIST.2T", kFunctionPrefix},
    {"T.DIST.RT", kFunctionPrefix},
    {"T.INV", kFunctionPrefix},
    {"T.INV.2T", kFunctionPrefix},
    {"T.TEST", kFunctionPrefix},
    {"TAKE", kFunctionPrefix},
    {"TEXTAFTER", kFunctionPrefix},
    {"TEXTBEFORE", kFunctionPrefix},
    {"TEXTJOIN", kFunctionPrefix},
    {"TEXTSPLIT", kFunctionPrefix},
    {"TOCOL", kFunctionPrefix},
    {"TOROW", kFunctionPrefix},
    {"TRIMRANGE", kFunctionPrefix},
    {"UNICHAR", kFunctionPrefix},
    {"UNICODE", kFunctionPrefix},
    {"UNIQUE", kFunctionPrefix},
    {"VALUETOTEXT", kFunctionPrefix},
    {"VAR.P", kFunctionPrefix},
    {"VAR.S", kFunctionPrefix},
    {"VSTACK", kFunctionPrefix},
    {"WEBSERVICE", kFunctionPrefix},
    {"WEIBULL.DIST", kFunctionPrefix},
    {"WORKDAY.INTL", kFunctionPrefix},
    {"WRAPCOLS", kFunctionPrefix},
    {"WRAPROWS", kFunctionPrefix},
    {"XLOOKUP", kFunctionPrefix},
    {"XMATCH", kFunctionPrefix},
    {"XOR", kFunctionPrefix},
    {"Z.TEST", kFunctionPrefix},
});

static_assert(std::is_sorted(kPrefixedFunctions.begin(), kPrefixedFunctions.end(),
                             [](const PrefixedFunction &a, const PrefixedFunction &b) {
                               return a.name < b.name;
                             }),
              "kPrefixedFunctions is sorted by name");

// The prefix a file stores before the function `name` (any case), or an
// empty view when the function needs none (or is not known).
inline std::string_view FunctionPrefix(std::u16string_view name) {
  constexpr size_t kLongestName = 32;
  if (name.empty() || name.size() > kLongestName) return {};
  char upper[kLongestName];
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = FoldCase(name[i]);
    if (c > 0x7F) return {};
    upper[i] = char(c);
  }
  std::string_view key(upper, name.size());
  auto it =
      std::lower_bound(kPrefixedFunctions.begin(), kPrefixedFunctions.end(), key,
                       [](const PrefixedFunction &f, std::string_view k) { return f.name < k; });
  return it != kPrefixedFunctions.end() && it->name == key ? it->prefix : std::string_view();
}

}  // namespace xllhost
