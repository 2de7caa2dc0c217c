/*
 * Finds a newer release in a JSON manifest and puts its package in place of the installed program.
 * check fetches and parses the manifest and returns an update only when its version is higher;
 * download_and_install later takes that update, writes the package to a locked temporary file
 * beside the program, verifies it and renames it over the program. A name prefix and a file lock
 * let the cleanup functions tell abandoned downloads from running ones, also across processes. The
 * mutex-guarded active path lets discard_downloads remove this updater's own running download.
 */
#include "updates/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/unique_fd.hpp"
#include "updates/minisign.hpp"
#include "updates/version.hpp"

namespace quenvale::updates {

namespace {

namespace http = support::http;
namespace json = support::json;
using support::make_error;
using support::Result;
using support::Status;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Checked before any character is read, so a short text fails instead of being read past its
  // end. On a later failure `out` may hold part of the number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, as it indexes the table; the date parser tests that first.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

Result<std::string> member_string(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  // A required member: its absence is an error, while member_optional_string turns absence into an
  // empty optional.
  if (it == object.end()) return make_error(fmt::format("missing field `{}`", key));
  auto text = json::read_string(*it);
  if (!text.ok()) return make_error(fmt::format("`{}`: {}", key, text.error().outermost()));
  return std::move(text).value();
}

Result<std::optional<std::string>> member_optional_string(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::optional<std::string>();
  auto text = json::read_optional_string(*it);
  if (!text.ok()) return make_error(fmt::format("`{}`: {}", key, text.error().outermost()));
  return std::move(text).value();
}

// Removes the temporary download on every path but a completed installation.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // An empty path marks a file that is no longer this object's to delete.
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Gives up the deletion. path() is empty afterwards, so it must not be needed any more.
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// ".quenvale-desktop.update-": the download files' names start so, beside the program.
std::string download_prefix(const std::filesystem::path& program) {
  // Shared by the download and the cleanup: both must build the same prefix, or leftovers would
  // not be recognised.
  return "." + program.filename().string() + ".update-";
}

// Device and inode together identify a file whatever its name.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes `path` when it is a regular file that no download holds.
bool remove_when_unheld(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open from waiting
  // on a FIFO; the regular-file test follows on the opened descriptor.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  // A running download holds this lock, so failing to get it at once means the file is in use. A
  // lock left by a process that ended is already gone.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Still the file under that name: not one a download has just put there.
  if (::lstat(path.c_str(), &named) != 0 || !same_file(opened, named)) return false;
  return ::unlink(path.c_str()) == 0;
}

// Marks the download in progress for discard_downloads, and forgets it when
// the installation ends either way.
class ActiveDownload {
 public:
  // Keeps references to the updater's mutex and slot, so both must outlive this object.
  ActiveDownload(std::mutex& mutex, std::filesystem::path& slot, const std::filesystem::path& path)
      : mutex_(mutex), slot_(slot) {
    std::lock_guard lock(mutex_);
    slot_ = path;
  }
  // In download_and_install this runs before the temporary file's destructor, so the slot is
  // cleared before the file is unlinked.
  ~ActiveDownload() {
    std::lock_guard lock(mutex_);
    slot_.clear();
  }
  ActiveDownload(const ActiveDownload&) = delete;
  ActiveDownload& operator=(const ActiveDownload&) = delete;

 private:
  std::mutex& mutex_;
  std::filesystem::path& slot_;
};

// Compares whole words separated by spaces or tabs: for version 1.2.3, "version:1.2.3" matches,
// but "version:1.2.30" and "xversion:1.2.3" do not.
bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return false;
}

}  // namespace

