/*
 * Repeats write(2) until a buffer is drained, and sets the close-on-exec flag over a whole range
 * of descriptors with a single system call.
 */
#include "support/unique_fd.hpp"

#include <unistd.h>

namespace quenvale::support {

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the view is unchanged and the same bytes go again.
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status write_all_or_error(int fd, std::string_view bytes) {
  const int err = write_all(fd, bytes);
  return err == 0 ? Status{} : errno_error(err);
}

Status set_close_on_exec_above_stderr() {
  // Linux 5.11 and later; one call however many descriptors are open.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    return make_error("mark open descriptors close-on-exec: " + errno_text(errno));
  }
  return {};
}

}  // namespace quenvale::support
