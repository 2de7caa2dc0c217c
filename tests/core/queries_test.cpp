/*
 * Checks the item lists, their paging in both directions, the counts and the next-item step
 * against a real store. Rows go in by plain SQL through raw_, which allows exact keys, times and
 * even broken values, and come back through store_, reduced to ids so that orders compare
 * directly. The full list is the yardstick: pages joined forwards or backwards must equal it.
 * Later tests cover broken rows, query plans and the assets of long lists.
 */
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
    // starred_at and deleted_at go in unquoted, so callers pass either the word null or a literal
    // with its own quotes; the other values are quoted here. The numbered fields do not follow the
    // parameter order: {3} is the Space and {4} the sort key.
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

  // Nothing comes back both when the queue has no further item and when the call fails; a failure
  // is also recorded by the EXPECT.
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
    // i2 goes in before i1, so that insertion order cannot pass for key order.
    insert("i2", "inbox", "k2");
    insert("i1", "inbox", "k1", "inbox", "'2026-01-02T00:00:00+00:00'");
    insert("i3", "inbox", "k3", "inbox", "null", "null", "space_work");
    insert("q1", "questions", "k0", "inbox", "'2026-01-05T00:00:00+00:00'");
    // d1 has the latest star time of all, so it would head the starred list if deleted rows were
    // not left out.
    insert("d1", "inbox", "k4", "deleted", "'2026-01-09T00:00:00+00:00'", "'2026-01-03T00:00:00+00:00'");
    insert("d2", "questions", "k5", "deleted", "null", "'2026-01-04T00:00:00+00:00'");
  }
};

using Ids = std::vector<std::string>;

// Queues run by ascending sort key, starred by latest star first (q1 on the 5th, i1 on the 2nd)
// and trash by latest deletion first (d2 on the 4th, d1 on the 3rd). In trash the keys k4 and k5
// alone would give the opposite order.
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

// The second case has both a bad view and a bad Space, which fixes the order of the checks: the
// Space is looked up first. View names are case sensitive.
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
  // The after id must itself be in the list being stepped through: same queue, same Space and not
  // deleted. Otherwise the answer is nothing, as at the end of the queue, and not the first item.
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

// Pages of every size, joined, are the whole view in its order.
TEST_F(ItemViews, PagesJoinToTheWholeView) {
  seed_views();
  for (const std::string name : {"inbox", "questions", "starred", "trash"}) {
    for (std::uint64_t limit : {1U, 2U, 500U}) {
      SCOPED_TRACE(fmt::format("{} by {}", name, limit));
      Ids joined;
      std::optional<std::string> after;
      // Ten is a stop for a cursor that never ends: the longest view has three rows, so pages of
      // one need three rounds.
      for (int pages = 0; pages < 10; ++pages) {
        auto page = store_->list_items_page(name, std::nullopt, std::nullopt, limit, after);
        ASSERT_TRUE(page.ok()) << page.error().full();
        EXPECT_EQ(page->total, static_cast<std::int64_t>(view(name).size()));
        EXPECT_LE(page->items.size(), limit);
        for (const auto& item : page->items) joined.push_back(item.id);
        after = page->next;
        if (!after) break;
        EXPECT_FALSE(page->items.empty()) << "a page with a next cursor holds rows";
      }
      EXPECT_EQ(joined, view(name));
    }
  }
}

