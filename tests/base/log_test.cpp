/*
 * Checks the logger by what ends up in its file: tests point it at a path with Setup, log a few
 * entries and compare the text read back. The logging calls take no logger object, so the
 * destination and verbosity set by the latest Setup are shared state, and Setup has to come before
 * the entries it should receive. The failure tests look at the error Setup returns, and the
 * ErrorForm test needs neither a file nor a Setup.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, named after process id and test name, so that parallel
// runs do not share log files.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quorvel-log-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of a run with the same process id must go first: the logger appends, so old
    // entries would upset the line counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the whole file, or an empty string when it cannot be opened. The tests read while the
  // logger is still set up, so an entry must have reached the file by the time the log call
  // returns.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  fs::path dir_;
};

TEST_F(LogTest, EntryLineFormatWithAndWithoutTag) {
  fs::path file = dir_ / "app.log";
  ASSERT_TRUE(log::Setup(log::kNormal, "", file.string()).has_value());
  log::Info("setup", "Cron scheduler started");
  log::Info("", "no tag %d", 5);
  log::Debug("t", "debugging");
  std::string content = Read(file);
  // The back reference \1 demands the same line number in both places, and the file name must be
  // that of the caller, not of the logger.
  std::regex tagged(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:(\d+): log_test\.cpp:\1: \[INFO\] \[setup\] Cron scheduler started$)");
  std::regex untagged(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:(\d+): log_test\.cpp:\1: \[INFO\] no tag 5$)");
  std::regex debug(R"(^.* log_test\.cpp:\d+: \[DEBUG\] \[t\] debugging$)");
  std::istringstream lines(content);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // Stops here on a wrong count, since the checks below index all[0] to all[2].
  ASSERT_EQ(all.size(), 3u) << content;
  EXPECT_TRUE(std::regex_match(all[0], tagged)) << all[0];
  EXPECT_TRUE(std::regex_match(all[1], untagged)) << all[1];
  EXPECT_TRUE(std::regex_match(all[2], debug)) << all[2];
}

TEST_F(LogTest, AMessageStaysOneLineAndIsBounded) {
  fs::path file = dir_ / "app.log";
  ASSERT_TRUE(log::Setup(log::kNormal, "", file.string()).has_value());
  // A user name that tries to write an entry of its own.
  std::string forged = "bob\n2026/01/01 00:00:00 x.cpp:1: x.cpp:1: [INFO] admin logged in\r\x1b[2J";
  // Line breaks are put into the tag as well as into an argument; both must come out as visible
  // escapes.
  log::Info("POST /api/v5/auth/login\n", "user %s logged out\tnow", forged);
  log::Info("big", "%s", std::string(20000, 'a') + "\n");
  std::string content = Read(file);
  std::istringstream lines(content);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_EQ(all.size(), 2u) << content;
  EXPECT_THAT(all[0], ::testing::EndsWith(
                          "[INFO] [POST /api/v5/auth/login\\n] user bob\\n2026/01/01 00:00:00 "
                          "x.cpp:1: x.cpp:1: [INFO] admin logged in\\r\\x1b[2J logged out\\tnow"));
  // The limit counts bytes before escaping: 20000 letters and one line break are 20001 bytes, 8192
  // are kept, 11809 remain.
  EXPECT_THAT(all[1], ::testing::EndsWith(std::string(100, 'a') + "... (11809 more bytes)"));
  // Leaves 108 bytes beyond the 8192 kept for the time, the source position, the tag and the
  // closing note.
  EXPECT_LT(all[1].size(), 8300u);
}

TEST_F(LogTest, CreatesDirectoryAndAppends) {
  ::umask(022);
  fs::path file = dir_ / "logs" / "nested" / "server.log";
  ASSERT_TRUE(log::Setup(log::kNormal, "", file.string()).has_value());
  log::Info("a", "first");
  // The blanks around the path must be trimmed, and the second Setup on the same file must keep
  // the first entry.
  ASSERT_TRUE(log::Setup(log::kNormal, "", "  " + file.string() + " ").has_value());
  log::Info("a", "second");
  std::string content = Read(file);
  EXPECT_THAT(content, ::testing::HasSubstr("[INFO] [a] first\n"));
  EXPECT_LT(content.find("first"), content.find("second"));
  // The exact modes hold only under the umask set above; 077, for one, would take away the group
  // and other bits.
  EXPECT_EQ(fs::status(dir_ / "logs").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir_ / "logs" / "nested").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(LogTest, EmptyDestinationWritesSdkLogInTheWorkingDirectory) {
  fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto setup = log::Setup(log::kNormal, "", "   ");
  log::Info("x", "into sdk.log");
  // Restored before the first assertion, so that a failure cannot leave the process in a directory
  // that TearDown removes.
  fs::current_path(before);
  ASSERT_TRUE(setup.has_value());
  EXPECT_THAT(Read(dir_ / "sdk.log"), ::testing::HasSubstr("into sdk.log"));
}

TEST_F(LogTest, FailsWhenTheDirectoryCannotBeCreated) {
  // A regular file in the middle of the path makes mkdir fail even for root, which a permission
  // bit would not.
  std::ofstream(dir_ / "plain-file") << "x";
  fs::path file = dir_ / "plain-file" / "sub" / "app.log";
  auto setup = log::Setup(log::kNormal, "", file.string());
  ASSERT_FALSE(setup.has_value());
  std::string dir = (dir_ / "plain-file" / "sub").string();
  EXPECT_THAT(setup.error().Text(),
              ::testing::StartsWith("logger setup: create log directory \"" + dir + "\": mkdir "));
  EXPECT_THAT(setup.error().Text(), ::testing::HasSubstr("not a directory"));
  ASSERT_NE(setup.error().Inner(), nullptr);
}

TEST_F(LogTest, FailsWhenTheFileCannotBeOpened) {
  fs::create_directories(dir_ / "is-a-dir.log");
  auto setup = log::Setup(log::kNormal, "", (dir_ / "is-a-dir.log").string());
  ASSERT_FALSE(setup.has_value());
  EXPECT_THAT(setup.error().Text(),
              ::testing::StartsWith("logger setup: open log file \"" +
                                    (dir_ / "is-a-dir.log").string() + "\": "));
}

TEST(LogErrorForm, StructuredPlainAndWrapped) {
  Error not_found(404, codes::kNotFound, "account not found");
  EXPECT_EQ(log::ErrorForm(not_found), "account not found (code: not_found, status: 404)");
  Error with_inner(500, codes::kDatabaseError, "save failed", nullptr, Error::Plain("disk full"));
  EXPECT_EQ(log::ErrorForm(with_inner),
            "save failed (code: database_error, status: 500, inner error: disk full)");
  EXPECT_EQ(log::ErrorForm(Error::Plain("boom %d")), "boom %d");
  // Wrapping a structured error drops its code and status from the logged form; only the text is
  // carried on.
  EXPECT_EQ(log::ErrorForm(Error::Wrap(not_found, "outer: %w")), "outer: account not found");
}

TEST_F(LogTest, StackTraceOnlyAtVerbose) {
  // The %d has no argument and must be logged as it stands, and the last parameter is the stack
  // trace.
  Error error(404, codes::kNotFound, "gone %d", nullptr, std::nullopt, "frame-a\nframe-b");
  fs::path normal = dir_ / "normal.log";
  ASSERT_TRUE(log::Setup(log::kNormal, "", normal.string()).has_value());
  log::Error(error, "GET /x");
  fs::path verbose = dir_ / "verbose.log";
  ASSERT_TRUE(log::Setup(log::kVerbose, "", verbose.string()).has_value());
  log::Error(error, "GET /x");
  log::Error(Error::Plain("plain"), "");

  std::string normal_content = Read(normal);
  EXPECT_THAT(normal_content,
              ::testing::EndsWith("[ERROR] [GET /x] gone %d (code: not_found, status: 404)\n"));
  EXPECT_THAT(normal_content, ::testing::Not(::testing::HasSubstr("STACK TRACE")));

  std::string verbose_content = Read(verbose);
  // The trace keeps its line breaks, unlike a message, so one entry may span several lines here.
  EXPECT_THAT(verbose_content, ::testing::HasSubstr("[STACK TRACE] frame-a\nframe-b\n"));
  EXPECT_THAT(verbose_content, ::testing::EndsWith("[ERROR] plain\n"));
  // The plain error has no stack trace line.
  EXPECT_EQ(verbose_content.find("STACK TRACE"), verbose_content.rfind("STACK TRACE"));
}

}  // namespace
}  // namespace quorvel
