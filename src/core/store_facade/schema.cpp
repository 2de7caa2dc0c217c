// The whole schema and the routine that creates or repairs it. Every opening
// first checks it without writing; only a file that needs a repair runs it,
// inside the migration's immediate transaction. It opens no transaction of
// its own: any failure leaves the file as it was.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/record_rows.hpp"
#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "core/system_space_types.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace quenvale::core::store_facade {

namespace {

namespace log = support::log;

constexpr std::string_view kCreateTables = R"sql(
create table if not exists space_types (
  id text primary key,
  name text not null,
  sort_order integer not null,
  status text not null default 'active',
  is_system integer not null default 1,
  created_at text not null,
  updated_at text not null,
  archived_at text
);
create table if not exists spaces (
  id text primary key,
  name text not null,
  normalized_name text not null unique,
  space_type_id text not null default 'space_type_other',
  status text not null,
  is_system integer not null default 0,
  created_at text not null,
  updated_at text not null,
  archived_at text
);
create table if not exists items (
  id text primary key,
  body text not null,
  body_format text not null,
  status text not null,
  kind text not null,
  queue_id text not null,
  space_id text not null default 'space_general',
  sort_key text not null,
  source text not null,
  created_at text not null,
  updated_at text not null,
  deleted_at text,
  purge_after text,
  starred_at text
);
create table if not exists item_assets (
  id text primary key,
  item_id text not null,
  kind text not null,
  capture_mode text not null,
  mime_type text not null,
  filename text not null,
  relative_path text not null unique,
  size_bytes integer not null,
  sha256 text not null,
  width integer not null,
  height integer not null,
  created_at text not null,
  foreign key(item_id) references items(id) on delete cascade
);
create table if not exists app_settings (
  key text primary key,
  value text not null,
  updated_at text not null
);
create table if not exists op_log (
  id text primary key,
  entity_type text not null,
  entity_id text not null,
  op_type text not null,
  payload text not null,
  created_at text not null,
  client_op_id text,
  payload_version integer not null default 1,
  sync_status text not null default 'pending',
  server_seq integer,
  synced_at text,
  sync_error text
);
create table if not exists sync_state (
  key text primary key,
  value text not null
);
create table if not exists sync_history (
  id text primary key,
  entity_type text not null,
  entity_id text not null,
  field_name text not null,
  old_value text,
  replaced_by_client_op_id text not null,
  server_seq integer,
  created_at text not null,
  expires_at text not null
);
)sql";

// Each list view reads its rows in its order from an index: the visible-item
// indexes serve the queues, whose "status != 'deleted'" is a range the status
// indexes cannot order by.
constexpr std::string_view kCreateIndexes = R"sql(
create index if not exists idx_items_queue_status_sort on items(queue_id, status, sort_key);
create index if not exists idx_items_space_queue_status_sort on items(space_id, queue_id, status, sort_key);
create index if not exists idx_items_visible_queue_sort on items(queue_id, sort_key) where status != 'deleted';
create index if not exists idx_items_visible_space_queue_sort on items(space_id, queue_id, sort_key)
  where status != 'deleted';
create index if not exists idx_items_deleted on items(status, deleted_at);
create index if not exists idx_items_starred_sort on items(starred_at desc, sort_key)
  where status != 'deleted' and starred_at is not null;
create index if not exists idx_items_space_starred_sort on items(space_id, starred_at desc, sort_key)
  where status != 'deleted' and starred_at is not null;
create index if not exists idx_item_assets_item_created on item_assets(item_id, created_at, id);
create index if not exists idx_spaces_status_name on spaces(status, normalized_name);
create unique index if not exists idx_space_types_normalized_name on space_types(lower(name));
create index if not exists idx_op_log_sync_status_created on op_log(sync_status, created_at);
create index if not exists idx_op_log_server_seq on op_log(server_seq);
create index if not exists idx_op_log_client_op_id on op_log(client_op_id);
create index if not exists idx_op_log_entity on op_log(entity_type, entity_id);
create index if not exists idx_sync_history_entity on sync_history(entity_type, entity_id, created_at);
create index if not exists idx_op_log_missing_client_op_id on op_log(id)
  where client_op_id is null or trim(client_op_id) = '';
create index if not exists idx_items_missing_space_id on items(id)
  where space_id is null or trim(space_id) = '';
)sql";

constexpr std::string_view kCreateSearchTable =
    "create virtual table if not exists items_fts using fts5("
    "body, content='items', content_rowid='rowid', tokenize='trigram')";

