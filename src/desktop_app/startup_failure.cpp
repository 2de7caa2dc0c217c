/*
 * Turns a failed opening of the store into text for the user. The error's kind and the messages in
 * its chain are matched against known phrases, and the folder is probed if these settle nothing,
 * to choose a StoreTrouble. That choice selects the advice, and a shortened copy of the full error
 * follows it. No state is kept between calls, but the probe sees the folder as it is now, which
 * may differ from its state when the error arose.
 */
#include "desktop_app/startup_failure.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "support/paths.hpp"

namespace quenvale::desktop_app {
namespace {

using support::paths::display;

constexpr std::size_t kDetailsShown = 600;

// Looks for a case-sensitive substring in each message of the chain, so context wrapped around a
// cause does not hide it.
bool chain_holds(const support::Error& error, std::string_view needle) {
  for (const auto& text : error.chain()) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Asked of the folder itself, with the effective ids: a read-only mount
// answers EROFS even to root.
bool folder_refuses_writes(const std::filesystem::path& folder) {
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0) return false;
  // Other failures, such as ENOENT for a missing folder, give false and so are not reported as
  // read-only.
  return errno == EROFS || errno == EACCES || errno == EPERM;
}

}  // namespace

StoreTrouble store_trouble_of(const support::Error& error, const std::filesystem::path& data_folder) {
  // The order decides when several causes apply: damage comes first, and the live folder probe
  // runs last. A "database or disk is full" message therefore yields disk_full even when the
  // folder also refuses writes.
  if (error.kind() == support::ErrorKind::damaged || chain_holds(error, "database disk image is malformed") ||
      chain_holds(error, "file is not a database") || chain_holds(error, "failed integrity_check")) {
    return StoreTrouble::damaged;
  }
  if (chain_holds(error, "No space left on device") || chain_holds(error, "database or disk is full")) {
    return StoreTrouble::disk_full;
  }
  if (chain_holds(error, "Read-only file system") || chain_holds(error, "readonly database") ||
      folder_refuses_writes(data_folder)) {
    return StoreTrouble::read_only;
  }
  return StoreTrouble::other;
}

std::string store_failure_text(const std::filesystem::path& database, const support::Error& error) {
  // A bare name such as "store.db" has no parent path, so the current folder is probed and named
  // instead.
  const auto folder = database.has_parent_path() ? database.parent_path() : std::filesystem::path(".");
  const std::string file = display(database);
  const std::string name = database.filename().string();
  std::string plain;
  switch (store_trouble_of(error, folder)) {
    case StoreTrouble::damaged:
      plain = fmt::format(
          "Quenvale's database file is damaged and cannot be opened: {}\n\n"
          "Quenvale keeps rollback copies beside it (files named {}.rollback-…), made before each upgrade and "
          "import; one of them can be put in its place. To start afresh instead, move the damaged file (with its "
          "-wal and -shm files, if any) out of that folder, start Quenvale again, and import a backup in Settings, "
          "Backups.",
          file, name);
      break;
    case StoreTrouble::read_only:
      plain = fmt::format(
          "Quenvale cannot write in its data folder, which is read-only: {}\n\n"
          "Quenvale needs to write there to keep your items. Make the folder writable (or mount its disk "
          "read-write) and start Quenvale again.",
          display(folder));
      break;
    case StoreTrouble::disk_full:
      plain = fmt::format(
          "The disk that holds Quenvale's data folder is full: {}\n\n"
          "Free some space on it and start Quenvale again.",
          display(folder));
      break;
    case StoreTrouble::other: plain = fmt::format("Quenvale could not open its database file: {}", file); break;
  }
  std::string details = error.full();
  // A check's whole report can run to thousands of lines; the log keeps it all.
  if (details.size() > kDetailsShown) {
    // Steps back over UTF-8 continuation bytes so the cut never splits a character. With a
    // three-byte character at offsets 599 to 601, byte 600 is a continuation, cut becomes 599, and
    // the whole character is dropped.
    std::size_t cut = kDetailsShown;
    while (cut > 0 && (static_cast<unsigned char>(details[cut]) & 0xC0u) == 0x80u) --cut;
    details = details.substr(0, cut) + " … (the log holds the rest)";
  }
  return fmt::format("{}\n\nDetails: {}", plain, details);
}

}  // namespace quenvale::desktop_app
