#include "profile/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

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
  const auto file = data_folder / kDataFolderLockName;
  // Close-on-exec: a restart into an update execs a new program, which takes the lock again itself.
  support::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return io_error("open the data folder's lock", file, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<DataFolderLock>{};
    return io_error("lock the data folder", file, errno);
  }
  const std::string named = comparable(database).string();
  if (::ftruncate(fd.get(), 0) != 0) return io_error("write the data folder's lock", file, errno);
  for (std::size_t written = 0; written < named.size();) {
    const ssize_t n = ::pwrite(fd.get(), named.data() + written, named.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return io_error("write the data folder's lock", file, n < 0 ? errno : EIO);
    written += static_cast<std::size_t>(n);
  }
  return std::optional<DataFolderLock>{DataFolderLock(std::move(fd))};
}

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
    if (named.size() > kLongestPath) return std::nullopt;
  }
  if (named.empty()) return std::nullopt;
  return std::filesystem::path(named);
}

}  // namespace quenvale::profile
