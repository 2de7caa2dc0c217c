// The store on a file system with no room left: it still opens and reads,
// and every write says that the disk is full.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using testing::TempDir;

// A 4 MiB tmpfs mounted for one test; mounting needs privileges the machine
// may not grant, and then the test is skipped.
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

// Writes `path` until the file system refuses another byte.
void fill_up(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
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
}

template <class T>
Status status_of(Result<T> result) {
  if (result.ok()) return {};
  return std::move(result).error();
}

TEST(FullDisk, TheStoreOpensAndReadsAndEveryWriteSaysTheDiskIsFull) {
  TempDir dir;
  SmallFileSystem fs(dir.path() / "small");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not allowed here (" << fs.error() << ")";
  const auto db = dir.path() / "small" / "quenvale.sqlite";

  // The running program keeps its store open while the disk fills.
  auto running = QuenvaleStore::open_at(db);
  ASSERT_TRUE(running.ok()) << running.error().full();
  auto note = running.value()->capture_item_with_assets("written before", std::nullopt, std::nullopt, "t", {});
  ASSERT_TRUE(note.ok()) << note.error().full();
  fill_up(dir.path() / "small" / "filler");

  // A second opening (a restart beside a sync run, another window) works and reads.
  auto store = QuenvaleStore::open_at(db);
  ASSERT_TRUE(store.ok()) << store.error().full();
  auto& s = *store.value();
  auto listed = s.list_items("inbox", std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().full();
  ASSERT_EQ(listed->size(), 1u);
  auto found = s.search_items("before", std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(found.ok()) << found.error().full();
  EXPECT_EQ(found->size(), 1u);

  const std::string large(256 * 1024, 'x');
  const std::vector<std::pair<std::string, std::function<Status()>>> writes = {
      {"capture", [&] { return status_of(s.capture_item_with_assets("new", std::nullopt, std::nullopt, "t", {})); }},
      {"large capture",
       [&] { return status_of(s.capture_item_with_assets(large, std::nullopt, std::nullopt, "t", {})); }},
      {"edit", [&] { return status_of(s.update_item_body(note->id, "edited " + large)); }},
      {"star", [&] { return status_of(s.set_item_starred(note->id, true)); }},
      {"new space", [&] { return status_of(s.create_space_with_type("Trips", kOtherSpaceTypeId)); }},
      {"capture by the running store",
       [&] {
         return status_of(running.value()->capture_item_with_assets("new", std::nullopt, std::nullopt, "t", {}));
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    const Status written = write();
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().outermost().find("database or disk is full"), std::string::npos)
        << written.error().full();
  }
  auto after = s.list_items("inbox", std::nullopt);
  ASSERT_TRUE(after.ok()) << after.error().full();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].body, "written before");

  // Room again: writing works without reopening.
  std::filesystem::remove(dir.path() / "small" / "filler");
  EXPECT_TRUE(s.capture_item_with_assets("after", std::nullopt, std::nullopt, "t", {}).ok());
}

}  // namespace
}  // namespace quenvale::core
