/*
 * Runs the logger end to end and checks the bytes it leaves on disk or on standard output.
 * configure sets process-wide state that the free functions such as info and error then use, so a
 * test configures first, logs, and then reads the result back. The fixture gives a test its own
 * temporary folder and puts the default configuration back afterwards, so settings do not leak
 * into the next test. Level filtering, rotation, concurrent writers, file modes and an unopenable
 * file are covered this way.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quenvale::support::log {
namespace {

namespace fs = std::filesystem;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string;
    // dir_ is taken from it only after the call has filled in the real name.
    std::string pattern = (fs::temp_directory_path() / "quenvale-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Must come before remove_all, because the active configuration still names a file inside the
    // folder.
    configure(Config{});  // back to standard output only
    fs::remove_all(dir_);
  }

  // Standard output is off, so the file is the sole place the lines go. The default limit of 1 MiB
  // keeps tests that are not about rotation in one file: the 800 lines of the concurrency test,
  // about 71 bytes each, come to roughly 57 KB.
  void use_file(Level program_level, std::size_t rotate_bytes = 1'048'576) {
    Config config;
    config.program_level = program_level;
    config.to_stdout = false;
    config.file = dir_ / "logs" / "quenvale.log";
    config.rotate_bytes = rotate_bytes;
    configure(config);
  }

  // There is no flush before reading, so a line has to be in the file by the time the logging call
  // returns. A missing file reads as an empty string.
  std::string contents(const std::string& name = "quenvale.log") const {
    std::ifstream in(dir_ / "logs" / name);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path dir_;
};

TEST_F(LogFile, LineLayoutIsUtcWithUpperCaseLevels) {
  use_file(Level::trace);
  // The braces arrive through an argument and must come out unchanged; formatting the finished
  // message a second time would treat them as a placeholder.
  const std::string outside = "page {} text";
  warn(target::kWindow, "close request hides window to tray label={}", outside);
  error(target::kStartup, "failed");
  info(target::kStartup, "started");
  debug(target::kStartup, "detail");
  trace(target::kStartup, "fine");

  // Group 1 is the target, group 2 the level and group 3 the message. regex_match has to cover the
  // whole line, so stray text before the date fails too.
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([a-z_:]+)\]\[([A-Z]+)\] (.*))");
  std::istringstream lines(contents());
  std::vector<std::string> levels;
  std::string text;
  while (std::getline(lines, text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    levels.push_back(m[2]);
    if (levels.size() == 1) {
      EXPECT_EQ(m[1], "quenvale_desktop::window");
      EXPECT_EQ(m[3], "close request hides window to tray label=page {} text");
    }
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"WARN", "ERROR", "INFO", "DEBUG", "TRACE"}));
}

// Surrounding whitespace and letter case do not count, so "  WARNING " becomes "warning", an alias
// of warn. Unset, empty, unknown and non-ASCII values fall back to info instead of failing.
TEST(ProgramLevel, FromEnvValue) {
  struct Case {
    std::optional<std::string> value;
    Level expected;
  };
  const Case cases[] = {
      {std::nullopt, Level::info},
      {"  WARNING ", Level::warn},
      {"warn", Level::warn},
      {"verbose", Level::info},
      {"", Level::info},
      {"OFF", Level::off},
      {"error", Level::error},
      {"Debug", Level::debug},
      {"\ttrace\n", Level::trace},
      {"info", Level::info},
      {std::string("\xff"), Level::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(program_level_from_env_value(c.value), c.expected);
  }
}

// A program target is "quenvale_desktop" itself or that name followed by "::".
// "quenvale_desktopx::other" merely shares the prefix, so it follows the global info level, and
// its line is kept although the program level is off.
TEST_F(LogFile, OffSilencesProgramTargetsOnly) {
  use_file(Level::off);
  error(target::kStartup, "program line");
  error("quenvale_desktop", "bare program line");
  info("webkit", "host line");
  info("quenvale_desktopx::other", "not a program target");
  debug("webkit", "below the global level");
  const std::string text = contents();
  // This one search covers both error calls, since "bare program line" contains the same words.
  EXPECT_EQ(text.find("program line"), std::string::npos) << text;
  EXPECT_NE(text.find("[webkit][INFO] host line"), std::string::npos) << text;
  EXPECT_NE(text.find("not a program target"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the global level"), std::string::npos) << text;
}

TEST_F(LogFile, ProgramLevelOverridesGlobalDownwards) {
  use_file(Level::debug);
  debug(target::kSync, "program debug");
  debug("glib", "library debug");
  const std::string text = contents();
  EXPECT_NE(text.find("program debug"), std::string::npos);
  EXPECT_EQ(text.find("library debug"), std::string::npos);
}

// A line here takes at least 66 bytes, so at most three fit in 256 and 200 lines need at least 67
// files. Rotation therefore runs far past the five numbered files, and the oldest must be dropped.
// The size check means a file is rotated before a line would push it over the limit.
TEST_F(LogFile, RotationKeepsFiveFiles) {
  use_file(Level::info, 256);
  for (int i = 0; i < 200; ++i) info(target::kStorage, "line number {} with some padding text", i);
  for (const char* name :
       {"quenvale.log", "quenvale.1.log", "quenvale.2.log", "quenvale.3.log", "quenvale.4.log", "quenvale.5.log"}) {
    EXPECT_TRUE(fs::exists(dir_ / "logs" / name)) << name;
    EXPECT_LE(fs::file_size(dir_ / "logs" / name), 256u) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "quenvale.6.log"));
  EXPECT_NE(contents().find("line number 199 "), std::string::npos);
}

TEST_F(LogFile, ConcurrentWritersKeepWholeLines) {
  use_file(Level::info);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) info(target::kSync, "writer={} line={}", t, i);
    });
  }
  // Joining first guarantees that all 800 lines are written before the file is read; destroying a
  // joinable thread would also end the process.
  for (auto& w : writers) w.join();
  std::istringstream lines(contents());
  std::string text;
  int count = 0;
  const std::regex line(R"(\[[^\]]+\]\[[^\]]+\]\[quenvale_desktop::sync\]\[INFO\] writer=\d line=\d+)");
  while (std::getline(lines, text)) {
    ++count;
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
  EXPECT_EQ(count, 800);
}

// Keeps the nine permission bits. A missing path reports perms::unknown, which masks to 0777, so
// it cannot pass for 0600 or 0700.
unsigned mode_of(const fs::path& path) {
  std::error_code ec;
  return static_cast<unsigned>(fs::status(path, ec).permissions()) & 0777u;
}

// The log keeps paths and what the user did: only its user reads it, an older
// folder or file that was open to others included, and so every file a rotation starts.
TEST_F(LogFile, FolderAndFilesAreTheUsersAlone) {
  fs::create_directories(dir_ / "logs");
  // The modes are set explicitly because those given at creation depend on the umask.
  fs::permissions(dir_ / "logs", fs::perms(0755));
  std::ofstream(dir_ / "logs" / "quenvale.log") << "older line\n";
  std::ofstream(dir_ / "logs" / "quenvale.2.log") << "older rotated line\n";
  fs::permissions(dir_ / "logs" / "quenvale.log", fs::perms(0644));
  fs::permissions(dir_ / "logs" / "quenvale.2.log", fs::perms(0644));
  use_file(Level::info, 256);
  // Checked before anything is logged, so configure itself must tighten the modes, including that
  // of a rotated file it has no need to write.
  EXPECT_EQ(mode_of(dir_ / "logs"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "logs" / "quenvale.log"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "logs" / "quenvale.2.log"), 0600u);
  for (int i = 0; i < 40; ++i) info(target::kStorage, "line number {} with some padding text", i);
  for (const char* name : {"quenvale.log", "quenvale.1.log", "quenvale.2.log", "quenvale.3.log"}) {
    ASSERT_TRUE(fs::exists(dir_ / "logs" / name)) << name;
    EXPECT_EQ(mode_of(dir_ / "logs" / name), 0600u) << name;
  }
}

TEST_F(LogFile, NewFolderIsTheUsersAlone) {
  Config config;
  config.to_stdout = false;
  // Three levels are missing here, and the parents created on the way must be as private as the
  // last folder.
  config.file = dir_ / "state" / "app" / "logs" / "quenvale.log";
  configure(config);
  info(target::kStartup, "first line");
  for (const auto& folder : {dir_ / "state", dir_ / "state" / "app", dir_ / "state" / "app" / "logs"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(*config.file), 0600u);
}

// A log file that cannot be opened is named on standard error once; the other outputs keep
// every line and the caller never sees a failure.
TEST_F(LogFile, UnwritableFolderIsReportedAndTheOtherOutputsKeepLogging) {
  // A regular file in the place of a folder makes opening fail even for root, whom permission bits
  // would not stop.
  const fs::path blocker = dir_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  Config config;
  config.file = blocker / "quenvale.log";
  ::testing::internal::CaptureStderr();
  // The capture has to be running already, since the report comes from configure and not from the
  // first logged line.
  configure(config);
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("Quenvale log file unavailable path=" + config.file->string()), std::string::npos)
      << reported;

  ::testing::internal::CaptureStdout();
  info(target::kStartup, "still fine");
  // Pushes buffered output into the capture before it is read.
  flush();
  const std::string written = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(written.find("[quenvale_desktop::startup][INFO] still fine"), std::string::npos) << written;
  EXPECT_FALSE(fs::exists(config.file.value()));
}

}  // namespace
}  // namespace quenvale::support::log
