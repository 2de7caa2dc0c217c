// Runs the built contracts tool as a process over small source fixtures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop_app/dispatch.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

// POSIX asks the program to declare this itself. It is handed to posix_spawn in run(), so the tool
// inherits the test process's environment unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A status of -1 means the tool could not be started or was ended by a signal. Exit codes run from
// 0 to 255, so neither can be mistaken for a normal exit.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string and raises no error. A missing checked-in
// file therefore shows up as a mismatch against the tool's output.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test works in its own directory, which holds the source fixtures as well as the captured
// stdout and stderr. A fixture must not be named "stdout" or "stderr", because run() truncates
// those files.
class ContractsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes that run at the same time, and the test name
    // separates tests within one process.
    dir_ = fs::temp_directory_path() / ("qv-contracts-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a run that died before TearDown could have left files under the
    // same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writing the same name again replaces the content, which lets the table tests reuse one file
  // for every case. Binary mode keeps the bytes as given, including invalid UTF-8.
  std::string fixture(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool can be started on the file.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // argv[0] is the given name; the program is always the built tool.
  ToolRun run(std::vector<std::string> args, const std::string& argv0 = "quenvale-contracts") {
    args.insert(args.begin(), argv0);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or change from here until the
    // process has been spawned. This is why argv0 is inserted first.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = (dir_ / "stdout").string();
    const std::string err_path = (dir_ / "stderr").string();
    // The child's output goes to files and not to pipes, so nobody has to drain it while waiting
    // and a long output cannot block the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC keeps the output of an earlier run in the same test from showing through behind a
    // shorter one.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ToolRun r;
    // posix_spawn returns an error number directly, so 0 is the only success. It takes the path as
    // it stands, without a PATH search, which leaves argv[0] free to be any name.
    if (posix_spawn(&pid, QUENVALE_CONTRACTS_PATH, &actions, nullptr, argv.data(), environ) == 0) {
      int wstatus = 0;
      ::waitpid(pid, &wstatus, 0);
      // The exit code has a meaning only after a normal exit; a crash is reported as -1.
      r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The files are read after waitpid, when the child can no longer be writing to them.
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
  }

  // The compact form of the tool's output for one fixture.
  std::string signatures_of(const std::string& source) {
    // The text is parsed and dumped again to drop the layout, so expectations stay on one line.
    // The ordered type keeps the keys as the tool wrote them: command, args, return_type.
    const ToolRun r = run({"export-command-signatures", fixture("f.cpp", source)});
    // This has to be EXPECT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_EQ(r.status, 0) << r.err;
    // With exceptions switched off, bad JSON gives a discarded value. It becomes "<invalid>",
    // which equals no expected text, so the case fails and the loop goes on.
    auto parsed = quenvale::support::json::Ordered::parse(r.out, nullptr, false);
    return parsed.is_discarded() ? "<invalid>" : parsed.dump();
  }

  fs::path dir_;
};

// Compared byte for byte, including the newline at the end.
constexpr const char* kUsage =
    "usage: quenvale-contracts <export-types|export-command-signatures|export-local-migrations>\n";

// Misuse of the command line exits with 2, whereas input that cannot be read or parsed exits with
// 1 in the tests below. Subcommand names match exactly: neither "Export-Types" nor "export-types "
// is accepted.
TEST_F(ContractsTool, UsageAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string argv0;
    int status;
    std::string err;
  };
  // The last two rows start the tool under another argv[0]. The usage text still says
  // quenvale-contracts, so the name is fixed and not taken from the invocation.
  const std::vector<Case> cases{
      {{}, "quenvale-contracts", 2, kUsage},
      {{""}, "quenvale-contracts", 2, kUsage},
      {{"Export-Types"}, "quenvale-contracts", 2, kUsage},
      {{"export-types "}, "quenvale-contracts", 2, kUsage},
      {{"bogus"}, "/some/other-name", 2, kUsage},
      {{"export-command-signatures"}, "renamed", 2, "usage: quenvale-contracts export-command-signatures <paths...>\n"},
  };
  for (const auto& c : cases) {
    const ToolRun r = run(c.args, c.argv0);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    // Usage goes to stderr alone, so a redirect of stdout into a generated file never picks it up.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ContractsTool, ExportTypesIgnoresFurtherArgumentsAndMatchesTheFrontEndFile) {
  const ToolRun plain = run({"export-types"});
  // The byte 0xff is not valid UTF-8. An ignored argument must not be decoded either, or this run
  // would fail.
  const ToolRun extra = run({"export-types", "--anything", "\xff"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(extra.status, 0);
  EXPECT_EQ(plain.out, extra.out);
  // This pins the start of the text independently of the checked-in file, so regenerating that
  // file cannot hide a change to the first type.
  EXPECT_TRUE(plain.out.starts_with("type QueueId = \"inbox\" | \"questions\";"));
  EXPECT_EQ(plain.out, slurp(fs::path(QUENVALE_SOURCE_DIR) / "frontend/src/contracts.ts"))
      << "regenerate it: quenvale-contracts export-types > frontend/src/contracts.ts";
}

TEST_F(ContractsTool, ExportLocalMigrationsPrintsEveryMigration) {
  // The versions go from 3 to 5, so the tool prints the recorded numbers and does not count rows.
  // A new migration, or a changed name, checksum or order, has to be entered here by hand.
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"version\": 1,\n"
      "    \"name\": \"baseline_self_healing_schema\",\n"
      "    \"checksum\": \"5faf7dc7e2f69fb72eba3646610a1fee5d33cce8b17d5383700018ea16e4115a\"\n"
      "  },\n"
      "  {\n"
      "    \"version\": 2,\n"
      "    \"name\": \"maintained_view_counts\",\n"
      "    \"checksum\": \"88cfaf64e28b1ec61a2500af6af94a570ba97e53cfdba1ce7d3c097837bc4ef9\"\n"
      "  },\n"
      "  {\n"
      "    \"version\": 3,\n"
      "    \"name\": \"search_recency_and_short_terms\",\n"
      "    \"checksum\": \"75e5af27a16d2263139b94c7a995ac6f7afcbc66368c270b6a796a0bb8909ca0\"\n"
      "  },\n"
      "  {\n"
      "    \"version\": 5,\n"
      "    \"name\": \"insights_run_versions\",\n"
      "    \"checksum\": \"7af541ec949da29ee255c9605375966545093da0f67bebf09c82e10c51cdac1a\"\n"
      "  },\n"
      "  {\n"
      "    \"version\": 6,\n"
      "    \"name\": \"insights_run_tallies\",\n"
      "    \"checksum\": \"57f8b644e41a6168068a6705971d221604c3be544c4f95215ea75197cb6bc645\"\n"
      "  }\n"
      "]\n";
  const ToolRun r = run({"export-local-migrations", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

// The tests that use signatures_of lose the whitespace, so the layout is pinned here: two spaces
// per level, an empty args list kept on one line, and a newline at the end. Commands follow source
// order.
TEST_F(ContractsTool, PrettyLayoutOfSignatures) {
  const ToolRun r =
      run({"export-command-signatures", fixture("a.cpp",
                                                "namespace q {\n[[quenvale::command]] R f(A a) { return {}; }\n"
                                                "[[quenvale::command]] void g() {}\n}\n")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "[\n  {\n    \"command\": \"f\",\n    \"args\": [\n      {\n        \"name\": \"a\",\n"
            "        \"cpp_type\": \"A\"\n      }\n    ],\n    \"return_type\": \"R\"\n  },\n"
            "  {\n    \"command\": \"g\",\n    \"args\": [],\n    \"return_type\": \"void\"\n  }\n]\n");
  // A source without commands is a success with an empty array, not an error.
  EXPECT_EQ(run({"export-command-signatures", fixture("empty.cpp", "int x = 1;\n")}).out, "[]\n");
}

// A command is a function definition that carries the quenvale::command attribute and sits at file
// scope or directly in one named namespace block. `namespace a::b {` counts as one block and is
// visited, while `namespace a { namespace b {` is not.
TEST_F(ContractsTool, WhichFunctionsAreCommands) {
  // Each row pairs a source with its compact JSON. The accepted rows show what is normalised: a
  // repeated attribute gives one entry, `(void)` gives no arguments, and a trailing return type
  // replaces `auto`, so `-> X<T>` is reported as "X < T >".
  const std::vector<std::pair<std::string, std::string>> cases{
      // nested namespace, class body, anonymous namespace and extern block are not visited
      {"namespace a { namespace b { [[quenvale::command]] void f() {} } }", "[]"},
      {"struct S { [[quenvale::command]] void f() {} };", "[]"},
      {"namespace { [[quenvale::command]] void f() {} }", "[]"},
      {"extern \"C++\" { [[quenvale::command]] void f() {} }", "[]"},
      {"[[command]] void f() {}", "[]"},
      {"[[quenvale::command]] void declared_only();", "[]"},
      {"[[quenvale::command(\"x\")]] void f() {}", R"([{"command":"f","args":[],"return_type":"void"}])"},
      {"[[::quenvale::command]] void f() {}", R"([{"command":"f","args":[],"return_type":"void"}])"},
      {"[[nodiscard, quenvale::command]] [[quenvale::command]] static inline int f(void) { return 0; }",
       R"([{"command":"f","args":[],"return_type":"int"}])"},
      {"namespace a::b { template <class T = int> [[quenvale::command]] auto f(T t) -> X<T> { return {}; } }",
       R"([{"command":"f","args":[{"name":"t","cpp_type":"T"}],"return_type":"X < T >"}])"},
      // a wildcard parameter in a function that is no command is ignored
      {"void helper(int) {}\nint _unused(int _) { return 0; }", "[]"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(signatures_of(source), expected) << source;
}

// Type text is rebuilt from tokens, so the spacing of the source does not matter: `A<B<C>,D>b`
// gives the name b and the type "A < B < C > , D >". Default values are dropped.
TEST_F(ContractsTool, ParameterNamesAndTypeText) {
  // The source is full of traps. The attribute in the line comment must not count, the directive
  // follows a block comment on its line, the comma in `f(1, 2)` must not split a parameter, and
  // the braces in the raw string and the character literal must not end the body.
  const std::string source =
      "// line comment with [[quenvale::command]] void no() {}\n"
      "/* block */ #define X 1\n"
      "#include <string>\n"
      "[[quenvale::command]] std::vector<std::string>f(const std::string& a, A<B<C>,D>b,\n"
      "    A <\n B > c, std::map<K, V>* d, std::function<void(int,int)> e, int g = f(1, 2),\n"
      "    std::array<int, 4> &&h) { auto s = R\"x(})x\"; char q = '}'; return {}; }\n";
  EXPECT_EQ(signatures_of(source), R"([{"command":"f","args":[)"
                                   R"({"name":"a","cpp_type":"const std :: string &"},)"
                                   R"({"name":"b","cpp_type":"A < B < C > , D >"},)"
                                   R"({"name":"c","cpp_type":"A < B >"},)"
                                   R"({"name":"d","cpp_type":"std :: map < K , V > *"},)"
                                   R"({"name":"e","cpp_type":"std :: function < void (int , int) >"},)"
                                   R"({"name":"g","cpp_type":"int"},)"
                                   R"({"name":"h","cpp_type":"std :: array < int , 4 > &&"}],)"
                                   R"("return_type":"std :: vector < std :: string >"}])");
  // The `>>` token has to be split into two closing brackets, or the nested template would never
  // be closed.
  EXPECT_EQ(signatures_of("[[quenvale::command]] A<B<C>> f() { return {}; }"),
            R"([{"command":"f","args":[],"return_type":"A < B < C > >"}])");
}

// Two kinds of failure share one format. Commands whose parameters cannot be exported are named,
// and broken source text is located by line and column, both counted from 1. The broken sources
// contain no command, so a file is checked in full even when it would export nothing.
TEST_F(ContractsTool, ParseFailures) {
  // A parameter needs a usable name because that name is exported, so a missing name, `_` and a
  // structured binding are all refused. A qualified name such as `S::f` is treated as a member
  // function, like an explicit `this` parameter. In the third line of the mismatch case, `(` is
  // character 21 and `}` is character 25, hence 3:21 and 3:25.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[[quenvale::command]] void f(int) {}", "f has unsupported command parameter pattern"},
      {"[[quenvale::command]] void f(int _) {}", "f has unsupported command parameter pattern"},
      {"[[quenvale::command]] void f(const std::string&) {}", "f has unsupported command parameter pattern"},
      {"[[quenvale::command]] void f(auto [a, b]) {}", "f has unsupported command parameter pattern"},
      {"[[quenvale::command]] void S::f(int a) {}",
       "f uses self parameter, which is not supported for Quenvale command export"},
      {"[[quenvale::command]] void f(this S self) {}",
       "f uses self parameter, which is not supported for Quenvale command export"},
      {"void ok() {}\n\nint main() { return (1; }", "3:25: mismatched closing `}` for `(` opened at 3:21"},
      {"void f() {}\n/* open", "2:1: unterminated block comment"},
      {"const char* s = \"open\n;", "1:17: unterminated string literal"},
      {"auto s = R\"d(never closed)\";", "1:10: unterminated raw string literal"},
      {"namespace a {\nvoid f() {}\n", "1:13: unclosed `{`"},
  };
  for (const auto& [source, message] : cases) {
    const std::string path = fixture("bad.cpp", source);
    const ToolRun r = run({"export-command-signatures", path});
    EXPECT_EQ(r.status, 1) << source;
    // The message repeats the path exactly as it was passed on the command line.
    EXPECT_EQ(r.err, "failed to parse " + path + ": " + message + "\n") << source;
    EXPECT_EQ(r.out, "");
  }
}

// Nothing reaches stdout unless every file succeeds. The good file comes first in each failing
// run, bar the one for the directory, so a tool that printed as it went would be caught.
TEST_F(ContractsTool, AllOrNothingOverSeveralFiles) {
  const std::string good = fixture("good.cpp", "[[quenvale::command]] void f() {}");
  const std::string wildcard = fixture("wild.cpp", "[[quenvale::command]] void w(int) {}");
  const std::string missing = (dir_ / "missing.cpp").string();
  // 0xe9 is an accented letter in Latin-1. In UTF-8 it opens a three-byte sequence, and the
  // newline after it cannot continue one.
  const std::string invalid = fixture("latin1.cpp", "// caf\xe9\n");

  ToolRun r = run({"export-command-signatures", good, wildcard});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  // Two of these files would fail. The missing one comes first and is the one reported.
  r = run({"export-command-signatures", good, missing, wildcard});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to read " + missing + ": No such file or directory (os error 2)\n");

  r = run({"export-command-signatures", good, invalid});
  EXPECT_EQ(r.err, "failed to read " + invalid + ": stream did not contain valid UTF-8\n");

  // On Linux a directory can be opened for reading, but reading from it fails, so this case covers
  // an error that comes after a successful open.
  r = run({"export-command-signatures", dir_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "failed to read " + dir_.string() + ": Is a directory (os error 21)\n");

  // A path given twice is read twice and its command listed twice. The command table is stricter
  // and refuses a repeated name.
  r = run({"export-command-signatures", good, good});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(quenvale::support::json::Value::parse(r.out).size(), 2u);

  // Only a non-zero status and an empty stdout are required here; the exact code and message for a
  // path that is not UTF-8 are left open.
  r = run({"export-command-signatures", good, "bad-\xff.cpp"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// The handler sources the page's command table is written from, in the order scripts/contracts.sh gives.
std::vector<std::string> handler_sources() {
  std::vector<std::string> paths;
  // Only files directly in the folder are taken; subfolders are not searched.
  for (const auto& e : fs::directory_iterator(fs::path(QUENVALE_SOURCE_DIR) / "src/command_handlers")) {
    if (e.path().extension() == ".cpp") paths.push_back(e.path().string());
  }
  paths.push_back((fs::path(QUENVALE_SOURCE_DIR) / "src/feedback/feedback.cpp").string());
  // Directory iteration has no defined order, while the generated file is compared byte for byte.
  // Sorting full paths makes the order repeatable and puts src/command_handlers before
  // src/feedback.
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST_F(ContractsTool, TheCheckedInCommandTableIsTheToolsOutput) {
  std::vector<std::string> args{"export-command-table"};
  for (const auto& path : handler_sources()) args.push_back(path);
  const ToolRun r = run(args);
  // A failed run has an empty stdout, so the test stops here with the tool's own message and does
  // not go on to a useless comparison with the whole file.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, slurp(fs::path(QUENVALE_SOURCE_DIR) / "frontend/src/bridge/commands.generated.ts"))
      << "a command's signature changed on one side only; regenerate the page's copy: scripts/contracts.sh";
}

// The extra argument shows that this subcommand takes no paths and ignores what follows it.
TEST_F(ContractsTool, TheCheckedInPageLimitsAreTheToolsOutput) {
  const ToolRun r = run({"export-page-limits", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, slurp(fs::path(QUENVALE_SOURCE_DIR) / "frontend/src/bridge/limits.generated.ts"))
      << "a limit changed on the native side; regenerate the page's copy: scripts/contracts.sh";
}

// The comparison with the checked-in file catches a stale copy. The loop after it ties the output
// to kErrorKinds directly, so a kind the tool leaves out is found even if the file was
// regenerated.
TEST_F(ContractsTool, TheCheckedInFailureKindsAreTheToolsOutput) {
  const ToolRun r = run({"export-failure-kinds", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, slurp(fs::path(QUENVALE_SOURCE_DIR) / "frontend/src/bridge/failureKinds.generated.ts"))
      << "an error kind changed on the native side; regenerate the page's copy: scripts/contracts.sh";
  // Every kind reaches the page under a name of its own.
  std::set<std::string_view> names;
  for (const auto kind : quenvale::support::kErrorKinds) {
    // insert reports false for a name already in the set, which exposes two kinds that share one
    // name.
    EXPECT_TRUE(names.insert(quenvale::support::error_kind_name(kind)).second)
        << quenvale::support::error_kind_name(kind);
    // The quotes on both sides matter: without the closing one, a name would also be found as the
    // beginning of a longer name.
    EXPECT_NE(r.out.find(fmt::format("\n  | \"{}\"", quenvale::support::error_kind_name(kind))), std::string::npos);
  }
}

// One row of the table for a one-command fixture: the argument object and the answer.
TEST_F(ContractsTool, CommandTableTypes) {
  // Each row gives a signature and the page's view of it. Parameters such as AppState, AppHandle
  // and CallingWindow vanish, the others become camelCase keys, and both integer types become
  // number. An optional argument may be left out or null (`spaceTypeId?: string | null`), whereas
  // an optional answer is only `| null`. Some types change their name, as SearchPage does to
  // SearchItemsAnswer.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Answer<void> f()", "[Record<string, never>, null]"},
      {"Answer<std::string> f(const AppState& state, AppHandle app)", "[Record<string, never>, string]"},
      {"Answer<core::ConsumableItem> f(std::string item_id, bool starred, std::int64_t width, std::uint64_t limit)",
       "[{ itemId: string; starred: boolean; width: number; limit: number }, ConsumableItem]"},
      {"Answer<std::optional<core::ConsumableItem>> f(std::optional<std::string> space_type_id)",
       "[{ spaceTypeId?: string | null }, ConsumableItem | null]"},
      {"Answer<std::vector<core::Space>> f(std::vector<std::string> item_ids)",
       "[{ itemIds: Array<string> }, Array<Space>]"},
      {"command_handlers::Answer<core::CaptureAssetDraftInput> f(std::vector<core::CaptureAssetDraftInput> assets)",
       "[{ assets: Array<CaptureAssetDraft> }, CaptureAssetDraft]"},
      {"Answer<app_updates::AppUpdateCheckResult> f(UpdateService& service, CallingWindow window)",
       "[Record<string, never>, AppUpdateCheckResult]"},
      {"Answer<core::SearchPage> f()", "[Record<string, never>, SearchItemsAnswer]"},
      {"Answer<core::ItemPage> f()", "[Record<string, never>, ItemPageAnswer]"},
      {"Answer<CaptureSupport> f(const DesktopServices& desktop)", "[Record<string, never>, CaptureSupport]"},
  };
  for (const auto& [signature, row] : cases) {
    // The fixture is only read, never compiled, so an empty body is enough even where an answer is
    // declared.
    const ToolRun r = run({"export-command-table", fixture("f.cpp", "[[quenvale::command]] " + signature + " {}\n")});
    EXPECT_EQ(r.status, 0) << signature << ": " << r.err;
    // The newlines at both ends make the search match a whole line, so extra text around the row
    // fails.
    EXPECT_NE(r.out.find("\n  f: " + row + ";\n"), std::string::npos) << signature << "\n" << r.out;
    EXPECT_NE(r.out.find("export const commandNames = [\n  \"f\",\n] as const;\n"), std::string::npos) << r.out;
  }
  // Every answer is a generated declaration: the table imports nothing.
  const ToolRun page =
      run({"export-command-table", fixture("p.cpp",
                                           "[[quenvale::command]] Answer<core::ViewCounts> "
                                           "c() {}\n[[quenvale::command]] Answer<core::InsightsSummary> p() {}\n")});
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("  p: [Record<string, never>, InsightsSummaryAnswer];\n"), std::string::npos) << page.out;
  EXPECT_EQ(page.out.find("import"), std::string::npos) << page.out;
}

// The table needs a page type for every argument and answer, so it refuses signatures that the
// plain export accepts, such as a `const std::string&` parameter. The message says whether the
// answer or a named argument is at fault.
TEST_F(ContractsTool, CommandTableRefusals) {
  // `void` is valid as an answer, where it becomes null, but not as an argument. A repeated name
  // is refused because the rows are keyed by command name.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[[quenvale::command]] CommandReply f() {}",
       "f declares no answer type: its return type is `CommandReply`, not Answer<T>"},
      {"[[quenvale::command]] Answer<core::Unknown> f() {}", "f answer: no page type for `core :: Unknown`"},
      {"[[quenvale::command]] Answer<void> f(std::map<K, V> m) {}", "f argument m: no page type for `std :: map`"},
      {"[[quenvale::command]] Answer<void> f(void v) {}", "f argument v: no page type for `void`"},
      {"[[quenvale::command]] Answer<void> f(const std::string& s) {}",
       "f argument s: no page type for `const std :: string &`"},
      {"[[quenvale::command]] Answer<void> f() {}\n[[quenvale::command]] Answer<void> f() {}", "f is declared twice"},
  };
  for (const auto& [source, message] : cases) {
    const ToolRun r = run({"export-command-table", fixture("bad.cpp", source)});
    EXPECT_EQ(r.status, 1) << source;
    EXPECT_EQ(r.err, "failed to write the command table: " + message + "\n") << source;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(run({"export-command-table"}).err, "usage: quenvale-contracts export-command-table <paths...>\n");
  const std::string missing = (dir_ / "missing.cpp").string();
  // Read errors keep their own wording and do not get the "failed to write the command table"
  // prefix.
  EXPECT_EQ(run({"export-command-table", missing}).err,
            "failed to read " + missing + ": No such file or directory (os error 2)\n");
}

// Turns space_type_id into spaceTypeId: each underscore is dropped and raises the next character.
// Several in a row act as one, and a leading one would capitalise the first letter.
std::string camel_case(const std::string& snake) {
  std::string out;
  bool upper = false;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

// The dispatcher reads each handler's JSON arguments under the camelCase of
// the handler's parameter names; parameters the host supplies have no key.
TEST_F(ContractsTool, DispatcherKeysAreTheHandlersParameterNames) {
  std::vector<std::string> args{"export-command-signatures"};
  // The feedback command lives beside its module, which the command handlers cannot link back to.
  for (const char* folder : {"src/command_handlers", "src/feedback"}) {
    for (const auto& e : fs::directory_iterator(fs::path(QUENVALE_SOURCE_DIR) / folder)) {
      if (e.path().extension() == ".cpp") args.push_back(e.path().string());
    }
  }
  // The subcommand is already in args, so a size of 1 means that no source was found. Without this
  // check the test would continue with nothing to compare.
  ASSERT_GT(args.size(), 1U) << "no command handler sources found";
  const ToolRun r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto signatures = quenvale::support::json::Value::parse(r.out);
  // These are matched as whole strings in the tool's token spacing. A host type spelled another
  // way, for example without const, counts as a JSON argument and makes the key comparison fail.
  const std::vector<std::string> host_supplied{
      "const AppState &",        "AppHandle",       "CallingWindow",        "host :: Host &", "DesktopServices &",
      "const DesktopServices &", "UpdateService &", "const UpdateService &"};

  // Keys stay in parameter order, so the comparison below also fails when the dispatcher lists the
  // right keys in another order.
  std::map<std::string, std::vector<std::string>> keys_by_command;
  for (const auto& s : signatures) {
    std::vector<std::string> keys;
    for (const auto& a : s["args"]) {
      const auto type = a["cpp_type"].get<std::string>();
      if (std::find(host_supplied.begin(), host_supplied.end(), type) == host_supplied.end()) {
        keys.push_back(camel_case(a["name"].get<std::string>()));
      }
    }
    // emplace keeps the first entry and reports false when two handlers export the same command
    // name.
    EXPECT_TRUE(keys_by_command.emplace(s["command"].get<std::string>(), keys).second) << s["command"];
  }
  // Both directions are checked in one pass. Each dispatched command is looked up among the
  // exported ones and then erased, so whatever is left was exported but never dispatched.
  for (const auto& entry : quenvale::desktop_app::command_table()) {
    const auto found = keys_by_command.find(std::string(entry.name));
    if (found == keys_by_command.end()) {
      ADD_FAILURE()
          << entry.name
          << " is dispatched but not exported: no command attribute, or not in a namespace block at file scope";
      continue;
    }
    const std::vector<std::string> table_keys(entry.argument_keys().begin(), entry.argument_keys().end());
    EXPECT_EQ(found->second, table_keys) << entry.name;
    // Erasing also exposes a command that is dispatched twice, since its second lookup finds
    // nothing.
    keys_by_command.erase(found);
  }
  for (const auto& [name, keys] : keys_by_command) ADD_FAILURE() << name << " is not in the dispatch table";
}

}  // namespace
