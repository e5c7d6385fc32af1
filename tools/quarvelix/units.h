// Values with units as people type them for tc and curl (100ms, 0.5%, 1mbit, 125kB/s,
// 10KB), parsed exactly into the record's units and written back the same way.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarvelix::cli {

// A value that cannot be used. The text names the value and what is allowed, but not the
// option: the caller adds that.
class UnitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each parser takes a decimal number (digits, optionally a point and more digits) and a
// unit, and refuses signs, spaces, unknown units, results that are not whole in the
// target unit and results past 2^64 - 1. A bare 0 needs no unit.

// ns, us, ms, s, min, h (and tc's nsec, usec, msec, sec) -> nanoseconds.
uint64_t parse_duration_ns(std::string_view text);
// % or ppm -> parts per million. Not capped at 100%: bounds belong to the caller.
uint64_t parse_ppm(std::string_view text);
// bit, kbit, mbit, gbit, tbit (and kibit ... tibit), bytes only with an explicit B (B/s,
// kB/s, MB/s, GB/s, KiB/s ...), "/s" optional -> bits per second.
uint64_t parse_rate_bps(std::string_view text);
// A bare number of bytes, or B, KB, MB, GB, TB (powers of 1000) and KiB, MiB, GiB, TiB.
uint64_t parse_size_bytes(std::string_view text);
// A whole number without unit: digits only.
uint64_t parse_count(std::string_view text);
// true, false, on, off, yes, no, 1, 0.
bool parse_switch(std::string_view text);

// The largest unit that keeps the value at least 1, exact, trailing zeros dropped:
// 1500000000 -> "1.5s", 250000 -> "250us", 0 -> "0".
std::string format_duration_ns(uint64_t ns);
// 10000 -> "1%", 5 -> "0.0005%".
std::string format_ppm(uint64_t ppm);
// In bits: 1000000 -> "1mbit", 1500 -> "1.5kbit".
std::string format_rate_bps(uint64_t bps);
// A whole decimal or binary unit when one fits (10000 -> "10KB", 10240 -> "10KiB"), else
// the decimal unit with a fraction (1500 -> "1.5KB").
std::string format_size_bytes(uint64_t bytes);

}  // namespace quarvelix::cli
