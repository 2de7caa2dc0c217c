/*
 * Guards a store with two non-blocking flocks, one on a named file in the data folder and one on
 * the database file. DataFolderLock opens its file, locks it and only then writes the database
 * path into it, so a start that is refused can still read the holder's path through
 * holder_database. Its in_place and take_again notice a lock file that was swapped and move the
 * lock to the new one. Each lock lasts as long as the descriptor its object owns, so the objects
 * must outlive the use of the store.
 */
#include "profile/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "support/paths.hpp"

namespace quenvale::profile {
namespace {

using support::paths::display;

// A path longer than this is not one the holder wrote.
constexpr std::size_t kLongestPath = 64 * 1024;

support::Error io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return support::Error(fmt::format("{} {}: {}", step, display(path), support::errno_text(err)),
                        support::ErrorKind::io);
}

// Writes `named` as the lock file's whole content.
support::Status write_named(int fd, const std::filesystem::path& file, const std::string& named) {
  // Emptying the file first keeps the tail of a longer, older path from surviving behind a shorter
  // new one.
  if (::ftruncate(fd, 0) != 0) return io_error("write the data folder's lock", file, errno);
  for (std::size_t written = 0; written < named.size();) {
    // The explicit offset makes a short write resume at the right byte, whatever the descriptor's
    // own position is.
    const ssize_t n = ::pwrite(fd, named.data() + written, named.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so EIO stands in for it; going on instead could loop
    // forever.
    if (n <= 0) return io_error("write the data folder's lock", file, n < 0 ? errno : EIO);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Close-on-exec: a restart into an update execs a new program, which takes the lock again itself.
support::Result<support::UniqueFd> open_lock_file(const std::filesystem::path& file) {
  // There is no O_TRUNC, because the lock is not held yet and truncating would wipe the path the
  // present holder wrote. With O_NOFOLLOW a symlink at this name is an error, so no file elsewhere
  // gets overwritten.
  support::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return io_error("open the data folder's lock", file, errno);
  return fd;
}

// Answers false when another process holds it.
support::Result<bool> lock_exclusively(int fd, std::string_view step, const std::filesystem::path& file) {
  // A flock belongs to the open file description, so a second open of the same file within this
  // process is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return io_error(step, file, errno);
}

// Device and inode together tell files apart, as inode numbers repeat across file systems. Device
// 2049 and inode 131 give "2049:131".
std::string identity_text(const struct stat& st) {
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

// Falls back in steps and reports no error: without a usable absolute path the input is only
// normalised as text, and when links cannot be resolved the absolute path is. If /data links to
// /mnt/d, "/data/./new.sqlite" becomes "/mnt/d/new.sqlite" even before that file exists.
std::filesystem::path DataFolderLock::comparable(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return path.lexically_normal();
  auto resolved = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

support::Result<std::optional<DataFolderLock>> DataFolderLock::try_take(const std::filesystem::path& data_folder,
                                                                        const std::filesystem::path& database) {
  QV_CHECK(support::paths::create_private_directories(data_folder), "create quenvale data directory");
  auto file = data_folder / kDataFolderLockName;
  QV_TRY(auto fd, open_lock_file(file));
  QV_TRY(const bool locked, lock_exclusively(fd.get(), "lock the data folder", file));
  // Leaves before write_named, so the holder's path stays intact in the file.
  if (!locked) return std::optional<DataFolderLock>{};
  std::string named = comparable(database).string();
  std::optional<support::Error> unwritten;
  if (auto written = write_named(fd.get(), file, named); !written.ok()) unwritten = written.error();
  return std::optional<DataFolderLock>{
      DataFolderLock(std::move(fd), std::move(file), std::move(named), std::move(unwritten))};
}

// Compares the open descriptor with whatever now bears the name. Using lstat makes a symlink put
// there count as a replacement, and a failed stat counts as not in place.
bool DataFolderLock::in_place() const {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) != 0) return false;
  if (::lstat(file_.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

support::Result<bool> DataFolderLock::take_again() {
  if (in_place()) return true;
  QV_TRY(auto fd, open_lock_file(file_));
  QV_TRY(const bool locked, lock_exclusively(fd.get(), "lock the data folder", file_));
  if (!locked) return false;
  unwritten_.reset();
  if (auto written = write_named(fd.get(), file_, named_); !written.ok()) unwritten_ = written.error();
  // The old descriptor is kept until the new file is locked and written. On each earlier return
  // fd_ is unchanged, so a failed attempt does not cost the lock already held.
  fd_ = std::move(fd);
  return true;
}

// Takes no lock, since flock does not stop reads, and opens without O_CREAT so that asking never
// makes the file.
std::optional<std::filesystem::path> DataFolderLock::holder_database(const std::filesystem::path& data_folder) {
  support::UniqueFd fd(::open((data_folder / kDataFolderLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  std::string named;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    named.append(chunk.data(), static_cast<std::size_t>(n));
    // Checked after each chunk, so a huge file costs at most one chunk beyond the limit.
    if (named.size() > kLongestPath) return std::nullopt;
  }
  if (named.empty()) return std::nullopt;
  return std::filesystem::path(named);
}

support::Result<std::optional<StoreFileLock>> StoreFileLock::try_take(const std::filesystem::path& database) {
  // Read-only is enough for flock, and works in a folder Quenvale may only read.
  support::UniqueFd fd(::open(database.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return io_error("open the database file to lock it", database, errno);
  QV_TRY(const bool locked, lock_exclusively(fd.get(), "lock the database file", database));
  if (!locked) return std::optional<StoreFileLock>{};
  struct stat st {};
  // Reads the identity from the locked descriptor rather than the path, which could name another
  // file by now.
  if (::fstat(fd.get(), &st) != 0) return io_error("read the database file's identity", database, errno);
  return std::optional<StoreFileLock>{StoreFileLock(std::move(fd), identity_text(st))};
}

// Follows links as StoreFileLock::try_take does, so the result can be compared with identity() of
// a held lock.
std::optional<std::string> StoreFileLock::identity_of(const std::filesystem::path& database) {
  struct stat st {};
  if (::stat(database.c_str(), &st) != 0) return std::nullopt;
  return identity_text(st);
}

}  // namespace quenvale::profile