// Backward pages, read from the view's end and joined in front of each
// other, are the whole view in its order, ties of time and a Trash row without
// its deletion time included; a page before any row's cursor holds the rows
// just before that row.
TEST_F(ItemViews, BackwardPagesJoinToTheWholeViewFromItsEnd) {
  seed_views();
  // s1 and s0 share i1's star time, and their ids run against their keys k6 and k7, so the tie
  // must be broken by key. d4 shares d2's deletion time, and d3 is deleted with no time at all.
  insert("s1", "inbox", "k6", "inbox", "'2026-01-02T00:00:00+00:00'");
  insert("s0", "inbox", "k7", "inbox", "'2026-01-02T00:00:00+00:00'");
  insert("d3", "inbox", "k8", "deleted", "null", "null");
  insert("d4", "inbox", "k9", "deleted", "null", "'2026-01-04T00:00:00+00:00'");
  // Builds the expected cursor apart from the store: time, a bar, then the sort key. Queues have
  // no time, giving "|k1"; s1 in starred gives "2026-01-02T00:00:00+00:00|k6"; d3 in trash gives
  // "|k8".
  const auto cursor_of = [](const std::string& name, const ConsumableItem& item) {
    const auto time = name == "starred" ? item.starred_at : name == "trash" ? item.deleted_at : std::nullopt;
    return fmt::format("{}|{}", time.value_or(""), item.sort_key);
  };
  for (const std::string name : {"inbox", "questions", "starred", "trash"}) {
    const Ids whole = view(name);
    for (std::uint64_t limit : {1U, 2U, 500U}) {
      SCOPED_TRACE(fmt::format("{} by {}", name, limit));
      Ids joined;
      std::optional<std::string> before;
      for (int pages = 0; pages < 10; ++pages) {
        auto page = store_->list_items_page_before(name, std::nullopt, std::nullopt, limit, before);
        ASSERT_TRUE(page.ok()) << page.error().full();
        EXPECT_EQ(page->total, static_cast<std::int64_t>(whole.size()));
        EXPECT_LE(page->items.size(), limit);
        Ids ids;
        for (const auto& item : page->items) ids.push_back(item.id);
        // A page is in view order inside itself but lies before the ones read so far. With five
        // inbox rows and a limit of 2 the pages are rows 3 and 4, then 1 and 2, then 0.
        joined.insert(joined.begin(), ids.begin(), ids.end());
        before = page->next;
        if (!before) break;
        ASSERT_FALSE(page->items.empty()) << "a page with a cursor before it holds rows";
        EXPECT_EQ(*before, cursor_of(name, page->items.front())) << "the cursor names the page's first row";
      }
      EXPECT_EQ(joined, whole);
    }
    auto all = store_->list_items_page(name, std::nullopt, std::nullopt, 500, std::nullopt);
    ASSERT_TRUE(all.ok()) << all.error().full();
    // Asks for two rows before each position: at 0 gives no rows, at 1 gives row 0, at 2 gives
    // rows 0 and 1 with nothing left before them and so no cursor, at 3 gives rows 1 and 2 and a
    // cursor, as row 0 remains.
    for (std::size_t at = 0; at < all->items.size(); ++at) {
      auto page = store_->list_items_page_before(name, std::nullopt, std::nullopt, 2, cursor_of(name, all->items[at]));
      ASSERT_TRUE(page.ok()) << page.error().full();
      Ids ids;
      for (const auto& item : page->items) ids.push_back(item.id);
      EXPECT_EQ(ids, Ids(whole.begin() + static_cast<std::ptrdiff_t>(at >= 2 ? at - 2 : 0),
                         whole.begin() + static_cast<std::ptrdiff_t>(at)))
          << name << " before " << whole[at];
      EXPECT_EQ(page->next.has_value(), at > 2) << name << " before " << whole[at];
    }
  }
  auto in_space = store_->list_items_page_before("inbox", "space_work", std::nullopt, 5, std::nullopt);
  ASSERT_TRUE(in_space.ok()) << in_space.error().full();
  ASSERT_EQ(in_space->items.size(), 1U);
  EXPECT_EQ(in_space->items[0].id, "i3");
}

