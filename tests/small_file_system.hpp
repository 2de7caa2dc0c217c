#pragma once
// A 4 MiB tmpfs mounted for one test, and a file that fills it: the real
// "no space left on device" of a full disk. Mounting needs privileges the
// machine may not grant; tests then skip.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quenvale::test_support {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::filesystem::path& at) : path_(at) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
      error_ = std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string error_;
};

// Writes `path` until the file system refuses another byte; false when the
// file cannot be created.
inline bool fill_up(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'f');
  for (std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{1}}) {
    for (;;) {
      std::size_t written = 0;
      bool full = false;
      while (written < size) {
        const ssize_t n = ::write(fd, block.data(), std::min(size - written, block.size()));
        if (n <= 0) {
          full = true;
          break;
        }
        written += static_cast<std::size_t>(n);
      }
      if (full) break;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace quenvale::test_support