constexpr std::string_view kCreateSearchTriggers = R"sql(
create trigger if not exists items_fts_ai after insert on items begin
  insert into items_fts(rowid, body) values (new.rowid, new.body);
end;
create trigger if not exists items_fts_ad after delete on items begin
  insert into items_fts(items_fts, rowid, body) values('delete', old.rowid, old.body);
end;
create trigger if not exists items_fts_au after update of body on items begin
  insert into items_fts(items_fts, rowid, body) values('delete', old.rowid, old.body);
  insert into items_fts(rowid, body) values (new.rowid, new.body);
end;
)sql";

constexpr std::string_view kDropSearchIndex = R"sql(
drop trigger if exists items_fts_ai;
drop trigger if exists items_fts_ad;
drop trigger if exists items_fts_au;
drop table if exists items_fts;
)sql";

struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view alter;
};

// Column names of a table, compared byte for byte by the caller.
struct ColumnTexts {
  std::string prepare;
  std::string query;
  std::string map;
  std::string add;
};

constexpr std::array<std::string_view, 8> kTableNames{"space_types",  "spaces", "items",      "item_assets",
                                                      "app_settings", "op_log", "sync_state", "sync_history"};
constexpr std::array<std::string_view, 17> kIndexNames{"idx_items_queue_status_sort",
                                                       "idx_items_space_queue_status_sort",
                                                       "idx_items_visible_queue_sort",
                                                       "idx_items_visible_space_queue_sort",
                                                       "idx_items_deleted",
                                                       "idx_items_starred_sort",
                                                       "idx_items_space_starred_sort",
                                                       "idx_item_assets_item_created",
                                                       "idx_spaces_status_name",
                                                       "idx_space_types_normalized_name",
                                                       "idx_op_log_sync_status_created",
                                                       "idx_op_log_server_seq",
                                                       "idx_sync_history_entity",
                                                       "idx_op_log_missing_client_op_id",
                                                       "idx_items_missing_space_id",
                                                       "idx_op_log_client_op_id",
                                                       "idx_op_log_entity"};
constexpr std::array<std::string_view, 3> kSearchTriggerNames{"items_fts_ai", "items_fts_ad", "items_fts_au"};

// The rows the two large-table backfills repair. Each text is also the
// condition of a partial index, so the check reads an empty index instead of
// the whole table; SQLite matches the condition by its exact terms.
constexpr std::string_view kMissingClientOpId = "client_op_id is null or trim(client_op_id) = ''";
constexpr std::string_view kMissingSpaceId = "space_id is null or trim(space_id) = ''";

// One run of the baseline. Every step first reads whether the file needs it
// (with a read an index or a small table answers) and writes only then, so
// the baseline over a file in order reads a few rows and writes nothing,
// whatever the file's size. A check run only reads: it stops at the first
// step that would write and reports that a change is needed.
class BaselineRun {
 public:
  // An applying run stamps what it writes with the clock's time; a check run
  // writes nothing and needs none.
  BaselineRun(sqlite::Connection& connection, bool apply, const support::Clock* clock = nullptr)
      : connection_(connection), apply_(apply), clock_(clock) {}

  sqlite::Connection& connection() { return connection_; }
  std::string now() const { return clock_ != nullptr ? support::format_rfc3339_utc(clock_->now()) : std::string(); }
  bool changed() const { return changed_; }
  // False once a check run has found its answer.
  bool going() const { return apply_ || !changed_; }

  // Records a needed change and, in an applying run, makes it.
  template <class Write>
  Status change(Write&& write) {
    changed_ = true;
    if (!apply_) return {};
    return write();
  }

 private:
  sqlite::Connection& connection_;
  bool apply_;
  const support::Clock* clock_;
  bool changed_ = false;
};

template <class... Args>
Result<bool> query_exists(sqlite::Connection& connection, std::string_view condition_query, const Args&... args) {
  QV_TRY(auto stmt, connection.prepare(fmt::format("select exists({})", condition_query)));
  QV_CHECK(stmt.bind_all(args...));
  QV_TRY(bool has_row, stmt.step());
  if (!has_row) return false;
  QV_TRY(auto found, stmt.integer(0));
  return found != 0;
}

// True when every name is a schema object of that type.
template <std::size_t N>
Result<bool> schema_objects_present(sqlite::Connection& connection, std::string_view type,
                                    const std::array<std::string_view, N>& names) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 2);
  QV_TRY(auto stmt,
         connection.prepare(fmt::format("select count(*) from sqlite_master where type = ?1 and name in ({})", list)));
  QV_CHECK(stmt.bind(1, type));
  for (std::size_t i = 0; i < N; ++i) QV_CHECK(stmt.bind(static_cast<int>(i + 2), names[i]));
  QV_TRY(bool has_row, stmt.step());
  if (!has_row) return false;
  QV_TRY(auto count, stmt.integer(0));
  return count == static_cast<std::int64_t>(N);
}

