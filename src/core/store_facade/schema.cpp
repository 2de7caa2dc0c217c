// The whole schema and the routine that creates or repairs it. It runs on
// every opening, inside the migration's immediate transaction, and opens no
// transaction of its own: any failure leaves the file as it was.

#include <fmt/format.h>

#include <array>

#include "core/store.hpp"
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

constexpr std::string_view kCreateIndexes = R"sql(
create index if not exists idx_items_queue_status_sort on items(queue_id, status, sort_key);
create index if not exists idx_items_space_queue_status_sort on items(space_id, queue_id, status, sort_key);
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
create index if not exists idx_sync_history_entity on sync_history(entity_type, entity_id, created_at);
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

struct SystemSpaceType {
  std::string_view id;
  std::string_view name;
  std::int64_t sort_order;
};

constexpr std::array<SystemSpaceType, 7> kSystemSpaceTypes{{
    {"space_type_engineering", "Engineering", 10},
    {"space_type_course", "Course", 20},
    {"space_type_travel", "Travel", 30},
    {"space_type_client", "Client", 40},
    {"space_type_writing", "Writing", 50},
    {"space_type_personal", "Personal", 60},
    {"space_type_other", "Other", 70},
}};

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

Status add_column_with_texts(sqlite::Connection& connection, std::string_view table, std::string_view column,
                             std::string_view alter_statement, const ColumnTexts& texts) {
  QV_TRY_CTX(auto stmt, connection.prepare(fmt::format("pragma table_info({})", table)), texts.prepare);
  bool found = false;
  for (bool first = true;; first = false) {
    auto has_row = stmt.step();
    if (!has_row.ok()) return std::move(has_row).error().context(first ? texts.query : texts.map);
    if (!has_row.value()) break;
    QV_TRY_CTX(auto name, stmt.text("name"), texts.map);
    if (name == column) found = true;
  }
  if (found) return {};
  QV_CHECK(connection.execute(alter_statement), texts.add);
  return {};
}

Status backfill(sqlite::Connection& connection, std::string_view sql, std::string_view value,
                std::string_view context) {
  QV_TRY_CTX(auto stmt, connection.prepare(sql), std::string(context));
  QV_CHECK(stmt.bind_all(value), std::string(context));
  QV_CHECK(stmt.run(), std::string(context));
  return {};
}

void drop_search_index(sqlite::Connection& connection) { (void)connection.execute(kDropSearchIndex); }

}  // namespace

Status add_column_if_missing(sqlite::Connection& connection, std::string_view table, std::string_view column,
                             std::string_view alter_statement) {
  return add_column_with_texts(connection, table, column, alter_statement,
                               ColumnTexts{fmt::format("prepare table info for {}", table),
                                           fmt::format("query {} columns", table), fmt::format("map {} columns", table),
                                           fmt::format("add {}.{}", table, column)});
}

Status seed_system_space_types(sqlite::Connection& connection) {
  const std::string now = support::now_rfc3339();
  constexpr std::string_view sql =
      "insert into space_types (id, name, sort_order, status, is_system, created_at, updated_at, archived_at) "
      "values (?1, ?2, ?3, 'active', 1, ?4, ?4, null) "
      "on conflict(id) do update set name = excluded.name, sort_order = excluded.sort_order, "
      "is_system = excluded.is_system, status = 'active', updated_at = excluded.updated_at, archived_at = null";
  for (const auto& type : kSystemSpaceTypes) {
    const std::string context = fmt::format("seed space type {}", type.id);
    QV_TRY_CTX(auto stmt, connection.prepare(sql), context);
    QV_CHECK(stmt.bind_all(type.id, type.name, type.sort_order, now), context);
    QV_CHECK(stmt.run(), context);
  }
  return {};
}

