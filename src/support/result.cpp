/*
 * Translates system error numbers into the program's own errors and gives each error kind its
 * name. errno_error and system_error both go through errno_kind, so a full disk is classified
 * alike whether it arrives as an errno value or as an std::error_code. The kind list is checked
 * against the enum while compiling.
 */
#include "support/result.hpp"

#include <cerrno>
#include <iterator>
#include <system_error>

namespace quenvale::support {

std::string errno_text(int err) { return std::generic_category().message(err); }

std::string os_error_text(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

// Several numbers may share a kind: EDQUOT counts as a full disk like ENOSPC, and EACCES and EPERM
// are both a denied permission. Numbers not listed become io.
ErrorKind errno_kind(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::not_found;
    case ENOSPC:
    case EDQUOT: return ErrorKind::disk_full;
    case EROFS: return ErrorKind::read_only;
    case EACCES:
    case EPERM: return ErrorKind::permission_denied;
    default: return ErrorKind::io;
  }
}

Error errno_error(int err) { return make_error(errno_text(err), errno_kind(err)); }

Error system_error(const std::error_code& code) {
  // A number means an errno only within these two categories. Another category may use the same
  // number for something else, so its errors keep their message but get the kind io.
  const bool errno_value = code.category() == std::generic_category() || code.category() == std::system_category();
  return make_error(code.message(), errno_value ? errno_kind(code.value()) : ErrorKind::io);
}

// The list holds every kind once, in order: the page's type is written from it.
static_assert([] {
  // Equality at each index rules out gaps, swaps and duplicates. The length is tied to
  // format_unsupported, so a kind added after it must take its place in the check.
  for (std::size_t i = 0; i < std::size(kErrorKinds); ++i) {
    if (kErrorKinds[i] != static_cast<ErrorKind>(i)) return false;
  }
  return std::size(kErrorKinds) == static_cast<std::size_t>(ErrorKind::format_unsupported) + 1;
}());

std::string_view error_kind_name(ErrorKind kind) {
  // Without a default label, compilers can warn about a kind that has no case. The return after
  // the switch serves values outside the enum.
  switch (kind) {
    case ErrorKind::other: return "other";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::invalid_data: return "invalid_data";
    case ErrorKind::busy: return "busy";
    case ErrorKind::locked: return "locked";
    case ErrorKind::io: return "io";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::unreachable: return "unreachable";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::damaged: return "damaged";
    case ErrorKind::duplicate_key: return "duplicate_key";
    case ErrorKind::refused: return "refused";
    case ErrorKind::sign_in_required: return "sign_in_required";
    case ErrorKind::not_configured: return "not_configured";
    case ErrorKind::upgrade_required: return "upgrade_required";
    case ErrorKind::disk_full: return "disk_full";
    case ErrorKind::read_only: return "read_only";
    case ErrorKind::permission_denied: return "permission_denied";
    case ErrorKind::not_a_zip_archive: return "not_a_zip_archive";
    case ErrorKind::entry_missing: return "entry_missing";
    case ErrorKind::format_unsupported: return "format_unsupported";
  }
  return "other";
}

}  // namespace quenvale::support