Result<bool> column_missing(sqlite::Connection& connection, std::string_view table, std::string_view column,
                            const ColumnTexts& texts) {
  QV_TRY_CTX(auto stmt, connection.prepare(fmt::format("pragma table_info({})", table)), texts.prepare);
  bool found = false;
  for (bool first = true;; first = false) {
    auto has_row = stmt.step();
    if (!has_row.ok()) return std::move(has_row).error().context(first ? texts.query : texts.map);
    if (!has_row.value()) break;
    QV_TRY_CTX(auto name, stmt.text("name"), texts.map);
    if (name == column) found = true;
  }
  return !found;
}

Status add_column_with_texts(BaselineRun& run, std::string_view table, std::string_view column,
                             std::string_view alter_statement, const ColumnTexts& texts) {
  QV_TRY(bool missing, column_missing(run.connection(), table, column, texts));
  if (!missing) return {};
  QV_CHECK(run.change([&] { return run.connection().execute(alter_statement); }), texts.add);
  return {};
}

ColumnTexts column_texts(std::string_view table, std::string_view column) {
  return ColumnTexts{fmt::format("prepare table info for {}", table), fmt::format("query {} columns", table),
                     fmt::format("map {} columns", table), fmt::format("add {}.{}", table, column)};
}

// Sets `assignment` on the rows of `table` that match `condition`, when any
// does. `index` names the partial index that holds exactly those rows; once
// it exists the reads go through it by name, since without statistics the
// planner may prefer a scan of a larger covering index.
template <class... Args>
Status backfill(BaselineRun& run, std::string_view table, std::string_view index, std::string_view assignment,
                std::string_view condition, std::string_view context, const Args&... args) {
  const std::string ctx(context);
  std::string source(table);
  if (!index.empty()) {
    QV_TRY_CTX(bool indexed,
               query_exists(run.connection(), "select 1 from sqlite_master where type = 'index' and name = ?1", index),
               ctx);
    if (indexed) source = fmt::format("{} indexed by {}", table, index);
  }
  QV_TRY_CTX(bool needed, query_exists(run.connection(), fmt::format("select 1 from {} where {}", source, condition)),
             ctx);
  if (!needed) return {};
  return run.change([&] {
    return sqlite::run_write(run.connection(), fmt::format("update {} set {} where {}", source, assignment, condition),
                             ctx, args...);
  });
}

constexpr std::string_view kSeedUpsert =
    "on conflict(id) do update set name = excluded.name, sort_order = excluded.sort_order, "
    "is_system = excluded.is_system, status = 'active', updated_at = excluded.updated_at, archived_at = null";

Status seed_space_type(sqlite::Connection& connection, const SystemSpaceType& type, const std::string& now) {
  const std::string context = fmt::format("seed space type {}", type.id);
  SpaceType row;
  row.id = std::string(type.id);
  row.name = std::string(type.name);
  row.sort_order = type.sort_order;
  row.is_system = true;
  row.created_at = now;
  row.updated_at = now;
  return sqlite::run_write_values(connection, records::insert_sql<SpaceType>("insert", {}, kSeedUpsert), context,
                                  records::row_values(row));
}

// Rewrites only the system types whose row is missing or differs from its seed.
Status seed_system_space_types_where_needed(BaselineRun& run) {
  const std::string now = run.now();
  for (const auto& type : kSystemSpaceTypes) {
    const std::string context = fmt::format("seed space type {}", type.id);
    QV_TRY_CTX(bool in_order,
               query_exists(run.connection(),
                            "select 1 from space_types where id = ?1 and name = ?2 and sort_order = ?3 and "
                            "is_system = 1 and status = 'active' and archived_at is null",
                            type.id, type.name, type.sort_order),
               context);
    if (in_order) continue;
    QV_CHECK(run.change([&] { return seed_space_type(run.connection(), type, now); }));
    if (!run.going()) return {};
  }
  return {};
}

void drop_search_index(sqlite::Connection& connection) { (void)connection.execute(kDropSearchIndex); }