Result<PublicationDate> parse_publication_date(std::string_view s) {
  auto fail = [&] { return make_error(fmt::format("invalid publication date {}", s)); };
  PublicationDate d;
  // 20 characters are the 19 of the date and time plus at least one for the zone. The length test
  // comes first and guards the indexing after it.
  if (s.size() < 20 || !read_digits(s, 0, 4, d.year) || s[4] != '-' || !read_digits(s, 5, 2, d.month) || s[7] != '-' ||
      !read_digits(s, 8, 2, d.day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !read_digits(s, 11, 2, d.hour) || s[13] != ':' || !read_digits(s, 14, 2, d.minute) || s[16] != ':' ||
      !read_digits(s, 17, 2, d.second)) {
    return fail();
  }
  // The month is tested before days_in_month uses it. A leap second, written as 60, is refused.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 59) {
    return fail();
  }
  std::size_t pos = 19;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::uint64_t fraction = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits after the ninth are read but dropped, which also keeps the number from overflowing.
      if (pos - start < 9) fraction = fraction * 10 + static_cast<std::uint64_t>(s[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0) return fail();
    // Scales to nanoseconds: ".5" reads 5 and is multiplied by ten eight times, giving 500000000.
    for (std::size_t i = digits; i < 9; ++i) fraction *= 10;
    d.nanosecond = static_cast<std::uint32_t>(fraction);
  }
  // Whatever is left must be the zone exactly, so trailing text fails. Z keeps the default offset.
  const std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") return d;
  int hours = 0;
  int minutes = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !read_digits(zone, 1, 2, hours) || zone[3] != ':' ||
      !read_digits(zone, 4, 2, minutes) || hours > 23 || minutes > 59) {
    return fail();
  }
  // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
  d.offset_seconds = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return d;
}

Result<UpdateManifest> parse_update_manifest(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed.ok()) return make_error(fmt::format("not JSON: {}", parsed.error().outermost()));
  const json::Value& root = parsed.value();
  if (!root.is_object()) return make_error("not a JSON object");
  UpdateManifest manifest;
  QV_TRY(manifest.version, member_string(root, "version"));
  // Rejects a version that cannot be compared, before anything else in the manifest is read.
  QV_CHECK(parse_semantic_version(manifest.version));
  QV_TRY(manifest.notes, member_optional_string(root, "notes"));
  QV_TRY(auto date, member_optional_string(root, "pub_date"));
  if (date) {
    QV_TRY(auto parsed_date, parse_publication_date(*date));
    manifest.pub_date = parsed_date;
  }
  const auto platforms = root.find("platforms");
  if (platforms == root.end() || !platforms->is_object()) return make_error("missing field `platforms`");
  // Only this platform's entry is looked at, so faults in the entries of others do not matter.
  const auto entry = platforms->find(std::string(kManifestPlatform));
  if (entry == platforms->end()) return make_error(fmt::format("no package for {}", kManifestPlatform));
  if (!entry->is_object()) return make_error(fmt::format("the {} entry is not an object", kManifestPlatform));
  QV_TRY(manifest.package_url, member_string(*entry, "url"));
  QV_TRY(manifest.signature, member_string(*entry, "signature"));
  return manifest;
}

// `what` names the URL's role in the error text. It is applied to the manifest's address and to
// the package's.
Status Updater::check_url(std::string_view url, std::string_view what) const {
  auto parts = http::parse_url(url);
  if (!parts.ok()) return make_error(fmt::format("{} {}: {}", what, url, parts.error().outermost()));
  if (parts.value().scheme == "https") return {};
  // Plain http to this machine only where the settings allow it (tests).
  if (settings_.allow_loopback_http && http::is_https_or_loopback_http(parts.value())) return {};
  return make_error(fmt::format("{} must use https: {}", what, url));
}

Result<std::optional<FoundUpdate>> Updater::check(std::string_view endpoint) const {
  QV_CHECK(check_url(endpoint, "update endpoint"));
  // Parsed before the request, so a current version that cannot be compared fails without network
  // use.
  QV_TRY(auto current, parse_semantic_version(settings_.current_version));

  http::Request request;
  request.url = std::string(endpoint);
  request.headers.push_back({"Accept", "application/json"});
  request.timeouts = settings_.manifest_timeouts;
  request.max_body_bytes = settings_.max_manifest_bytes;
  auto sent = http::send(request);
  if (!sent.ok()) return make_error(fmt::format("fetch the update manifest: {}", sent.error().outermost()));
  const http::Response& response = sent.value();
  // No content: the host publishes nothing newer.
  if (response.status == 204) return std::optional<FoundUpdate>();
  if (!response.success()) {
    return make_error(fmt::format("fetch the update manifest: {}", http::status_text(response.status)));
  }
  // A good status does not prove that the body arrived whole; a body that was cut short is
  // reported here and never parsed.
  if (response.body_error) {
    return make_error(fmt::format("read the update manifest: {}", response.body_error->outermost()));
  }
  auto manifest = parse_update_manifest(response.body);
  if (!manifest.ok()) return make_error(fmt::format("invalid update manifest: {}", manifest.error().outermost()));
  QV_TRY(auto published, parse_semantic_version(manifest.value().version));
  // An equal or older version is no update: with 1.4.0 installed, 1.4.0 and 1.3.9 both return
  // nothing.
  if (compare_versions(published, current) <= 0) return std::optional<FoundUpdate>();
  // Reached only for a newer version, so a bad package URL fails the check instead of being
  // offered.
  if (auto url = check_url(manifest.value().package_url, "update package URL"); !url.ok()) {
    return make_error(fmt::format("invalid update manifest: {}", url.error().outermost()));
  }

  FoundUpdate found;
  found.current_version = settings_.current_version;
  found.version = manifest.value().version;
  found.notes = manifest.value().notes;
  found.date = manifest.value().pub_date;
  found.package_url = manifest.value().package_url;
  found.signature = manifest.value().signature;
  return std::optional<FoundUpdate>(std::move(found));
}

