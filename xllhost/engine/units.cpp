// CONVERT's unit table (Excel's units, by quantity, each with its size in the
// quantity's base unit) and the conversion: scale to the base and back, or
// through kelvin for temperatures. Names are case-sensitive, as in Excel.
#include "xllhost/engine/units.h"

#include <cstdint>
#include <string>

namespace xllhost {

namespace {

enum class Quantity : uint8_t {
  Mass,
  Distance,
  Time,
  Pressure,
  Force,
  Energy,
  Power,
  Magnetism,
  Temperature,
  Volume,
  Area,
  Information,
  Speed
};

// The definitions the table is built from.
constexpr double Squared(double x) { return x * x; }
constexpr double Cubed(double x) { return x * x * x; }
constexpr double kPound = 453.59237;  // g
constexpr double kInch = 0.0254;      // m
constexpr double kFoot = 0.3048, kYard = 0.9144, kMile = 1609.344, kNauticalMile = 1852;
constexpr double kSurveyMile = 5280 * 1200 / 3937.0;  // 5280 survey feet of 1200/3937 m
constexpr double kLightYear = 9460730472580800;
constexpr double kParsec = 30856775812815500;
constexpr double kPica = kInch / 6, kPicaPoint = kInch / 72;
constexpr double kGravity = 9.80665;                       // m/s^2
constexpr double kPoundForce = kPound / 1000 * kGravity;   // N
constexpr double kHorsepower = 550 * kFoot * kPoundForce;  // W
constexpr double kAtmosphere = 101325;                     // Pa
constexpr double kGallon = 231 * Cubed(kInch);             // m^3
constexpr double kFluidOunce = kGallon / 128;
constexpr double kImperialGallon = 4.54609e-3;
constexpr double kHour = 3600, kDay = 86400;
constexpr double kHorsepowerHour = kHorsepower * kHour;  // J
constexpr double kFootPound = kPoundForce * kFoot;       // J

// A unit: its name, quantity, size in the quantity's base unit (g, m, s, Pa,
// N, J, W, T, m^3, m^2, bit, m/s; for temperatures the size of a degree in
// kelvin), whether it takes a prefix, and the power of length a prefix is
// raised to (cm^2 is 1E-4 m^2). Temperatures have an origin: kelvin =
// (value + shift) * size + base.
struct Unit {
  std::string_view name;
  Quantity quantity;
  double size;
  bool prefixed = false;
  int power = 1;
  double shift = 0, base = 0;
};

using Q = Quantity;
constexpr bool P = true;  // takes a prefix

const Unit kUnits[] = {
    // Weight and mass (gram)
    {"g", Q::Mass, 1, P},
    {"sg", Q::Mass, kPoundForce / kFoot * 1000},
    {"lbm", Q::Mass, kPound},
    {"u", Q::Mass, 1.660538782e-24, P},
    {"ozm", Q::Mass, kPound / 16},
    {"grain", Q::Mass, kPound / 7000},
    {"cwt", Q::Mass, 100 * kPound},
    {"shweight", Q::Mass, 100 * kPound},
    {"uk_cwt", Q::Mass, 112 * kPound},
    {"lcwt", Q::Mass, 112 * kPound},
    {"hweight", Q::Mass, 112 * kPound},
    {"stone", Q::Mass, 14 * kPound},
    {"ton", Q::Mass, 2000 * kPound},
    {"uk_ton", Q::Mass, 2240 * kPound},
    {"LTON", Q::Mass, 2240 * kPound},
    {"brton", Q::Mass, 2240 * kPound},
    // Distance (meter)
    {"m", Q::Distance, 1, P},
    {"mi", Q::Distance, kMile},
    {"Nmi", Q::Distance, kNauticalMile},
    {"in", Q::Distance, kInch},
    {"ft", Q::Distance, kFoot},
    {"yd", Q::Distance, kYard},
    {"ang", Q::Distance, 1e-10, P},
    {"ell", Q::Distance, 45 * kInch},
    {"ly", Q::Distance, kLightYear, P},
    {"parsec", Q::Distance, kParsec, P},
    {"pc", Q::Distance, kParsec, P},
    {"Picapt", Q::Distance, kPicaPoint},
    {"Pica", Q::Distance, kPicaPoint},
    {"pica", Q::Distance, kPica},
    {"survey_mi", Q::Distance, kSurveyMile},
    // Time (second)
    {"yr", Q::Time, 365.25 * kDay},
    {"day", Q::Time, kDay},
    {"d", Q::Time, kDay},
    {"hr", Q::Time, kHour},
    {"mn", Q::Time, 60},
    {"min", Q::Time, 60},
    {"sec", Q::Time, 1, P},
    {"s", Q::Time, 1, P},
    // Pressure (pascal)
    {"Pa", Q::Pressure, 1, P},
    {"p", Q::Pressure, 1, P},
    {"atm", Q::Pressure, kAtmosphere, P},
    {"at", Q::Pressure, kAtmosphere, P},
    {"mmHg", Q::Pressure, 133.322, P},
    {"psi", Q::Pressure, kPoundForce / Squared(kInch)},
    {"Torr", Q::Pressure, kAtmosphere / 760},
    // Force (newton)
    {"N", Q::Force, 1, P},
    {"dyn", Q::Force, 1e-5, P},
    {"dy", Q::Force, 1e-5, P},
    {"lbf", Q::Force, kPoundForce},
    {"pond", Q::Force, kGravity / 1000, P},
    // Energy (joule)
    {"J", Q::Energy, 1, P},
    {"e", Q::Energy, 1e-7, P},
    {"c", Q::Energy, 4.184, P},
    {"cal", Q::Energy, 4.1868, P},
    {"eV", Q::Energy, 1.602176487e-19, P},
    {"ev", Q::Energy, 1.602176487e-19, P},
    {"HPh", Q::Energy, kHorsepowerHour},
    {"hh", Q::Energy, kHorsepowerHour},
    {"Wh", Q::Energy, kHour, P},
    {"wh", Q::Energy, kHour, P},
    {"flb", Q::Energy, kFootPound},
    {"BTU", Q::Energy, 1055.05585262},
    {"btu", Q::Energy, 1055.05585262},
    // Power (watt)
    {"HP", Q::Power, kHorsepower},
    {"h", Q::Power, kHorsepower},
    {"PS", Q::Power, 75 * kGravity},
    {"W", Q::Power, 1, P},
    {"w", Q::Power, 1, P},
    // Magnetism (tesla)
    {"T", Q::Magnetism, 1, P},
    {"ga", Q::Magnetism, 1e-4, P},
    // Temperature (kelvin)
    {"C", Q::Temperature, 1, false, 1, 0, 273.15},
    {"cel", Q::Temperature, 1, false, 1, 0, 273.15},
    {"F", Q::Temperature, 5.0 / 9, false, 1, -32, 273.15},
    {"fah", Q::Temperature, 5.0 / 9, false, 1, -32, 273.15},
    {"K", Q::Temperature, 1, P},
    {"kel", Q::Temperature, 1, P},
    {"Rank", Q::Temperature, 5.0 / 9},
    {"Reau", Q::Temperature, 1.25, false, 1, 0, 273.15},
    // Volume (cubic meter)
    {"tsp", Q::Volume, kFluidOunce / 6},
    {"tspm", Q::Volume, 5e-6},
    {"tbs", Q::Volume, kFluidOunce / 2},
    {"oz", Q::Volume, kFluidOunce},
    {"cup", Q::Volume, 8 * kFluidOunce},
    {"pt", Q::Volume, 16 * kFluidOunce},
    {"us_pt", Q::Volume, 16 * kFluidOunce},
    {"uk_pt", Q::Volume, kImperialGallon / 8, P},
    {"qt", Q::Volume, kGallon / 4},
    {"uk_qt", Q::Volume, kImperialGallon / 4},
    {"gal", Q::Volume, kGallon},
    {"uk_gal", Q::Volume, kImperialGallon},
    {"l", Q::Volume, 1e-3, P},
    {"L", Q::Volume, 1e-3, P},
    {"lt", Q::Volume, 1e-3, P},
    {"ang3", Q::Volume, 1e-30, P, 3},
    {"ang^3", Q::Volume, 1e-30, P, 3},
    {"barrel", Q::Volume, 42 * kGallon},
    {"bushel", Q::Volume, 2150.42 * Cubed(kInch)},
    {"ft3", Q::Volume, Cubed(kFoot)},
    {"ft^3", Q::Volume, Cubed(kFoot)},
    {"in3", Q::Volume, Cubed(kInch)},
    {"in^3", Q::Volume, Cubed(kInch)},
    {"ly3", Q::Volume, Cubed(kLightYear)},
    {"ly^3", Q::Volume, Cubed(kLightYear)},
    {"m3", Q::Volume, 1, P, 3},
    {"m^3", Q::Volume, 1, P, 3},
    {"mi3", Q::Volume, Cubed(kMile)},
    {"mi^3", Q::Volume, Cubed(kMile)},
    {"yd3", Q::Volume, Cubed(kYard)},
    {"yd^3", Q::Volume, Cubed(kYard)},
    {"Nmi3", Q::Volume, Cubed(kNauticalMile)},
    {"Nmi^3", Q::Volume, Cubed(kNauticalMile)},
    {"Picapt3", Q::Volume, Cubed(kPicaPoint)},
    {"Picapt^3", Q::Volume, Cubed(kPicaPoint)},
    {"Pica3", Q::Volume, Cubed(kPicaPoint)},
    {"Pica^3", Q::Volume, Cubed(kPicaPoint)},
    {"GRT", Q::Volume, 100 * Cubed(kFoot)},
    {"regton", Q::Volume, 100 * Cubed(kFoot)},
    {"MTON", Q::Volume, 40 * Cubed(kFoot)},
    // Area (square meter)
    {"uk_acre", Q::Area, 4840 * Squared(kYard)},
    {"us_acre", Q::Area, Squared(kSurveyMile) / 640},
    {"ang2", Q::Area, 1e-20, P, 2},
    {"ang^2", Q::Area, 1e-20, P, 2},
    {"ar", Q::Area, 100, P},
    {"ft2", Q::Area, Squared(kFoot)},
    {"ft^2", Q::Area, Squared(kFoot)},
    {"ha", Q::Area, 10000},
    {"in2", Q::Area, Squared(kInch)},
    {"in^2", Q::Area, Squared(kInch)},
    {"ly2", Q::Area, Squared(kLightYear)},
    {"ly^2", Q::Area, Squared(kLightYear)},
    {"m2", Q::Area, 1, P, 2},
    {"m^2", Q::Area, 1, P, 2},
    {"Morgen", Q::Area, 2500},
    {"mi2", Q::Area, Squared(kMile)},
    {"mi^2", Q::Area, Squared(kMile)},
    {"Nmi2", Q::Area, Squared(kNauticalMile)},
    {"Nmi^2", Q::Area, Squared(kNauticalMile)},
    {"Picapt2", Q::Area, Squared(kPicaPoint)},
    {"Picapt^2", Q::Area, Squared(kPicaPoint)},
    {"Pica2", Q::Area, Squared(kPicaPoint)},
    {"Pica^2", Q::Area, Squared(kPicaPoint)},
    {"yd2", Q::Area, Squared(kYard)},
    {"yd^2", Q::Area, Squared(kYard)},
    // Information (bit)
    {"bit", Q::Information, 1, P},
    {"byte", Q::Information, 8, P},
    // Speed (meter per second)
    {"admkn", Q::Speed, 6080 * kFoot / kHour},
    {"kn", Q::Speed, kNauticalMile / kHour},
    {"m/h", Q::Speed, 1 / kHour, P},
    {"m/hr", Q::Speed, 1 / kHour, P},
    {"m/s", Q::Speed, 1, P},
    {"m/sec", Q::Speed, 1, P},
    {"mph", Q::Speed, kMile / kHour, P},
};

struct Prefix {
  std::string_view name;
  double factor;
  bool binary;  // the binary prefixes serve the information units only
};

constexpr double kKibi = 1024;
const Prefix kPrefixes[] = {
    {"Y", 1e24, false},
    {"Z", 1e21, false},
    {"E", 1e18, false},
    {"P", 1e15, false},
    {"T", 1e12, false},
    {"G", 1e9, false},
    {"M", 1e6, false},
    {"k", 1e3, false},
    {"h", 1e2, false},
    {"da", 1e1, false},
    {"e", 1e1, false},
    {"d", 1e-1, false},
    {"c", 1e-2, false},
    {"m", 1e-3, false},
    {"u", 1e-6, false},
    {"n", 1e-9, false},
    {"p", 1e-12, false},
    {"f", 1e-15, false},
    {"a", 1e-18, false},
    {"z", 1e-21, false},
    {"y", 1e-24, false},
    {"ki", kKibi, true},
    {"Mi", Squared(kKibi), true},
    {"Gi", 1073741824.0, true},
    {"Ti", 1099511627776.0, true},
    {"Pi", 1125899906842624.0, true},
    {"Ei", 1152921504606846976.0, true},
    {"Zi", 1180591620717411303424.0, true},
    {"Yi", 1208925819614629174706176.0, true},
};

// A unit as named: the table's row and the prefix's factor (1 without one).
struct NamedUnit {
  const Unit *unit;
  double prefix;
};

const Unit *FindUnit(std::string_view name) {
  for (const Unit &u : kUnits)
    if (u.name == name) return &u;
  return nullptr;
}

// Looks a name up: the unit itself first, else a prefix before a unit that
// takes one. nullopt when the name is no unit.
std::optional<NamedUnit> Lookup(std::string_view name) {
  if (const Unit *u = FindUnit(name)) return NamedUnit{u, 1};
  for (const Prefix &p : kPrefixes) {
    if (!name.starts_with(p.name)) continue;
    const Unit *u = FindUnit(name.substr(p.name.size()));
    if (!u || !u->prefixed) continue;
    if (p.binary && u->quantity != Quantity::Information) continue;
    double factor = p.factor;
    for (int i = 1; i < u->power; ++i) factor *= p.factor;
    return NamedUnit{u, factor};
  }
  return std::nullopt;
}

// A unit name as the ASCII text it must be; nullopt for other characters.
std::optional<std::string> AsciiName(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    if (c > 0x7e) return std::nullopt;
    out += char(c);
  }
  return out;
}

double ToKelvin(double v, const NamedUnit &u) {
  return (v + u.unit->shift) * u.unit->size * u.prefix + u.unit->base;
}
double FromKelvin(double k, const NamedUnit &u) {
  return (k - u.unit->base) / (u.unit->size * u.prefix) - u.unit->shift;
}

}  // namespace

std::optional<double> ConvertUnits(double value, std::u16string_view from, std::u16string_view to) {
  std::optional<std::string> fromName = AsciiName(from), toName = AsciiName(to);
  if (!fromName || !toName) return std::nullopt;
  std::optional<NamedUnit> a = Lookup(*fromName), b = Lookup(*toName);
  if (!a || !b || a->unit->quantity != b->unit->quantity) return std::nullopt;
  if (a->unit->quantity == Quantity::Temperature) return FromKelvin(ToKelvin(value, *a), *b);
  return value * (a->unit->size * a->prefix) / (b->unit->size * b->prefix);
}

}  // namespace xllhost
