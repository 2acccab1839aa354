// The page's start-up script: its one object and the quoting of the texts it carries.

#include "vornix/app/page_script.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vornix::startup {
namespace {

struct QuoteCase {
  const char* name;
  std::string text;
  std::string expected;

  friend void PrintTo(const QuoteCase& c, std::ostream* out) { *out << c.name; }
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotesForAScriptLiteral) {
  EXPECT_EQ(quote_script_string(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteTest,
    ::testing::Values(QuoteCase{"plain", "Vornix Microphone", R"("Vornix Microphone")"},
                      QuoteCase{"accents_kept",
                                "Micr\xc3\xb3"
                                "fono Vornix",
                                "\"Micr\xc3\xb3"
                                "fono Vornix\""},
                      QuoteCase{"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
                      QuoteCase{"short_escapes", std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
                      QuoteCase{"other_controls", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
                      QuoteCase{"c1_control", "\xc2\x85", R"("\u{85}")"},
                      QuoteCase{"line_separator",
                                "a\xe2\x80\xa8"
                                "b",
                                R"("a\u{2028}b")"},
                      QuoteCase{"zero_width_space", "\xe2\x80\x8b", R"("\u{200b}")"},
                      QuoteCase{"byte_order_mark", "\xef\xbb\xbf", R"("\u{feff}")"},
                      QuoteCase{"emoji_kept", "\xf0\x9f\x8e\xa4", "\"\xf0\x9f\x8e\xa4\""},
                      QuoteCase{"broken_utf8",
                                "a\xff"
                                "b\xc3",
                                R"("a\u{fffd}b\u{fffd}")"},
                      QuoteCase{"single_quote_kept", "it's", R"("it's")"},
                      QuoteCase{"empty", "", R"("")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageScript, HoldsOneObjectWithTheFourFields) {
  const std::string messages = "{\n  \"state.off\": \"Off\"\n}\n";
  EXPECT_EQ(page_script("linux", "en", "Vornix Microphone", messages),
            "window.__VORNIX__ = { platform: \"linux\", language: \"en\", virtualMic: \"Vornix "
            "Microphone\", messages: {\n  \"state.off\": \"Off\"\n}\n };");
}

TEST(PageScript, InsertsTheCatalogUnquotedAndQuotesTheRest) {
  const std::string script = page_script("linux", "es",
                                         "Micr\xc3\xb3"
                                         "fono \"V\"",
                                         R"({"k": "a\"b"})");
  EXPECT_EQ(script,
            "window.__VORNIX__ = { platform: \"linux\", language: \"es\", virtualMic: "
            "\"Micr\xc3\xb3"
            "fono \\\"V\\\"\", messages: {\"k\": \"a\\\"b\"} };");
}

}  // namespace
}  // namespace vornix::startup
