// The store on a file system with no room left: it still opens and reads,
// and every write says that the disk is full.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "small_file_system.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using testing::TempDir;

using test_support::fill_up;
using test_support::SmallFileSystem;

// Drops the value and keeps only success or the error, so that writes returning different types
// fit the one Status() signature in the table below.
template <class T>
Status status_of(Result<T> result) {
  if (result.ok()) return {};
  return std::move(result).error();
}

TEST(FullDisk, TheStoreOpensAndReadsAndEveryWriteSaysTheDiskIsFull) {
  TempDir dir;
  // Declared after dir and before the stores. Destruction runs in reverse, so the stores close
  // their files first, then this goes, then the folder it lies in.
  SmallFileSystem fs(dir.path() / "small");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not allowed here (" << fs.error() << ")";
  const auto db = dir.path() / "small" / "quenvale.sqlite";

  // The running program keeps its store open while the disk fills.
  auto running = QuenvaleStore::open_at(db);
  ASSERT_TRUE(running.ok()) << running.error().full();
  auto note = running.value()->capture_item_with_assets("written before", std::nullopt, std::nullopt, "t", {});
  ASSERT_TRUE(note.ok()) << note.error().full();
  // Filled only after the first store has opened and saved a note, so the reads below have
  // something to find.
  ASSERT_TRUE(fill_up(dir.path() / "small" / "filler"));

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

  // Small writes might fit into space the database already holds, while 256 KiB needs new pages;
  // both sizes have to be refused alike.
  const std::string large(256 * 1024, 'x');
  // The lambdas hold references to s, note, large and running, and nothing is written until the
  // loop calls them. Each must fail by itself, so their order does not matter.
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
    // The kind is checked beside the text because code can branch on it without reading the
    // message.
    EXPECT_EQ(written.error().kind(), support::ErrorKind::disk_full) << written.error().full();
  }
  // A capture whose attachment finds no room leaves neither a file nor its item folder.
  DecodedCaptureAsset attachment;
  attachment.original_filename = "big.bin";
  attachment.mime_type = "application/octet-stream";
  attachment.bytes.assign(512 * 1024, 'b');
  auto refused = s.capture_item_with_assets("with a file", std::nullopt, std::nullopt, "t", {attachment});
  ASSERT_FALSE(refused.ok());
  // The ending is the system's own text for a full device, so this failure came from writing the
  // attachment and not from SQLite, whose wording the loop above checks. Both must end up as the
  // same kind.
  EXPECT_TRUE(refused.error().full().ends_with("No space left on device")) << refused.error().full();
  EXPECT_EQ(refused.error().kind(), support::ErrorKind::disk_full) << refused.error().full();
  const auto items_folder = dir.path() / "small" / "assets" / "items";
  // The folder may never have been made or may have been emptied again. The order matters:
  // is_empty throws for a path that does not exist.
  EXPECT_TRUE(!std::filesystem::exists(items_folder) || std::filesystem::is_empty(items_folder));

  auto after = s.list_items("inbox", std::nullopt);
  ASSERT_TRUE(after.ok()) << after.error().full();
  // Still one item with its first body, so no refused capture left a row and the refused edit
  // changed nothing.
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].body, "written before");

  // Room again: writing works without reopening.
  std::filesystem::remove(dir.path() / "small" / "filler");
  // Uses the same store object whose writes were just refused, so none of them may have left a
  // transaction open or another state that blocks the next write.
  EXPECT_TRUE(s.capture_item_with_assets("after", std::nullopt, std::nullopt, "t", {}).ok());
}

}  // namespace
}  // namespace quenvale::core
