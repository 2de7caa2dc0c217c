// Every read, write, sync and lock of a store operation is failed in turn
// through the fault VFS (once, and from that call on as a disk that stays
// broken). Each time the operation must answer an error or a whole success,
// the same store must take the next write once the disk is back, and the file
// must pass the consistency checks with the change either whole or absent.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <iostream>

#include <functional>
#include <optional>
#include <string>

#include "core/store.hpp"
#include "support/image/image.hpp"
#include "temp_dir.hpp"
#include "tools/fault_vfs.hpp"
#include "tools/store_check.hpp"

namespace quenvale::core {
namespace {

namespace fs = std::filesystem;
using test_support::FaultKind;
using test_support::FaultVfs;
using test_support::StoredItem;
using test_support::StoreSnapshot;

DecodedCaptureAsset png_asset() {
  support::image::Image image;
  image.width = 8;
  image.height = 6;
  image.channels = 4;
  image.pixels.assign(8 * 6 * 4, 0x7f);
  DecodedCaptureAsset asset;
  asset.mode = CaptureMode::paste;
  asset.kind = AssetKind::image;
  asset.mime_type = "image/png";
  asset.bytes = *support::image::encode_png(image);
  asset.width = 8;
  asset.height = 6;
  return asset;
}

DecodedCaptureAsset file_asset() {
  DecodedCaptureAsset asset;
  asset.kind = AssetKind::file;
  asset.mime_type = "text/plain";
  asset.original_filename = "notes.txt";
  asset.bytes.assign(20000, 'n');
  return asset;
}

// One store operation under test. `prepare` runs without faults on a fresh
// store and names what `run` works on; `applied` tells from the checked file
// whether the change is there (true), absent (false) or half done (nullopt).
struct Operation {
  const char* name;
  std::function<std::string(QuenvaleStore&)> prepare;
  std::function<support::Status(QuenvaleStore&, const std::string&)> run;
  std::function<std::optional<bool>(const StoreSnapshot&, const std::string&)> applied;
};

support::Status status_of(const support::Result<ConsumableItem>& r) {
  if (r.ok()) return {};
  return r.error();
}

std::string capture_plain(QuenvaleStore& store, const std::string& body) {
  auto item = store.capture_item_with_assets(body, std::nullopt, std::nullopt, "test", {});
  EXPECT_TRUE(item.ok()) << item.error().full();
  return item.ok() ? item->id : std::string();
}

const StoredItem* item_in(const StoreSnapshot& s, const std::string& id) {
  const auto it = s.items.find(id);
  return it == s.items.end() ? nullptr : &it->second;
}

std::vector<Operation> operations() {
  return {
      {"capture with attachments", [](QuenvaleStore&) { return std::string(); },
       [](QuenvaleStore& store, const std::string&) {
         return status_of(store.capture_item_with_assets("with attachments", std::nullopt, std::nullopt, "test",
                                                         {png_asset(), file_asset()}));
       },
       [](const StoreSnapshot& s, const std::string&) -> std::optional<bool> {
         for (const auto& [id, item] : s.items) {
           if (item.body != "with attachments") continue;
           if (item.asset_ids.size() == 2) return true;
           return std::nullopt;
         }
         return false;
       }},
      {"body edit", [](QuenvaleStore& store) { return capture_plain(store, "old body"); },
       [](QuenvaleStore& store, const std::string& id) { return status_of(store.update_item_body(id, "new body")); },
       [](const StoreSnapshot& s, const std::string& id) -> std::optional<bool> {
         const auto* item = item_in(s, id);
         if (item == nullptr) return std::nullopt;
         if (item->body == "new body") return true;
         if (item->body == "old body") return false;
         return std::nullopt;
       }},
      {"move",
       [](QuenvaleStore& store) {
         auto space = store.create_space_with_type("Elsewhere", kOtherSpaceTypeId);
         EXPECT_TRUE(space.ok());
         return capture_plain(store, "to move") + " " + (space.ok() ? space->id : std::string());
       },
       [](QuenvaleStore& store, const std::string& ids) {
         const auto cut = ids.find(' ');
         return status_of(store.update_item_space(ids.substr(0, cut), ids.substr(cut + 1)));
       },
       [](const StoreSnapshot& s, const std::string& ids) -> std::optional<bool> {
         const auto cut = ids.find(' ');
         const auto* item = item_in(s, ids.substr(0, cut));
         if (item == nullptr) return std::nullopt;
         if (item->space_id == ids.substr(cut + 1)) return true;
         if (item->space_id == kGeneralSpaceId) return false;
         return std::nullopt;
       }},
      {"delete", [](QuenvaleStore& store) { return capture_plain(store, "to delete"); },
       [](QuenvaleStore& store, const std::string& id) { return status_of(store.delete_item(id)); },
       [](const StoreSnapshot& s, const std::string& id) -> std::optional<bool> {
         const auto* item = item_in(s, id);
         if (item == nullptr) return std::nullopt;
         return item->status == "deleted";
       }},
  };
}

struct Sweep {
  FaultKind kind;
  bool persistent;
};

constexpr Sweep kSweeps[] = {
    {FaultKind::read, false}, {FaultKind::write, false}, {FaultKind::sync, false}, {FaultKind::lock, false},
    {FaultKind::read, true},  {FaultKind::write, true},  {FaultKind::sync, true},  {FaultKind::lock, true},
};

// A change from another connection makes the store drop its page cache, so
// the operation reads from the file and its reads are swept too.
void touch_behind_the_store(const fs::path& db) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "create table if not exists sweep_marker(x); insert into sweep_marker values (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close_v2(raw);
}

// The faults are injected above the file system, so a memory one serves as
// well and spares the thousands of real syncs.
fs::path scratch_base() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

std::string describe(const Sweep& sweep, std::uint64_t n) {
  return std::string(test_support::fault_kind_name(sweep.kind)) + " #" + std::to_string(n) +
         (sweep.persistent ? " and every later one" : "");
}

// After the fault: the same handle takes a new capture, the file is
// consistent, and a fresh opening works.
void expect_sound_after(StoreHandle& store, const fs::path& db, const std::string& label) {
  auto after = store->capture_item_with_assets("after the fault", std::nullopt, std::nullopt, "test", {});
  EXPECT_TRUE(after.ok()) << label << ": the next capture failed: " << after.error().full();
  store.reset();
  const StoreSnapshot snapshot = test_support::check_store(db);
  for (const auto& problem : snapshot.problems) ADD_FAILURE() << label << ": " << problem;
  auto reopened = QuenvaleStore::open_at(db);
  ASSERT_TRUE(reopened.ok()) << label << ": reopening failed: " << reopened.error().full();
}

TEST(IoFaults, EveryFailedCallLeavesTheChangeWholeOrAbsent) {
  FaultVfs& vfs = FaultVfs::install();
  for (const Operation& op : operations()) {
    for (const Sweep& sweep : kSweeps) {
      std::uint64_t errors = 0;
      for (std::uint64_t n = 1;; ++n) {
        const std::string label = std::string(op.name) + ", " + describe(sweep, n);
        test_support::TempDir dir(scratch_base());
        const fs::path db = dir.path() / "quenvale.sqlite";
        auto opened = QuenvaleStore::open_at(db);
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        StoreHandle store = std::move(opened).value();
        const std::string subject = op.prepare(*store);
        touch_behind_the_store(db);

        vfs.arm(sweep.kind, n, sweep.persistent);
        const support::Status result = op.run(*store, subject);
        const bool fired = vfs.fired();
        vfs.disarm();

        if (!fired) {
          EXPECT_TRUE(result.ok()) << label << ": failed without a fault: " << result.error().full();
          std::cout << op.name << ", " << describe(sweep, n - 1) << ": " << errors << " of " << n - 1
                    << " failed calls answered an error\n";
          break;
        }
        if (!result.ok()) ++errors;
        if (!result.ok()) {
          EXPECT_FALSE(result.error().full().empty()) << label;
        }
        expect_sound_after(store, db, label);
        const StoreSnapshot snapshot = test_support::check_store(db);
        const std::optional<bool> applied = op.applied(snapshot, subject);
        ASSERT_TRUE(applied.has_value()) << label << ": the change is half done";
        if (result.ok()) {
          EXPECT_TRUE(*applied) << label << ": answered success but the change is missing";
        }
        if (testing::Test::HasFailure()) return;  // one clear report, not hundreds
      }
    }
  }
}

TEST(IoFaults, FailedOpeningsLeaveAStoreThatOpensLater) {
  FaultVfs& vfs = FaultVfs::install();
  for (const bool existing : {false, true}) {
    for (const Sweep& sweep : kSweeps) {
      for (std::uint64_t n = 1;; ++n) {
        const std::string label =
            std::string(existing ? "opening a used store" : "opening a new store") + ", " + describe(sweep, n);
        test_support::TempDir dir(scratch_base());
        const fs::path db = dir.path() / "quenvale.sqlite";
        std::string kept;
        if (existing) {
          auto first = QuenvaleStore::open_at(db);
          ASSERT_TRUE(first.ok()) << first.error().full();
          kept = capture_plain(**first, "kept across openings");
        }

        vfs.arm(sweep.kind, n, sweep.persistent);
        auto opened = QuenvaleStore::open_at(db);
        const bool fired = vfs.fired();
        vfs.disarm();

        if (!fired) {
          EXPECT_TRUE(opened.ok()) << label << ": failed without a fault: " << opened.error().full();
          break;
        }
        if (!opened.ok()) {
          EXPECT_FALSE(opened.error().full().empty()) << label;
          auto again = QuenvaleStore::open_at(db);
          ASSERT_TRUE(again.ok()) << label << ": the next opening failed: " << again.error().full();
          opened = std::move(again);
        }
        StoreHandle store = std::move(opened).value();
        expect_sound_after(store, db, label);
        if (existing) {
          const StoreSnapshot snapshot = test_support::check_store(db);
          EXPECT_NE(item_in(snapshot, kept), nullptr) << label << ": an item was lost";
        }
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace quenvale::core
