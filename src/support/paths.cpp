/*
 * Takes path texts apart, checks them, and creates private folders. The text functions work on the
 * characters alone and never touch the disk; create_private_directories does, and reports failures
 * as a Status.
 */
#include "support/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "support/text.hpp"

namespace quenvale::support::paths {
namespace {

// Components as path parsing sees them: empty parts (repeated or trailing
// separators) and inner "." parts are dropped.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into the argument and must not outlive it.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The bound includes size() itself: after a trailing slash the last round sees an empty part and
  // ends.
  while (i <= path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> last_plain_component(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

std::string extension_lower(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // A leading dot marks a hidden name, so ".profile" has no extension. In ".." the last dot is at
  // 1, hence the separate test. "a.tar.GZ" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return {};
  return text::to_lower_ascii(file_name.substr(dot + 1));
}

bool is_plain_relative(std::string_view relative) {
  if (relative.empty()) return false;
  if (relative.front() == '/') return false;
  if (relative.find('\\') != std::string_view::npos) return false;
  if (relative.find('\0') != std::string_view::npos) return false;
  std::size_t i = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', i);
    const std::string_view part =
        relative.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // Stricter than components(): "a//b" and "a/" are refused for their empty part, not tidied.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

Status refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return ok_status();
  return make_error(std::string(what) + " contains a NUL byte", ErrorKind::invalid_data);
}

std::string display(const std::filesystem::path& p) { return text::to_valid_utf8_lossy(p.native()); }

Status create_private_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  // Parents come first because mkdir makes one level. The recursion ends at an existing folder, an
  // empty path, or a root that is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    QV_CHECK(create_private_directories(dir.parent_path()));
  }
  // EEXIST counts as success, since another process may create the folder after the check above.
  // It also covers a non-folder of that name, so callers that need a folder must check.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // Saved at once, before later calls can change errno.
    const int err = errno;
    return make_error(fmt::format("{}: {}", display(dir), errno_text(err)), errno_kind(err));
  }
  return {};
}

}  // namespace quenvale::support::paths
