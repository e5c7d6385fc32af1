/*
 * Checks that text shown on a terminal carries no control characters or broken UTF-8, and that it
 * is cut only between whole characters.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvelix::cli {
namespace {

TEST(Printable, EscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // U+009B and U+0085 are control characters and are escaped, while U+00A0 just above that range
  // passes. The last case has a lone lead byte, a surrogate and an overlong "/", all invalid
  // UTF-8. The split literal keeps "31" out of the hex escape.
  const Case cases[] = {
      {"plain text, ünïcödé, 日本", "plain text, ünïcödé, 日本"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "31m nel\xc2\x85", "csi\\xc2\\x9b31m nel\\xc2\\x85"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"bad\xff\xc3(\xed\xa0\x80\xc0\xaf", "bad\\xff\\xc3(\\xed\\xa0\\x80\\xc0\\xaf"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.shown;
}

TEST(Printable, CutsOnlyBetweenCharacters) {
  EXPECT_EQ(printable("abcdef", 6), "abcdef");
  EXPECT_EQ(printable("abcdef", 4), "abcd...");
  EXPECT_EQ(printable("ab日本", 4), "ab...");  // the 3-byte character does not fit
  EXPECT_EQ(printable("ab\x1b", 2), "ab...");
}

// A message quotes at most a short prefix of a value, however long the value.
TEST(InQuotes, QuotesAShortPrefix) {
  EXPECT_EQ(in_quotes("10ms"), "\"10ms\"");
  const std::string huge(1'000'000, 'n');
  EXPECT_EQ(in_quotes(huge), "\"" + std::string(kQuotedPrefixBytes, 'n') + "...\"");
  EXPECT_EQ(in_quotes("a\x1b[31m"), "\"a\\x1b[31m\"");
}

}  // namespace
}  // namespace quarvelix::cli
