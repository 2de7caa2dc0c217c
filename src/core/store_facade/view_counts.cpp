// The maintained counts behind the list views and the sync status: how many
// items each view holds per Space, and how many journal rows each sync
// status holds. Triggers keep them in the writing transaction, so every
// write path (captures, edits, sync apply, backup replace, journal
// compaction, a plain SQL write) keeps them right, and a page and its counts
// cost the same whatever the store holds.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"

namespace quenvale::core::store_facade {

namespace {

// Each view's where clause as the list writes it, for one row ({0}); a NULL
// test counts as false, as in a where clause. A row's Space is its key; a
// missing Space id is keyed by an empty blob, which no Space id equals, so
// such a row counts only in the unfiltered totals, as the list counts it.
struct CountedView {
  std::string_view column;
  std::string_view predicate;
};
constexpr std::array<CountedView, 4> kCountedViews{{
    {"inbox", "{0}.queue_id = 'inbox' and {0}.status != 'deleted'"},
    {"questions", "{0}.queue_id = 'questions' and {0}.status != 'deleted'"},
    {"starred", "{0}.status != 'deleted' and {0}.starred_at is not null"},
    {"trash", "{0}.status = 'deleted'"},
}};

// `shape` gets the column ({0}) and the row's 0 or 1 ({1}); the parts are joined by ", ".
std::string per_view(std::string_view row, std::string_view shape) {
  std::string out;
  for (const auto& view : kCountedViews) {
    const std::string one =
        fmt::format("case when {} then 1 else 0 end", fmt::format(fmt::runtime(view.predicate), row));
    if (!out.empty()) out += ", ";
    out += fmt::format(fmt::runtime(shape), view.column, one);
  }
  return out;
}

std::string counts_schema_sql() {
  const std::string add_new = fmt::format(
      "insert into item_view_counts (space_id, inbox, questions, starred, trash)\n"
      "  values (ifnull(new.space_id, x''), {})\n"
      "  on conflict (space_id) do update set {};\n",
      per_view("new", "{1}"), per_view("new", "{0} = {0} + excluded.{0}"));
  const std::string remove_old =
      fmt::format("update item_view_counts set {} where space_id = ifnull(old.space_id, x'');\n",
                  per_view("old", "{0} = {0} - ({1})"));
  return fmt::format(R"sql(
create table if not exists item_view_counts (
  space_id primary key,
  inbox integer not null,
  questions integer not null,
  starred integer not null,
  trash integer not null
) without rowid;
create table if not exists op_log_status_counts (
  sync_status primary key,
  n integer not null
) without rowid;
create trigger if not exists item_view_counts_ai after insert on items begin
  {0}end;
create trigger if not exists item_view_counts_ad after delete on items begin
  {1}end;
create trigger if not exists item_view_counts_au after update of queue_id, status, starred_at, space_id on items
when old.queue_id is not new.queue_id or old.status is not new.status or old.space_id is not new.space_id
  or (old.starred_at is null) != (new.starred_at is null)
begin
  {1}  {0}end;
create trigger if not exists op_log_status_counts_ai after insert on op_log begin
  insert into op_log_status_counts (sync_status, n) values (ifnull(new.sync_status, x''), 1)
  on conflict (sync_status) do update set n = n + 1;
end;
create trigger if not exists op_log_status_counts_ad after delete on op_log begin
  update op_log_status_counts set n = n - 1 where sync_status = ifnull(old.sync_status, x'');
end;
create trigger if not exists op_log_status_counts_au after update of sync_status on op_log
when old.sync_status is not new.sync_status
begin
  update op_log_status_counts set n = n - 1 where sync_status = ifnull(old.sync_status, x'');
  insert into op_log_status_counts (sync_status, n) values (ifnull(new.sync_status, x''), 1)
  on conflict (sync_status) do update set n = n + 1;
end;
delete from item_view_counts;
insert into item_view_counts (space_id, inbox, questions, starred, trash)
  select ifnull(i.space_id, x''), {2} from items i group by 1;
delete from op_log_status_counts;
insert into op_log_status_counts (sync_status, n)
  select ifnull(sync_status, x''), count(*) from op_log group by 1;
)sql",
                     add_new, remove_old, per_view("i", "sum({1})"));
}

constexpr std::array<std::string_view, 8> kCountObjects{
    "item_view_counts",    "op_log_status_counts",    "item_view_counts_ai",     "item_view_counts_ad",
    "item_view_counts_au", "op_log_status_counts_ai", "op_log_status_counts_ad", "op_log_status_counts_au"};

}  // namespace

Status apply_view_counts_locked(sqlite::Connection& connection, const support::Clock& /*clock*/) {
  QV_CHECK(connection.execute(counts_schema_sql()), "create maintained view counts");
  return {};
}

