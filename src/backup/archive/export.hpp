#pragma once
// The name the save dialog proposes for a new backup.

#include <string>

#include "support/time.hpp"

namespace quenvale::backup::archive::export_names {

// "quenvale-backup-{%Y-%m-%d in UTC}.quenvale.zip".
std::string default_backup_filename(const support::Clock& clock = support::system_clock());

}  // namespace quenvale::backup::archive::export_names
