#include "diagnostics/renderer_log.hpp"

#include "support/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quenvale::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace log = support::log;

class RendererLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quenvale-renderer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log::Config config;
    config.program_level = log::Level::info;
    config.to_stdout = false;
    config.file = dir_ / "quenvale.log";
    log::configure(config);
  }
  void TearDown() override {
    log::configure(log::Config{});
    fs::remove_all(dir_);
  }
  std::string logged() const {
    std::ifstream in(dir_ / "quenvale.log");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path dir_;
};

TEST_F(RendererLog, LevelsAndContext) {
  struct Case {
    const char* level;
    const char* message;
    std::optional<std::string> context;
    const char* expected_line;  // tail of the logged line
  };
  const Case cases[] = {
      {"info", "loaded", std::nullopt, "[quenvale_desktop::renderer][INFO] loaded\n"},
      {"warning", "slow", "view=queue", "[quenvale_desktop::renderer][WARN] slow context=view=queue\n"},
      {"warn", "w", "   ", "[quenvale_desktop::renderer][WARN] w\n"},
      {"error", "e", "", "[quenvale_desktop::renderer][ERROR] e\n"},
      {"error", "kept", "  lead", "[quenvale_desktop::renderer][ERROR] kept context=  lead\n"},
      {"info", "braces {} {:x} stay", std::nullopt, "[INFO] braces {} {:x} stay\n"},
      {"info", "one\r\nforged [x][y][quenvale_desktop::startup][INFO] two\x1b[0m", "c\n",
       "[INFO] one\\r\\nforged [x][y][quenvale_desktop::startup][INFO] two\\u{1b}[0m context=c\\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_line);
    ASSERT_TRUE(record_renderer_log(c.level, c.message, c.context).ok());
    const std::string text = logged();
    ASSERT_GE(text.size(), std::string(c.expected_line).size());
    EXPECT_EQ(text.substr(text.size() - std::string(c.expected_line).size()), c.expected_line);
  }
}

TEST_F(RendererLog, DebugIsDroppedAtInfo) {
  ASSERT_TRUE(record_renderer_log("debug", "quiet", std::nullopt).ok());
  EXPECT_EQ(logged().find("quiet"), std::string::npos);
}

TEST_F(RendererLog, UnknownLevelIsRefusedAndNothingLogged) {
  for (const char* level : {"Info", "fatal", "", " info"}) {
    auto result = record_renderer_log(level, "refused line", std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().full(), std::string("unsupported renderer log level: ") + level);
  }
  EXPECT_EQ(logged().find("refused line"), std::string::npos);
}

}  // namespace
}  // namespace quenvale::diagnostics