Status Updater::download_and_install(const FoundUpdate& update) const {
  // Everything that can be settled without the network comes first: key, signature text, URL and
  // target file. A failure there leaves nothing on disk.
  if (settings_.pubkey.empty()) {
    return make_error("this build has no update signing key; download the update manually");
  }
  auto key = minisign::parse_public_key_setting(settings_.pubkey);
  if (!key.ok()) return make_error(fmt::format("update signing key: {}", key.error().outermost()));
  auto signature = minisign::parse_signature(update.signature);
  if (!signature.ok()) return make_error(fmt::format("update signature: {}", signature.error().outermost()));
  // verify_file compares the ids again, but only after the download; testing here spares fetching
  // a package that cannot pass.
  if (signature.value().key_id != key.value().key_id) {
    return make_error(fmt::format("update signature: signed with key {}, not with the trusted key {}",
                                  minisign::key_id_text(signature.value().key_id),
                                  minisign::key_id_text(key.value().key_id)));
  }
  QV_CHECK(check_url(update.package_url, "update package URL"));

  const std::filesystem::path& program = settings_.program_file;
  if (program.empty() || !program.has_parent_path()) return make_error("the installed program's file is unknown");
  struct stat installed {};
  if (::stat(program.c_str(), &installed) != 0 || !S_ISREG(installed.st_mode)) {
    return make_error(fmt::format("the installed program {} is not a regular file", program.string()));
  }

  // Beside the program, so the final rename stays on one file system. Made
  // before the download: a folder the program cannot write to fails here.
  TemporaryFile temporary(program.parent_path() / (download_prefix(program) + support::uuid_v4_hyphenated()));
  // O_EXCL makes an existing file of that name an error instead of overwriting it. Mode 0600
  // leaves the file without execute permission until the checks are done.
  support::UniqueFd fd(::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    // Saved at once, since later calls may change errno.
    const int err = errno;
    temporary.keep();  // nothing was created
    if (err == EACCES || err == EPERM || err == EROFS) {
      return make_error(fmt::format(
          "cannot update {} in place: its folder is not writable; download the update manually", program.string()));
    }
    return make_error(
        fmt::format("create the update download beside {}: {}", program.string(), support::errno_text(err)));
  }
  // Held until this process ends, so another start of the program knows the file is in use.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return make_error(fmt::format("lock the update download: {}", support::errno_text(errno)));
  }
  // Between creating the file and locking it, another process's cleanup could lock and unlink it.
  // The descriptor would then lead to a file without a name, so the name is checked to still be
  // the same file.
  struct stat created {};
  struct stat named {};
  if (::fstat(fd.get(), &created) != 0 || ::lstat(temporary.path().c_str(), &named) != 0 ||
      !same_file(created, named)) {
    temporary.keep();  // the name is no longer ours
    return make_error("create the update download: the file was removed as a leftover before it was locked");
  }
  // Declared after `temporary` and `fd`, so it is undone first when the function returns.
  const ActiveDownload active(active_mutex_, active_download_, temporary.path());

  // Set by the sink when a write fails, because the sink itself can only answer that the transfer
  // should stop.
  int write_errno = 0;
  http::Request request;
  request.url = update.package_url;
  request.timeouts.connect = settings_.package_connect_timeout;
  request.timeouts.response = std::chrono::seconds(60);
  // The low-speed limit bounds a stalled body; no fixed time suits every size.
  request.timeouts.body = std::chrono::hours(6);
  request.low_speed = settings_.package_low_speed;
  request.max_body_bytes = settings_.max_package_bytes;
  // Writes each piece to disk as it arrives, so the package is not collected in memory here.
  request.body_sink = [&](std::string_view piece) {
    if (support::write_all(fd.get(), piece) == 0) return true;
    write_errno = errno;
    return false;
  };
  auto sent = http::send(request);
  if (!sent.ok()) return make_error(fmt::format("download the update package: {}", sent.error().outermost()));
  if (!sent.value().success()) {
    return make_error(fmt::format("download the update package: {}", http::status_text(sent.value().status)));
  }
  // Tested before the body error, so a full disk is reported with its path and cause and not as a
  // transfer problem.
  if (write_errno != 0) {
    return make_error(fmt::format("download the update package: write {}: {}", temporary.path().string(),
                                  support::errno_text(write_errno)));
  }
  if (sent.value().body_error) {
    return make_error(fmt::format("download the update package: {}", sent.value().body_error->outermost()));
  }
  // Flushed before the rename, so a power loss cannot leave the program's name on contents that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) {
    return make_error(fmt::format("download the update package: {}", support::errno_text(errno)));
  }

  // Nothing is made executable before both signatures and the version check pass.
  if (auto verified = minisign::verify_file(key.value(), signature.value(), temporary.path()); !verified.ok()) {
    return make_error(fmt::format("update signature check failed: {}", verified.error().outermost()));
  }
  // A valid signature shows who signed the file but not which release it is. This refuses a
  // correctly signed package of another version offered under this one.
  if (!trusted_comment_names_version(signature.value().trusted_comment, update.version)) {
    return make_error(
        fmt::format("update signature check failed: the signed comment does not name version {}", update.version));
  }
  if (::chmod(temporary.path().c_str(), 0755) != 0) {
    return make_error(fmt::format("make the update executable: {}", support::errno_text(errno)));
  }
  // Replaces the name in one step: a start of the program finds either the old file or the new
  // one, and a running process keeps the old file open.
  if (::rename(temporary.path().c_str(), program.c_str()) != 0) {
    return make_error(fmt::format("replace {}: {}", program.string(), support::errno_text(errno)));
  }
  // The temporary name went with the rename, so nothing is left to delete.
  temporary.keep();
  // Written and flushed; the lock ends with the descriptor.
  (void)fd.close();
  // The rename is durable once the folder is flushed.
  if (support::UniqueFd folder(::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder.valid()) {
    (void)::fsync(folder.get());
  }
  // Flushing the folder is best effort: the program is already replaced, so a failure there still
  // counts as success.
  return {};
}

}  // namespace quenvale::updates

