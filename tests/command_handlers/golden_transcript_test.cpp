// Drives qv-invoke, a real process over a real store, through a capture
// session and compares its output with a recorded transcript. Generated ids
// and times are replaced by stable names before comparing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "command_fixture.hpp"

namespace quenvale::command_handlers::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Replaces generated ids by "@item1", "@space1", ... in order of first appearance, and times by "<time>".
class Normaliser {
 public:
  std::string normalise(const std::string& text) {
    static const std::regex id(R"((item|space_type|space|asset)_[0-9a-f]{32})");
    static const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), id);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out += text.substr(last, static_cast<std::size_t>(it->position()) - last);
      out += name_of((*it)[0].str(), (*it)[1].str());
      last = static_cast<std::size_t>(it->position() + it->length());
    }
    out += text.substr(last);
    return std::regex_replace(out, time, "<time>");
  }

  // The request with its placeholders turned back into the real ids.
  std::string expand(std::string request) const {
    for (const auto& [raw, name] : names_) {
      for (std::size_t at = request.find('"' + name + '"'); at != std::string::npos;
           at = request.find('"' + name + '"', at)) {
        request.replace(at + 1, name.size(), raw);
      }
    }
    return request;
  }

 private:
  std::string name_of(const std::string& raw, const std::string& kind) {
    auto it = names_.find(raw);
    if (it != names_.end()) return it->second;
    std::string name = "@" + kind + std::to_string(++counts_[kind]);
    names_.emplace(raw, name);
    return name;
  }
  std::map<std::string, std::string> names_;
  std::map<std::string, int> counts_;
};

TEST(GoldenTranscript, CaptureSessionThroughQvInvoke) {
  test_support::TempDir folder;
  const fs::path data = QUENVALE_TEST_DATA_DIR "/commands";
  const auto requests = read_lines(data / "capture_flow.requests.jsonl");
  ASSERT_FALSE(requests.empty());

  Normaliser normaliser;
  std::string transcript;
  const std::string db = (folder.path() / "quenvale.sqlite").string();
  for (const auto& request : requests) {
    const fs::path in = folder.path() / "request.jsonl";
    const fs::path out = folder.path() / "answer.jsonl";
    std::ofstream(in) << normaliser.expand(request) << "\n";
    const std::string command = "QUENVALE_DB=" + shell_quote(db) + " " + shell_quote(QV_INVOKE_PATH) + " < " +
                                shell_quote(in.string()) + " > " + shell_quote(out.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << request;
    transcript += "> " + request + "\n";
    for (const auto& line : read_lines(out)) transcript += normaliser.normalise(line) + "\n";
  }

  const fs::path expected_path = data / "capture_flow.expected.txt";
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) std::ofstream(expected_path) << transcript;
  std::ifstream expected_in(expected_path);
  std::stringstream expected;
  expected << expected_in.rdbuf();
  EXPECT_EQ(transcript, expected.str());
}

TEST(QvInvoke, RefusesARequestLineWithBytesAfterANul) {
  test_support::TempDir folder;
  const fs::path in = folder.path() / "request.jsonl";
  const fs::path out = folder.path() / "answer.jsonl";
  {
    std::ofstream requests(in, std::ios::binary);
    requests << std::string_view("{\"cmd\":\"list_spaces\"}\0 junk {\n", 30);
    requests << "{\"cmd\":\"list_spaces\"}\n";
  }
  const std::string command = "QUENVALE_DB=" + shell_quote((folder.path() / "q.sqlite").string()) + " " +
                              shell_quote(QV_INVOKE_PATH) + " < " + shell_quote(in.string()) + " > " +
                              shell_quote(out.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto lines = read_lines(out);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], R"({"error":"qv-invoke: a request is an object with a text \"cmd\""})");
  EXPECT_TRUE(lines[1].starts_with(R"({"answer":[)")) << lines[1];
}

}  // namespace
}  // namespace quenvale::command_handlers::testing
