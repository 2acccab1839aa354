// The status record the page parses: key order, literal forms and JSON string escaping.

#include "vornix/app/status_record.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vornix::commands {
namespace {

using vornix_engine::engine::Issue;
using vornix_engine::engine::Snapshot;

struct RecordCase {
  const char* name;
  Snapshot snapshot;
  std::string expected;

  friend void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }
};

class StatusRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(StatusRecordTest, WritesTheFiveKeysInOrder) {
  EXPECT_EQ(serialize_snapshot(GetParam().snapshot), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, StatusRecordTest,
    ::testing::Values(
        RecordCase{
            "initial", Snapshot{},
            R"({"running":false,"turningOn":false,"issue":null,"microphone":null,"preferred":null})"},
        RecordCase{
            "running", Snapshot{true, false, std::nullopt, "Desk", "Desk"},
            R"({"running":true,"turningOn":false,"issue":null,"microphone":"Desk","preferred":"Desk"})"},
        RecordCase{
            "turning_on", Snapshot{false, true, std::nullopt, "Desk", std::nullopt},
            R"({"running":false,"turningOn":true,"issue":null,"microphone":"Desk","preferred":null})"},
        RecordCase{
            "permission",
            Snapshot{false, false, Issue::PermissionDenied, std::nullopt, std::nullopt},
            R"({"running":false,"turningOn":false,"issue":"permissionDenied","microphone":null,"preferred":null})"},
        RecordCase{
            "virtual_mic", Snapshot{false, false, Issue::VirtualMicMissing, "A", std::nullopt},
            R"({"running":false,"turningOn":false,"issue":"virtualMicMissing","microphone":"A","preferred":null})"},
        RecordCase{
            "no_microphone", Snapshot{false, false, Issue::MicrophoneMissing, std::nullopt, "Gone"},
            R"({"running":false,"turningOn":false,"issue":"microphoneMissing","microphone":null,"preferred":"Gone"})"},
        RecordCase{
            "failure", Snapshot{false, false, Issue::DeviceFailure, std::nullopt, std::nullopt},
            R"({"running":false,"turningOn":false,"issue":"deviceFailure","microphone":null,"preferred":null})"},
        RecordCase{
            "empty_name", Snapshot{false, false, std::nullopt, "", ""},
            R"({"running":false,"turningOn":false,"issue":null,"microphone":"","preferred":""})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
  const char* name;
  std::string text;
  std::string expected;

  friend void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }
};

class JsonStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringTest, EscapesOnlyWhatJsonRequires) {
  std::string out;
  append_json_string(out, GetParam().text);
  EXPECT_EQ(out, GetParam().expected);
}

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

TEST(StatusRecord, EscapesDeviceNamesInsideTheRecord) {
  const Snapshot snapshot{true, false, std::nullopt, "Studio \"A\\B\"", "tab\there"};
  EXPECT_EQ(
      serialize_snapshot(snapshot),
      R"({"running":true,"turningOn":false,"issue":null,"microphone":"Studio \"A\\B\"","preferred":"tab\there"})");
}

}  // namespace
}  // namespace vornix::commands
