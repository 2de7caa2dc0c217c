#include "support/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace quenvale::support {
namespace {

// Runs a shell that exits 1 when any of `fds` is open in it, 2 when a
// standard descriptor is missing, 0 otherwise.
int exec_and_probe(const std::vector<int>& fds) {
  std::string script =
      "for fd in 0 1 2; do [ -e /proc/self/fd/$fd ] || exit 2; done; "
      "for fd in \"$@\"; do [ -e /proc/self/fd/$fd ] && exit 1; done; exit 0";
  std::vector<std::string> args = {"sh", "-c", script, "sh"};
  for (const int fd : fds) args.push_back(std::to_string(fd));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Descriptors opened the ways a library opens them without the flag: a log
// file through stdio, a pipe, a socket, a copy of standard error.
TEST(CloseOnExec, AnExecedProgramKeepsOnlyTheStandardDescriptors) {
  test_support::TempDir dir;
  std::FILE* log = std::fopen((dir.path() / "quenvale.log").c_str(), "a");
  ASSERT_NE(log, nullptr);
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  const int stderr_copy = ::dup(2);
  ASSERT_GE(stderr_copy, 0);
  const std::vector<int> opened = {::fileno(log), pipe_fds[0], pipe_fds[1], socket_fd, stderr_copy};
  int standard_flags[3];
  for (int fd = 0; fd < 3; ++fd) standard_flags[fd] = ::fcntl(fd, F_GETFD);

  EXPECT_EQ(exec_and_probe(opened), 1) << "the descriptors should reach a program before the call";
  ASSERT_TRUE(set_close_on_exec_above_stderr().ok());
  EXPECT_EQ(exec_and_probe(opened), 0);

  for (const int fd : opened) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
    EXPECT_NE(::fcntl(fd, F_GETFL), -1) << "fd " << fd << " must stay open here";
  }
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(::fcntl(fd, F_GETFD), standard_flags[fd]) << "fd " << fd;
  // Still usable in this process: the log keeps taking lines.
  EXPECT_GT(std::fputs("still writing\n", log), 0);
  EXPECT_EQ(std::fclose(log), 0);
  for (const int fd : {pipe_fds[0], pipe_fds[1], socket_fd, stderr_copy}) ::close(fd);
}

}  // namespace
}  // namespace quenvale::support
