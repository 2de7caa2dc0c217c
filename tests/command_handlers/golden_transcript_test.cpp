// Drives qv-invoke, a real process over a real store, through a capture
// session and compares its output with a recorded transcript. Generated ids
// and times are replaced by stable names before comparing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_fixture.hpp"
#include "desktop_app/dispatch.hpp"
#include "transcript_names.hpp"

namespace quenvale::command_handlers::testing {
namespace {

namespace fs = std::filesystem;

// Blank lines are dropped, so a trailing newline or a spacer line never counts as a request or an
// answer. A file that cannot be opened gives an empty list rather than an error, so callers check
// the size or emptiness themselves.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Wraps the text in single quotes, inside which the shell expands nothing. A quote in the text
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Paths with
// spaces or quotes therefore stay one word of the command.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(GoldenTranscript, CaptureSessionThroughQvInvoke) {
  test_support::TempDir folder;
  const fs::path data = QUENVALE_TEST_DATA_DIR "/commands";
  const auto requests = read_lines(data / "capture_flow.requests.jsonl");
  ASSERT_FALSE(requests.empty());

  // One object serves the whole session, so a name given to an id in one answer can stand for that
  // id in a later request.
  TranscriptNames normaliser;
  std::string transcript;
  const std::string db = (folder.path() / "quenvale.sqlite").string();
  // Each request gets a process of its own, and only the database file carries state from one to
  // the next.
  for (const auto& request : requests) {
    const fs::path in = folder.path() / "request.jsonl";
    const fs::path out = folder.path() / "answer.jsonl";
    // The temporary stream closes at the end of this statement, so the request is on disk before
    // the process reads it.
    std::ofstream(in) << normaliser.expand(request) << "\n";
    const std::string command = "QUENVALE_DB=" + shell_quote(db) + " " + shell_quote(QV_INVOKE_PATH) + " < " +
                                shell_quote(in.string()) + " > " + shell_quote(out.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << request;
    // The request goes in as written, with its placeholders, because the expanded one holds ids
    // that change from run to run.
    transcript += "> " + request + "\n";
    for (const auto& line : read_lines(out)) transcript += normaliser.normalise(line) + "\n";
  }

  const fs::path expected_path = data / "capture_flow.expected.txt";
  // Writing comes before reading back, so an update run compares the new file with itself and
  // passes.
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
    // The explicit length carries the text past the NUL, where a plain literal would end: 21 bytes
    // of JSON, the NUL, then 8 bytes from the space to the newline make 30.
    requests << std::string_view("{\"cmd\":\"list_spaces\"}\0 junk {\n", 30);
    requests << "{\"cmd\":\"list_spaces\"}\n";
  }
  const std::string command = "QUENVALE_DB=" + shell_quote((folder.path() / "q.sqlite").string()) + " " +
                              shell_quote(QV_INVOKE_PATH) + " < " + shell_quote(in.string()) + " > " +
                              shell_quote(out.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto lines = read_lines(out);
  ASSERT_EQ(lines.size(), 2U);
  // The valid JSON before the NUL must not be taken for the whole line. The refusal is an answer
  // like any other: the next line is still served and the exit status stays 0.
  EXPECT_EQ(lines[0], R"({"error":"qv-invoke: a request is an object with a text \"cmd\""})");
  EXPECT_TRUE(lines[1].starts_with(R"({"answer":[)")) << lines[1];
}

// Every command of the table, with the desktop program's set-up: Cloud Sync
// and backups run, a sign-in shows the address it opens, and nothing crashes.
TEST(QvInvoke, EveryCommandRunsHeadless) {
  test_support::TempDir folder;
  const fs::path archive = folder.path() / "backup.zip";
  // Commands that are not listed here are sent with an empty argument object.
  const std::map<std::string, nlohmann::json> args = {
      {"export_backup", {{"outputPath", archive.string()}}},
      {"import_backup", {{"inputPath", archive.string()}, {"confirmReplace", true}}},
      {"capture_item", {{"body", "kept"}, {"source", "cli"}}},
      {"get_insights", {{"now", 0}}},
  };
  std::vector<std::string> names;
  std::string requests;
  // A capture first, so the backup has something to carry.
  for (const std::string first : {"capture_item", "export_backup"}) {
    names.push_back(first);
    requests += nlohmann::json{{"cmd", first}, {"args", args.at(first)}}.dump() + "\n";
  }
  for (const auto& command : desktop_app::command_table()) {
    const std::string name(command.name);
    // These two are already queued at the front, and a second run would shift the answers against
    // the names.
    if (name == "capture_item" || name == "export_backup") continue;
    names.push_back(name);
    const auto given = args.find(name);
    requests +=
        nlohmann::json{{"cmd", name}, {"args", given != args.end() ? given->second : nlohmann::json::object()}}.dump() +
        "\n";
  }
  // Fails if the table lacks one of the two put first: 40 commands with only one of them would
  // give 39 + 2 = 41 names.
  ASSERT_EQ(names.size(), desktop_app::command_table().size());
  const fs::path in = folder.path() / "requests.jsonl";
  const fs::path out = folder.path() / "answers.jsonl";
  std::ofstream(in) << requests;
  // Cloud Sync and the updater point at a closed port on this machine.
  const std::string command =
      "QUENVALE_DB=" + shell_quote((folder.path() / "data" / "quenvale.sqlite").string()) +
      " QUENVALE_SYNC_API_BASE_URL=http://127.0.0.1:9/functions/v1 QUENVALE_SUPABASE_URL=http://127.0.0.1:9"
      " QUENVALE_SUPABASE_PUBLISHABLE_KEY=key QV_INVOKE_UPDATE_BASE_URL=http://127.0.0.1:9 " +
      shell_quote(QV_INVOKE_PATH) + " < " + shell_quote(in.string()) + " > " + shell_quote(out.string());
  ASSERT_EQ(std::system(command.c_str()), 0);

  // The answer or error of each request, and the addresses opened before it.
  std::map<std::string, std::string> answers;
  std::map<std::string, std::vector<std::string>> opened;
  // Answers carry no command name, so they are matched by order. The index moves only on an answer
  // or error, which leaves an opened address with the request still being served.
  std::size_t next = 0;
  for (const auto& line : read_lines(out)) {
    auto value = nlohmann::json::parse(line);
    if (value.contains("event")) continue;
    ASSERT_LT(next, names.size()) << line;
    if (value.contains("opened")) {
      opened[names[next]].push_back(value["opened"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(value.contains("answer") || value.contains("error")) << line;
    answers[names[next++]] = line;
  }
  ASSERT_EQ(next, names.size());
  for (const auto& name : names) {
    // An ordinary error is accepted here, since many commands run with empty arguments. Only a
    // missing answer or missing set-up fails.
    EXPECT_EQ(answers[name].find("did not answer"), std::string::npos) << name;
    EXPECT_EQ(answers[name].find("state not managed"), std::string::npos) << name << ": " << answers[name];
  }
  for (const char* answered : {"export_backup", "import_backup", "sync_status", "sync_sign_out", "sync_pause",
                               "sync_resume", "get_capture_preferences", "get_app_version"}) {
    EXPECT_TRUE(answers[answered].starts_with(R"({"answer":)")) << answered << ": " << answers[answered];
  }
  // The archive was written straight after the single capture, so it holds one item whatever the
  // commands in between did.
  EXPECT_NE(answers["import_backup"].find(R"("itemCount":1)"), std::string::npos) << answers["import_backup"];
  EXPECT_EQ(answers["sync_run_once"], R"({"error":"sign in before running Cloud Sync"})");
  ASSERT_EQ(opened["sync_begin_browser_auth"].size(), 1u) << answers["sync_begin_browser_auth"];
  EXPECT_TRUE(opened["sync_begin_browser_auth"][0].starts_with("http://127.0.0.1:"));
  EXPECT_NE(opened["sync_begin_browser_auth"][0].find("/auth/start?state="), std::string::npos);
  // Looking up a missing key would add it, but the lines above use only the sign-in's key, so a
  // size of 1 means no other command opened an address.
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace quenvale::command_handlers::testing
