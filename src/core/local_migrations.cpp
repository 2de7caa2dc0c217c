#include "core/local_migrations.hpp"

#include <fmt/format.h>

#include <array>
#include <set>

#include "core/insights.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/store_facade/on_connection.hpp"
#include "support/log.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"

namespace quenvale::core {

namespace {

// Written with explicit line feeds so a checkout's line endings cannot change it.
constexpr std::string_view kBaselineChecksumSource =
    "\n"
    "baseline_self_healing_schema:v1\n"
    "tables:space_types,spaces,items,item_assets,app_settings,op_log,sync_state,sync_history\n"
    "backfills:space_type_dates,item_starred_at,op_log_sync_columns,general_space,legacy_sync_tokens\n"
    "indexes:item_queue,item_space,item_deleted,item_starred,item_assets,spaces,space_types,op_log,sync_history\n"
    "search_index:items_fts_trigram_v1\n";
static_assert(kBaselineChecksumSource.size() == 358);

// Each list view's count per Space and each journal status's count, kept by triggers.
constexpr std::string_view kViewCountsChecksumSource =
    "\n"
    "maintained_view_counts:v1\n"
    "tables:item_view_counts,op_log_status_counts\n"
    "triggers:item_view_counts_ai,item_view_counts_ad,item_view_counts_au,"
    "op_log_status_counts_ai,op_log_status_counts_ad,op_log_status_counts_au\n"
    "fill:items_by_space,op_log_by_sync_status\n";

// Search by recency and by terms under three characters. The update-time
// index orders the newest matches of a common term (ties on the time are
// sorted as they come: the sort key would double the index's size). Every occurrence of a
// one- or two-character term starts a trigram of the full-text index, whose
// terms the vocabulary table lists in order, except in a body's last two
// characters: the two tail indexes hold those, folded as LIKE folds them.
// The vocabulary table stores nothing and follows every rebuild of the
// index; without FTS5 it is left out and such searches scan.
constexpr std::string_view kSearchRecencyChecksumSource =
    "\n"
    "search_recency_and_short_terms:v1\n"
    "indexes:items(updated_at desc),items(lower(substr(body, -2))),items(lower(substr(body, -1)))\n"
    "vocabulary:items_fts_terms=fts5vocab(items_fts, instance)\n";

support::Status apply_search_recency_and_short_terms(sqlite::Connection& connection, const support::Clock&) {
  QV_CHECK(connection.execute("create index if not exists idx_items_updated on items(updated_at desc);"
                              "create index if not exists idx_items_body_last_two on items(lower(substr(body, -2)));"
                              "create index if not exists idx_items_body_last on items(lower(substr(body, -1)));"),
           "create search indexes");
  if (auto st = connection.execute(
          "create virtual table if not exists items_fts_terms using fts5vocab(items_fts, 'instance')");
      !st.ok()) {
    support::log::warn(support::log::target::kSearch,
                       "SQLite FTS5 vocabulary unavailable; short search terms will scan: {}", st.error().full());
  }
  return {};
}

// How many writes each run of item rowids has had, so the Insights
// aggregate reads again only the runs a commit touched.
constexpr std::string_view kInsightsRunsChecksumSource =
    "\n"
    "insights_run_versions:v1\n"
    "tables:item_chunk_versions\n"
    "triggers:item_chunk_versions_ai,item_chunk_versions_ad,item_chunk_versions_au\n"
    "run:rowid>>12\n";
static_assert(kInsightsChunkShift == 12);

support::Status apply_insights_run_versions(sqlite::Connection& connection, const support::Clock&) {
  constexpr std::string_view kBump =
      "insert into item_chunk_versions (chunk, version) values ({}.rowid >> 12, 1) "
      "on conflict (chunk) do update set version = version + 1;";
  QV_CHECK(connection.execute(fmt::format(
               "create table if not exists item_chunk_versions (chunk integer primary key, version integer not null);"
               "create trigger if not exists item_chunk_versions_ai after insert on items begin {0} end;"
               "create trigger if not exists item_chunk_versions_ad after delete on items begin {1} end;"
               "create trigger if not exists item_chunk_versions_au after update on items begin {0} "
               "insert into item_chunk_versions (chunk, version) select old.rowid >> 12, 1 "
               "where old.rowid >> 12 != new.rowid >> 12 on conflict (chunk) do update set version = version + 1; "
               "end;",
               fmt::format(fmt::runtime(kBump), "new"), fmt::format(fmt::runtime(kBump), "old"))),
           "create insights run versions");
  return {};
}

// Each run's Insights tally as last read, with the run's count of writes and
// the range start it was read at, so a start reads only the runs changed since.
constexpr std::string_view kInsightsTalliesChecksumSource =
    "\n"
    "insights_run_tallies:v1\n"
    "tables:insights_run_tallies(chunk,version,since,tally)\n";

support::Status apply_insights_run_tallies(sqlite::Connection& connection, const support::Clock&) {
  QV_CHECK(connection.execute("create table if not exists insights_run_tallies (chunk integer primary key, "
                              "version integer not null, since text not null, tally blob not null)"),
           "create insights run tallies");
  return {};
}

constexpr std::array<LocalSchemaMigration, 5> kMigrations{{
    {1, "baseline_self_healing_schema", kBaselineChecksumSource, &store_facade::apply_baseline_schema_locked},
    {2, "maintained_view_counts", kViewCountsChecksumSource, &store_facade::apply_view_counts_locked,
     &store_facade::view_counts_need_changes},
    {3, "search_recency_and_short_terms", kSearchRecencyChecksumSource, &apply_search_recency_and_short_terms},
    {5, "insights_run_versions", kInsightsRunsChecksumSource, &apply_insights_run_versions},
    {6, "insights_run_tallies", kInsightsTalliesChecksumSource, &apply_insights_run_tallies},
}};
static_assert(kMigrations.back().version == kSupportedSchemaVersion);

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string local_schema_migration_checksum(std::int64_t version, std::string_view name, std::string_view source) {
  std::string input = fmt::format("{}\n{}\n", version, name);
  input += crlf_to_lf(source);
  return support::sha256_hex(std::string_view(input));
}

std::string LocalSchemaMigration::checksum() const {
  return local_schema_migration_checksum(version, name, checksum_source);
}

std::span<const LocalSchemaMigration> local_schema_migrations() { return kMigrations; }

const LocalSchemaMigration& baseline_local_schema_migration() { return kMigrations.front(); }

support::Status validate_local_schema_migration_list(std::span<const LocalSchemaMigration> migrations) {
  using support::Error;
  if (migrations.empty()) return Error("local schema migration list must not be empty");
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    const auto& m = migrations[i];
    if (support::text::is_blank(m.name))
      return Error(fmt::format("local schema migration {} has empty name", m.version));
    if (support::text::is_blank(m.checksum_source)) {
      return Error(fmt::format("local schema migration {} has empty checksum source", m.name));
    }
    if (i > 0 && m.version <= migrations[i - 1].version) {
      return Error(fmt::format("local schema migration versions must strictly increase: {} then {}",
                               migrations[i - 1].version, m.version));
    }
    if (!names.insert(m.name).second) return Error(fmt::format("duplicate local schema migration name {}", m.name));
  }
  return {};
}

}  // namespace quenvale::core
