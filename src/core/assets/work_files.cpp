/*
 * Creates the locked temporary folders and archives of backups and imports, and removes what dead
 * runs left behind. Creation and clean-up meet at one flock: create_locked takes it on a new entry
 * and checks that the entry is still there, while remove_dead_leftovers deletes an entry only
 * after taking the same lock. The system drops the lock when its holder dies, so no list of owners
 * is needed. The public clean-ups differ in the names they pick; prune_import_rollbacks works by
 * age and count instead. SqliteTempFolder ties a locked folder to SQLite's global temporary
 * directory setting.
 */
#include "core/assets/work_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp, mkstemps
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/assets/import_switch.hpp"
#include "support/env.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace quenvale::core::assets::work_files {

namespace {

namespace log = support::log;

constexpr std::string_view kLegacyTempDirectoryPrefix = ".tmp";
constexpr std::size_t kRandomLength = 6;
constexpr std::string_view kMigrationTempMarker = ".rollback-v";
constexpr std::string_view kMigrationTempSuffix = ".rollback.tmp";
// Applies to each of two nested loops when a folder is made, so at most 16 * 16 = 256 names are
// drawn before giving up.
constexpr int kNameAttempts = 16;
constexpr const char* kLostEveryName = "lost every new temporary name to a clean-up";

std::string display(const std::filesystem::path& p) { return support::paths::display(p); }

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool is_random_part(std::string_view text) {
  return text.size() == kRandomLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Compares device and inode, so a path that was deleted, or deleted and made again, no longer
// matches the descriptor. lstat keeps a link put in its place from passing for the file.
bool same_file(int fd, const std::filesystem::path& path) {
  struct stat by_fd {};
  struct stat by_path {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
         by_fd.st_ino == by_path.st_ino;
}

Status lock_now(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  const int err = errno;
  // The busy kind must remain distinct from other failures, because import_switch::recover answers
  // it with "leave everything alone" rather than with an error.
  if (err == EWOULDBLOCK) return support::make_error("held by a running process", support::ErrorKind::busy);
  return support::errno_error(err);
}

// A clean-up may take a new folder or file between its creation and its
// lock; the creator then finds it locked or gone and draws a new name.
template <class Make>
auto create_locked(Make make) -> decltype(make()) {
  for (int attempt = 0;; ++attempt) {
    auto made = make();
    // Both tests are needed. The lock can succeed on a folder that a clean-up has just deleted and
    // let go of, and then only same_file shows that the path is gone. An error from make itself is
    // returned at once, without another try.
    if (!made.ok() || (lock_now(made->lock.get()).ok() && same_file(made->lock.get(), made->path))) return made;
    if (attempt + 1 == kNameAttempts) return support::make_error(kLostEveryName);
  }
}

// The process id at the end of "{file}.rollback-v{a}-to-v{b}-{stamp}-{pid}.rollback.tmp".
std::optional<pid_t> migration_temp_pid(std::string_view name) {
  // SQLite names its side files by appending to the database name, so at most one such ending is
  // taken off. "x.rollback-v3-to-v4-99-4242.rollback.tmp-wal" loses "-wal", then ".rollback.tmp",
  // and the digits after the last dash give 4242.
  for (std::string_view side : {"-wal", "-shm", "-journal"}) {
    if (name.ends_with(side)) {
      name.remove_suffix(side.size());
      break;
    }
  }
  if (!name.ends_with(kMigrationTempSuffix) || name.find(kMigrationTempMarker) == std::string_view::npos) {
    return std::nullopt;
  }
  name.remove_suffix(kMigrationTempSuffix.size());
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(dash + 1);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The number must fill the whole remainder, so "42a", an empty part and an overflowing value are
  // refused. Zero and negative ids are refused as well, because kill would take them for process
  // groups.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and just tests for existence. EPERM means the process exists under
// another user. A process id that was reused also counts as alive, which keeps the file until a
// later clean-up.
bool process_alive(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

// The length is given explicitly because the header's 16th byte is the zero after the text, which
// a view built from the bare literal would drop.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// An import rollback copy ("quenvale.rollback-….sqlite", or one of its
// -journal, -wal and -shm files) that a full disk or a kill cut short. The
// copy is written in steps that each touch the file, so one unchanged for
// the grace period is no longer being written.
bool is_cut_rollback_copy(const std::filesystem::path& data_root, std::string_view name,
                          support::SystemTime old_before) {
  if (!name.starts_with(kImportRollbackPrefix)) return false;
  // Reduces a side file to the copy it belongs to, so that the copy and its side files are judged
  // by the same evidence.
  std::string_view base = name;
  for (std::string_view side : {"-journal", "-wal", "-shm"}) {
    if (base.ends_with(side)) {
      base.remove_suffix(side.size());
      break;
    }
  }
  if (!base.ends_with(".sqlite")) return false;
  const auto copy = data_root / std::string(base);
  // A missing file counts as unchanged, so a side file whose copy is gone is judged by its own
  // age.
  const auto changed_since = [&](const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    const support::SystemTime modified{std::chrono::seconds(st.st_mtim.tv_sec) +
                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    return modified >= old_before;
  };
  // Both times count: a journal untouched for eleven minutes stays while the copy beside it
  // changed one minute ago.
  if (changed_since(data_root / std::string(name)) || changed_since(copy)) return false;
  struct stat journal {};
  // A journal that is still there after the grace period means the copy was never completed,
  // whatever its header says.
  if (::lstat((copy.native() + "-journal").c_str(), &journal) == 0) return true;
  support::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Other reasons for a failed open, such as denied access, prove nothing about the copy, so it is
  // kept.
  if (!fd.valid()) return errno == ENOENT;  // a side file whose copy is gone
  std::array<char, kSqliteHeader.size()> header{};
  const ssize_t n = ::pread(fd.get(), header.data(), header.size(), 0);
  // An empty or very short copy yields fewer than 16 bytes and counts as cut. A full header
  // without a journal marks a copy worth keeping.
  return n != static_cast<ssize_t>(header.size()) || std::string_view(header.data(), header.size()) != kSqliteHeader;
}

}  // namespace

std::filesystem::path system_temp_folder() { return support::env_nonempty("TMPDIR").value_or("/tmp"); }

Result<LockedDirectory> create_locked_directory(const std::filesystem::path& parent) {
  return create_locked([&]() -> Result<LockedDirectory> {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      // mkdtemp replaces the six X characters in place, so it needs this writable string, which
      // afterwards holds the real name.
      std::string name = (parent / fmt::format("{}XXXXXX", kTempDirectoryPrefix)).native();
      if (::mkdtemp(name.data()) == nullptr) return support::errno_error(errno);
      support::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.valid()) return LockedDirectory{std::filesystem::path(name), std::move(fd)};
      // Saved before the rmdir, which may set errno itself.
      const int err = errno;
      ::rmdir(name.c_str());
      // Another process's clean-up took the folder before it could be held.
      if (err != ENOENT) return support::errno_error(err);
    }
    return support::make_error(kLostEveryName);
  });
}

Result<LockedFile> create_locked_archive_file(const std::filesystem::path& folder) {
  return create_locked([&]() -> Result<LockedFile> {
    std::string name = (folder / fmt::format("{}XXXXXX{}", kTempArchivePrefix, kTempArchiveSuffix)).native();
    // The suffix length tells mkstemps that the X characters end four places before the end of the
    // name. It takes no flags here, so close-on-exec is set separately. Unlike the folder case,
    // the file comes back already open, so there is no gap in which the open could fail.
    const int fd = ::mkstemps(name.data(), static_cast<int>(kTempArchiveSuffix.size()));
    if (fd < 0) return support::errno_error(errno);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return LockedFile{std::filesystem::path(name), support::UniqueFd(fd)};
  });
}

Result<support::UniqueFd> try_lock(const std::filesystem::path& path) {
  // flock grants an exclusive lock on a read-only descriptor, which is what lets this work for
  // folders too. The answered descriptor is the lock: closing it releases the entry.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return support::errno_error(errno);
  QV_CHECK(lock_now(fd.get()));
  return fd;
}

bool is_temp_directory_name(std::string_view name) {
  // A name with the current prefix is decided here and not tried against the older form.
  // ".quenvale-tmp-Ab12Cd" passes, while five characters after the prefix fail.
  if (name.starts_with(kTempDirectoryPrefix)) return is_random_part(name.substr(kTempDirectoryPrefix.size()));
  return name.starts_with(kLegacyTempDirectoryPrefix) && is_random_part(name.substr(kLegacyTempDirectoryPrefix.size()));
}

bool is_temp_archive_name(std::string_view name) {
  if (!name.starts_with(kTempArchivePrefix) || !name.ends_with(kTempArchiveSuffix)) return false;
  // The prefix has its only dot at the front, so the suffix cannot overlap it and both removals
  // stay within the name.
  name.remove_prefix(kTempArchivePrefix.size());
  name.remove_suffix(kTempArchiveSuffix.size());
  return is_random_part(name);
}

std::uint64_t remove_dead_leftovers(const std::filesystem::path& folder, const LeftoverMatch& leftover) {
  // Names are gathered first and removed after the listing is closed, so deletions do not disturb
  // readdir.
  std::vector<std::pair<std::string, bool>> picked;
  {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      struct stat st {};
      if (::lstat((folder / name).c_str(), &st) != 0) continue;
      const bool is_dir = S_ISDIR(st.st_mode);
      // Links, sockets and pipes are neither folder nor regular file and are passed over. The
      // entries "." and ".." do reach the match, so a leftover function must refuse them.
      if ((is_dir || S_ISREG(st.st_mode)) && leftover(name, is_dir)) picked.emplace_back(name, is_dir);
    }
    ::closedir(dir);
  }
  std::uint64_t removed = 0;
  for (const auto& [name, is_dir] : picked) {
    const auto path = folder / name;
    // Held while it goes, so a creator that opened it in the meantime
    // finds it gone and draws another name.
    auto held = try_lock(path);
    // Covers an entry held by a live run as well as one that another clean-up has removed since
    // the listing.
    if (!held.ok()) continue;
    std::error_code ec;
    if (is_dir) {
      std::filesystem::remove_all(path, ec);
    } else {
      std::filesystem::remove(path, ec);
    }
    // An entry that could not be fully removed is not counted and stays for a later clean-up.
    if (ec) {
      log::warn(log::target::kAssets, "remove leftover {} failed: {}", display(path), ec.message());
      continue;
    }
    log::info(log::target::kAssets, "removed leftover of an interrupted run path={}", display(path));
    ++removed;
  }
  return removed;
}

Result<SqliteTempFolder> SqliteTempFolder::claim(const std::filesystem::path& parent) {
  QV_TRY(auto folder, create_locked_directory(parent));
  // SQLite expects this global to point to memory from its own allocator, so a std::string's
  // buffer would not do; the destructor releases it with sqlite3_free.
  char* path = sqlite3_mprintf("%s", folder.path.c_str());
  if (path == nullptr) {
    std::error_code ec;
    // No SqliteTempFolder exists yet whose destructor would remove the folder.
    std::filesystem::remove_all(folder.path, ec);
    return support::make_error("out of memory for the SQLite temporary folder");
  }
  char* previous = std::exchange(sqlite3_temp_directory, path);
  return SqliteTempFolder(std::move(folder), previous);
}

// The static is initialised once even when threads call together. A failed first claim is
// remembered too, so later calls answer the same error instead of trying again.
Result<std::filesystem::path> SqliteTempFolder::claim_for_process() {
  // Never released: threads may still query while the process ends.
  static const Result<std::filesystem::path> claimed = []() -> Result<std::filesystem::path> {
    auto made = claim(system_temp_folder());
    if (!made.ok()) return std::move(made).error().context("claim a temporary folder for SQLite");
    // Deliberately left on the heap: its descriptor keeps the folder locked, and SQLite's setting
    // valid, until the process is gone.
    const auto* held = new SqliteTempFolder(std::move(made).value());  // NOLINT(cppcoreguidelines-owning-memory)
    return held->path();
  }();
  return claimed;
}

// Ownership passes with the flag, so of the two objects just one restores the setting and removes
// the folder.
SqliteTempFolder::SqliteTempFolder(SqliteTempFolder&& other) noexcept
    : folder_(std::move(other.folder_)), previous_(other.previous_), owner_(std::exchange(other.owner_, false)) {}

SqliteTempFolder::~SqliteTempFolder() {
  if (!owner_) return;
  // Puts back the pointer found at the claim and frees the current one. Claims that overlap must
  // therefore be dropped in reverse order, or one would free the path that another still has in
  // use.
  sqlite3_free(std::exchange(sqlite3_temp_directory, previous_));
  std::error_code ec;
  std::filesystem::remove_all(folder_.path, ec);
}

std::uint64_t remove_dead_temp_folders(const std::filesystem::path& parent) {
  // Only names of our own are taken: the folder is shared.
  return remove_dead_leftovers(parent, [](std::string_view name, bool is_dir) {
    // The extra prefix test shuts out the bare ".tmp" names that is_temp_directory_name also
    // accepts, since in a shared folder those may belong to other programs.
    return is_dir && name.starts_with(kTempDirectoryPrefix) && is_temp_directory_name(name);
  });
}

std::uint64_t remove_dead_data_folder_leftovers(const std::filesystem::path& data_root, support::SystemTime now) {
  return remove_dead_leftovers(data_root, [&](std::string_view name, bool is_dir) {
    // For folders the name is enough, because the lock taken before removal protects the ones in
    // use.
    if (is_dir) return is_temp_directory_name(name);
    if (is_cut_rollback_copy(data_root, name, now - kCutRollbackMinAge)) return true;
    // The longer-than test spares the marker under its final name, which recover still needs. The
    // temporary one of a live import matches but is locked by its writer.
    if (name.starts_with(import_switch::kMarkerName) && name.size() > import_switch::kMarkerName.size() &&
        name.ends_with(".tmp")) {
      return true;  // a marker killed before it was renamed into place
    }
    const auto pid = migration_temp_pid(name);
    // Here the process id in the name shows whether the owner lives, in addition to the lock.
    return pid && !process_alive(*pid);
  });
}

void prune_import_rollbacks(const std::filesystem::path& data_root, std::size_t keep) {
  struct Copy {
    struct timespec modified;
    std::string name;
  };
  std::vector<Copy> copies;
  {
    DIR* dir = ::opendir(data_root.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      // Matching the ".sqlite" ending keeps side files out of the count, so a copy with a journal
      // uses one place and not two.
      if (!name.starts_with(kImportRollbackPrefix) || !name.ends_with(".sqlite")) continue;
      struct stat st {};
      if (::lstat((data_root / entry->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      copies.push_back({st.st_mtim, std::string(name)});
    }
    ::closedir(dir);
  }
  // With five copies and keep at 3, the sort puts the newest first and the loop removes those at
  // index 3 and 4. A keep of 0 removes them all.
  if (copies.size() <= keep) return;
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    // Age is the file's modification time; the name serves to break exact ties, so the order does
    // not depend on how the folder is listed.
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.name > b.name;
  });
  for (std::size_t i = keep; i < copies.size(); ++i) {
    const auto path = data_root / copies[i].name;
    if (::unlink(path.c_str()) != 0) {
      log::warn(log::target::kAssets, "remove old import rollback copy {} failed: {}", display(path),
                support::errno_text(errno));
      // A copy that could not be removed keeps its journal as well, since the two belong together.
      continue;
    }
    ::unlink((path.native() + "-journal").c_str());
    log::info(log::target::kStorage, "removed old import rollback copy path={}", display(path));
  }
}

}  // namespace quenvale::core::assets::work_files