Result<std::optional<std::string>> read_search_index_flag(sqlite::Connection& connection) {
  QV_TRY_CTX(auto stmt, connection.prepare("select value from sync_state where key = ?1"), "read search index state");
  QV_CHECK(stmt.bind_all(kSearchIndexFlagKey), "read search index state");
  QV_TRY_CTX(bool has_row, stmt.step(), "read search index state");
  if (!has_row) return std::optional<std::string>();
  QV_TRY_CTX(auto value, stmt.text(0), "read search index state");
  return std::optional<std::string>(std::move(value));
}

// ---- The cheap check of the search index ------------------------------------
//
// FTS5 keeps its structure record (rowid 10 of items_fts_data: the segments
// and their page ranges) and its averages record (rowid 1: first the number
// of rows indexed). The check reads those two, counts each segment's pages by
// rowid range and the items by their smallest index: a few index reads
// whatever the store's size, where FTS5's own integrity-check reads it all.

constexpr std::int64_t kStructureRowid = 10;
constexpr std::int64_t kAveragesRowid = 1;
constexpr int kSegmentRowidShift = 37;  // FTS5_SEGMENT_ROWID: segid above page, height and doclist-index bits

class VarintReader {
 public:
  explicit VarintReader(std::vector<std::uint8_t> bytes, std::size_t at = 0) : bytes_(std::move(bytes)), at_(at) {}
  bool done() const { return at_ >= bytes_.size(); }
  bool skip(std::size_t n) {
    if (bytes_.size() - std::min(at_, bytes_.size()) < n) return false;
    at_ += n;
    return true;
  }
  bool starts_with(std::string_view prefix) const {
    return bytes_.size() - std::min(at_, bytes_.size()) >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  }
  // SQLite's varint: big-endian groups of 7 bits, the ninth byte whole.
  std::optional<std::uint64_t> next() {
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
      if (at_ >= bytes_.size()) return std::nullopt;
      const std::uint8_t b = bytes_[at_++];
      if (i == 8) return (value << 8) | b;
      value = (value << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) return value;
    }
    return value;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_;
};

