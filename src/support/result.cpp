#include "support/result.hpp"

#include <system_error>

namespace quenvale::support {

std::string errno_text(int err) { return std::generic_category().message(err); }

std::string os_error_text(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

Error errno_error(int err) { return make_error(errno_text(err), ErrorKind::io); }

}  // namespace quenvale::support
