/*
 * Changes two process-wide kernel settings in turn and returns the first failure; if the second
 * fails, the core limit is already zero.
 */
#include "diagnostics/core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

namespace quenvale::diagnostics {

support::Status keep_secrets_out_of_core_files() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return support::errno_error(errno).context("set the core file size limit to zero");
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return support::errno_error(errno).context("make the program non-dumpable");
  }
  return {};
}

}  // namespace quenvale::diagnostics
