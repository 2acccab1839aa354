/*
 * Checks that DfParams::from_bytes unpacks a gzip-compressed tar archive into three network byte
 * buffers and a parsed INI config. Members are matched only by their exact last path component,
 * and any other name is warned about and skipped. RecordingLogger installs itself as the global
 * log sink for one test's lifetime, so tests can assert on the warning, info and debug records the
 * loader emits. Archives are built in memory with build_archive. Recoverable failures come back as
 * an error value with a message and causes, while a bad version.txt is thrown as FatalError.
 */
#include "vornix/enhance/df_params.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive_builder.hpp"
#include "vornix/base/fatal.hpp"
#include "vornix/base/log.hpp"

namespace vornix_enhance {
namespace {

using testing::build_archive;
using testing::kFullConfig;
namespace log = vornix_base::log;

// Reinterprets the bytes as chars without conversion, so a network buffer compares directly with
// the plain string placed in the archive.
std::string as_text(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A fixed seed gives the same bytes on every run. Random data does not compress, so the gzip
// stream stays large enough for a cut at its midpoint to land inside the member.
std::string random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  // The char cast keeps only the low byte of each 32-bit generator output.
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Captures the records of one test; the program itself never installs a logger.
class RecordingLogger : public log::Logger {
 public:
  // Opens every level down to Trace, so no record the loader writes is filtered before reaching
  // records.
  RecordingLogger() {
    log::set_logger(this);
    log::set_max_level(log::LevelFilter::Trace);
  }
  // Turns the level filter off and detaches this object, so the next test starts without a sink.
  ~RecordingLogger() override {
    log::set_max_level(log::LevelFilter::Off);
    log::set_logger(nullptr);
  }
  // The target argument is dropped; only the level and the message text are kept, in arrival
  // order.
  void write(log::Level level, std::string_view, std::string_view message) override {
    records.emplace_back(level, std::string(message));
  }
  std::vector<std::pair<log::Level, std::string>> records;
};

TEST(DfParams, MembersAreRecognisedByTheirLastPathComponentInAnyFolder) {
  // The empty prefix puts members at the archive root; the other prefixes show that folders are
  // ignored for matching.
  for (const std::string folder : {"", "tmp/export/", "a/b/c/"}) {
    const auto archive = build_archive({{folder + "enc.onnx", "ENCODER"},
                                        {folder + "erb_dec.onnx", "ERB"},
                                        {folder + "df_dec.onnx", "DF"},
                                        {folder + "config.ini", kFullConfig}});
    const auto params = DfParams::from_bytes(archive);
    ASSERT_TRUE(params.has_value()) << folder << ": " << params.error().describe();
    EXPECT_EQ(as_text(params->encoder_onnx), "ENCODER") << folder;
    EXPECT_EQ(as_text(params->erb_decoder_onnx), "ERB") << folder;
    EXPECT_EQ(as_text(params->df_decoder_onnx), "DF") << folder;
    const IniSection* df = params->config.find_section("df");
    ASSERT_NE(df, nullptr) << folder;
    EXPECT_EQ(df->find("hop_size"), "480") << folder;
  }
}

TEST(DfParams, OtherNamesAreSkippedWithAWarning) {
  RecordingLogger logger;
  // Each decoy differs from enc.onnx only by case, a prefix or a suffix, so only an exact,
  // case-sensitive last component is accepted.
  const auto archive = build_archive({{"models/ENC.ONNX", "upper"},
                                      {"xenc.onnx", "prefixed"},
                                      {"enc.onnx.bak", "suffixed"},
                                      {"enc.onnx", "real"}});
  const auto params = DfParams::from_bytes(archive);
  ASSERT_TRUE(params.has_value()) << params.error().describe();
  EXPECT_EQ(as_text(params->encoder_onnx), "real");
  const std::vector<std::string> expected = {
      "Found non-matching item in model tar file: \"models/ENC.ONNX\"",
      "Found non-matching item in model tar file: \"xenc.onnx\"",
      "Found non-matching item in model tar file: \"enc.onnx.bak\""};
  // Only Warn records are compared, so records at other levels do not affect the check.
  std::vector<std::string> warnings;
  for (const auto& [level, message] : logger.records) {
    if (level == log::Level::Warn) warnings.push_back(message);
  }
  // Vector equality also checks order: warnings appear in archive member order.
  EXPECT_EQ(warnings, expected);
}

TEST(DfParams, MissingMembersLeaveEmptyValues) {
  // A lone member is not an error: absent networks stay empty buffers and the absent config stays
  // an empty document.
  const auto params = DfParams::from_bytes(build_archive({{"erb_dec.onnx", "ERB"}}));
  ASSERT_TRUE(params.has_value()) << params.error().describe();
  EXPECT_TRUE(params->config.empty());
  EXPECT_TRUE(params->encoder_onnx.empty());
  EXPECT_EQ(as_text(params->erb_decoder_onnx), "ERB");
  EXPECT_TRUE(params->df_decoder_onnx.empty());
}

TEST(DfParams, ASecondConfigReplacesTheFirstCompletely) {
  const auto params = DfParams::from_bytes(build_archive(
      {{"config.ini", "[df]\nsr = 16000\nnb_df = 64\n"}, {"b/config.ini", "[df]\nsr = 48000\n"}}));
  ASSERT_TRUE(params.has_value()) << params.error().describe();
  const IniSection* df = params->config.find_section("df");
  ASSERT_NE(df, nullptr);
  EXPECT_EQ(df->find("sr"), "48000");
  EXPECT_FALSE(df->find("nb_df").has_value());
}

TEST(DfParams, ARepeatedNetworkNameAppendsItsBytes) {
  const auto params = DfParams::from_bytes(
      build_archive({{"a/df_dec.onnx", "first"}, {"b/df_dec.onnx", "second"}}));
  ASSERT_TRUE(params.has_value()) << params.error().describe();
  EXPECT_EQ(as_text(params->df_decoder_onnx), "firstsecond");
}

TEST(DfParams, VersionIsOnlyRecorded) {
  RecordingLogger logger;
  const auto params =
      DfParams::from_bytes(build_archive({{"version.txt", "DeepFilterNet3 epoch 120"}}));
  ASSERT_TRUE(params.has_value()) << params.error().describe();
  // Exactly one Info record shows the version text is only logged, not stored or checked further.
  ASSERT_EQ(logger.records.size(), 1u);
  EXPECT_EQ(logger.records[0].first, log::Level::Info);
  EXPECT_EQ(logger.records[0].second, "Loading model with id: DeepFilterNet3 epoch 120");
}

TEST(DfParams, AVersionThatIsNotUtf8IsFatal) {
  // The trailing two bytes cannot occur in UTF-8, and unlike a bad config this failure is thrown
  // rather than returned.
  const auto archive = build_archive({{"version.txt", "id \xff\xfe"}});
  try {
    (void)DfParams::from_bytes(archive);
    FAIL() << "no fatal error";
  } catch (const vornix_base::FatalError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Could not read version.txt: stream did not contain valid UTF-8");
  }
}

// message is compared with the error's top-level text, and first_cause with the first entry of
// causes().
struct FailureCase {
  std::string name;
  std::vector<std::byte> bytes;
  std::string message;
  std::string first_cause;  // empty: no check
};

TEST(DfParams, FailuresCarryTheirContext) {
  const std::string big = random_bytes(300000, 7);
  const auto whole = build_archive({{"config.ini", kFullConfig}, {"enc.onnx", big}});
  // With whole at N bytes, the first N/2 are kept; config.ini is small and comes first, so the cut
  // falls inside enc.onnx's random data.
  const std::vector<std::byte> cut_in_network(whole.begin(), whole.begin() + whole.size() / 2);
  const std::string plain = "this is not a gzip stream at all, just some text bytes";
  const std::vector<std::byte> not_gzip(
      reinterpret_cast<const std::byte*>(plain.data()),
      reinterpret_cast<const std::byte*>(plain.data()) + plain.size());
  const FailureCase cases[] = {
      {"not gzip", not_gzip, "Could not open model tar entry.", ""},
      {"empty input", {}, "Could not open model tar entry.", ""},
      {"bare tar", build_archive({{"config.ini", kFullConfig}}, false),
       "Could not open model tar entry.", "not a gzip stream"},
      {"config not UTF-8",
       build_archive({{"config.ini",
                       "[df]\nsr = 4\xff"
                       "8000\n"}}),
       "Could not load config from tar file.", "stream did not contain valid UTF-8"},
      {"config not INI", build_archive({{"config.ini", "[df]\nsr = 48000\njust words\n"}}),
       "Could not load config from tar file.", "syntax error on line 3"},
      {"config section unclosed", build_archive({{"config.ini", "[df\nsr = 48000\n"}}),
       "Could not load config from tar file.", "syntax error on line 1"},
  };
  for (const FailureCase& c : cases) {
    const auto params = DfParams::from_bytes(c.bytes);
    ASSERT_FALSE(params.has_value()) << c.name;
    EXPECT_EQ(params.error().message(), c.message) << c.name << ": " << params.error().describe();
    if (!c.first_cause.empty()) {
      ASSERT_FALSE(params.error().causes().empty()) << c.name;
      EXPECT_EQ(params.error().causes().front(), c.first_cause) << c.name;
    }
  }
  // A stream that breaks off inside a network fails with the read error itself, no context.
  const auto truncated = DfParams::from_bytes(cut_in_network);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_TRUE(truncated.error().causes().empty()) << truncated.error().describe();
  EXPECT_NE(truncated.error().message(), "Could not open model tar entry.");
}

TEST(DfParams, TheBuiltInArchive) {
  RecordingLogger logger;
  // Loads the archive built into the library; one Debug record is all it writes.
  const DfParams params = DfParams::default_model();
  // The pax headers in front of each member are not members: no warning, only the load record.
  ASSERT_EQ(logger.records.size(), 1u);
  EXPECT_EQ(logger.records.front().first, log::Level::Debug);
  EXPECT_EQ(logger.records.front().second, "Loading model DeepFilterNet3_onnx.tar.gz");
  // Exact byte sizes of the embedded networks; any change to the embedded archive must update
  // them.
  EXPECT_EQ(params.encoder_onnx.size(), 1954042u);
  EXPECT_EQ(params.erb_decoder_onnx.size(), 3292397u);
  EXPECT_EQ(params.df_decoder_onnx.size(), 3339362u);
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } keys[] = {{"df", "sr", "48000"},
              {"df", "fft_size", "960"},
              {"df", "hop_size", "480"},
              {"df", "nb_erb", "32"},
              {"df", "nb_df", "96"},
              {"df", "norm_tau", "1"},
              {"df", "df_order", "5"},
              {"df", "df_lookahead", "2"},
              {"df", "min_nb_erb_freqs", "2"},
              {"deepfilternet", "conv_lookahead", "2"},
              {"deepfilternet", "conv_ch", "64"},
              {"train", "model", "deepfilternet3"},
              {"train", "device", ""}};
  // The device key exists with an empty value, which find reports as an empty string rather than
  // as absent.
  for (const auto& key : keys) {
    const IniSection* section = params.config.find_section(key.section);
    ASSERT_NE(section, nullptr) << key.section;
    EXPECT_EQ(section->find(key.key), key.value) << key.section << " " << key.key;
  }
  // A key missing from a present section yields an empty optional.
  EXPECT_FALSE(params.config.find_section("df")->find("norm_alpha").has_value());
}

}  // namespace
}  // namespace vornix_enhance
