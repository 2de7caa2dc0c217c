// The plan of every statement the lists, pages, counts, the next-item step
// and the searches run, pinned: each statement is taken from the store's own
// connections as it runs, and its plan (as SQLite picks it on a file without
// statistics, as the program leaves it) must be the one below. Every index
// on the items must serve at least one of them.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/queries.hpp"
#include "core/store.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using testing::exec;

// Every statement run on a connection opened while the recorder is installed.
struct StatementRecorder {
  std::mutex mutex;
  std::set<std::string> sql;
};
// SQLite's entry point for new connections takes no argument of the caller's, so the recorder is
// reached through this pointer. It is null while no fixture is set up.
StatementRecorder* g_plan_recorder = nullptr;

// Called when a statement starts to run. sqlite3_sql gives the text with its placeholders and not
// the bound values, so the same statement run for different Spaces or cursors makes one entry in
// the set.
int record_statement(unsigned /*type*/, void* /*context*/, void* statement, void* /*unused*/) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql != nullptr && g_plan_recorder != nullptr) {
    std::lock_guard<std::mutex> lock(g_plan_recorder->mutex);
    g_plan_recorder->sql.insert(sql);
  }
  return 0;
}

// Runs for each connection opened after its registration and turns tracing on there. A result
// other than SQLITE_OK would make the opening itself fail.
int trace_new_connection(sqlite3* db, const char** /*error*/, const void* /*api*/) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &record_statement, nullptr);
  return SQLITE_OK;
}

class QueryPlans : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // Both steps must precede the base SetUp: the connections it opens are traced only if the hook
    // is already registered, and the recorder must be ready for their first statements.
    g_plan_recorder = &recorder_;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&trace_new_connection));
    StoreFixture::SetUp();
  }
  void TearDown() override {
    // The store goes first, while the recorder is still reachable. The hook is process-wide, so
    // leaving it registered would trace other tests' connections too.
    store_.reset();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&trace_new_connection));
    g_plan_recorder = nullptr;
  }

  // An error comes back as text, so a statement that cannot be planned shows up as a difference
  // from the pinned file. Plan lines end in a newline, which the search for index names below
  // relies on.
  std::string plan_of(const std::string& sql) {
    auto plan = raw_->prepare("explain query plan " + sql);
    if (!plan.ok()) return "error: " + plan.error().full();
    std::string out;
    for (;;) {
      auto row = plan->step();
      if (!row.ok() || !*row) break;
      auto detail = plan->text("detail");
      out += "  " + (detail.ok() ? *detail : std::string("?")) + "\n";
    }
    return out;
  }

  // Destroyed before the base's members, so a base connection can outlive it; by then the pointer
  // to it is null.
  StatementRecorder recorder_;
};

