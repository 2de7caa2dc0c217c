#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/queries.hpp"
#include "core/store.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using testing::exec;
using testing::scalar;

class ItemViews : public testing::StoreFixture {
 protected:
  // Items with hand-set keys and times, so the expected orders are plain to read.
  void insert(const std::string& id, const std::string& queue, const std::string& sort_key,
              const std::string& status = "inbox", const std::string& starred_at = "null",
              const std::string& deleted_at = "null", const std::string& space = "space_general") {
    exec(*raw_, fmt::format("insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, "
                            "source, created_at, updated_at, deleted_at, purge_after, starred_at) values "
                            "('{0}', 'body {0}', 'plain', '{1}', 'plain', '{2}', '{3}', '{4}', 'test', "
                            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', {5}, null, {6})",
                            id, status, queue, space, sort_key, deleted_at, starred_at));
  }

  std::vector<std::string> view(const std::string& name, std::optional<std::string> space = std::nullopt) {
    auto items = store_->list_items(name, std::move(space));
    EXPECT_TRUE(items.ok()) << items.error().full();
    std::vector<std::string> ids;
    if (items.ok()) {
      for (const auto& item : *items) ids.push_back(item.id);
    }
    return ids;
  }

  std::optional<std::string> next(QueueId queue, std::optional<std::string> after,
                                  std::optional<std::string> space = std::nullopt) {
    auto item = store_->get_next_item(queue, std::move(after), std::move(space));
    EXPECT_TRUE(item.ok()) << item.error().full();
    if (!item.ok() || !item->has_value()) return std::nullopt;
    return (*item)->id;
  }

  void seed_views() {
    exec(*raw_,
         "insert into spaces (id, name, normalized_name, space_type_id, status, is_system, created_at, updated_at) "
         "values ('space_work', 'Work', 'work', 'space_type_other', 'archived', 0, 'x', 'x')");
    insert("i2", "inbox", "k2");
    insert("i1", "inbox", "k1", "inbox", "'2026-01-02T00:00:00+00:00'");
    insert("i3", "inbox", "k3", "inbox", "null", "null", "space_work");
    insert("q1", "questions", "k0", "inbox", "'2026-01-05T00:00:00+00:00'");
    insert("d1", "inbox", "k4", "deleted", "'2026-01-09T00:00:00+00:00'", "'2026-01-03T00:00:00+00:00'");
    insert("d2", "questions", "k5", "deleted", "null", "'2026-01-04T00:00:00+00:00'");
  }
};

using Ids = std::vector<std::string>;

TEST_F(ItemViews, TheFourViewsAndTheirOrder) {
  seed_views();
  EXPECT_EQ(view("inbox"), (Ids{"i1", "i2", "i3"}));
  EXPECT_EQ(view("questions"), (Ids{"q1"}));
  EXPECT_EQ(view("starred"), (Ids{"q1", "i1"})) << "both queues, deleted items left out";
  EXPECT_EQ(view("trash"), (Ids{"d2", "d1"}));
  EXPECT_EQ(view("inbox", "space_work"), (Ids{"i3"})) << "an archived Space still lists its items";
  EXPECT_EQ(view("trash", "space_general"), (Ids{"d2", "d1"}));
  EXPECT_EQ(view("starred", "space_work"), Ids{});
}

TEST_F(ItemViews, ListRefusals) {
  struct Case {
    std::string view;
    std::optional<std::string> space;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{"Inbox", std::nullopt, "unknown queue id: Inbox"},
                                         {"bogus", "space_missing", "space not found"},
                                         {"inbox", "space_missing", "space not found"}}) {
    auto r = store_->list_items(c.view, c.space);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().full(), c.message);
  }
}

