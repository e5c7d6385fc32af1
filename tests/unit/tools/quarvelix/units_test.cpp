/*
 * Checks the parsers that turn text with units into whole numbers of the smallest unit, and the
 * formatters that turn such numbers back into text. Two helpers run tables through a parser:
 * expect_parses compares results, expect_refuses wants a UnitError with a given piece of message.
 * The last test joins both directions, requiring an exact text for a value and the same value from
 * that text.
 */
#include "units.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quarvelix::cli {
namespace {

struct ParseCase {
  const char* text;
  uint64_t expected;
};

// `message_part` needs to occur somewhere in the error text, so the rest of the wording can change
// freely.
struct RefuseCase {
  const char* text;
  const char* message_part;
};

using Parser = std::function<uint64_t(std::string_view)>;

void expect_parses(const Parser& parse, std::initializer_list<ParseCase> cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.expected);
  }
}

// An accepted text is recorded as a failure and the loop goes on to the next case. An exception
// other than UnitError is not caught here and ends the test.
void expect_refuses(const Parser& parse, std::initializer_list<RefuseCase> cases) {
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const UnitError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
}

TEST(Units, Durations) {
  // The largest value, 18446744073.709551615s, must come out to the last digit, which a double
  // with its 53 bits could not hold. Zero is the one number that needs no unit, and a capital "S"
  // is accepted.
  expect_parses(parse_duration_ns, {
                                       {"0", 0},
                                       {"7ns", 7},
                                       {"250us", 250'000},
                                       {"1\xC2\xB5s", 1'000},
                                       {"100ms", 100'000'000},
                                       {"10msec", 10'000'000},
                                       {"1.5s", 1'500'000'000},
                                       {"2sec", 2'000'000'000},
                                       {"1S", 1'000'000'000},
                                       {"0.000000001s", 1},
                                       {"1.500000s", 1'500'000'000},
                                       {"2min", 120'000'000'000},
                                       {"1h", 3'600'000'000'000},
                                       {"18446744073.709551615s", UINT64_MAX},
                                   });
  // A fraction needs digits on both sides of the point, and no space may come before the unit. One
  // more in the last digit of the largest duration is too large. The final case has no unit
  // either, but its size is what gets reported.
  expect_refuses(parse_duration_ns, {
                                        {"100", "needs a unit (ns, us, ms, s, min, h)"},
                                        {"", "empty"},
                                        {"abc", "\"abc\" is not a number"},
                                        {"-5ms", "is not a number"},
                                        {".5s", "is not a number"},
                                        {"1.s", "is not a number"},
                                        {"5 ms", "unknown unit \" ms\""},
                                        {"100sec2", "unknown unit \"sec2\" in \"100sec2\""},
                                        {"1.5ns", "finer than 1ns"},
                                        {"18446744073.709551616s", "too large"},
                                        {"99999999999999999999", "too large"},
                                    });
}

TEST(Units, Probabilities) {
  // The result is in parts per million: 1% is 10'000, so 0.5% is 5'000 and 0.0001% is 1, the
  // smallest step.
  expect_parses(parse_ppm, {
                               {"0", 0},
                               {"1%", 10'000},
                               {"0.5%", 5'000},
                               {"0.0001%", 1},
                               {"100%", 1'000'000},
                               {"150%", 1'500'000},  // bounds are the record's, not the parser's
                               {"1000ppm", 1'000},
                           });
  // Values between two steps are refused, not rounded: 0.00001% would be a tenth of a ppm.
  expect_refuses(parse_ppm, {
                                {"1", "needs a unit (% or ppm)"},
                                {"0.00001%", "finer than 1ppm"},
                                {"1.5ppm", "finer than 1ppm"},
                                {"5pct", "unknown unit"},
                            });
}

TEST(Units, RatesAreBitsUnlessWrittenInBytes) {
  // The result is in bits per second, so byte units are multiplied by 8: 125kB/s is 125 * 1'000 *
  // 8 = 1'000'000 and 1KiB/s is 1'024 * 8 = 8'192. The "/s" may be left out.
  expect_parses(parse_rate_bps, {
                                    {"0", 0},
                                    {"100bit", 100},
                                    {"64kbit", 64'000},
                                    {"1mbit", 1'000'000},
                                    {"1Mbit", 1'000'000},
                                    {"1.5mbit/s", 1'500'000},
                                    {"10gbit", 10'000'000'000},
                                    {"1kibit", 1'024},
                                    {"125kB/s", 1'000'000},
                                    {"125KB/s", 1'000'000},
                                    {"1MB/s", 8'000'000},
                                    {"1B", 8},
                                    {"1KiB/s", 8'192},
                                });
  // "mbps" is refused because it is used for both bits and bytes, and the message names a clear
  // spelling for each. The capital B marks bytes, so "kb" is neither kbit nor kB.
  expect_refuses(parse_rate_bps, {
                                     {"1000", "needs a unit"},
                                     {"1mbps", "ambiguous: write 1mbit for bits or 1MB/s"},
                                     {"1kbps", "ambiguous"},
                                     {"1kb", "unknown unit \"kb\""},
                                     {"1mB/s", "unknown unit"},
                                     {"0.5bit", "finer than 1bit/s"},
                                 });
}

TEST(Units, SizesAndCounts) {
  // Unlike durations and rates, a size may be a bare number, which then counts bytes. KB is 1'000
  // bytes and KiB is 1'024.
  expect_parses(parse_size_bytes, {
                                      {"0", 0},
                                      {"512", 512},
                                      {"1B", 1},
                                      {"10KB", 10'000},
                                      {"10kB", 10'000},
                                      {"1.5MB", 1'500'000},
                                      {"1KiB", 1'024},
                                      {"2GiB", 2'147'483'648},
                                  });
  // A fraction must come out at whole bytes: 1.5MB does, but 1.0001KB would be 1'000.1 bytes.
  expect_refuses(parse_size_bytes, {
                                       {"10k", "unknown unit \"k\" in \"10k\" (use B, KB, MB"},
                                       {"1.5", "finer than 1 byte"},
                                       {"1.0001KB", "finer than 1 byte"},
                                   });
  // Counts take digits only, up to the largest 64-bit value; one more is too large instead of
  // wrapping to 0.
  expect_parses(parse_count, {{"0", 0}, {"4", 4}, {"18446744073709551615", UINT64_MAX}});
  expect_refuses(parse_count, {{"1.5", "not a whole number"},
                               {"4x", "not a whole number"},
                               {"18446744073709551616", "too large"}});
}

TEST(Units, Switches) {
  // `<< on` names the word that failed, as the loop would otherwise hide which one it was.
  for (const char* on : {"true", "on", "yes", "1", "TRUE"}) EXPECT_TRUE(parse_switch(on)) << on;
  for (const char* off : {"false", "off", "no", "0"}) EXPECT_FALSE(parse_switch(off)) << off;
  EXPECT_THROW(parse_switch("maybe"), UnitError);
}

// Each value is written in the largest unit that keeps it exact, and reads back as itself.
TEST(Units, FormatsReadBack) {
  struct Case {
    uint64_t value;
    const char* text;
  };
  // A decimal fraction counts as exact, hence 1.234567ms, but 7 ns is not written as 0.007us.
  // Seconds are the largest unit written: a minute comes out as 60s, although the parser also
  // knows min and h.
  const Case durations[] = {{0, "0"},
                            {7, "7ns"},
                            {250'000, "250us"},
                            {1'234'567, "1.234567ms"},
                            {100'000'000, "100ms"},
                            {1'500'000'000, "1.5s"},
                            {60'000'000'000, "60s"}};
  for (const Case& c : durations) {
    EXPECT_EQ(format_duration_ns(c.value), c.text);
    EXPECT_EQ(parse_duration_ns(c.text), c.value);
  }
  // Probabilities are written in percent even below one, so 1 ppm is 0.0001%.
  const Case ppms[] = {
      {0, "0"}, {1, "0.0001%"}, {5'000, "0.5%"}, {10'000, "1%"}, {1'000'000, "100%"}};
  for (const Case& c : ppms) {
    EXPECT_EQ(format_ppm(c.value), c.text);
    EXPECT_EQ(parse_ppm(c.text), c.value);
  }
  // Below 1'000 the plain bit is used; from there on a fraction is fine, as in 1.5kbit for 1'500.
  const Case rates[] = {{999, "999bit"},
                        {1'500, "1.5kbit"},
                        {64'000, "64kbit"},
                        {1'000'000, "1mbit"},
                        {100'000'000'000, "100gbit"}};
  for (const Case& c : rates) {
    EXPECT_EQ(format_rate_bps(c.value), c.text);
    EXPECT_EQ(parse_rate_bps(c.text), c.value);
  }
  // A binary unit is used where it gives a whole number and the decimal one does not: 10'240 is
  // 10KiB, not 10.24KB. 1'024'000 is whole both ways, 1024KB or 1000KiB, and the decimal form is
  // used. 1'234'567 is whole in neither and becomes a decimal fraction.
  const Case sizes[] = {
      {1, "1B"},           {1'500, "1.5KB"},      {10'000, "10KB"},         {10'240, "10KiB"},
      {1'048'576, "1MiB"}, {1'024'000, "1024KB"}, {1'234'567, "1.234567MB"}};
  for (const Case& c : sizes) {
    EXPECT_EQ(format_size_bytes(c.value), c.text);
    EXPECT_EQ(parse_size_bytes(c.text), c.value);
  }
}

}  // namespace
}  // namespace quarvelix::cli