// A cursor is the last row's keys, not a position: rows inserted before it or
// the last row itself deleted leave the following page where it was.
TEST_F(ItemViews, ACursorSurvivesInsertsAndDeletes) {
  for (const auto& id : {"a", "b", "c", "d"}) insert(id, "inbox", std::string("k") + id);
  insert("s1", "inbox", "m1", "inbox", "'2026-01-04T00:00:00+00:00'");
  insert("s2", "inbox", "m2", "inbox", "'2026-01-03T00:00:00+00:00'");
  insert("s3", "inbox", "m3", "inbox", "'2026-01-03T00:00:00+00:00'");
  // Takes a and b, so the cursor holds b's key kb. The key ka0 added next sorts after ka and
  // before kb.
  auto first = store_->list_items_page("inbox", std::nullopt, std::nullopt, 2, std::nullopt);
  ASSERT_TRUE(first.ok() && first->next);
  insert("a0", "inbox", "ka0");  // before the cursor
  exec(*raw_, "update items set status = 'deleted', deleted_at = 'x' where id = 'b'");
  // Starts after kb although b is gone, and a0 is not seen. The total of 7 is the live view now:
  // a, a0, c, d, s1, s2 and s3.
  auto second = store_->list_items_page("inbox", std::nullopt, std::nullopt, 10, first->next);
  ASSERT_TRUE(second.ok()) << second.error().full();
  Ids ids;
  for (const auto& item : second->items) ids.push_back(item.id);
  EXPECT_EQ(ids, (Ids{"c", "d", "s1", "s2", "s3"}));
  EXPECT_EQ(second->total, 7);
  EXPECT_FALSE(second->next);

  // s2 and s3 have the same star time, and the page ends between them. The cursor needs the key m2
  // as well as the time: time alone would either repeat or skip the rest of the tie.
  auto starred = store_->list_items_page("starred", std::nullopt, std::nullopt, 2, std::nullopt);
  ASSERT_TRUE(starred.ok() && starred->next);
  EXPECT_EQ(*starred->next, "2026-01-03T00:00:00+00:00|m2");
  exec(*raw_, "update items set starred_at = null where id = 's2'");
  auto rest = store_->list_items_page("starred", std::nullopt, std::nullopt, 2, starred->next);
  ASSERT_TRUE(rest.ok()) << rest.error().full();
  ASSERT_EQ(rest->items.size(), 1U);
  EXPECT_EQ(rest->items[0].id, "s3") << "same starred time, later key";
}

TEST_F(ItemViews, PagesOfAnEmptyViewAndUnderFilters) {
  auto empty = store_->list_items_page("inbox", std::nullopt, std::nullopt, 5, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->total, 0);
  EXPECT_FALSE(empty->next);

  seed_views();
  // Moves space_work to another type, which leaves i3 as the one inbox item under that type.
  exec(*raw_, "update spaces set status = 'active', space_type_id = 'space_type_travel' where id = 'space_work'");
  auto typed = store_->list_items_page("inbox", std::nullopt, "space_type_travel", 5, std::nullopt);
  ASSERT_TRUE(typed.ok()) << typed.error().full();
  ASSERT_EQ(typed->items.size(), 1U);
  EXPECT_EQ(typed->items[0].id, "i3");
  // The starred count overlaps the queues: q1 and i1 are counted in their queue and again as
  // starred, while d1, though starred, counts as trash alone.
  auto counts = store_->count_items(std::nullopt, std::nullopt);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(std::vector<std::int64_t>({counts->inbox, counts->questions, counts->starred, counts->trash}),
            (std::vector<std::int64_t>{3, 1, 2, 2}));
  // space_work has the travel type, so if both filters applied the inbox count would be 0.
  auto in_space = store_->count_items("space_work", "space_type_client");
  ASSERT_TRUE(in_space.ok());
  EXPECT_EQ(in_space->inbox, 1) << "a Space filter wins over a type";
  EXPECT_EQ(in_space->trash, 0);
}

