// Exact decimal parsing: a value is kept as mantissa / 10^scale and scaled by its unit
// with integer arithmetic only, so "0.1%" is 1000ppm and never 999.
#include "units.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <span>

#include "text.h"

namespace quarvelix::cli {
namespace {

// One accepted spelling of a unit and how many target units it is worth: in the duration table
// "ms" has factor 1'000'000, as the target is nanoseconds.
struct Unit {
  std::string_view name;
  uint64_t factor;
};

struct UnitTable {
  std::span<const Unit> units;
  std::string_view allowed;   // for messages
  std::string_view smallest;  // the smallest representable step, for messages
  // Folds ASCII letters only. Off where case carries meaning, as between the B of bytes and the b
  // of bits.
  bool ignore_case;
  // When false, a number without unit is refused unless it is zero.
  bool bare_number_allowed;
};

constexpr uint64_t kKi = 1024;

// Matched without regard to case. There is no plain "m", so "5m" is refused as unknown instead of
// being taken for minutes or milliseconds. C2 B5 is the UTF-8 form of the micro sign.
constexpr Unit kDurationUnits[] = {
    {"ns", 1},
    {"nsec", 1},
    {"us", 1'000},
    {"usec", 1'000},
    {"\xC2\xB5s", 1'000},
    {"ms", 1'000'000},
    {"msec", 1'000'000},
    {"s", 1'000'000'000},
    {"sec", 1'000'000'000},
    {"min", 60'000'000'000},
    {"h", 3'600'000'000'000},
};
constexpr Unit kPpmUnits[] = {{"%", 10'000}, {"ppm", 1}};
constexpr Unit kBitRateUnits[] = {
    {"bit", 1},
    {"kbit", 1'000},
    {"mbit", 1'000'000},
    {"gbit", 1'000'000'000},
    {"tbit", 1'000'000'000'000},
    {"kibit", kKi},
    {"mibit", kKi* kKi},
    {"gibit", kKi* kKi* kKi},
    {"tibit", kKi* kKi* kKi* kKi},
};
constexpr Unit kSizeUnits[] = {
    {"B", 1},
    {"kB", 1'000},
    {"KB", 1'000},
    {"MB", 1'000'000},
    {"GB", 1'000'000'000},
    {"TB", 1'000'000'000'000},
    {"KiB", kKi},
    {"MiB", kKi* kKi},
    {"GiB", kKi* kKi* kKi},
    {"TiB", kKi* kKi* kKi* kKi},
};

// Rates in bytes per second: the sizes, in bits.
constexpr std::array<Unit, std::size(kSizeUnits)> byte_rate_units() {
  std::array<Unit, std::size(kSizeUnits)> units{};
  for (size_t i = 0; i < units.size(); ++i) {
    // Same spellings as for sizes, factor times 8: "125kB" becomes 125 x 8'000 = 1'000'000 bit/s.
    // The largest factor, 8 x 2^40, is far below 2^64.
    units[i] = {kSizeUnits[i].name, 8 * kSizeUnits[i].factor};
  }
  return units;
}
// Needs static storage, because kByteRate keeps a span over it.
constexpr auto kByteRateUnits = byte_rate_units();

constexpr UnitTable kDuration{kDurationUnits, "ns, us, ms, s, min, h", "1ns", true, false};
constexpr UnitTable kPpm{kPpmUnits, "% or ppm", "1ppm", false, false};
constexpr UnitTable kBitRate{kBitRateUnits, "bit, kbit, mbit, gbit or bytes as B/s, kB/s, MB/s",
                             "1bit/s", true, false};
constexpr UnitTable kByteRate{kByteRateUnits, kBitRate.allowed, kBitRate.smallest, false, false};
constexpr UnitTable kSize{kSizeUnits, "B, KB, MB, GB, KiB, MiB, GiB", "1 byte", false, true};

// The four-iterator std::equal also compares lengths, so a prefix such as "m" does not match "ms".
// Bytes outside A to Z must be identical.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

// The result points into the array behind the table, not into a copy, and is nullptr when no
// spelling matches.
const Unit* find_unit(const UnitTable& table, std::string_view name) {
  for (const Unit& unit : table.units) {
    if (table.ignore_case ? equal_ignoring_case(unit.name, name) : unit.name == name) return &unit;
  }
  return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// mantissa / 10^scale, trailing zeros of the fraction dropped.
struct Decimal {
  uint64_t mantissa = 0;
  uint32_t scale = 0;
};

struct Split {
  Decimal number;
  std::string_view unit;
};

// Splits "1.50ms" into mantissa 15, scale 1 and unit "ms". The unit is whatever follows the
// number, unchecked and possibly empty, and is a view into `text`. A digit must come first, so
// "-1", " 1" and ".5" are refused; a space after the number ends up in the unit, where no table
// matches it.
Split split_number(std::string_view text) {
  if (text.empty()) throw UnitError("an empty value is not allowed");
  size_t i = 0;
  Decimal number;
  auto take_digit = [&](char c) {
    // The builtins return true on overflow. 18446744073709551615 still passes; with a last digit
    // of 6 the addition overflows and the value is refused.
    if (__builtin_mul_overflow(number.mantissa, 10u, &number.mantissa) ||
        __builtin_add_overflow(number.mantissa, static_cast<uint64_t>(c - '0'), &number.mantissa)) {
      throw UnitError(in_quotes(text) + " is too large");
    }
  };
  while (i < text.size() && is_digit(text[i])) take_digit(text[i++]);
  if (i == 0) throw UnitError(in_quotes(text) + " is not a number");
  if (i < text.size() && text[i] == '.') {
    const size_t fraction_start = ++i;
    size_t fraction_end = i;
    while (fraction_end < text.size() && is_digit(text[fraction_end])) ++fraction_end;
    if (fraction_end == fraction_start) throw UnitError(in_quotes(text) + " is not a number");
    // Trailing zeros are dropped before they reach the mantissa, so "1.000s" is mantissa 1, scale
    // 0, and a long run of zeros can neither overflow nor make the value look too fine.
    size_t last = fraction_end;
    while (last > fraction_start && text[last - 1] == '0') --last;
    for (size_t j = fraction_start; j < last; ++j) {
      take_digit(text[j]);
      ++number.scale;
    }
    // Continues after all the fraction digits, not at `last`; otherwise the dropped zeros would be
    // read as part of the unit.
    i = fraction_end;
  }
  return {number, text.substr(i)};
}

// number x factor, refused unless whole and below 2^64.
uint64_t scale_exactly(std::string_view text, Decimal number, uint64_t factor,
                       std::string_view smallest) {
  if (number.mantissa == 0) return 0;
  uint64_t power = 1;
  for (uint32_t i = 0; i < number.scale; ++i) {
    if (__builtin_mul_overflow(power, 10u, &power)) {
      throw UnitError(in_quotes(text) + " is finer than " + std::string(smallest));
    }
  }
  // Reducing factor / 10^scale first makes the test for wholeness a plain remainder and keeps
  // intermediate values small. "1.5KiB": 1024 / 10 reduces to 512 / 5, 15 is divisible by 5, and 3
  // x 512 = 1536. "0.1KiB" leaves 1 % 5 and is refused.
  const uint64_t common = std::gcd(factor, power);
  const uint64_t numerator = factor / common;
  const uint64_t denominator = power / common;
  if (number.mantissa % denominator != 0) {
    throw UnitError(in_quotes(text) + " is finer than " + std::string(smallest));
  }
  uint64_t result = 0;
  // The division is already done, so this overflows only when the result itself is past 2^64 - 1,
  // as for "20000000000s".
  if (__builtin_mul_overflow(number.mantissa / denominator, numerator, &result)) {
    throw UnitError(in_quotes(text) + " is too large");
  }
  return result;
}

uint64_t parse_with(const UnitTable& table, std::string_view text) {
  const Split split = split_number(text);
  if (split.unit.empty()) {
    // Factor 1 still goes through the exact check, so a size of "1.5" is refused as finer than 1
    // byte.
    if (table.bare_number_allowed) return scale_exactly(text, split.number, 1, table.smallest);
    if (split.number.mantissa == 0) return 0;
    throw UnitError(in_quotes(text) + " needs a unit (" + std::string(table.allowed) + ")");
  }
  const Unit* unit = find_unit(table, split.unit);
  if (unit == nullptr) {
    throw UnitError("unknown unit " + in_quotes(split.unit) + " in " + in_quotes(text) + " (use " +
                    std::string(table.allowed) + ")");
  }
  return scale_exactly(text, split.number, unit->factor, table.smallest);
}

// Digits of value / factor with the remainder as a trimmed fraction; factor is a power
// of ten.
std::string decimal_text(uint64_t value, uint64_t factor) {
  std::string text = std::to_string(value / factor);
  uint64_t rest = value % factor;
  if (rest == 0) return text;
  std::string fraction;
  // `rest` stays below 10 x step, so each quotient is one digit, leading zeros included. With
  // value 1'050 and factor 1'000 the rest 50 gives "050", trimmed to "05", hence "1.05". A factor
  // that is no power of ten would break this.
  for (uint64_t step = factor / 10; step > 0; step /= 10) {
    fraction += static_cast<char>('0' + rest / step);
    rest %= step;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

// The list must not be empty and must run from the largest factor down, since the first unit that
// fits is taken.
std::string format_largest(uint64_t value, std::span<const Unit> units_largest_first) {
  if (value == 0) return "0";
  for (const Unit& unit : units_largest_first) {
    if (value >= unit.factor) return decimal_text(value, unit.factor) + std::string(unit.name);
  }
  const Unit& smallest = units_largest_first.back();
  return decimal_text(value, smallest.factor) + std::string(smallest.name);
}

}  // namespace

uint64_t parse_duration_ns(std::string_view text) { return parse_with(kDuration, text); }

uint64_t parse_ppm(std::string_view text) { return parse_with(kPpm, text); }

// Does the work of parse_with over two tables: bytes are looked up with exact case, then bits
// without regard to case. So "1MB/s" is 8'000'000 and "1Mbit" is 1'000'000, while "1mb" matches
// neither and is refused.
uint64_t parse_rate_bps(std::string_view text) {
  const Split split = split_number(text);
  std::string_view unit = split.unit;
  // Only removed when something precedes it, so "5/s" is reported as an unknown unit, not as a
  // missing one.
  if (unit.size() > 2 && unit.substr(unit.size() - 2) == "/s") unit.remove_suffix(2);
  // tc reads "mbps" as megabytes, most people as megabits: refuse to guess.
  if (unit.size() >= 3 && equal_ignoring_case(unit.substr(unit.size() - 3), "bps")) {
    // Measured with split.unit, which still has any "/s" that was removed from `unit`.
    const std::string number(text.substr(0, text.size() - split.unit.size()));
    const std::string prefix(unit.substr(0, unit.size() - 3));
    std::string byte_prefix = prefix;
    // The suggestion has to use a spelling the case-sensitive byte table accepts: "5mbps" proposes
    // 5mbit or 5MB/s.
    if (byte_prefix == "K") byte_prefix = "k";
    if (byte_prefix == "m" || byte_prefix == "g" || byte_prefix == "t") byte_prefix[0] -= 'a' - 'A';
    throw UnitError(in_quotes(text) + " is ambiguous: write " + number + prefix + "bit for bits or " +
                    number + byte_prefix + "B/s for bytes per second");
  }
  if (const Unit* bytes = unit.empty() ? nullptr : find_unit(kByteRate, unit)) {
    return scale_exactly(text, split.number, bytes->factor, kByteRate.smallest);
  }
  if (unit.empty()) {
    if (split.number.mantissa == 0) return 0;
    throw UnitError(in_quotes(text) + " needs a unit (" + std::string(kBitRate.allowed) + ")");
  }
  const Unit* bits = find_unit(kBitRate, unit);
  if (bits == nullptr) {
    throw UnitError("unknown unit " + in_quotes(split.unit) + " in " + in_quotes(text) + " (use " +
                    std::string(kBitRate.allowed) + ")");
  }
  return scale_exactly(text, split.number, bits->factor, kBitRate.smallest);
}

uint64_t parse_size_bytes(std::string_view text) { return parse_with(kSize, text); }

uint64_t parse_count(std::string_view text) {
  const Split split = split_number(text);
  // Digits only: "1.0" is a measurement, not a count (nor a port or a prefix length).
  if (!split.unit.empty() || text.find('.') != std::string_view::npos) {
    throw UnitError(in_quotes(text) + " is not a whole number");
  }
  // Without a point the scale is 0, so the mantissa is the value. The search for '.' is needed
  // because split_number turns "1.0" into the same Decimal as "1".
  return split.number.mantissa;
}

bool parse_switch(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kOn = {"true", "on", "yes", "1"};
  static constexpr std::array<std::string_view, 4> kOff = {"false", "off", "no", "0"};
  for (auto word : kOn) {
    if (equal_ignoring_case(word, text)) return true;
  }
  for (auto word : kOff) {
    if (equal_ignoring_case(word, text)) return false;
  }
  throw UnitError(in_quotes(text) + " is neither on nor off (use true, false, on, off, yes, no)");
}

// Seconds are the largest unit written, so an hour comes out as "3600s".
std::string format_duration_ns(uint64_t ns) {
  static constexpr Unit kUnits[] = {
      {"s", 1'000'000'000}, {"ms", 1'000'000}, {"us", 1'000}, {"ns", 1}};
  return format_largest(ns, kUnits);
}

// Always in percent, however small: 5 leaves the digits "0005" after the point.
std::string format_ppm(uint64_t ppm) {
  if (ppm == 0) return "0";
  return decimal_text(ppm, 10'000) + "%";
}

std::string format_rate_bps(uint64_t bps) {
  static constexpr Unit kUnits[] = {{"tbit", 1'000'000'000'000},
                                    {"gbit", 1'000'000'000},
                                    {"mbit", 1'000'000},
                                    {"kbit", 1'000},
                                    {"bit", 1}};
  return format_largest(bps, kUnits);
}

std::string format_size_bytes(uint64_t bytes) {
  static constexpr Unit kWhole[] = {
      {"TB", 1'000'000'000'000},
      {"TiB", kKi * kKi * kKi * kKi},
      {"GB", 1'000'000'000},
      {"GiB", kKi * kKi * kKi},
      {"MB", 1'000'000},
      {"MiB", kKi * kKi},
      {"KB", 1'000},
      {"KiB", kKi},
  };
  // The first unit that divides evenly wins, decimal before binary at each size: 1'024'000 gives
  // "1024KB", not "1000KiB". The >= test keeps 0, which every factor divides, from becoming "0TB".
  for (const Unit& unit : kWhole) {
    if (bytes >= unit.factor && bytes % unit.factor == 0) {
      return std::to_string(bytes / unit.factor) + std::string(unit.name);
    }
  }
  static constexpr Unit kDecimal[] = {
      {"TB", 1'000'000'000'000}, {"GB", 1'000'000'000}, {"MB", 1'000'000}, {"KB", 1'000}, {"B", 1}};
  // Only decimal units here, as decimal_text needs powers of ten: 1536 becomes "1.536KB", which
  // parse_size_bytes reads back as 1536.
  return format_largest(bytes, kDecimal);
}

}  // namespace quarvelix::cli
