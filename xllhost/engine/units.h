// CONVERT's units: Excel's table of measurement units, their quantities and
// sizes, with the decimal and binary prefixes, and the conversion between two.
#pragma once

#include <optional>
#include <string_view>

namespace xllhost {

// `value` in unit `from` expressed in unit `to` (names as Excel writes them,
// case-sensitive, with an optional prefix: "km", "kibyte", "cm^2").
// nullopt (CONVERT's #N/A) when a unit is unknown or the two measure
// different quantities.
std::optional<double> ConvertUnits(double value, std::u16string_view from, std::u16string_view to);

}  // namespace xllhost
