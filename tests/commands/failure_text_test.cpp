// The one line a failed store call shows, as the item and Space handlers answer it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "command_handlers/command_support.hpp"
#include "core/store.hpp"
#include "support/log.hpp"
#include "temp_dir.hpp"
#include "tools/fault_vfs.hpp"

namespace quenvale::command_handlers {
namespace {

using test_support::FaultKind;

// A failed disk call under an item or Space edit: the line the page shows
// ends in the cause, whatever step met it.
TEST(ItemAndSpaceEdits, AFailureShowsItsCause) {
  test_support::TempDir folder;
  auto& vfs = test_support::FaultVfs::install();
  auto opened = core::QuenvaleStore::open_at(folder.path() / "data" / "quenvale.sqlite");
  ASSERT_TRUE(opened.ok()) << opened.error().full();
  auto& store = *opened.value();
  auto item = store.capture_item_with_assets("first", std::nullopt, std::nullopt, "test", {});
  ASSERT_TRUE(item.ok()) << item.error().full();
  const std::string id = item->id;

  const std::function<support::Status(int)> commands[] = {
      [&](int n) -> support::Status {
        auto r = store.update_item_body(id, "body " + std::to_string(n));
        if (!r.ok()) return std::move(r).error();
        return {};
      },
      [&](int n) -> support::Status {
        auto r = store.set_item_starred(id, n % 2 == 0);
        if (!r.ok()) return std::move(r).error();
        return {};
      },
      [&](int n) -> support::Status {
        auto r = store.create_space_type("Type " + std::to_string(n));
        if (!r.ok()) return std::move(r).error();
        return {};
      },
  };
  int step = 0;
  for (const auto& command : commands) {
    int failures = 0;
    for (const FaultKind kind : {FaultKind::write, FaultKind::sync, FaultKind::lock}) {
      for (std::uint64_t n = 1;; ++n) {
        vfs.arm(kind, n);
        const auto result = command(++step);
        const bool fired = vfs.fired();
        vfs.disarm();
        if (!result.ok()) {
          ++failures;
          const std::string line = text_ending_in_cause(result.error(), support::log::target::kItems);
          EXPECT_TRUE(line.ends_with(": disk I/O error")) << fault_kind_name(kind) << " #" << n << ": " << line;
        }
        if (!fired) break;
      }
    }
    EXPECT_GT(failures, 0) << "command " << step << " met no fault";
  }
}

// A failure that comes from a damaged page of the database file tells the
// person what to do instead of naming only the step that met it.
TEST(StoreFailureText, AFailureOnADamagedFileSaysToRestoreABackup) {
  const auto damaged =
      support::Error("database disk image is malformed", support::ErrorKind::damaged).context("map items");
  const auto bad_row = support::Error("invalid type").context("map items");
  const std::string advice = "map items: the database file is damaged; restore a backup (Settings, Backups)";
  EXPECT_EQ(shown_error_text(damaged), advice);
  EXPECT_EQ(text_ending_in_cause(damaged, support::log::target::kItems), advice);
  EXPECT_EQ(shown_error_text(bad_row), "map items");
  EXPECT_EQ(text_ending_in_cause(bad_row, support::log::target::kItems), "map items: invalid type");
}

}  // namespace
}  // namespace quenvale::command_handlers
