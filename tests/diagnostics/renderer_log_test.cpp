#include "diagnostics/renderer_log.hpp"

#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

#include <fmt/core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
      // Line and paragraph separators split lines in some viewers; bidirectional
      // controls reorder what follows them. Other text outside ASCII stays.
      {"info", "a\u2028b\u2029c\u202ed\u2066e\u2069 f\u00e9\u2027\u202f", std::nullopt,
       "[INFO] a\\u{2028}b\\u{2029}c\\u{202e}d\\u{2066}e\\u{2069} f\u00e9\u2027\u202f\n"},
      // Every other format character too: the marks that reorder (U+200E,
      // U+200F, U+061C) and the invisible ones (U+FEFF, U+200B, U+E0041, a tag).
      {"info", "l\u200er\u200fa\u061cz\ufeffw\u200bt\U000E0041. \u0627\u0644", std::nullopt,
       "[INFO] l\\u{200e}r\\u{200f}a\\u{61c}z\\u{feff}w\\u{200b}t\\u{e0041}. \u0627\u0644\n"},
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

TEST_F(RendererLog, LongLinesAreCutBetweenCharactersWithAMarker) {
  const std::string fifty_mib(50u << 20, 'x');
  const auto marker = [](std::size_t whole) { return fmt::format(" [cut: {} bytes in all]", whole); };
  struct Case {
    std::string message;
    std::optional<std::string> context;
    std::string expected_end;
    // The cut fills the line up to its bound but for a character or an escape
    // that would not fit whole: a cut too early fails here, not only one too late.
    std::size_t expected_bytes;
  };
  // A marker naming five digits takes 26 bytes: the line's room ends inside the first accent.
  const std::size_t room = kRendererLineBytes - 26;
  std::string accents;
  for (int n = 0; n < 20; ++n) accents += "\u00e9";
  const std::string page_context = "source=window.error filename=app.js line=3";
  const Case cases[] = {
      {fifty_mib, std::nullopt, "xxx" + marker(fifty_mib.size()), kRendererLineBytes},
      // The cut falls inside a two-byte character, which is left out whole.
      {std::string(room - 1, 'y') + accents, std::nullopt, "y" + marker(room - 1 + 40), kRendererLineBytes - 1},
      {"short", fifty_mib, "xxx" + marker(5 + 9 + fifty_mib.size()), kRendererLineBytes},
      // Escapes count: a line of control characters is cut by what it becomes,
      // five bytes each, of which 3,271 fit beside a 25-byte marker.
      {std::string(8000, '\x01'), std::nullopt, "\\u{1}" + marker(8000), 3271 * 5 + marker(8000).size()},
      // The page cuts a huge text first and marks it: the line is cut once,
      // its one marker naming the sizes the page's texts had.
      {std::string(kRendererLineBytes - marker(60000).size(), 'b') + marker(60000), page_context,
       "bbb" + marker(60000 + 9 + page_context.size()), kRendererLineBytes},
      {"head" + marker(99999), "view=queue", "head context=view=queue" + marker(99999 + 9 + 10),
       std::string("head context=view=queue").size() + marker(99999 + 9 + 10).size()},
      {"short", std::string(100, 'c') + marker(70000), "short context=" + std::string(100, 'c') + marker(5 + 9 + 70000),
       5 + 9 + 100 + marker(5 + 9 + 70000).size()},
      // A marker naming fewer bytes than stand before it is the text's own.
      {"abcdefgh" + marker(3), std::nullopt, "abcdefgh" + marker(3), 8 + marker(3).size()},
  };
  for (const auto& c : cases) {
    log::configure(log::Config{.program_level = log::Level::info, .to_stdout = false, .file = dir_ / "cut.log"});
    ASSERT_TRUE(record_renderer_log("info", c.message, c.context).ok());
    std::ifstream in(dir_ / "cut.log");
    std::string line;
    std::getline(in, line);
    const std::string body = line.substr(line.find("[INFO] ") + 7);
    EXPECT_EQ(body.size(), c.expected_bytes);
    EXPECT_TRUE(body.ends_with(c.expected_end)) << body.substr(body.size() - std::min<std::size_t>(80, body.size()));
    EXPECT_EQ(body.find(" [cut: "), body.rfind(" [cut: ")) << "one marker";
    EXPECT_TRUE(support::text::is_valid_utf8(body));
    fs::remove(dir_ / "cut.log");
  }
  log::configure(log::Config{.program_level = log::Level::info, .to_stdout = false, .file = dir_ / "quenvale.log"});
  const std::string whole(kRendererLineBytes, 'z');
  ASSERT_TRUE(record_renderer_log("info", whole, std::nullopt).ok());
  EXPECT_NE(logged().find("[INFO] " + whole + "\n"), std::string::npos) << "a line of just the bound is kept whole";
}

