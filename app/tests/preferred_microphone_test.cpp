#include "vornix/preferred_microphone/preferred_microphone.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "preferred_microphone/store.hpp"
#include "support/fake_app.hpp"
#include "support/temp_folder.hpp"
#include "vornix/base/log.hpp"

namespace vornix::preferred_microphone {
namespace {

using vornix::testing::read_file;
using vornix::testing::TempFolder;
using vornix::testing::write_file;

std::size_t entries_in(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST(PreferredMicrophone, LivesInTheApplicationsConfigurationFolder) {
  TempFolder folder;
  vornix::testing::FakeApp app({"en"}, folder / "config");
  const auto file = folder / "config/com.kestovar.vornix/microphone";
  EXPECT_EQ(preferred_microphone_path(app.handle()), file);
  EXPECT_EQ(read_preferred_microphone(app.handle()), std::nullopt);
  // The first selection creates the configuration folder.
  store_preferred_microphone(app.handle(), "USB Mic");
  EXPECT_EQ(read_file(file), "USB Mic");
  EXPECT_EQ(read_preferred_microphone(app.handle()), "USB Mic");
  store_preferred_microphone(app.handle(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(PreferredMicrophone, NoHomeFolderMeansNoFile) {
  vornix::testing::FakeApp app({"en"}, std::nullopt);
  EXPECT_EQ(preferred_microphone_path(app.handle()), std::nullopt);
  EXPECT_EQ(read_preferred_microphone(app.handle()), std::nullopt);
  EXPECT_NO_THROW(store_preferred_microphone(app.handle(), "USB Mic"));
}

TEST(PreferredMicrophone, ReadsWhatTheFileHolds) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"plain name", "USB Mic", "USB Mic"},
      {"line break written by hand", "USB Mic\n", "USB Mic"},
      {"CR LF", "USB Mic\r\n", "USB Mic"},
      {"spaces around", "  Studio  Mic \t", "Studio  Mic"},
      {"only blanks", "  \n \r\n\t", std::nullopt},
      {"empty", "", std::nullopt},
      {"no-break spaces", "\u00A0Mic\u00A0", "Mic"},
      {"ideographic spaces", "\u3000Mic\u3000\u3000", "Mic"},
      {"other white space", "\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F\vMic\f", "Mic"},
      {"white space inside stays", "A\u00A0B C", "A\u00A0B C"},
      {"zero-width space is not white space", "\u200BMic\u200B", "\u200BMic\u200B"},
      {"accents", "Micrófono de la cámara", "Micrófono de la cámara"},
      {"invalid UTF-8", "Mic \xFF", std::nullopt},
      {"truncated sequence", "Mic \xC3", std::nullopt},
      {"overlong form", "\xC0\xA0Mic", std::nullopt},
      {"encoded surrogate", "Mic \xED\xA0\x80", std::nullopt},
      {"beyond U+10FFFF", "Mic \xF4\x90\x80\x80", std::nullopt},
      {"NUL is kept", std::string("A\0B", 3), std::string("A\0B", 3)},
      {"64 KiB in all", "Mic" + std::string(64 * 1024 - 3, ' '), "Mic"},
      {"more than 64 KiB", "Mic" + std::string(64 * 1024 - 2, ' '), std::nullopt},
  };
  TempFolder folder;
  const auto file = folder / "microphone";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.content);
    EXPECT_EQ(read(file), c.read);
  }
}

TEST(PreferredMicrophone, UnreadableFilesMeanNoPreference) {
  TempFolder folder;
  EXPECT_EQ(read(folder / "microphone"), std::nullopt);  // absent
  std::filesystem::create_directory(folder / "microphone");
  EXPECT_EQ(read(folder / "microphone"), std::nullopt);  // a folder
  EXPECT_EQ(read(std::nullopt), std::nullopt);           // no configuration folder
}

TEST(PreferredMicrophone, AFifoIsNeitherWaitedForNorRead) {
  TempFolder folder;
  const auto file = folder / "microphone";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // A writer that hands over a name as soon as someone opens the FIFO for reading.
  std::thread writer([&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "USB Mic", 7);
    ::close(fd);
  });
  EXPECT_EQ(read(file), std::nullopt);
  // Lets the writer through when the read above never opened the FIFO.
  const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  ::close(reader);
}