TEST_F(QueryPlans, EveryListPageCountAndSearchStatementKeepsItsPlan) {
  auto work = store_->create_space_with_type("Work", "space_type_engineering");
  ASSERT_TRUE(work.ok()) << work.error().full();
  exec(*raw_, "begin");
  // Writes 3000 items, x from 0 to 2999: every ninth deleted, every fifth in questions, every
  // third in Work, every seventh starred. The smallest filtered view, starred in Work, has 143 -
  // 48 = 95 live rows, so first pages of 10 leave a cursor throughout. qzx stands in six bodies,
  // meeting in all of them.
  exec(*raw_,
       fmt::format("with recursive n(x) as (select 0 union all select x + 1 from n where x < 2999) "
                   "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
                   "created_at, updated_at, deleted_at, starred_at) select printf('item_%05d', x), "
                   "'meeting notes ' || x || case when x % 500 = 0 then ' qzx' else '' end, 'plain', "
                   "case when x % 9 = 0 then 'deleted' else 'inbox' end, 'plain', "
                   "case when x % 5 = 0 then 'questions' else 'inbox' end, "
                   "case when x % 3 = 0 then '{}' else 'space_general' end, printf('k%05d', x), 't', 't', "
                   "printf('2026-01-01T00:00:00.%05d', x), case when x % 9 = 0 then 't' end, "
                   "case when x % 7 = 0 then 't' end from n",
                   work->id));
  exec(*raw_, "commit");
  {
    // Drops what opening and filling ran, so that the pinned plans cover the calls below and
    // nothing else.
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    recorder_.sql.clear();
  }

  const std::optional<std::string> space = work->id;
  const std::optional<std::string> type = std::string("space_type_engineering");
  for (const std::string view : {"inbox", "questions", "starred", "trash"}) {
    ASSERT_TRUE(store_->list_items(view, std::nullopt).ok());
    ASSERT_TRUE(store_->list_items(view, space).ok());
    for (const auto& [in_space, of_type] :
         std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {std::nullopt, std::nullopt}, {space, std::nullopt}, {std::nullopt, type}}) {
      auto first = store_->list_items_page(view, in_space, of_type, 10, std::nullopt);
      ASSERT_TRUE(first.ok()) << first.error().full();
      ASSERT_TRUE(first->next.has_value()) << view;
      ASSERT_TRUE(store_->list_items_page(view, in_space, of_type, 10, first->next).ok());
      auto last = store_->list_items_page_before(view, in_space, of_type, 10, std::nullopt);
      ASSERT_TRUE(last.ok()) << last.error().full();
      ASSERT_TRUE(last->next.has_value()) << view;
      ASSERT_TRUE(store_->list_items_page_before(view, in_space, of_type, 10, last->next).ok());
    }
  }
  ASSERT_TRUE(store_->count_items(std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(store_->count_items(space, std::nullopt).ok());
  ASSERT_TRUE(store_->count_items(std::nullopt, type).ok());
  for (const auto& in_space : {std::optional<std::string>(), space}) {
    ASSERT_TRUE(store_->get_next_item(QueueId::inbox, std::nullopt, in_space).ok());
    // item_00003 is live, in the inbox and in Work (3 divides by 3, not by 5 or 9), so it is a
    // valid starting point with and without the Space.
    ASSERT_TRUE(store_->get_next_item(QueueId::inbox, "item_00003", in_space).ok());
  }
  queries::SearchBounds bounds;
  bounds.ranked_match_limit = 20;
  bounds.gathered_match_limit = 200;
  // Ranked, absent, common by the index, short by the index's terms and
  // tails, a short term too common to gather, each also under the filters.
  for (const auto* query : {"qzx", "zzabsent", "meeting", "qz", "x", "me", "me qzx"}) {
    for (const auto& [in_space, of_type] :
         std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {std::nullopt, std::nullopt}, {space, std::nullopt}, {std::nullopt, type}}) {
      auto page = store_->search_items_page(query, in_space, of_type, 10, bounds);
      ASSERT_TRUE(page.ok()) << page.error().full();
    }
  }

  std::set<std::string> statements;
  {
    // Copied before the test prepares statements of its own, which might be traced on raw_ too.
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    statements = recorder_.sql;
  }
  const std::set<std::string> item_indexes = [&] {
    std::set<std::string> names;
    auto stmt = raw_->prepare(
        "select name from sqlite_master where type = 'index' and tbl_name = 'items' and name not like 'sqlite_%'");
    EXPECT_TRUE(stmt.ok());
    while (stmt.ok()) {
      auto row = stmt->step();
      if (!row.ok() || !*row) break;
      auto name = stmt->text(0);
      if (name.ok()) names.insert(*name);
    }
    return names;
  }();
  // A list of placeholders of any length reads as one.
  auto normalized = [](std::string sql) {
    // Each pass drops one "?,": "?,?,?" becomes "?,?" and then "?", so lists of different lengths
    // share one entry.
    for (std::size_t at; (at = sql.find("?,?")) != std::string::npos;) sql.erase(at, 2);
    return sql;
  };
  std::set<std::string> reads;
  for (const auto& sql : statements) {
    if (sql.rfind("select", 0) == 0) reads.insert(normalized(sql));
  }
  std::string plans;
  std::set<std::string> used;
  // The set is sorted, so the joined text does not depend on the order in which the statements
  // ran.
  for (const auto& sql : reads) {
    const std::string plan = plan_of(sql);
    plans += sql + "\n" + plan;
    for (const auto& index : item_indexes) {
      // A space or line end must follow the name, or an index whose name begins another's would
      // count as used through it.
      for (const char* end : {" ", "\n"}) {
        if (plan.find("INDEX " + index + end) != std::string::npos) used.insert(index);
      }
    }
  }
  const std::string pinned = testing::file_bytes(std::filesystem::path(QUENVALE_TEST_DATA_DIR) / "query_plans.txt");
  EXPECT_EQ(plans, pinned) << "the plans now:\n" << plans;
  // The one index no read uses finds the rows the opening repairs.
  for (const auto& index : item_indexes) {
    if (index == "idx_items_missing_space_id") continue;
    EXPECT_TRUE(used.contains(index)) << index << " serves no statement";
  }
}

}  // namespace
}  // namespace quenvale::core