TEST_F(ItemViews, PageRefusals) {
  seed_views();
  struct Case {
    std::string view;
    std::optional<std::string> type;
    std::uint64_t limit;
    std::optional<std::string> after;
    std::string message;
  };
  const std::string limit_error = "list page limit must be between 1 and 500";
  const std::string cursor_error = "invalid list cursor: not a cursor of this view";
  // A cursor must fit its view. A queue's has an empty time and a key, so "k1" lacks the bar, "|"
  // lacks the key and one with a time is refused; starred insists on a time. Trash accepts an
  // empty time, as the backward test shows with d3.
  for (const auto& c : std::vector<Case>{
           {"inbox", std::nullopt, 0, std::nullopt, limit_error},
           {"inbox", std::nullopt, 501, std::nullopt, limit_error},
           {"inbox", std::nullopt, 5, "k1", cursor_error},
           {"inbox", std::nullopt, 5, "", cursor_error},
           {"inbox", std::nullopt, 5, "|", cursor_error},
           {"inbox", std::nullopt, 5, "2026-01-01T00:00:00+00:00|k1", cursor_error},
           {"starred", std::nullopt, 5, "|k1", cursor_error},
           {"trash", std::nullopt, 5, std::string(2000, 'x') + "|k1", cursor_error},
           {"Inbox", std::nullopt, 5, std::nullopt, "unknown queue id: Inbox"},
           {"inbox", "space_type_missing", 5, std::nullopt, "space type not found"},
       }) {
    SCOPED_TRACE(c.after.value_or("-").substr(0, 40));
    auto r = store_->list_items_page(c.view, std::nullopt, c.type, c.limit, c.after);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), c.message);
    auto back = store_->list_items_page_before(c.view, std::nullopt, c.type, c.limit, c.after);
    ASSERT_FALSE(back.ok()) << "backward";
    EXPECT_EQ(back.error().full(), c.message) << "backward";
  }
  // As plain text this key sorts after k1, k2 and k3, so nothing follows it and all three precede
  // it. Run as SQL, its or 1=1 would change these answers.
  auto quoted = store_->list_items_page("inbox", std::nullopt, std::nullopt, 5, "|zz' or 1=1 --");
  ASSERT_TRUE(quoted.ok()) << "a cursor is a bound value, never SQL";
  EXPECT_TRUE(quoted->items.empty());
  auto quoted_back = store_->list_items_page_before("inbox", std::nullopt, std::nullopt, 5, "|zz' or 1=1 --");
  ASSERT_TRUE(quoted_back.ok()) << "a cursor is a bound value, never SQL";
  EXPECT_EQ(quoted_back->items.size(), 3U) << "every row's key sorts before the quoted text";
}

TEST_F(ItemViews, AnItemWithoutItsSpaceRowIsNeverReturned) {
  // The item is live and in the queue; what is missing is the row of the Space it names. The list
  // and the next-item step must agree on leaving it out, without an error.
  insert("orphan", "inbox", "k1", "inbox", "null", "null", "space_gone");
  EXPECT_EQ(view("inbox"), Ids{});
  auto found = store_->get_next_item(QueueId::inbox, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
}

TEST_F(ItemViews, ABadStoredStatusFailsTheWholeList) {
  insert("i1", "inbox", "k1");
  // archived is a Space status but no item status. The row passes the view's filter and fails when
  // it is mapped, and the sound i1 is not returned either.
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
  // The divisors 3, 4, 5 and 7 share no factor, which mixes Space, deletion, queue and star
  // freely. Starred rows fall on days 1, 8, 15 and 22, so many star times are equal.
  for (int n = 0; n < 300; ++n) {
    insert(fmt::format("item_{:03}", n), n % 5 == 0 ? "questions" : "inbox", fmt::format("k{:03}", n),
           n % 4 == 0 ? "deleted" : "inbox",
           n % 7 == 0 ? fmt::format("'2026-01-{:02}T00:00:00+00:00'", 1 + n % 28) : "null",
           n % 4 == 0 ? "'2026-01-03T00:00:00+00:00'" : "null", n % 3 == 0 ? "space_work" : "space_general");
  }
  exec(*raw_, "commit");

  // The run without statistics has to come first, as analyze stores them in the file for later
  // plans.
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
        // The first plan line must be an index search on the table the statement calls i, and no
        // full scan; the lines after it may be anything but a temporary sort.
        EXPECT_EQ(details.front().rfind("SEARCH i USING INDEX ", 0), 0u) << details.front();
        for (const auto& detail : details) EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
      }
    }
  }
  // Of 300 rows 100 are in space_work; 20 of them are questions, 25 are deleted and 5 are both,
  // which leaves 100 - 20 - 25 + 5 = 60.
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
  // Each item must come out with exactly its own two assets, wherever a chunk ends. b was created
  // a second before a, so sorting by id would swap them.
  for (const auto& item : *items) {
    ASSERT_EQ(item.assets.size(), 2u) << item.id;
    EXPECT_EQ(item.assets[0].id, item.id + "_b");
    EXPECT_EQ(item.assets[1].id, item.id + "_a");
    EXPECT_EQ(item.assets[1].capture_mode, CaptureMode::file);
  }
}

TEST_F(ItemViews, ABadStoredCaptureModeFailsTheAssetLoad) {
  // The stored mode is Screen with a capital, and modes are matched exactly. The item row itself
  // is sound, yet its bad asset fails the whole list.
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
