// Runs the built desktop program and checks how start-up resolves the profile.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int exit_code = -1;
  std::string output;
};

// `env` is a list of NAME=value words; the program gets a fresh HOME.
ProgramRun run_desktop(const std::string& env, const std::string& redirect) {
  const std::string command =
      "env -u QUENVALE_DB -u QUENVALE_LOG_LEVEL " + env + " '" QUENVALE_BINARY_DIR "/src/quenvale-desktop' " + redirect;
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) run.output += buffer.data();
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

class DesktopStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quenvale-startup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(DesktopStartup, BadProfileIsFatal) {
  const ProgramRun run = run_desktop("HOME=" + home_.string() + " QUENVALE_PROFILE=Bad", "2>&1 1>/dev/null");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.output.find("resolve quenvale runtime profile: invalid QUENVALE_PROFILE=Bad: profile name must use "
                            "lowercase letters, digits, and '-' only"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(home_ / ".local")) << "nothing is written before the profile is known";
}

// Without a display the program cannot start, and finds that out before it
// makes anything of its own on disk: no data folder, no database, no log folder.
TEST_F(DesktopStartup, WithoutDisplayStopsBeforeAnythingIsWritten) {
  const ProgramRun run = run_desktop("-u DISPLAY -u WAYLAND_DISPLAY HOME=" + home_.string() + " QUENVALE_PROFILE=work",
                                     "2>&1 1>/dev/null");
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_NE(run.output.find("error while running Quenvale: open the display: no X11 or Wayland display could be "
                            "opened"),
            std::string::npos)
      << run.output;
  // (Without XDG_RUNTIME_DIR the toolkit itself makes its fallback ~/.cache; that is not ours.)
  EXPECT_FALSE(fs::exists(home_ / ".local")) << "the program wrote its data or log folder";
}

// A Linux program answers these on the terminal, without a display, and writes nothing.
TEST_F(DesktopStartup, VersionAndHelpAnswerWithoutADisplay) {
  struct Case {
    const char* argument;
    const char* expected_start;
  };
  for (const Case& c :
       {Case{"--version", "quenvale-desktop 0.3.0\n"}, Case{"--help", "Usage: quenvale-desktop [--quick-capture]\n"}}) {
    SCOPED_TRACE(c.argument);
    const ProgramRun run =
        run_desktop("-u DISPLAY -u WAYLAND_DISPLAY HOME=" + home_.string(), std::string(c.argument) + " 2>&1");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output.rfind(c.expected_start, 0), 0u) << run.output;
    EXPECT_EQ(run.output.find("panic"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(home_ / ".local"));
  }
  const ProgramRun help = run_desktop("-u DISPLAY HOME=" + home_.string(), "--help");
  for (const char* option : {"--quick-capture", "--version", "--help"}) {
    EXPECT_NE(help.output.find(std::string("  ") + option), std::string::npos) << option;
  }
}

}  // namespace