namespace quenvale::updates {

std::size_t remove_leftover_downloads(const std::filesystem::path& program_file) {
  if (program_file.empty() || !program_file.has_parent_path()) return 0;
  const std::string prefix = download_prefix(program_file);
  std::size_t removed = 0;
  // The error code keeps the walk from throwing: a folder that cannot be read ends it, and the
  // count so far is returned.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(program_file.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Other files in the program's folder are passed over by name and never opened.
    if (!name.starts_with(prefix)) continue;
    if (remove_when_unheld(it->path())) {
      ++removed;
      support::log::info(support::log::target::kUpdates, "removed a leftover update download file={}", name);
    }
  }
  return removed;
}

// The running download is unlinked by its recorded path, because its own lock would make
// remove_when_unheld skip it. The transfer can go on writing through its descriptor, but the later
// steps open or rename the file by name and fail.
void Updater::discard_downloads() const {
  std::filesystem::path active;
  {
    std::lock_guard lock(active_mutex_);
    // Copied under the lock, so the file work below does not hold up a download that starts or
    // ends.
    active = active_download_;
  }
  // If the download has just been renamed or removed, the unlink fails and nothing is logged.
  if (!active.empty() && ::unlink(active.c_str()) == 0) {
    support::log::info(support::log::target::kUpdates, "removed the unfinished update download file={}",
                       active.filename().string());
  }
  remove_leftover_downloads(settings_.program_file);
}

}  // namespace quenvale::updates