TEST_F(ItemViews, NextItemStepsThroughTheListedQueue) {
  seed_views();
  struct Case {
    QueueId queue;
    std::optional<std::string> after;
    std::optional<std::string> space;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {QueueId::inbox, std::nullopt, std::nullopt, "i1"},
      {QueueId::inbox, "i1", std::nullopt, "i2"},
      {QueueId::inbox, "i2", std::nullopt, "i3"},
      {QueueId::inbox, "i3", std::nullopt, std::nullopt},  // last: no wrap-around
      {QueueId::inbox, "d1", std::nullopt, std::nullopt},  // deleted
      {QueueId::inbox, "q1", std::nullopt, std::nullopt},  // other queue
      {QueueId::inbox, "i1", "space_general", "i2"},
      {QueueId::inbox, "i2", "space_general", std::nullopt},  // i3 is in another Space
      {QueueId::inbox, "i3", "space_general", std::nullopt},
      {QueueId::questions, std::nullopt, "space_work", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.value_or("-") + " in " + c.space.value_or("-"));
    EXPECT_EQ(next(c.queue, c.after, c.space), c.expected);
  }
  auto missing = store_->get_next_item(QueueId::inbox, std::nullopt, "space_missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "space not found");
}

TEST_F(ItemViews, AnItemWithoutItsSpaceRowIsNeverReturned) {
  insert("orphan", "inbox", "k1", "inbox", "null", "null", "space_gone");
  EXPECT_EQ(view("inbox"), Ids{});
  auto found = store_->get_next_item(QueueId::inbox, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
}

TEST_F(ItemViews, ABadStoredStatusFailsTheWholeList) {
  insert("i1", "inbox", "k1");
  insert("i2", "inbox", "k2", "archived");
  auto r = store_->list_items("inbox", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "map items");
  EXPECT_EQ(r.error().full(), "map items: unknown item status: archived");
}

// A temporary B-tree in a list's plan means SQLite reads and sorts the whole
// list before it hands over the first row; on a long queue that sort is most
// of the list's time. The plans must hold on a file without statistics (as the
// program leaves it) and with them.
TEST_F(ItemViews, QueueAndStarredListsReadTheirOrderFromAnIndex) {
  exec(*raw_,
       "insert into spaces (id, name, normalized_name, space_type_id, status, is_system, created_at, updated_at) "
       "values ('space_work', 'Work', 'work', 'space_type_other', 'active', 0, 'x', 'x')");
  exec(*raw_, "begin");
  for (int n = 0; n < 300; ++n) {
    insert(fmt::format("item_{:03}", n), n % 5 == 0 ? "questions" : "inbox", fmt::format("k{:03}", n),
           n % 4 == 0 ? "deleted" : "inbox",
           n % 7 == 0 ? fmt::format("'2026-01-{:02}T00:00:00+00:00'", 1 + n % 28) : "null",
           n % 4 == 0 ? "'2026-01-03T00:00:00+00:00'" : "null", n % 3 == 0 ? "space_work" : "space_general");
  }
  exec(*raw_, "commit");

  for (const bool analyzed : {false, true}) {
    if (analyzed) exec(*raw_, "analyze");
    for (const std::string view : {"inbox", "questions", "starred"}) {
      for (const bool by_space : {false, true}) {
        SCOPED_TRACE(fmt::format("{}{}{}", view, by_space ? " in a Space" : "", analyzed ? " with statistics" : ""));
        auto clauses = queries::view_clauses(view, by_space ? std::optional<std::string>("space_work") : std::nullopt);
        ASSERT_TRUE(clauses.ok()) << clauses.error().full();
        auto plan = raw_->prepare(
            fmt::format("explain query plan {} {} {}", queries::kItemScanSelect, clauses->where, clauses->order));
        ASSERT_TRUE(plan.ok()) << plan.error().full();
        std::vector<std::string> details;
        for (;;) {
          auto row = plan->step();
          ASSERT_TRUE(row.ok()) << row.error().full();
          if (!*row) break;
          auto detail = plan->text("detail");
          ASSERT_TRUE(detail.ok());
          details.push_back(*detail);
        }
        ASSERT_FALSE(details.empty());
        EXPECT_EQ(details.front().rfind("SEARCH i USING INDEX ", 0), 0u) << details.front();
        for (const auto& detail : details) EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
      }
    }
  }
  EXPECT_EQ(view("inbox", "space_work").size(), 60u);
}

TEST_F(ItemViews, AssetsOfLongListsAreReadInChunksAndKeepTheirOrder) {
  constexpr int kItems = 2100;  // three chunks of item ids
  exec(*raw_, "begin");
  for (int n = 0; n < kItems; ++n) {
    const std::string id = fmt::format("item_{:05}", n);
    insert(id, "inbox", id);
    // Created in reverse order of their ids, so the order is visibly by time.
    for (const auto& [asset, created] :
         {std::pair{"b", "2026-01-01T00:00:01+00:00"}, std::pair{"a", "2026-01-01T00:00:02+00:00"}}) {
      exec(*raw_, fmt::format("insert into item_assets (id, item_id, kind, capture_mode, mime_type, filename, "
                              "relative_path, size_bytes, sha256, width, height, created_at) values ('{0}_{1}', "
                              "'{0}', 'file', 'file', 'text/plain', 'f.txt', 'assets/items/{0}/{1}.txt', 3, 'x', "
                              "0, 0, '{2}')",
                              id, asset, created));
    }
  }
  exec(*raw_, "commit");

  auto items = store_->list_items("inbox", std::nullopt);
  ASSERT_TRUE(items.ok()) << items.error().full();
  ASSERT_EQ(items->size(), static_cast<std::size_t>(kItems));
  for (const auto& item : *items) {
    ASSERT_EQ(item.assets.size(), 2u) << item.id;
    EXPECT_EQ(item.assets[0].id, item.id + "_b");
    EXPECT_EQ(item.assets[1].id, item.id + "_a");
    EXPECT_EQ(item.assets[1].capture_mode, CaptureMode::file);
  }
}

TEST_F(ItemViews, ABadStoredCaptureModeFailsTheAssetLoad) {
  insert("i1", "inbox", "k1");
  exec(*raw_,
       "insert into item_assets (id, item_id, kind, capture_mode, mime_type, filename, relative_path, "
       "size_bytes, sha256, width, height, created_at) values ('a1', 'i1', 'image', 'Screen', 'image/png', "
       "'s.png', 'assets/items/i1/a1.png', 3, 'x', 1, 1, 't')");
  auto r = store_->list_items("inbox", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "map item assets: unknown capture mode: Screen");
}

}  // namespace
}  // namespace quenvale::core
