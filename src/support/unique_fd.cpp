#include "support/unique_fd.hpp"

#include <unistd.h>

namespace quenvale::support {

Status set_close_on_exec_above_stderr() {
  // Linux 5.11 and later; one call however many descriptors are open.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    return make_error("mark open descriptors close-on-exec: " + errno_text(errno));
  }
  return {};
}

}  // namespace quenvale::support