namespace {

// Runs `write` with the two triggers set aside, and `before` and `after`
// around it once for all rows; the triggers come back as they were written.
// Without them in place, `write` alone.
Status with_triggers_aside(sqlite::Connection& connection, const std::array<std::string_view, 2>& triggers,
                           const std::string& before, const std::function<Status()>& write, const std::string& after) {
  std::vector<std::string> kept;
  {
    QV_TRY(auto stmt, connection.prepare("select sql from sqlite_master where type = 'trigger' and name = ?1"));
    for (const auto name : triggers) {
      stmt.reset();
      QV_CHECK(stmt.bind_all(name));
      QV_TRY(bool present, stmt.step());
      if (!present) return write();
      QV_TRY(auto sql, stmt.text(0));
      kept.push_back(std::move(sql));
    }
  }
  for (const auto name : triggers) QV_CHECK(connection.execute(fmt::format("drop trigger {}", name)));
  if (!before.empty()) QV_CHECK(connection.execute(before));
  QV_CHECK(write());
  if (!after.empty()) QV_CHECK(connection.execute(after));
  for (const auto& sql : kept) QV_CHECK(connection.execute(sql));
  return {};
}

}  // namespace

Status insert_items_then_add_counts(sqlite::Connection& connection, const std::function<Status()>& insert) {
  return with_triggers_aside(connection, {"item_view_counts_ai", "item_chunk_versions_ai"}, "", insert,
                             fmt::format("insert into item_view_counts (space_id, inbox, questions, starred, trash)\n"
                                         "  select ifnull(i.space_id, x''), {} from items i where true group by 1\n"
                                         "  on conflict (space_id) do update set {};\n"
                                         "insert into item_chunk_versions (chunk, version)\n"
                                         "  select rowid >> 12, count(*) from items where true group by 1\n"
                                         "  on conflict (chunk) do update set version = version + excluded.version;",
                                         per_view("i", "sum({1})"), per_view("i", "{0} = {0} + excluded.{0}")));
}

Status delete_items_then_subtract_counts(sqlite::Connection& connection) {
  // What the delete triggers take away row by row, taken before the rows go.
  const std::string before = fmt::format(
      "update item_view_counts set {} from (select ifnull(i.space_id, x'') as space_id, {} from items i group by 1) "
      "as gone where item_view_counts.space_id = gone.space_id;\n"
      "insert into item_chunk_versions (chunk, version)\n"
      "  select rowid >> 12, count(*) from items where true group by 1\n"
      "  on conflict (chunk) do update set version = version + excluded.version;",
      per_view("gone", "{0} = item_view_counts.{0} - gone.{0}"), per_view("i", "sum({1}) as {0}"));
  return with_triggers_aside(
      connection, {"item_view_counts_ad", "item_chunk_versions_ad"}, before,
      [&] { return connection.execute("delete from items"); }, "");
}

Result<bool> view_counts_need_changes(sqlite::Connection& connection) {
  QV_TRY(auto stmt, connection.prepare("select 1 from sqlite_master where type in ('table', 'trigger') and name = ?1"));
  for (const auto name : kCountObjects) {
    stmt.reset();
    QV_CHECK(stmt.bind_all(name));
    QV_TRY(bool present, stmt.step());
    if (!present) return true;
  }
  return false;
}

// The Space Type filter reads the type's active Spaces, as the list's does.
Result<ViewCounts> read_view_counts(sqlite::Connection& connection, const std::optional<std::string>& space_id,
                                    const std::optional<std::string>& space_type_id) {
  std::string sql = "select sum(inbox), sum(questions), sum(starred), sum(trash) from item_view_counts";
  if (space_id) {
    sql += " where space_id = ?1";
  } else if (space_type_id) {
    sql += " where space_id in (select t.id from spaces t where t.space_type_id = ?1 and t.status = 'active')";
  }
  QV_TRY_CTX(auto stmt, connection.prepare(sql), "prepare item count");
  if (space_id || space_type_id) QV_CHECK(stmt.bind_all(space_id ? *space_id : *space_type_id), "count items");
  QV_TRY_CTX(bool has_row, stmt.step(), "count items");
  ViewCounts counts;
  if (!has_row) return counts;
  std::array<std::int64_t*, 4> out{&counts.inbox, &counts.questions, &counts.starred, &counts.trash};
  for (int k = 0; k < 4; ++k) {
    QV_TRY_CTX(auto n, stmt.optional_integer(k), "count items");
    *out[static_cast<std::size_t>(k)] = std::max<std::int64_t>(n.value_or(0), 0);
  }
  return counts;
}

Result<std::int64_t> count_journal_rows_with_status(sqlite::Connection& connection, std::string_view sync_status) {
  QV_TRY_CTX(auto stmt, connection.prepare("select sum(n) from op_log_status_counts where sync_status = ?1"),
             "prepare pending sync count");
  QV_CHECK(stmt.bind_all(sync_status), "count pending sync events");
  QV_TRY_CTX(bool has_row, stmt.step(), "count pending sync events");
  if (!has_row) return std::int64_t{0};
  QV_TRY_CTX(auto n, stmt.optional_integer(0), "count pending sync events");
  return std::max<std::int64_t>(n.value_or(0), 0);
}

}  // namespace quenvale::core::store_facade
