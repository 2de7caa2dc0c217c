// qv-invoke, a program that opens the store apart from the desktop, keeps
// SQLite's own temporary files in a locked folder of ours: one SQLite may
// leave behind when the process is killed goes with that folder at the next
// opening, and a normal exit removes it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/assets/work_files.hpp"
#include "temp_dir.hpp"

namespace quenvale::command_handlers::testing {
namespace {

namespace fs = std::filesystem;
namespace work_files = core::assets::work_files;

std::vector<fs::path> our_folders(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_directory() && work_files::is_temp_directory_name(e.path().filename().string())) out.push_back(e.path());
  }
  return out;
}

// Starts qv-invoke on the store with TMPDIR set; its stdin stays open until
// `stdin_fd` is closed. Answers once the first request has been answered
// into `out`, a new file.
struct Invoked {
  pid_t pid = -1;
  int stdin_fd = -1;
};

Invoked start_invoke(const fs::path& db, const fs::path& tmp, const fs::path& out, const std::string& request) {
  int in[2];
  if (::pipe(in) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::close(in[0]);
    ::close(in[1]);
    ::setenv("QUENVALE_DB", db.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execl(QV_INVOKE_PATH, QV_INVOKE_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  const std::string line = request + "\n";
  if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {pid, in[1]};
  // The answer line says the store is open and the command ran.
  for (;;) {
    std::ifstream answer(out);
    std::string text((std::istreambuf_iterator<char>(answer)), std::istreambuf_iterator<char>());
    if (text.find('\n') != std::string::npos) break;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return {-1, in[1]};
    ::usleep(20'000);
  }
  return {pid, in[1]};
}

TEST(ProgramTempFolder, QvInvokeKeepsSqliteTempFilesInAFolderOfOurs) {
  test_support::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  const fs::path db = dir.path() / "data" / "quenvale.sqlite";
  const std::string request = R"({"cmd":"list_spaces","args":{"includeArchived":true}})";

  // Killed while the store is open: its folder stays, held by no one.
  auto killed = start_invoke(db, tmp, dir.path() / "killed.jsonl", request);
  ASSERT_GT(killed.pid, 0) << "qv-invoke ended before answering";
  auto held = our_folders(tmp);
  ASSERT_EQ(held.size(), 1U) << "no folder of ours in TMPDIR while the store is open";
  EXPECT_FALSE(work_files::try_lock(held.front()).ok()) << "the folder is held while the program runs";
  ::kill(killed.pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(killed.pid, &status, 0), killed.pid);
  ::close(killed.stdin_fd);
  std::ofstream(held.front() / "etilqs_left") << "a temporary file SQLite had not unlinked yet";

  // The next opening removes it; the program's own folder goes at its exit.
  auto next = start_invoke(db, tmp, dir.path() / "next.jsonl", request);
  ASSERT_GT(next.pid, 0) << "qv-invoke ended before answering";
  EXPECT_FALSE(fs::exists(held.front()));
  ::close(next.stdin_fd);
  ASSERT_EQ(::waitpid(next.pid, &status, 0), next.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace quenvale::command_handlers::testing
