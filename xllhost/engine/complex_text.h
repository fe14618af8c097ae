// Excel's texts of complex numbers ("3+4i", "-2.5j", "i"): reading them and
// writing a result in the form the IM functions give it.
#pragma once

#include <complex>
#include <optional>
#include <string>
#include <string_view>

namespace xllhost {

// A complex number read from a text, with the suffix its imaginary part was
// written with: u'i', u'j', or 0 for a text without an imaginary part.
struct ComplexText {
  std::complex<double> z;
  char16_t suffix = 0;
};

// Reads "a", "bi", "a+bi", "a-bi", "i", "-j"... (numbers in decimal or
// E notation, no spaces). nullopt when the text is no complex number.
std::optional<ComplexText> ParseComplex(std::u16string_view text);

// The text of `z` with `suffix` (u'i' or u'j'): each part to 15 significant
// digits, "0" for zero, a unit imaginary part as the bare suffix ("1-i").
std::u16string FormatComplex(std::complex<double> z, char16_t suffix);

}  // namespace xllhost