// Secrets, addresses and home paths a page logs never reach the log: each
// word that holds one is redacted, in the message and the context.
TEST_F(RendererLog, PrivateWordsAreRedactedBeforeTheyAreWritten) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEyMyJ9.c2lnbmF0dXJlLXZhbHVl";
  struct Case {
    std::string message;
    std::optional<std::string> context;
    std::string expected;  // the logged body
    std::string never;     // a part of the secret
  };
  const Case cases[] = {
      {"session " + jwt + " loaded", std::nullopt, "session [redacted] loaded", "eyJhbGciOiJIUzI1NiJ9"},
      {"refresh failed", "url=https://auth.example/t?refresh_token=r3fr3sh-s3cr3t&x=1",
       "refresh failed context=[redacted]", "r3fr3sh"},
      {"Authorization: Bearer abcdefghijklmnop done", std::nullopt, "Authorization: [redacted] [redacted] done",
       "abcdefghijklmnop"},
      {"open /root/notes/plan.txt failed", std::nullopt, "open [redacted] failed", "plan.txt"},
      {R"({"path":"\/home\/alice\/x.png"})", std::nullopt, "[redacted]", "alice"},
      {"mail alice@example.com now", std::nullopt, "mail [redacted] now", "alice@"},
      {"path %2Fhome%2Falice%2Fx", std::nullopt, "path [redacted]", "alice"},
      {R"(moved \u002Fhome\u002Falice\u002Fy.txt and &#47;home&#47;bob)", std::nullopt,
       "moved [redacted] and [redacted]", "alice"},
      {"peer 192.168.1.44:8080 or [fe80::1ff:fe23:4567:890a] at 12:30:45", std::nullopt,
       "peer [redacted] or [redacted] at 12:30:45", "192.168"},
      {"read ~/private/diary.txt for bob+tag@b\u00fccher.example", std::nullopt, "read [redacted] for [redacted]",
       "diary"},
      {"a plain line, kept as it is", "view=queue", "a plain line, kept as it is context=view=queue", "\x01"},
  };
  for (const auto& c : cases) {
    log::configure(log::Config{.program_level = log::Level::info, .to_stdout = false, .file = dir_ / "private.log"});
    ASSERT_TRUE(record_renderer_log("info", c.message, c.context).ok());
    std::ifstream in(dir_ / "private.log");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.substr(line.find("[INFO] ") + 7), c.expected) << c.message;
    EXPECT_EQ(line.find(c.never), std::string::npos) << line;
    fs::remove(dir_ / "private.log");
  }
}

// A word the line's bound cuts is left out rather than half-written: its
// first half is no longer what the redaction knows. Redacted words leave room
// for what stood near the bound.
TEST_F(RendererLog, AWordTheBoundCutsIsLeftOut) {
  const std::string token = "eyJ" + std::string(3000, 'a') + "." + std::string(3000, 'b') + ".sig";
  const std::string address = "alice@example.com";
  std::string message = token + " " + std::string(10365, 'p') + " " + address;
  ASSERT_EQ(message.find(address) + 10, kRendererLineBytes + 1) << "the bound falls inside the address";
  ASSERT_TRUE(record_renderer_log("info", message, std::nullopt).ok());
  const std::string text = logged();
  EXPECT_EQ(text.find("alice@"), std::string::npos) << text.substr(text.size() - 120);
  EXPECT_NE(text.find("[INFO] [redacted] ppp"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("ppp [cut: {} bytes in all]\n", message.size())), std::string::npos);
}

// Rotation keeps its files near their size when pages send huge lines.
TEST_F(RendererLog, HugeLinesKeepRotatedFilesSmall) {
  const std::string mib(1u << 20, 'q');
  for (int n = 0; n < 80; ++n) ASSERT_TRUE(record_renderer_log("warn", mib, std::nullopt).ok());
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_LE(fs::file_size(entry.path()), std::size_t{1'048'576}) << entry.path();
  }
}

TEST_F(RendererLog, IntakeBoundsTheRateAndCountsWhatItDropped) {
  support::ManualMonotonicClock clock;
  RendererLogIntake intake(clock);
  const auto burst = static_cast<int>(RendererLogIntake::kBurst);
  for (int n = 0; n < burst + 50; ++n) ASSERT_TRUE(intake.record("info", fmt::format("line {}", n), {}).ok());
  EXPECT_NE(logged().find(fmt::format("line {}\n", burst - 1)), std::string::npos);
  EXPECT_EQ(logged().find(fmt::format("line {}\n", burst)), std::string::npos);
  // An unknown level is still refused while lines are dropped.
  EXPECT_FALSE(intake.record("fatal", "x", {}).ok());

  clock.advance(std::chrono::milliseconds(100));  // one line's worth
  ASSERT_TRUE(intake.record("error", "after the pause", {}).ok());
  ASSERT_TRUE(intake.record("error", "no room yet", {}).ok());
  const std::string text = logged();
  const auto count = text.find("[WARN] dropped 50 page log lines over the rate bound of 10 a second\n");
  ASSERT_NE(count, std::string::npos) << text.substr(text.size() - 300);
  EXPECT_NE(text.find("[ERROR] after the pause\n", count), std::string::npos);
  EXPECT_EQ(text.find("no room yet"), std::string::npos);
}

}  // namespace
}  // namespace quenvale::diagnostics
