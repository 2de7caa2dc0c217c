#pragma once
// The desktop program's log configuration.

#include "support/log.hpp"

#include <filesystem>

namespace quenvale::diagnostics {

// base/.local/state/com.quenvale.desktop/logs/quenvale.log: outside every
// folder the pages may read through the asset scheme.
std::filesystem::path log_file_for_home(const std::filesystem::path& home);

// Standard output and the rotating file under HOME ("." when unset), program
// targets at QUENVALE_LOG_LEVEL, everything else at info.
support::log::Config desktop_log_config();

}  // namespace quenvale::diagnostics
