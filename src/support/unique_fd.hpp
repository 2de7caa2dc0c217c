#pragma once
// A file descriptor closed on every path.

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/result.hpp"

namespace quenvale::support {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

  // Closes now and answers the close's own errno (a late write error), 0 when it went well.
  int close() noexcept {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  void reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
};

// Marks every descriptor above standard error close-on-exec, so a program
// this process execs starts with only the standard three: the log file,
// sockets and pipes opened without the flag (here or by a library) stay
// behind. Nothing is closed, so a failed exec leaves this process whole.
Status set_close_on_exec_above_stderr();

}  // namespace quenvale::support
