// The functions Excel has and xllhost does not compute (cube and pivot
// functions, web services, time-series forecasts, ...): rows of their own so
// that a formula calling one shows #NAME? and says why, as an unknown name would not.
#include "xllhost/engine/functions.h"

namespace xllhost {

namespace {

// Never reached through Dispatch, which answers for kUnsupported rows.
Value NotComputed(Call &, std::span<const Value>) { return Value::error(ErrorCode::Name); }

constexpr uint16_t kNone = kUnsupported;
constexpr uint16_t kNew = kUnsupported | kPrefixed;

constexpr FunctionSpec kRows[] = {
    {u"CUBEKPIMEMBER", 0, kVariadic, "V", kNone, 477, NotComputed},
    {u"CUBEMEMBER", 0, kVariadic, "V", kNone, 381, NotComputed},
    {u"CUBEMEMBERPROPERTY", 0, kVariadic, "V", kNone, 382, NotComputed},
    {u"CUBERANKEDMEMBER", 0, kVariadic, "V", kNone, 383, NotComputed},
    {u"CUBESET", 0, kVariadic, "V", kNone, 478, NotComputed},
    {u"CUBESETCOUNT", 0, kVariadic, "V", kNone, 479, NotComputed},
    {u"CUBEVALUE", 0, kVariadic, "V", kNone, 380, NotComputed},
    {u"DETECTLANGUAGE", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"ENCODEURL", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"FILTERXML", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"FORECAST.ETS", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"FORECAST.ETS.CONFINT", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"FORECAST.ETS.SEASONALITY", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"FORECAST.ETS.STAT", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"GETPIVOTDATA", 0, kVariadic, "V", kNone, 358, NotComputed},
    {u"GROUPBY", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"IMAGE", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"PHONETIC", 0, kVariadic, "V", kNone, 360, NotComputed},
    {u"PIVOTBY", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"PY", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"RTD", 0, kVariadic, "V", kNone, 379, NotComputed},
    {u"STOCKHISTORY", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"TRANSLATE", 0, kVariadic, "V", kNew, -1, NotComputed},
    {u"WEBSERVICE", 0, kVariadic, "V", kNew, -1, NotComputed},
};

}  // namespace

std::span<const FunctionSpec> UnsupportedFunctions() { return kRows; }

}  // namespace xllhost
