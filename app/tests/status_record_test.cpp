// The status record the page parses: key order, literal forms and escaped device names.

#include "vornix/commands/status_record.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vornix::commands {
namespace {

using vornix_engine::engine::Issue;
using vornix_engine::engine::Snapshot;

// One row of the table: a snapshot and the exact text that serialize_snapshot must return for it.
struct RecordCase {
  const char* name;
  Snapshot snapshot;
  std::string expected;

  // Lets gtest print only the case name when a case fails, instead of the snapshot's raw bytes.
  friend void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }
};

class StatusRecordTest : public ::testing::TestWithParam<RecordCase> {};

// The whole string is compared at once, so key order, the lack of spaces and each literal form are
// checked together.
TEST_P(StatusRecordTest, WritesTheFiveKeysInOrder) {
  EXPECT_EQ(serialize_snapshot(GetParam().snapshot), GetParam().expected);
}

// Snapshot fields go in the order running, turningOn, issue, microphone, preferred; for example
// Snapshot{false, true, std::nullopt, "Desk", std::nullopt} must give turningOn true and preferred
// null. Only std::nullopt becomes null: the empty_name case shows that an empty name is written as
// "". The last lambda names each instance after its case, which is why the names use underscores.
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

TEST(StatusRecord, EscapesDeviceNamesInsideTheRecord) {
  // The microphone name is Studio "A\B" with real quotes and a backslash, and the preferred name
  // holds a real tab.
  const Snapshot snapshot{true, false, std::nullopt, "Studio \"A\\B\"", "tab\there"};
  EXPECT_EQ(
      serialize_snapshot(snapshot),
      R"({"running":true,"turningOn":false,"issue":null,"microphone":"Studio \"A\\B\"","preferred":"tab\there"})");
}

}  // namespace
}  // namespace vornix::commands
