#include "name_normalisation.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvelix {
namespace {

// ---- normalize_semantic_name ----

TEST(NormalizeSemanticName, TrimsDotsAndLowerCasesAscii) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {" A.Bc.. ", "a.bc"},
      {"Example.COM.", "example.com"},
      {"\t\n\v\f\r host \r\n", "host"},
      {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},                        // U+00A0
      {"\xE3\x80\x80ideographic\xE3\x80\x80", "ideographic"},  // U+3000
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},                      // U+2028, U+2009
      {"\xC2\x85next", "next"},                                // U+0085
      {"a b", "a b"},                                          // inner blanks stay
      {"a. ", "a"},                                            // trimmed, then the dot
      {"a .", "a "},                                           // dots go after trimming only
      {"\xC3\x84RGER.DE", "\xC3\x84rger.de"},                  // only ASCII letters change
      {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},                    // U+200B is not white space
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"...", std::nullopt},
      {" .. ", std::nullopt},
      {"bad\xFF", std::nullopt},  // not text
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(normalize_semantic_name(k.text), k.expected);
  }
}

}  // namespace
}  // namespace quarvelix
