/*
 * Names a backup by its UTC day, so two calls on one day agree.
 */
#include "backup/archive/export.hpp"

namespace quenvale::backup::archive::export_names {

std::string default_backup_filename(const support::Clock& clock) {
  return "quenvale-backup-" + support::format_utc(clock.now(), "%Y-%m-%d") + ".quenvale.zip";
}

}  // namespace quenvale::backup::archive::export_names
