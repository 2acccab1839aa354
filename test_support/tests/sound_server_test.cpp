// Commands asked of a test's sound server run in a shell of their own under a deadline: what a
// shell line may hold (builtins, pipes, quotes of both kinds) must reach that shell unchanged,
// and a command that fails must be told as failed.

#include "vornix/test_support/sound_server.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace vornix_test {
namespace {

struct Line {
  const char* name;
  const char* command;
  const char* output;
};

void PrintTo(const Line& line, std::ostream* out) {
  *out << line.name;
}

class SoundServerCommandTest : public ::testing::TestWithParam<Line> {};

TEST_P(SoundServerCommandTest, RunsTheLineAsAShellWould) {
  if (!SoundServer::installed(SoundServer::Kind::PulseAudio)) GTEST_SKIP() << "no PulseAudio";
  const auto server = SoundServer::start(SoundServer::Kind::PulseAudio);
  EXPECT_EQ(server.run(GetParam().command), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SoundServerCommandTest,
    ::testing::Values(Line{"Builtin", "command -v true >/dev/null && echo found", "found\n"},
                      Line{"Pipe", "echo quiet | tr a-z A-Z", "QUIET\n"},
                      Line{"SingleQuotes", "echo 'it'\\''s'", "it's\n"},
                      Line{"DoubleQuotes", "echo \"a  b\"", "a  b\n"},
                      Line{"ServerEnvironment", "test -n \"$PULSE_SERVER\" && echo set", "set\n"},
                      Line{"ServerAnswers", "pactl info >/dev/null && echo answered",
                           "answered\n"}),
    [](const ::testing::TestParamInfo<Line>& info) { return std::string(info.param.name); });

TEST(SoundServerCommand, AFailingCommandThrows) {
  if (!SoundServer::installed(SoundServer::Kind::PulseAudio)) GTEST_SKIP() << "no PulseAudio";
  const auto server = SoundServer::start(SoundServer::Kind::PulseAudio);
  EXPECT_THROW(server.run("echo no; exit 3"), std::runtime_error);
}

}  // namespace
}  // namespace vornix_test