Status ensure_search_index(sqlite::Connection& connection) {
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

  std::optional<std::string> flag;
  {
    QV_TRY_CTX(auto stmt, connection.prepare("select value from sync_state where key = ?1"),
               "read search index state");
    QV_CHECK(stmt.bind_all(kSearchIndexFlagKey), "read search index state");
    QV_TRY_CTX(bool has_row, stmt.step(), "read search index state");
    if (has_row) {
      QV_TRY_CTX(auto value, stmt.text(0), "read search index state");
      flag = std::move(value);
    }
  }
  if (flag == kSearchIndexFlagReady) return {};

  if (auto st = connection.execute("insert into items_fts(items_fts) values('rebuild')"); !st.ok()) {
    drop_search_index(connection);
    log::warn(log::target::kSearch, "SQLite search index rebuild failed; LIKE fallback will be used: {}",
              st.error().full());
    return {};
  }
  return set_sync_state_value(connection, kSearchIndexFlagKey, kSearchIndexFlagReady);
}

Status apply_baseline_schema_locked(sqlite::Connection& connection) {
  QV_CHECK(connection.execute(kCreateTables), "initialize quenvale schema");

  QV_CHECK(add_column_with_texts(connection, "items", "space_id",
                                 "alter table items add column space_id text not null default 'space_general'",
                                 ColumnTexts{"prepare table info query", "query item columns", "map item columns",
                                             "add item space column"}));
  QV_CHECK(add_column_if_missing(connection, "spaces", "space_type_id",
                                 "alter table spaces add column space_type_id text not null default 'space_type_other'"));

  const std::string now = support::now_rfc3339();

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
      QV_CHECK(add_column_if_missing(connection, c.table, c.column, c.alter));
    }
    return {};
  };

  QV_CHECK(add_columns(0, 4));
  QV_CHECK(backfill(connection, "update space_types set created_at = ?1 where created_at is null or trim(created_at) = ''",
                    now, "backfill Space Type created_at"));
  QV_CHECK(backfill(connection, "update space_types set updated_at = ?1 where updated_at is null or trim(updated_at) = ''",
                    now, "backfill Space Type updated_at"));
  QV_CHECK(add_columns(4, 5));
  QV_CHECK(add_columns(5, 11));
  QV_CHECK(connection.execute("update op_log set client_op_id = id where client_op_id is null or trim(client_op_id) = ''"),
           "backfill op client ids");

  QV_CHECK(seed_system_space_types(connection));

  {
    QV_TRY_CTX(auto stmt,
               connection.prepare("insert or ignore into spaces (id, name, normalized_name, space_type_id, status, "
                                  "is_system, created_at, updated_at, archived_at) "
                                  "values (?1, ?2, ?3, ?4, 'active', 1, ?5, ?5, null)"),
               "ensure general space");
    QV_CHECK(stmt.bind_all(kGeneralSpaceId, "General", "general", kOtherSpaceTypeId, now), "ensure general space");
    QV_CHECK(stmt.run(), "ensure general space");
    if (connection.changes() == 0) {
      // Ignored because another Space holds the name "general": captures
      // without a Space will fail until the name is freed.
      auto general_missing = [&]() -> bool {
        auto probe = connection.prepare("select 1 from spaces where id = ?1");
        if (!probe.ok() || !probe->bind_all(kGeneralSpaceId).ok()) return false;
        auto has_row = probe->step();
        return has_row.ok() && !has_row.value();
      };
      if (general_missing()) {
        log::warn(log::target::kStorage, "general space is missing; another space holds its name id={}",
                  kGeneralSpaceId);
      }
    }
  }
  {
    QV_TRY_CTX(auto stmt, connection.prepare("update spaces set space_type_id = ?1 where id = ?2"),
               "ensure general space type");
    QV_CHECK(stmt.bind_all(kOtherSpaceTypeId, kGeneralSpaceId), "ensure general space type");
    QV_CHECK(stmt.run(), "ensure general space type");
  }
  QV_CHECK(backfill(connection, "update items set space_id = ?1 where space_id is null or trim(space_id) = ''",
                    kGeneralSpaceId, "backfill general space"));

  QV_CHECK(connection.execute(kCreateIndexes), "initialize quenvale indexes");
  QV_CHECK(ensure_search_index(connection));
  QV_CHECK(connection.execute("delete from sync_state where key in ('access_token', 'refresh_token')"),
           "remove legacy sync tokens from sqlite");
  return {};
}

}  // namespace quenvale::core::store_facade