// Records the warnings written while it lives.
class WarningRecorder : vornix_base::log::Logger {
 public:
  WarningRecorder() {
    vornix_base::log::set_logger(this);
    vornix_base::log::set_max_level(vornix_base::log::LevelFilter::Warn);
  }
  ~WarningRecorder() override {
    vornix_base::log::set_max_level(vornix_base::log::LevelFilter::Off);
    vornix_base::log::set_logger(nullptr);
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  void write(vornix_base::log::Level level, std::string_view, std::string_view message) override {
    if (level == vornix_base::log::Level::Warn) messages_.emplace_back(message);
  }
  std::vector<std::string> messages_;
};

// Where the folder cannot be written: run in a child process that, when it is root (whom no
// folder mode stops), becomes an ordinary user first. Returns the child's exit status.
template <class Body>
int as_ordinary_user(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PreferredMicrophone, AFailedStoreLeavesOneWarningWithItsReason) {
  TempFolder folder;
  const auto locked = folder / "locked";
  const auto file = locked / "microphone";
  write_file(file, "Old Mic");
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  const int status = as_ordinary_user([&] {
    WarningRecorder warnings;
    store(file, "New Mic");
    ASSERT_EQ(warnings.messages().size(), 1u);
    EXPECT_NE(warnings.messages()[0].find(file.string()), std::string::npos)
        << warnings.messages()[0];
    EXPECT_NE(warnings.messages()[0].find("Permission denied"), std::string::npos)
        << warnings.messages()[0];
    store(file, std::nullopt);
    ASSERT_EQ(warnings.messages().size(), 2u);
    EXPECT_NE(warnings.messages()[1].find("Permission denied"), std::string::npos)
        << warnings.messages()[1];
  });
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(file), "Old Mic");
  EXPECT_EQ(entries_in(locked), 1u);

  // A file standing where the folder should be.
  WarningRecorder warnings;
  write_file(folder / "blocked", "x");
  store(folder / "blocked/microphone", "Mic");
  ASSERT_EQ(warnings.messages().size(), 1u);
  EXPECT_NE(warnings.messages()[0].find("Not a directory"), std::string::npos)
      << warnings.messages()[0];
  // What succeeds, and removing a file that is not there, leaves no record.
  store(folder / "microphone", "Mic");
  store(folder / "microphone", std::nullopt);
  store(folder / "microphone", std::nullopt);
  EXPECT_EQ(warnings.messages().size(), 1u);
}

TEST(PreferredMicrophone, StoresThroughASymbolicLinkAndKeepsIt) {
  struct Case {
    const char* name;
    // The link's text, relative to the temporary folder for an absolute link.
    std::string target;
    bool absolute;
  };
  const Case cases[] = {
      {"absolute link", "dotfiles/vornix/microphone", true},
      {"relative link", "../dotfiles/vornix/microphone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto target = folder / "dotfiles/vornix/microphone";
    const auto link = folder / "config/microphone";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(
        c.absolute ? folder / c.target : std::filesystem::path(c.target), link);

    // The link may lead to no file yet.
    store(link, "USB Mic");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), "USB Mic");
    store(link, "Headset");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), "Headset");
    EXPECT_EQ(read(link), "Headset");
    // The temporary file was made beside the target: nothing else in either folder.
    EXPECT_EQ(entries_in(target.parent_path()), 1u);
    EXPECT_EQ(entries_in(link.parent_path()), 1u);

    // The system default removes the target; the link stays for the next selection.
    store(link, std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(read(link), std::nullopt);
  }
}

