// Text written inside other text: JSON strings and script string literals.

#include "vornix/base/escape.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vornix_base {
namespace {

// One input text and its expected escaped form; the name labels the generated test.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string expected;

  // Makes gtest print only the case name instead of the raw bytes of the strings.
  friend void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }
};

class JsonStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringTest, EscapesOnlyWhatJsonRequires) {
  std::string out;
  append_json_string(out, GetParam().text);
  EXPECT_EQ(out, GetParam().expected);
}

// The last argument turns case names into test names, so each name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonStringTest,
    ::testing::Values(EscapeCase{"plain", "USB Mic", R"("USB Mic")"},
                      EscapeCase{"quote", "My \"Pro\" Mic", R"("My \"Pro\" Mic")"},
                      EscapeCase{"backslash", R"(C:\mic\)", R"("C:\\mic\\")"},
                      EscapeCase{"short_controls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
                      EscapeCase{"other_controls", std::string("\x00\x01\x1f", 3),
                                 R"("\u0000\u0001\u001f")"},
                      EscapeCase{"vertical_tab", "\v", R"("\u000b")"},
                      EscapeCase{"delete_kept", "\x7f", "\"\x7f\""},
                      EscapeCase{"slash_kept", "a/b", R"("a/b")"},
                      EscapeCase{"accents_kept",
                                 "Micr\xc3\xb3"
                                 "fono \xe2\x82\xac",
                                 "\"Micr\xc3\xb3"
                                 "fono \xe2\x82\xac\""},
                      EscapeCase{"empty", "", R"("")"}),
    [](const auto& info) { return std::string(info.param.name); });

class QuoteTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(QuoteTest, QuotesForAScriptLiteral) {
  EXPECT_EQ(quote_script_string(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteTest,
    ::testing::Values(EscapeCase{"plain", "Vornix Microphone", R"("Vornix Microphone")"},
                      EscapeCase{"accents_kept",
                                 "Micr\xc3\xb3"
                                 "fono Vornix",
                                 "\"Micr\xc3\xb3"
                                 "fono Vornix\""},
                      EscapeCase{"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
                      EscapeCase{"short_escapes", std::string("\t\r\n\0", 4), R"("\t\r\n\x00")"},
                      // NUL written so that no digit after it joins its escape.
                      EscapeCase{"nul_then_0", std::string{'\0', '0'}, R"("\x000")"},
                      EscapeCase{"nul_then_1", std::string{'\0', '1'}, R"("\x001")"},
                      EscapeCase{"nul_then_8", std::string{'\0', '8'}, R"("\x008")"},
                      EscapeCase{"other_controls", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
                      EscapeCase{"c1_control", "\xc2\x85", R"("\u{85}")"},
                      EscapeCase{"line_separator",
                                 "a\xe2\x80\xa8"
                                 "b",
                                 R"("a\u{2028}b")"},
                      EscapeCase{"zero_width_space", "\xe2\x80\x8b", R"("\u{200b}")"},
                      EscapeCase{"byte_order_mark", "\xef\xbb\xbf", R"("\u{feff}")"},
                      EscapeCase{"emoji_kept", "\xf0\x9f\x8e\xa4", "\"\xf0\x9f\x8e\xa4\""},
                      EscapeCase{"broken_utf8",
                                 "a\xff"
                                 "b\xc3",
                                 R"("a\u{fffd}b\u{fffd}")"},
                      EscapeCase{"single_quote_kept", "it's", R"("it's")"},
                      EscapeCase{"empty", "", R"("")"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornix_base
