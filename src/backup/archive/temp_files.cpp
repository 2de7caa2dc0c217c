#include "backup/archive/temp_files.hpp"

#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp, mkstemps
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quenvale::backup::archive {

std::filesystem::path system_temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

TempDirectory& TempDirectory::operator=(TempDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDirectory::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

Result<TempDirectory> TempDirectory::create_in(const std::filesystem::path& parent) {
  std::string name = (parent / ".tmpXXXXXX").native();
  if (::mkdtemp(name.data()) == nullptr) return support::errno_error(errno);
  return TempDirectory(std::filesystem::path(name));
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<TempFile> TempFile::create_in(const std::filesystem::path& folder) {
  std::string name = (folder / ".quenvale-backup-XXXXXX.tmp").native();
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return support::errno_error(errno);
  ::close(fd);
  return TempFile(std::filesystem::path(name));
}

}  // namespace quenvale::backup::archive
