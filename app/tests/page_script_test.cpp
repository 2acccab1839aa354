// The page's start-up script: its one object and the texts it carries.

#include "vornix/startup/page_script.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornix::startup {
namespace {

// The expected text shows the order platform, language, virtualMic, messages: the first three
// arguments are quoted, while the catalog is pasted verbatim with its newlines, followed by one
// space before the closing brace.
TEST(PageScript, HoldsOneObjectWithTheFourFields) {
  const std::string messages = "{\n  \"state.off\": \"Off\"\n}\n";
  EXPECT_EQ(page_script("linux", "en", "Vornix Microphone", messages),
            "window.__VORNIX__ = { platform: \"linux\", language: \"en\", virtualMic: \"Vornix "
            "Microphone\", messages: {\n  \"state.off\": \"Off\"\n}\n };");
}

TEST(PageScript, InsertsTheCatalogUnquotedAndQuotesTheRest) {
  // The name mixes UTF-8 accent bytes with double quotes; only the quotes gain a backslash, and
  // the catalog's own escape stays as written because messages goes in unquoted.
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