Result<std::optional<std::vector<std::uint8_t>>> read_search_record(sqlite::Connection& connection,
                                                                    std::int64_t rowid) {
  QV_TRY(auto stmt, connection.prepare("select hex(block) from items_fts_data where id = ?1"));
  QV_CHECK(stmt.bind_all(rowid));
  QV_TRY(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::vector<std::uint8_t>>();
  QV_TRY(auto hex, stmt.text(0));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

Result<std::int64_t> count_of(sqlite::Connection& connection, std::string_view sql, std::int64_t low = 0,
                              std::int64_t high = 0) {
  QV_TRY(auto stmt, connection.prepare(sql));
  if (stmt.parameter_count() == 2) QV_CHECK(stmt.bind_all(low, high));
  QV_TRY(bool has_row, stmt.step());
  if (!has_row) return 0;
  return stmt.integer(0);
}

// What is wrong with a segment's term entries, or nothing. Without
// `thorough` only their presence is looked up; with it, the entry for the
// first page (an incremental merge that trims a segment writes a new one) and
// none past the last.
Result<std::optional<std::string>> term_entries_of(sqlite::Connection& connection, std::int64_t segid,
                                                   std::int64_t first, std::int64_t last, bool thorough) {
  if (!thorough) {
    QV_TRY(bool any, query_exists(connection, "select 1 from items_fts_idx where segid = ?1", segid));
    if (!any) return std::optional<std::string>("has none of its term entries");
    return std::optional<std::string>();
  }
  QV_TRY(auto stmt, connection.prepare("select count(*), coalesce(sum((pgno >> 1) = ?2), 0), "
                                       "coalesce(max(pgno >> 1), 0) from items_fts_idx where segid = ?1"));
  QV_CHECK(stmt.bind_all(segid, first));
  QV_TRY(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>("has none of its term entries");
  QV_TRY(auto entries, stmt.integer(0));
  QV_TRY(auto at_first, stmt.integer(1));
  QV_TRY(auto furthest, stmt.integer(2));
  if (entries == 0) return std::optional<std::string>("has none of its term entries");
  if (at_first != 1) return std::optional<std::string>("lacks the term entry of its first page");
  if (furthest > last) return std::optional<std::string>("has term entries past its last page");
  return std::optional<std::string>();
}

// What the index's own reads answer when it is damaged: FTS5 reports its
// structure as a corrupt virtual table, SQLite a broken page of its tables.
bool index_damage_kind(support::ErrorKind kind) {
  return kind == support::ErrorKind::invalid_data || kind == support::ErrorKind::damaged;
}

Result<bool> search_table_present(sqlite::Connection& connection) {
  return query_exists(connection, "select 1 from sqlite_master where type = 'table' and name = 'items_fts'");
}

// Why the index cannot be trusted, or nothing when it looks whole. Counting
// every page of its segments and every item reads the whole index and a pass
// over the items, which on a large store costs more than the rest of an
// opening; without `thorough` each segment's first and last page are looked
// up and only an index that holds no rows at all is compared with the items.
Result<std::optional<std::string>> search_index_damage(sqlite::Connection& connection, bool thorough) {
  QV_TRY(auto structure, read_search_record(connection, kStructureRowid));
  if (!structure) return std::optional<std::string>("its structure record is missing");
  VarintReader reader(std::move(*structure));
  if (!reader.skip(4)) return std::optional<std::string>("its structure record is cut short");  // the cookie
  const bool v2 = reader.starts_with(std::string_view("\xff\x00\x00\x01", 4));
  if (v2) reader.skip(4);
  const auto levels = reader.next();
  const auto segments = reader.next();
  const auto writes = reader.next();
  if (!levels || !segments || !writes) return std::optional<std::string>("its structure record is cut short");
  std::uint64_t seen = 0;
  for (std::uint64_t level = 0; level < *levels; ++level) {
    const auto merge = reader.next();
    const auto total = reader.next();
    if (!merge || !total) return std::optional<std::string>("its structure record is cut short");
    for (std::uint64_t i = 0; i < *total; ++i, ++seen) {
      const auto segid = reader.next();
      const auto first = reader.next();
      const auto last = reader.next();
      if (!segid || !first || !last || *last < *first || *segid >= (1U << 16)) {
        return std::optional<std::string>("its structure record is damaged");
      }
      if (v2) {
        for (int extra = 0; extra < 5; ++extra) {
          if (!reader.next()) return std::optional<std::string>("its structure record is cut short");
        }
      }
      // An incremental merge reads its level's first `merge` segments in term
      // order and writes what it has taken into a new segment a level down;
      // an input it has read to the end, while the others still hold terms,
      // keeps its place with both page numbers 0 (its pages and term entries
      // stay until the merge ends) and is read as empty.
      if (*first == 0 && *last == 0 && i < *merge) continue;
      const auto base = static_cast<std::int64_t>(*segid) << kSegmentRowidShift;
      const std::int64_t low = base + static_cast<std::int64_t>(*first);
      const std::int64_t high = base + static_cast<std::int64_t>(*last);
      // A term is found through its segment's rows in items_fts_idx, one per
      // leaf page a term starts on and always one for the first page; FTS5's
      // own integrity-check only checks the rows that are there.
      QV_TRY(auto term_entries,
             term_entries_of(connection, static_cast<std::int64_t>(*segid), static_cast<std::int64_t>(*first),
                             static_cast<std::int64_t>(*last), thorough));
      if (term_entries) return std::optional<std::string>(fmt::format("segment {} {}", *segid, *term_entries));
      if (!thorough) {
        QV_TRY(auto ends, count_of(connection, "select count(*) from items_fts_data where id in (?1, ?2)", low, high));
        if (ends != (low == high ? 1 : 2)) {
          return std::optional<std::string>(fmt::format("segment {} lacks its first or last page", *segid));
        }
        continue;
      }
      QV_TRY(auto pages,
             count_of(connection, "select count(*) from items_fts_data where id between ?1 and ?2", low, high));
      if (pages != static_cast<std::int64_t>(*last - *first + 1)) {
        return std::optional<std::string>(fmt::format("segment {} lacks {} of its {} pages", *segid,
                                                      static_cast<std::int64_t>(*last - *first + 1) - pages,
                                                      *last - *first + 1));
      }
    }
  }
  if (seen != *segments) return std::optional<std::string>("its structure record is damaged");
  std::int64_t indexed = 0;
  QV_TRY(auto averages, read_search_record(connection, kAveragesRowid));
  if (averages && !averages->empty()) {  // emptied by a 'delete-all'
    VarintReader totals(std::move(*averages));
    const auto rows = totals.next();
    if (!rows) return std::optional<std::string>("its totals record is damaged");
    indexed = static_cast<std::int64_t>(*rows);
  }
  if (!thorough) {
    if (indexed != 0) return std::optional<std::string>();
    QV_TRY(bool any, query_exists(connection, "select 1 from items limit 1"));
    if (!any) return std::optional<std::string>();
  }
  QV_TRY(auto items, count_of(connection, "select count(*) from items"));
  if (indexed != items) {
    return std::optional<std::string>(fmt::format("it holds {} of the {} items", indexed, items));
  }
  return std::optional<std::string>();
}

Status rebuild_search_index(sqlite::Connection& connection, std::string_view reason) {
  QV_CHECK(connection.execute("insert into items_fts(items_fts) values('rebuild')"), "rebuild search index");
  log::warn(log::target::kSearch, "search index was damaged ({}); rebuilt from the items", reason);
  return {};
}

// The search index with its triggers, filled from the items whenever it is
// new, a trigger was missing (writes went past it), the flag is gone or the
// cheap check finds it damaged or incomplete.
Status search_index_step(BaselineRun& run) {
  sqlite::Connection& connection = run.connection();
  QV_TRY_CTX(bool table_present, search_table_present(connection), "check search index");
  QV_TRY_CTX(bool triggers_present, schema_objects_present(connection, "trigger", kSearchTriggerNames),
             "check search index");
  QV_TRY(auto flag, read_search_index_flag(connection));
  const bool filled = flag == kSearchIndexFlagReady;
  if (table_present && triggers_present && filled) {
    auto damage = search_index_damage(connection, false);
    if (!damage.ok() && !index_damage_kind(damage.error().kind())) {
      return std::move(damage).error().context("check search index");
    }
    const std::string reason = damage.ok() ? damage->value_or("") : damage.error().full();
    if (reason.empty()) return {};
    return run.change([&] { return rebuild_search_index(connection, reason); });
  }
  return run.change([&]() -> Status {
    if (auto st = connection.execute(kCreateSearchTable); !st.ok()) {
      log::warn(log::target::kSearch, "SQLite FTS5 trigram search index unavailable; LIKE fallback will be used: {}",
                st.error().full());
      return {};
    }
    if (auto st = connection.execute(kCreateSearchTriggers); !st.ok()) {
      drop_search_index(connection);
      log::warn(log::target::kSearch, "SQLite search index triggers unavailable; LIKE fallback will be used: {}",
                st.error().full());
      return {};
    }
    if (auto st = connection.execute("insert into items_fts(items_fts) values('rebuild')"); !st.ok()) {
      drop_search_index(connection);
      log::warn(log::target::kSearch, "SQLite search index rebuild failed; LIKE fallback will be used: {}",
                st.error().full());
      return {};
    }
    if (filled) return {};
    return set_sync_state_value(connection, kSearchIndexFlagKey, kSearchIndexFlagReady);
  });
}

Status general_space_step(BaselineRun& run) {
  sqlite::Connection& connection = run.connection();
  const std::string now = run.now();
  // The insert is ignored when the id or the name "general" is taken.
  QV_TRY_CTX(
      bool taken,
      query_exists(connection, "select 1 from spaces where id = ?1 or normalized_name = 'general'", kGeneralSpaceId),
      "ensure general space");
  if (!taken) {
    QV_CHECK(run.change([&] {
      return sqlite::run_write_values(connection, records::insert_sql<Space>("insert or ignore", {"normalized_name"}),
                                      "ensure general space", records::row_values(general_space(now), "general"));
    }));
    if (!run.going()) return {};
  } else {
    QV_TRY_CTX(bool present, query_exists(connection, "select 1 from spaces where id = ?1", kGeneralSpaceId),
               "ensure general space");
    if (!present) {
      // Another Space holds the name "general": captures without a Space
      // will fail until the name is freed.
      log::warn(log::target::kStorage, "general space is missing; another space holds its name id={}", kGeneralSpaceId);
    }
  }
  QV_TRY_CTX(bool wrong_type,
             query_exists(connection, "select 1 from spaces where id = ?1 and space_type_id is not ?2", kGeneralSpaceId,
                          kOtherSpaceTypeId),
             "ensure general space type");
  if (!wrong_type) return {};
  return run.change([&] {
    return sqlite::run_write(connection, "update spaces set space_type_id = ?1 where id = ?2",
                             "ensure general space type", kOtherSpaceTypeId, kGeneralSpaceId);
  });
}

// Each step returns early from a check run that has found a change.
#define QV_BASELINE_STEP(expr)   \
  do {                           \
    QV_CHECK(expr);              \
    if (!run.going()) return {}; \
  } while (0)

Status run_baseline(BaselineRun& run) {
  sqlite::Connection& connection = run.connection();
  QV_TRY_CTX(bool tables_present, schema_objects_present(connection, "table", kTableNames),
             "initialize quenvale schema");
  if (!tables_present) {
    QV_BASELINE_STEP(
        run.change([&] { return connection.execute(kCreateTables); }).context("initialize quenvale schema"));
  }

  QV_BASELINE_STEP(add_column_with_texts(
      run, "items", "space_id", "alter table items add column space_id text not null default 'space_general'",
      ColumnTexts{"prepare table info query", "query item columns", "map item columns", "add item space column"}));
  QV_BASELINE_STEP(
      add_column_with_texts(run, "spaces", "space_type_id",
                            "alter table spaces add column space_type_id text not null default 'space_type_other'",
                            column_texts("spaces", "space_type_id")));

  const std::string now = run.now();

  static constexpr std::array<AddedColumn, 11> kAddedColumns{{
      {"space_types", "status", "alter table space_types add column status text not null default 'active'"},
      {"space_types", "created_at", "alter table space_types add column created_at text not null default ''"},
      {"space_types", "updated_at", "alter table space_types add column updated_at text not null default ''"},
      {"space_types", "archived_at", "alter table space_types add column archived_at text"},
      {"items", "starred_at", "alter table items add column starred_at text"},
      {"op_log", "client_op_id", "alter table op_log add column client_op_id text"},
      {"op_log", "payload_version", "alter table op_log add column payload_version integer not null default 1"},
      {"op_log", "sync_status", "alter table op_log add column sync_status text not null default 'pending'"},
      {"op_log", "server_seq", "alter table op_log add column server_seq integer"},
      {"op_log", "synced_at", "alter table op_log add column synced_at text"},
      {"op_log", "sync_error", "alter table op_log add column sync_error text"},
  }};
  auto add_columns = [&](std::size_t from, std::size_t to) -> Status {
    for (std::size_t i = from; i < to; ++i) {
      const auto& c = kAddedColumns[i];
      QV_BASELINE_STEP(add_column_with_texts(run, c.table, c.column, c.alter, column_texts(c.table, c.column)));
    }
    return {};
  };

  QV_BASELINE_STEP(add_columns(0, 4));
  QV_BASELINE_STEP(backfill(run, "space_types", "", "created_at = ?1", "created_at is null or trim(created_at) = ''",
                            "backfill Space Type created_at", now));
  QV_BASELINE_STEP(backfill(run, "space_types", "", "updated_at = ?1", "updated_at is null or trim(updated_at) = ''",
                            "backfill Space Type updated_at", now));
  QV_BASELINE_STEP(add_columns(4, 11));
  QV_BASELINE_STEP(backfill(run, "op_log", "idx_op_log_missing_client_op_id", "client_op_id = id", kMissingClientOpId,
                            "backfill op client ids"));

  QV_BASELINE_STEP(seed_system_space_types_where_needed(run));
  QV_BASELINE_STEP(general_space_step(run));
  QV_BASELINE_STEP(backfill(run, "items", "idx_items_missing_space_id", "space_id = ?1", kMissingSpaceId,
                            "backfill general space", kGeneralSpaceId));

  QV_TRY_CTX(bool indexes_present, schema_objects_present(connection, "index", kIndexNames),
             "initialize quenvale indexes");
  if (!indexes_present) {
    QV_BASELINE_STEP(
        run.change([&] { return connection.execute(kCreateIndexes); }).context("initialize quenvale indexes"));
  }
  QV_BASELINE_STEP(search_index_step(run));
  QV_TRY_CTX(bool legacy_tokens,
             query_exists(connection, "select 1 from sync_state where key in ('access_token', 'refresh_token')"),
             "remove legacy sync tokens from sqlite");
  if (legacy_tokens) {
    QV_CHECK(run.change([&] {
      return sqlite::run_write(connection, "delete from sync_state where key in ('access_token', 'refresh_token')",
                               "remove legacy sync tokens from sqlite");
    }));
  }
  return {};
}

#undef QV_BASELINE_STEP

}  // namespace

Status add_column_if_missing(sqlite::Connection& connection, std::string_view table, std::string_view column,
                             std::string_view alter_statement) {
  BaselineRun run(connection, true);
  return add_column_with_texts(run, table, column, alter_statement, column_texts(table, column));
}

Space general_space(const std::string& now) {
  Space general;
  general.id = std::string(kGeneralSpaceId);
  general.name = "General";
  general.space_type_id = std::string(kOtherSpaceTypeId);
  general.is_system = true;
  general.created_at = now;
  general.updated_at = now;
  return general;
}

Status seed_system_space_types(sqlite::Connection& connection, const support::Clock& clock) {
  const std::string now = support::format_rfc3339_utc(clock.now());
  for (const auto& type : kSystemSpaceTypes) QV_CHECK(seed_space_type(connection, type, now));
  return {};
}

Result<bool> repair_search_index_after_failed_write(sqlite::Connection& connection, const Error& failure) {
  // A busy, locked or full database is not the index's fault.
  if (failure.kind() != support::ErrorKind::invalid_data && failure.kind() != support::ErrorKind::damaged &&
      failure.kind() != support::ErrorKind::other) {
    return false;
  }
  QV_TRY(bool present, search_table_present(connection));
  if (!present) return false;
  std::string reason;
  {
    auto counted = search_index_damage(connection, true);
    if (!counted.ok()) {
      reason = counted.error().full();
    } else if (*counted) {
      reason = **counted;
    } else if (auto full = connection.execute("insert into items_fts(items_fts) values('integrity-check')");
               !full.ok()) {
      if (!index_damage_kind(full.error().kind())) return false;
      reason = full.error().full();
    }
  }
  if (reason.empty()) return false;
  QV_CHECK(sqlite::in_transaction(connection, "search index rebuild", [&] {
    return rebuild_search_index(connection, reason + "; a write failed: " + failure.full());
  }));
  return true;
}

Result<std::optional<std::string>> search_index_incomplete(sqlite::Connection& connection) {
  QV_TRY(auto flag, read_search_index_flag(connection));
  if (flag != kSearchIndexFlagReady) return std::optional<std::string>();
  QV_TRY(bool present, search_table_present(connection));
  if (!present) return std::optional<std::string>();
  auto damage = search_index_damage(connection, true);
  if (!damage.ok() && index_damage_kind(damage.error().kind())) {
    return std::optional<std::string>(damage.error().full());
  }
  return damage;
}

Result<std::optional<std::string>> search_index_integrity_failure(sqlite::Connection& connection) {
  QV_TRY(auto flag, read_search_index_flag(connection));
  if (flag != kSearchIndexFlagReady) return std::optional<std::string>();
  QV_TRY(bool present, search_table_present(connection));
  if (!present) return std::optional<std::string>();
  // FTS5 runs its check as an insert: the transaction only ever reads, and
  // rolls back.
  QV_TRY(auto tx, sqlite::Transaction::begin(connection, sqlite::TransactionBehavior::deferred));
  auto checked = connection.execute("insert into items_fts(items_fts, rank) values('integrity-check', 1)");
  tx.rollback();
  if (checked.ok()) return std::optional<std::string>();
  if (!index_damage_kind(checked.error().kind())) return std::move(checked).error();
  return std::optional<std::string>("FTS5 integrity-check: " + checked.error().full());
}

Status rebuild_search_index_for(sqlite::Connection& connection, std::string_view reason) {
  return sqlite::in_transaction(connection, "search index rebuild",
                                [&] { return rebuild_search_index(connection, reason); });
}

Status rebuild_search_index_when_incomplete(sqlite::Connection& connection) {
  QV_TRY(auto reason, search_index_incomplete(connection));
  if (!reason) return {};
  return sqlite::in_transaction(connection, "search index rebuild",
                                [&] { return rebuild_search_index(connection, *reason); });
}

Status refill_items_then_rebuild_search_index(sqlite::Connection& connection, const std::function<Status()>& refill) {
  QV_TRY_CTX(bool table_present, search_table_present(connection), "check search index");
  QV_TRY_CTX(bool triggers_present, schema_objects_present(connection, "trigger", kSearchTriggerNames),
             "check search index");
  if (!table_present || !triggers_present) return refill();
  // Without the triggers each row deleted or written costs no statement of
  // the index, and the one rebuild writes it whole and in order.
  QV_CHECK(connection.execute("drop trigger items_fts_ai; drop trigger items_fts_ad; drop trigger items_fts_au;"),
           "set the search index aside");
  QV_CHECK(refill());
  QV_CHECK(connection.execute("insert into items_fts(items_fts) values('rebuild')"), "rebuild search index");
  QV_CHECK(connection.execute(kCreateSearchTriggers), "put back the search index triggers");
  return {};
}

Status ensure_search_index(sqlite::Connection& connection) {
  BaselineRun run(connection, true);
  return search_index_step(run);
}

Status apply_baseline_schema_locked(sqlite::Connection& connection, const support::Clock& clock) {
  BaselineRun run(connection, true, &clock);
  return run_baseline(run);
}

Result<bool> baseline_schema_needs_changes(sqlite::Connection& connection) {
  BaselineRun run(connection, false);
  QV_CHECK(run_baseline(run));
  return run.changed();
}

}  // namespace quenvale::core::store_facade
