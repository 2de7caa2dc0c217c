/*
 * Fills a fresh store in a temporary directory with an archived space of a custom type, one kept
 * item and one deleted item, then checks that the sync snapshot still carries them. The setup
 * results are asserted along the way, because later steps use the ids that earlier ones return.
 */
#include <gtest/gtest.h>

#include "core/store.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

TEST(SyncSnapshot, HoldsArchivedSpacesCustomTypesAndTrashedItems) {
  testing::TempDir dir;
  auto store = QuenvaleStore::open_at(dir.path() / "quenvale.sqlite");
  ASSERT_TRUE(store.ok()) << store.error().full();
  auto& s = **store;
  auto type = s.create_space_type("Clients");
  ASSERT_TRUE(type.ok()) << type.error().full();
  auto space = s.create_space_with_type("Archive me", type->id);
  ASSERT_TRUE(space.ok()) << space.error().full();
  ASSERT_TRUE(s.archive_space(space->id).ok());
  auto first = s.capture_item_with_assets("first", std::nullopt, std::nullopt, "t", {});
  auto trashed = s.capture_item_with_assets("trashed", std::nullopt, std::nullopt, "t", {});
  ASSERT_TRUE(first.ok() && trashed.ok());
  ASSERT_TRUE(s.delete_item(trashed->id).ok());

  auto snapshot = s.build_sync_snapshot();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().full();
  EXPECT_EQ(snapshot->payload_version, 6);
  // The time must be UTC written with a numeric offset; a trailing Z would fail here.
  EXPECT_TRUE(snapshot->created_at.ends_with("+00:00")) << snapshot->created_at;
  auto has = [](const auto& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
  };
  EXPECT_TRUE(has(snapshot->space_types, type->id));
  EXPECT_TRUE(has(snapshot->spaces, space->id));
  // Deleting an item only changes its status: the row stays in the snapshot, after the older one.
  ASSERT_EQ(snapshot->items.size(), 2u);
  EXPECT_EQ(snapshot->items[0].id, first->id) << "creation order";
  EXPECT_EQ(snapshot->items[1].status, ItemStatus::deleted);
}

}  // namespace
}  // namespace quenvale::core
