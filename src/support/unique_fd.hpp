#pragma once
// A file descriptor closed on every path.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>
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

// Writes every byte, past short writes and EINTR: 0, or the errno of the write
// that failed. Calls nothing but write(2), so a signal handler may use it.
int write_all(int fd, std::string_view bytes) noexcept;
inline int write_all(int fd, std::span<const std::uint8_t> bytes) noexcept {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// The same, for callers that chain errors.
Status write_all_or_error(int fd, std::string_view bytes);
inline Status write_all_or_error(int fd, std::span<const std::uint8_t> bytes) {
  return write_all_or_error(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Marks every descriptor above standard error close-on-exec, so a program
// this process execs starts with only the standard three: the log file,
// sockets and pipes opened without the flag (here or by a library) stay
// behind. Nothing is closed, so a failed exec leaves this process whole.
Status set_close_on_exec_above_stderr();

}  // namespace quenvale::support
