// Checking and repairing UTF-8 from outside: what counts as well-formed, and what a repair keeps.

#include "vornix/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornix_base::utf8 {
namespace {

// Each case gives the validity and the repaired text. Bad sequences are replaced byte by byte: the
// cut-short E2 82 gives two U+FFFD, the overlong and surrogate forms give one per byte, and the
// four bytes past U+10FFFF give four.
TEST(Utf8, TellsWellFormedTextAndRepairsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string lossy;  // \xEF\xBF\xBD is U+FFFD
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ASCII with NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4"},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"stray continuation byte", "a\x80z", false, "a\xEF\xBF\xBDz"},
      {"lead byte never used", "\xFF", false, "\xEF\xBF\xBD"},
      {"cut short at the end", "a\xC3", false, "a\xEF\xBF\xBD"},
      {"cut short before ASCII", "\xE2\x82z", false, "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"overlong two bytes", "\xC0\xA0", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three bytes", "\xE0\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.text), c.valid);
    EXPECT_EQ(lossy(c.text), c.lossy);
  }
}

// decode_at returns the code point and its byte length at the given offset; C3 A9 at offset 1 is
// U+00E9 in two bytes.
TEST(Utf8, DecodesOneCharacterAndItsLength) {
  EXPECT_EQ(decode_at("a\xC3\xA9", 1), (std::pair<char32_t, std::size_t>{0xE9, 2}));
  EXPECT_EQ(decode_at("\xF0\x9F\x8E\xA4", 0), (std::pair<char32_t, std::size_t>{0x1F3A4, 4}));
  // A lone lead byte gives kInvalid with length 1, which lets callers step past one bad byte at a
  // time.
  EXPECT_EQ(decode_at("\xC3", 0), (std::pair<char32_t, std::size_t>{kInvalid, 1}));
}

}  // namespace
}  // namespace vornix_base::utf8