TEST(PreferredMicrophone, StoresTheNameExactlyAndReadsItBackTrimmed) {
  TempFolder folder;
  // The first selection creates the missing folders.
  const auto file = folder / "config/com.kestovar.vornix/microphone";
  store(file, " USB Mic ");
  EXPECT_EQ(read_file(file), " USB Mic ");
  EXPECT_EQ(read(file), "USB Mic");
  // A new selection replaces the old one, also with a shorter name.
  store(file, "Mic");
  EXPECT_EQ(read_file(file), "Mic");
  // An empty name writes an empty file, which reads back as no preference.
  store(file, "");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(read(file), std::nullopt);
  // No temporary file is left beside it.
  EXPECT_EQ(entries_in(file.parent_path()), 1u);
}

TEST(PreferredMicrophone, NewFileAndFoldersGetTheUsualModes) {
  TempFolder folder;
  const mode_t mask = ::umask(022);
  const auto file = folder / "new/microphone";
  store(file, "Mic");
  ::umask(mask);
  struct stat file_status {};
  struct stat folder_status {};
  ASSERT_EQ(::stat(file.c_str(), &file_status), 0);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &folder_status), 0);
  EXPECT_EQ(file_status.st_mode & 0777, 0644u);
  EXPECT_EQ(folder_status.st_mode & 0777, 0755u);
}

TEST(PreferredMicrophone, SelectingTheSystemDefaultRemovesTheFile) {
  TempFolder folder;
  const auto file = folder / "microphone";
  store(file, "Mic");
  store(file, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read(file), std::nullopt);
  // Again, with no file: nothing changes on disk and nothing fails.
  EXPECT_NO_THROW(store(file, std::nullopt));
  EXPECT_EQ(entries_in(folder.path()), 0u);
  // And with a missing folder.
  EXPECT_NO_THROW(store(folder / "missing/microphone", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(PreferredMicrophone, FailuresAreSilent) {
  TempFolder folder;
  // The file's folder cannot be made: a file stands where it should be.
  write_file(folder / "blocked", "x");
  EXPECT_NO_THROW(store(folder / "blocked/microphone", "Mic"));
  EXPECT_EQ(read_file(folder / "blocked"), "x");
  // A folder stands where the file should be.
  std::filesystem::create_directory(folder / "microphone");
  EXPECT_NO_THROW(store(folder / "microphone", "Mic"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "microphone"));
  EXPECT_NO_THROW(store(folder / "microphone", std::nullopt));
  // Only the blocking file and folder remain: no temporary file is left behind.
  EXPECT_EQ(entries_in(folder.path()), 2u);
  // No configuration folder at all.
  EXPECT_NO_THROW(store(std::nullopt, "Mic"));
}

TEST(PreferredMicrophone, StoreCutShortBeforeTheRenameLeavesTheOldName) {
  TempFolder folder;
  const auto file = folder / "microphone";
  store(file, "Old Mic");
  // A process that dies between writing the new name and putting it in place.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    detail::replace_file(file, "New Microphone With A Longer Name", [] { ::_exit(7); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7) << "the store was not cut short before its rename";
  EXPECT_EQ(read(file), "Old Mic");
  EXPECT_EQ(read_file(file), "Old Mic");
  // The next store works despite the temporary file left behind.
  store(file, "Next Mic");
  EXPECT_EQ(read(file), "Next Mic");
}

TEST(PreferredMicrophone, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" ", ""},
      {"\t\n\v\f\r x \t\n\v\f\r ", "x"},
      {"\u00A0\u3000x\u3000\u00A0", "x"},
      {"\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200Ax", "x"},
      {"x\u0085", "x"},
      {"\u00A0", ""},
      {"é", "é"},
      {"\u3000é\u3000", "é"},
      {"\u00A1x\u00A1", "\u00A1x\u00A1"},  // inverted exclamation mark, not white space
      {"\u2030x", "\u2030x"},              // per mille, one past the white-space block
      {"\u200Bx", "\u200Bx"},
      {"\u180Ex", "\u180Ex"},  // Mongolian vowel separator: no longer white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace vornix::preferred_microphone
