#include "diagnostics/panic.hpp"

#include "support/log.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace quenvale::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace log = support::log;

// Child processes start from a known environment and install the report there.
void install_for_test(bool backtrace) {
  ::unsetenv("XDG_SESSION_TYPE");
  ::unsetenv("XDG_CURRENT_DESKTOP");
  if (backtrace) {
    ::setenv("QUENVALE_BACKTRACE", "1", 1);
  } else {
    ::unsetenv("QUENVALE_BACKTRACE");
  }
  std::call_once(PANIC_HOOK, [] { install_panic_hook("t", "0.3.0"); });
}

constexpr const char* kDisabledPrefix =
    "Quenvale panic profile=t version=0\\.3\\.0 session_type=<unset> desktop=<unset> quenvale_backtrace=<unset> "
    "backtrace_status=Disabled message=";

class PanicReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // A death-test child runs SetUp again; it inherits the folder through the
  // environment so the parent can read what the child logged.
  void SetUp() override {
    if (const char* inherited = std::getenv(kDirVariable)) {
      dir_ = inherited;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "quenvale-panic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv(kDirVariable, pattern.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kDirVariable);
    fs::remove_all(dir_);
  }
  static constexpr const char* kDirVariable = "QUENVALE_PANIC_TEST_DIR";

  void log_to_file(log::Level program_level) const {
    log::Config config;
    config.program_level = program_level;
    config.to_stdout = false;
    config.file = dir_ / "quenvale.log";
    log::configure(config);
  }
  std::string logged() const {
    std::ifstream in(dir_ / "quenvale.log");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path dir_;
};

TEST_F(PanicReport, ExceptionThroughThreadGuardIsReported) {
  EXPECT_EXIT(
      {
        install_for_test(false);
        log_to_file(log::Level::info);
        bool completed = true;
        std::thread worker([&] { completed = run_guarded([] { throw std::runtime_error("boom"); }); });
        worker.join();
        std::_Exit(completed ? 0 : 7);
      },
      ::testing::ExitedWithCode(7), std::string(kDisabledPrefix) + ".*panic_test\\.cpp:[0-9]+:[0-9]+: boom\n");

  const std::string text = logged();
  EXPECT_NE(text.find("[quenvale_desktop::panic][ERROR] Quenvale panic profile=t version=0.3.0"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Quenvale panic backtrace:"), std::string::npos) << text;
}

// A fatal start-up step: the report names the file from the project's own
// folders on (never the build machine's), then the notice gets the text alone.
TEST_F(PanicReport, FatalWithNoticeReportsThenHandsTheTextOver) {
  EXPECT_EXIT(
      {
        install_for_test(false);
        const bool completed = run_guarded([] {
          fatal("open quenvale local database", support::make_error("disk I/O error"),
                [](const std::string& text) { std::fprintf(stderr, "notice: %s\n", text.c_str()); });
        });
        std::_Exit(completed ? 0 : 7);
      },
      ::testing::ExitedWithCode(7),
      std::string("^") + kDisabledPrefix +
          "tests/diagnostics/panic_test\\.cpp:[0-9]+:[0-9]+: open quenvale local database: disk I/O error\n"
          "thread 'main' panicked at tests/diagnostics/panic_test\\.cpp:[0-9]+:[0-9]+:\n"
          "open quenvale local database: disk I/O error\n"
          "notice: open quenvale local database: disk I/O error\n$");
}

TEST_F(PanicReport, PanicCarriesLocationAndRunsPreviousHook) {
  EXPECT_EXIT(
      {
        install_for_test(false);
        const bool completed = run_guarded([] { panic("invariant broken"); });
        std::_Exit(completed ? 0 : 7);
      },
      ::testing::ExitedWithCode(7),
      std::string(kDisabledPrefix) +
          ".*panic_test\\.cpp:[0-9]+:[0-9]+: invariant broken\nthread 'main' panicked at .*panic_test\\.cpp");
}

TEST_F(PanicReport, ReportReachesStandardErrorWhenProgramTargetsAreOff) {
  EXPECT_EXIT(
      {
        install_for_test(false);
        log_to_file(log::Level::off);
        run_guarded([] { panic("silent log"); });
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "backtrace_status=Disabled message=.*: silent log");
  EXPECT_EQ(logged().find("silent log"), std::string::npos);
}

TEST_F(PanicReport, BacktraceIsLoggedWhenSwitchedOn) {
  EXPECT_EXIT(
      {
        install_for_test(true);
        log_to_file(log::Level::info);
        run_guarded([] { panic("traced"); });
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "quenvale_backtrace=1 backtrace_status=Captured message=.*: traced");
  const std::string text = logged();
  EXPECT_NE(text.find("[ERROR] Quenvale panic backtrace:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("quenvale::diagnostics::panic"), std::string::npos) << text;
}

TEST_F(PanicReport, FatalSignalWritesTheLine) {
  EXPECT_EXIT(
      {
        install_for_test(false);
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), std::string(kDisabledPrefix) + "fatal signal SIGSEGV\n");
}

// The log of a program that a signal ended says so as its last line, in the
// log's own layout, after what it logged before.
TEST_F(PanicReport, FatalSignalLineEndsTheLogFile) {
  EXPECT_EXIT(
      {
        install_for_test(false);
        log_to_file(log::Level::info);
        log::info(log::target::kStartup, "before the fault");
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "fatal signal SIGSEGV\n");
  const std::string text = logged();
  const std::regex last(std::string(R"((.|\n)*before the fault\n\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])") +
                        R"(\[quenvale_desktop::panic\]\[ERROR\] )" + kDisabledPrefix + "fatal signal SIGSEGV\n");
  EXPECT_TRUE(std::regex_match(text, last)) << text;
}

TEST_F(PanicReport, UncaughtExceptionTerminatesWithReport) {
  EXPECT_EXIT(
      {
        install_for_test(false);
        std::thread([] { throw std::logic_error("escaped"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT),
      std::string(kDisabledPrefix) + ".*terminate called after an uncaught exception: escaped\n");
}

}  // namespace
}  // namespace quenvale::diagnostics
