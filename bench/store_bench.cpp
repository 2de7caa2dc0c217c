// The store's hot paths against a bare-SQLite baseline that runs the same
// statements in the same transaction shape: the 10,000-item inbox listed and
// written as JSON, the next-item step, and capture and search in a store of
// 100,000 items (QUENVALE_BENCH_ITEMS for another size; QUENVALE_BENCH_FIXTURE names a
// folder that keeps the built stores for the next run): a rare 3-character term
// (trigram index, ranked, beside the same statements), and beside the plain LIKE
// statement with SQLite's own plan (every match sorted) common terms (too many
// matches to rank: the most recently updated of them all), 1- and 2-character
// terms (the index's terms and the tail indexes, or the walk newest first), and a
// rare CJK word of three and of two characters; the common terms also beside the
// ranking of every match. The files are in the state the program leaves them (no
// statistics it does not gather). Captures write to copies of their own, so every
// read sees the data as built; repetitions are interleaved. Prints each figure's
// median beside the baseline's and the ratio.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/queries.hpp"
#include "core/record_rows.hpp"
#include "core/store.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

#include "bare_sqlite.hpp"
#include "median_table.hpp"

namespace {

namespace fs = std::filesystem;
using quenvale::core::QuenvaleStore;
using quenvale::core::QueueId;
using quenvale::core::StoreHandle;
namespace queries = quenvale::core::queries;

constexpr int kDefaultLargeStoreItems = 100'000;
int g_large_items = kDefaultLargeStoreItems;
constexpr int kInboxItems = 10'000;
constexpr int kSpaces = 20;
constexpr int kRareItems = 10;
constexpr const char* kRareTerm = "qzx";  // the filler words hold no q and no z
constexpr const char* kShortTerm = "qz";
// The rare items also carry a CJK word: three characters go through the
// trigram index, two only through the scan.
constexpr const char* kCjkTerm = "会議録";
constexpr const char* kCjkShortTerm = "議録";
constexpr const char* kOneCharTerm = "q";       // only in the rare items
constexpr const char* kCommonShortTerm = "ee";  // in "meeting" and "coffee": thousands of matches
constexpr const char* kCommonTerm = "meeting";
constexpr const char* kCommonTrigram = "mee";
// A word the full-text syntax reads as an operator, matched as plain text.
constexpr const char* kOperatorTerm = "AND";
// The store's search budgets and bounds, which the same-work baselines keep.
const queries::SearchBounds kBounds{};

using quenvale::bench::bare_sqlite::Db;
using quenvale::bench::bare_sqlite::die;
using quenvale::bench::bare_sqlite::Stmt;

// Runs the asset lookup for a list of item ids in chunks of 999, as the store does.
std::size_t load_assets_bare(const Db& db, const std::vector<std::string>& ids) {
  std::size_t bytes = 0;
  for (std::size_t start = 0; start < ids.size(); start += 999) {
    const std::size_t end = std::min(ids.size(), start + 999);
    std::string sql =
        "select id, item_id, kind, capture_mode, mime_type, filename, relative_path, size_bytes, sha256, width, "
        "height, created_at from item_assets where item_id in (";
    for (std::size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
    sql += ") order by created_at asc, id asc";
    Stmt stmt(db, sql);
    for (std::size_t i = start; i < end; ++i) stmt.text(static_cast<int>(i - start + 1), ids[i]);
    while (stmt.step()) bytes += stmt.read_row();
  }
  return bytes;
}

// Runs one item query and its asset load; answers the ids found.
std::vector<std::string> query_items_bare(const Db& db, const std::string& sql,
                                          const std::vector<std::string>& text_params,
                                          std::optional<std::int64_t> trailing_integer = std::nullopt) {
  Stmt stmt(db, sql);
  int i = 0;
  for (const auto& p : text_params) stmt.text(++i, p);
  if (trailing_integer) stmt.integer(++i, *trailing_integer);
  std::vector<std::string> ids;
  while (stmt.step()) {
    benchmark::DoNotOptimize(stmt.read_row());
    ids.push_back(stmt.column(0));
  }
  benchmark::DoNotOptimize(load_assets_bare(db, ids));
  return ids;
}

// ---- The data -----------------------------------------------------------------

const std::vector<std::string> kWords{
    "the",    "and",    "note",   "call",   "meeting", "project", "review", "draft",  "email",  "idea",
    "follow", "up",     "plan",   "trip",   "book",    "read",    "write",  "code",   "test",   "fix",
    "bug",    "design", "budget", "report", "shop",    "milk",    "bread",  "coffee", "garden", "music",
    "movie",  "friend", "family", "doctor", "dentist", "gym",     "run",    "walk",   "travel", "flight"};

struct Fixture {
  fs::path root;
  fs::path large_path;
  fs::path inbox_path;
  fs::path capture_path;       // a copy of the large store for our captures
  fs::path bare_capture_path;  // and one for the baseline's
  StoreHandle large;           // 100,000 items in 20 Spaces
  StoreHandle inbox;           // 10,000 inbox items
  StoreHandle capture;         // a copy of the large one, grown by the capture benchmark
  std::vector<std::string> space_ids;
  std::string middle_inbox_id;
  bool kept = false;  // a named folder, kept for the next run
};

Fixture* g_fixture = nullptr;

std::string body_text(std::mt19937& rng, bool rare) {
  std::uniform_int_distribution<int> length(20, 400);
  std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
  const auto target = static_cast<std::size_t>(length(rng));
  std::string body = rare ? fmt::format("{} {} ", kRareTerm, kCjkTerm) : std::string();
  while (body.size() < target) {
    if (!body.empty()) body += ' ';
    body += kWords[word(rng)];
  }
  body.resize(target);
  return body;
}

// Items go in through one bare transaction (the index triggers keep the
// full-text table in step); the store itself made the schema and the Spaces.
void fill(const fs::path& path, int count, double question_share, const std::vector<std::string>& spaces,
          std::string* middle_inbox_id) {
  std::mt19937 rng(20260301);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto base = quenvale::support::SystemTime(std::chrono::seconds(1'767'225'600));  // 2026-01-01
  Db db(path);
  db.exec("begin");
  Stmt insert(db,
              "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
              "created_at, updated_at, deleted_at, purge_after, starred_at) "
              "values (?1, ?2, 'plain', 'inbox', ?3, ?4, ?5, ?6, 'bench', ?7, ?7, null, null, null)");
  const int rare_every = count / kRareItems;
  int inbox_seen = 0;
  for (int n = 0; n < count; ++n) {
    const bool question = unit(rng) < question_share;
    const std::string id = quenvale::support::new_id("item");
    const std::string at = quenvale::support::format_rfc3339_utc(base + std::chrono::seconds(n));
    insert.text(1, id);
    insert.text(2, body_text(rng, n % rare_every == rare_every / 2));
    insert.text(3, question ? "question" : "plain");
    insert.text(4, question ? "questions" : "inbox");
    insert.text(5, spaces[static_cast<std::size_t>(n) % spaces.size()]);
    insert.text(6, fmt::format("{}:{}", at, id));
    insert.text(7, at);
    insert.step();
    insert.reset();
    if (!question && middle_inbox_id != nullptr && ++inbox_seen == count * 2 / 5) {
      *middle_inbox_id = id;
    }
  }
  db.exec("commit");
}

StoreHandle open_store(const fs::path& path) {
  auto store = QuenvaleStore::open_at(path);
  if (!store.ok()) die(store.error().full());
  return std::move(store).value();
}

// What a kept fixture folder holds once it is built: the size and the inbox
// item the next-item figure starts from.
std::optional<std::string> kept_fixture_inbox_id(const fs::path& marker) {
  std::FILE* file = std::fopen(marker.c_str(), "r");
  if (file == nullptr) return std::nullopt;
  std::array<char, 128> line{};
  const bool read = std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr;
  std::fclose(file);
  if (!read) return std::nullopt;
  const std::string text(line.data());
  const std::string prefix = fmt::format("{} ", g_large_items);
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string id = text.substr(prefix.size());
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

void build_fixture(Fixture& f) {
  if (const char* kept = std::getenv("QUENVALE_BENCH_FIXTURE"); kept != nullptr && *kept != '\0') {
    f.root = kept;
    f.kept = true;
  } else {
    f.root = fs::temp_directory_path() / ("quenvale-store-bench-" + quenvale::support::random_alnum(10));
  }
  f.large_path = f.root / "large" / "quenvale.sqlite";
  f.inbox_path = f.root / "inbox" / "quenvale.sqlite";
  const fs::path marker = f.root / "built";

  if (auto inbox_id = f.kept ? kept_fixture_inbox_id(marker) : std::nullopt) {
    std::fprintf(stderr, "store_bench: reusing the %d-item stores in %s\n", g_large_items, f.root.c_str());
    f.middle_inbox_id = *inbox_id;
  } else {
    std::error_code ec;
    fs::remove(marker, ec);
    for (const auto& store : {f.large_path, f.inbox_path}) fs::remove_all(store.parent_path(), ec);
    f.large = open_store(f.large_path);
    f.space_ids.emplace_back(quenvale::core::kGeneralSpaceId);
    for (int s = 1; s < kSpaces; ++s) {
      auto space = f.large->create_space_with_type(fmt::format("Space {:02}", s), quenvale::core::kOtherSpaceTypeId);
      if (!space.ok()) die(space.error().full());
      f.space_ids.push_back(space->id);
    }
    std::fprintf(stderr, "store_bench: writing %d items to %s\n", g_large_items, f.large_path.c_str());
    fill(f.large_path, g_large_items, 0.2, f.space_ids, nullptr);

    f.inbox = open_store(f.inbox_path);
    fill(f.inbox_path, kInboxItems, 0.0, {std::string(quenvale::core::kGeneralSpaceId)}, &f.middle_inbox_id);
    f.large.reset();
    f.inbox.reset();
    if (f.kept) {
      std::FILE* file = std::fopen(marker.c_str(), "w");
      if (file == nullptr) die("write " + marker.string());
      std::fprintf(file, "%d %s\n", g_large_items, f.middle_inbox_id.c_str());
      std::fclose(file);
    }
  }

  // Opened again as the program's next start would: the files hold what the
  // program leaves in them (no statistics it does not gather itself). The
  // capture copies start from the built large store on every run, with the
  // log the store's close leaves beside it.
  f.capture_path = f.root / "capture" / "quenvale.sqlite";
  f.bare_capture_path = f.root / "bare-capture" / "quenvale.sqlite";
  for (const auto& copy : {f.capture_path, f.bare_capture_path}) {
    std::error_code ec;
    fs::remove_all(copy.parent_path(), ec);
    fs::create_directories(copy.parent_path());
    fs::copy_file(f.large_path, copy);
    const fs::path log = f.large_path.string() + "-wal";
    if (fs::exists(log)) fs::copy_file(log, copy.string() + "-wal");
  }
  f.large = open_store(f.large_path);
  f.inbox = open_store(f.inbox_path);
  f.capture = open_store(f.capture_path);
}

// ---- Benchmarks ------------------------------------------------------------------

void store_capture(benchmark::State& state) {
  const auto& f = *g_fixture;
  for (auto _ : state) {
    auto item =
        f.capture->capture_item_with_assets("  bench capture note  ", QueueId::inbox, std::nullopt, "bench", {});
    if (!item.ok()) die(item.error().full());
  }
}

// The capture's statements as the store runs them on the same kind of file:
// the Space looked up before the write, then in one IMMEDIATE transaction the
// item's insert (the store's own column list) and its journal row, whose
// payload has the bytes of the store's (only the ids differ), on a
// connection with the store's settings. Statements are prepared once.
void sqlite_capture(benchmark::State& state) {
  Db db(g_fixture->bare_capture_path);
  db.exec("pragma foreign_keys = ON");
  Stmt space(db, "select * from spaces where id = ?1");
  Stmt item(db, quenvale::core::records::insert_sql<quenvale::core::ConsumableItem>("insert"));
  Stmt op(db,
          "insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, client_op_id, "
          "payload_version, sync_status) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')");
  const std::string now = quenvale::support::format_rfc3339_utc(quenvale::support::system_clock().now());
  const std::string general(quenvale::core::kGeneralSpaceId);
  // The payload once, with a placeholder of an id's length where the id goes.
  constexpr std::string_view kIdMark = "item_@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@";
  const std::string payload_shape = [&] {
    quenvale::core::ConsumableItem shape;
    shape.id = std::string(kIdMark);
    shape.body = "bench capture note";
    shape.body_format = "plain";
    shape.space_id = general;
    shape.space_name = "General";
    shape.sort_key = fmt::format("{}:{}", now, kIdMark);
    shape.source = "bench";
    shape.created_at = now;
    shape.updated_at = now;
    nlohmann::json value = quenvale::core::consumable_item_to_value(shape);
    value.erase("deletedAt");
    value.erase("purgeAfter");
    return quenvale::support::json::dump(value);
  }();
  static std::int64_t n = 0;  // ids stay unique across repetitions
  for (auto _ : state) {
    const std::string id = fmt::format("item_{:032}", ++n);
    const std::string op_id = fmt::format("op_{:032}", n);
    std::string payload = payload_shape;
    for (auto at = payload.find(kIdMark); at != std::string::npos; at = payload.find(kIdMark, at)) {
      payload.replace(at, kIdMark.size(), id);
    }
    space.text(1, general);
    if (!space.step()) die("general space missing");
    benchmark::DoNotOptimize(space.read_row());
    space.reset();
    db.exec("begin immediate");
    const std::vector<std::string> values{id,      "bench capture note",          "plain", "inbox", "plain", "inbox",
                                          general, fmt::format("{}:{}", now, id), "bench", now,     now};
    for (std::size_t i = 0; i < values.size(); ++i) item.text(static_cast<int>(i + 1), values[i]);
    item.null(12);
    item.null(13);
    item.null(14);
    item.step();
    item.reset();
    op.text(1, op_id);
    op.text(2, "item");
    op.text(3, id);
    op.text(4, "item.create");
    op.text(5, payload);
    op.text(6, now);
    op.text(7, op_id);
    op.integer(8, 6);
    op.step();
    op.reset();
    db.exec("commit");
  }
}

void store_list(benchmark::State& state) {
  for (auto _ : state) {
    auto items = g_fixture->inbox->list_items("inbox", std::nullopt);
    if (!items.ok()) die(items.error().full());
    benchmark::DoNotOptimize(quenvale::core::serialize_consumable_items(*items));
  }
}

// The list alone, without writing JSON, to tell the two costs apart.
void store_list_rows(benchmark::State& state) {
  for (auto _ : state) {
    auto items = g_fixture->inbox->list_items("inbox", std::nullopt);
    if (!items.ok()) die(items.error().full());
    benchmark::DoNotOptimize(items->size());
  }
}

void sqlite_list(benchmark::State& state) {
  Db db(g_fixture->inbox_path);
  const std::string sql = fmt::format("{} where i.queue_id = ?1 and i.status != 'deleted' order by i.sort_key asc",
                                      queries::kItemScanSelect);
  for (auto _ : state) benchmark::DoNotOptimize(query_items_bare(db, sql, {"inbox"}));
}

// What the store runs for the list, in bare SQLite: a read-only connection
// beside the writer (as the store's reading one), one read transaction, the
// view's count, the list and its attachments.
void sqlite_list_as_store(benchmark::State& state) {
  Db db(g_fixture->inbox_path, SQLITE_OPEN_READONLY);
  const std::string where = "where i.queue_id = ?1 and i.status != 'deleted'";
  const std::string sql = fmt::format("{} {} order by i.sort_key asc", queries::kItemScanSelect, where);
  for (auto _ : state) {
    db.exec("begin");
    {
      Stmt count(db, "select count(*) from items i " + where);
      count.text(1, "inbox");
      benchmark::DoNotOptimize(count.step());
    }
    benchmark::DoNotOptimize(query_items_bare(db, sql, {"inbox"}));
    db.exec("commit");
  }
}

void store_next(benchmark::State& state) {
  for (auto _ : state) {
    auto item = g_fixture->inbox->get_next_item(QueueId::inbox, g_fixture->middle_inbox_id, std::nullopt);
    if (!item.ok() || !item->has_value()) die("next item missing");
  }
}

void sqlite_next(benchmark::State& state) {
  Db db(g_fixture->inbox_path);
  const std::string visible = "where i.queue_id = ?1 and i.status = 'inbox'";
  const std::string key_sql =
      fmt::format("select i.sort_key from items i join spaces s on s.id = i.space_id {} and i.id = ?2", visible);
  const std::string next_sql =
      fmt::format("{} {} and i.sort_key > ?2 order by i.sort_key asc limit 1", queries::kItemSelect, visible);
  for (auto _ : state) {
    Stmt key(db, key_sql);
    key.text(1, "inbox");
    key.text(2, g_fixture->middle_inbox_id);
    if (!key.step()) die("after item missing");
    benchmark::DoNotOptimize(query_items_bare(db, next_sql, {"inbox", key.column(0)}));
  }
}

// A search stopped by its time budget counts in "stopped", an answer of the
// newest matches of a term too common to rank in "unranked"; "found" is the
// items a search answered. Only an answer that saw every row and found
// nothing ends the run.
void store_search(benchmark::State& state, const char* term) {
  double stopped = 0;
  double unranked = 0;
  double found_items = 0;
  for (auto _ : state) {
    auto found = g_fixture->large->search_items_page(term, std::nullopt, std::nullopt, 0);
    if (!found.ok() || found->cut == quenvale::core::SearchCut::stopped) {
      stopped += 1;
    } else if (found->items.empty()) {
      die(std::string("search found nothing for ") + term);
    }
    if (found.ok()) {
      if (found->cut == quenvale::core::SearchCut::unranked) unranked += 1;
      found_items += static_cast<double>(found->items.size());
    }
  }
  state.counters["stopped"] = stopped;
  state.counters["unranked"] = unranked;
  state.counters["found"] = benchmark::Counter(found_items, benchmark::Counter::kAvgIterations);
}

// The longest query the store takes, one long phrase of common words: the
// trigram match's worst case. It finds nothing or is stopped at the deadline,
// either way an answer.
std::string longest_query() {
  std::string query;
  for (std::size_t w = 0; query.size() < queries::kMaxSearchQueryLength; ++w) {
    query += kWords[w % kWords.size()];
    query += '-';
  }
  query.resize(queries::kMaxSearchQueryLength);
  return query;
}

void store_search_longest(benchmark::State& state) {
  const std::string query = longest_query();
  for (auto _ : state) {
    auto found = g_fixture->large->search_items(query, std::nullopt, std::nullopt, 0);
    benchmark::DoNotOptimize(found.ok());
  }
}

// The ranked statement the store runs for rare terms, after its check that the
// index exists and its count of each term's matches up to the ranking limit.
// A count stopped by the deadline takes the term for common, as the store does.
bool bare_terms_rare(const Db& db, const std::vector<std::string>& terms) {
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db.get(), "select count(*) from (select 1 from items_fts where items_fts match ?1 limit ?2)",
                         -1, &count, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db.get()));
  }
  bool rare = true;
  for (const auto& term : terms) {
    sqlite3_reset(count);
    const std::string match = queries::full_text_match_expression({term});
    sqlite3_bind_text(count, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(count, 2, kBounds.ranked_match_limit + 1);
    const int rc = sqlite3_step(count);
    if (rc == SQLITE_INTERRUPT) rare = false;
    if (rc == SQLITE_ROW && sqlite3_column_int64(count, 0) > kBounds.ranked_match_limit) rare = false;
    if (rc != SQLITE_ROW && rc != SQLITE_INTERRUPT) die(sqlite3_errmsg(db.get()));
    if (!rare) break;
  }
  sqlite3_finalize(count);
  return rare;
}

const std::string& ranked_sql() {
  static const std::string sql = fmt::format(
      "{} join items_fts on items_fts.rowid = i.rowid where items_fts match ?1 and i.status != 'deleted' "
      "and i.queue_id in ('inbox', 'questions') order by bm25(items_fts) asc, i.updated_at desc limit ?2",
      queries::kItemSelect);
  return sql;
}

// The statements the store runs for a rare term: the check that the index
// exists, the count of each term's matches up to the ranking limit, the ranking.
void sqlite_search_fts(benchmark::State& state, const std::vector<std::string>& terms) {
  Db db(g_fixture->large_path);
  const std::string match = queries::full_text_match_expression(terms);
  for (auto _ : state) {
    Stmt check(db, "select 1 from sqlite_master where type = 'table' and name = 'items_fts'");
    benchmark::DoNotOptimize(check.step());
    if (!bare_terms_rare(db, terms)) die("a rare term matched too many items to rank");
    benchmark::DoNotOptimize(query_items_bare(db, ranked_sql(), {match}, 50));
  }
}

// What a plain program runs: every match ranked.
void sqlite_search_fts_ranked(benchmark::State& state, const std::vector<std::string>& terms) {
  Db db(g_fixture->large_path);
  const std::string match = queries::full_text_match_expression(terms);
  for (auto _ : state) benchmark::DoNotOptimize(query_items_bare(db, ranked_sql(), {match}, 50));
}

// The plain form of the scan: the planner picks its own plan on the file as the
// program leaves it, and every match is sorted.
void sqlite_search_like_plain(benchmark::State& state, const char* term) {
  Db db(g_fixture->large_path);
  const std::string sql = fmt::format(
      "{} where i.status != 'deleted' and i.queue_id in ('inbox', 'questions') and i.body like ?1 escape '\\' "
      "order by i.updated_at desc, i.sort_key asc limit 50",
      queries::kItemScanSelect);
  const std::string pattern = queries::like_contains_pattern(term);
  for (auto _ : state) benchmark::DoNotOptimize(query_items_bare(db, sql, {pattern}));
}

// ---- Query plans ------------------------------------------------------------------

void print_plan(const fs::path& path, const std::string& label, const std::string& sql) {
  Db db(path);
  Stmt plan(db, "explain query plan " + sql);
  std::printf("plan of %s:\n", label.c_str());
  while (plan.step()) std::printf("  %s\n", plan.column(3).c_str());
}

void print_plans(const Fixture& f) {
  print_plan(f.inbox_path, "list",
             fmt::format("{} where i.queue_id = 'inbox' and i.status != 'deleted' order by i.sort_key asc",
                         queries::kItemScanSelect));
  print_plan(f.inbox_path, "next",
             fmt::format("{} where i.queue_id = 'inbox' and i.status = 'inbox' and i.sort_key > 'k' "
                         "order by i.sort_key asc limit 1",
                         queries::kItemSelect));
  print_plan(f.large_path, "search_fts",
             fmt::format("{} join items_fts on items_fts.rowid = i.rowid where items_fts match 'qzx' and i.status != "
                         "'deleted' and i.queue_id in ('inbox', 'questions') order by bm25(items_fts) asc, "
                         "i.updated_at desc limit 50",
                         queries::kItemSelect));
  print_plan(f.large_path, "search_like",
             fmt::format("{} where i.status != 'deleted' and i.queue_id in ('inbox', 'questions') and i.body like "
                         "'%qz%' escape '\\' order by i.updated_at desc, i.sort_key asc limit 50",
                         queries::kItemScanSelect));
}

// ---- Report ------------------------------------------------------------------------

// Our benchmark of each figure is "store/KEY", its bare-SQLite baseline "sqlite/KEY".
std::vector<quenvale::bench::MedianFigure> figures() {
  const std::string n = fmt::format("{} items", g_large_items);
  const std::vector<std::array<std::string, 4>> rows{
      {"capture", "sqlite/capture", "capture one item into " + n, "<= 1.1x"},
      {"list", "sqlite/list", "list 10,000-item inbox + JSON", "< 50 ms"},
      {"list_rows", "sqlite/list", "  rows only, vs the bare list", "-"},
      {"list_rows", "sqlite/list_as_store", "  rows only, vs the store's statements", "-"},
      {"next", "sqlite/next", "next item in 10,000-item inbox", "< 1 ms"},
      {"search_fts", "sqlite/search_fts", "search rare 3-char term, " + n, "< 5 ms"},
      {"search_longest", "sqlite/search_longest", "search 500-char phrase, " + n, "< 200 ms"},
      {"search_common", "sqlite/search_common_plain", "search \"meeting\", " + n + " vs plain LIKE", "< 200 ms"},
      {"search_common", "sqlite/search_common_ranked", "  vs ranking every match", "-"},
      {"search_common_trigram", "sqlite/search_common_trigram_plain", "search \"mee\", " + n + " vs plain LIKE",
       "< 200 ms"},
      {"search_common_trigram", "sqlite/search_common_trigram_ranked", "  vs ranking every match", "-"},
      {"search_like", "sqlite/search_like_plain", "search rare 2-char term, " + n + " vs plain LIKE", "< 200 ms"},
      {"search_like_common", "sqlite/search_like_common_plain", "search common 2-char term, " + n + " vs plain LIKE",
       "< 200 ms"},
      {"search_like_one", "sqlite/search_like_one_plain", "search rare 1-char term, " + n + " vs plain LIKE",
       "< 200 ms"},
      {"search_cjk", "sqlite/search_cjk_plain", "search rare 3-char CJK term, " + n + " vs plain LIKE", "< 200 ms"},
      {"search_cjk_short", "sqlite/search_cjk_short_plain", "search rare 2-char CJK term, " + n + " vs plain LIKE",
       "< 200 ms"},
      {"search_operator", "sqlite/search_operator_plain",
       "search \"AND\" (an operator, as text), " + n + " vs plain LIKE", "< 200 ms"},
  };
  std::vector<quenvale::bench::MedianFigure> out;
  out.reserve(rows.size());
  for (const auto& [key, baseline, label, target] : rows) out.push_back({"store/" + key, baseline, label, target});
  return out;
}

template <class Fn>
void add(const char* name, Fn fn, int repetitions = 7) {
  benchmark::RegisterBenchmark(name, fn)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(repetitions)
      ->ReportAggregatesOnly(true);
}

// A capture's time is mostly its sync, which the other work on a shared disk
// makes vary from second to second: many short repetitions, interleaved with
// the baseline's, let both sides meet the same disk.
template <class Fn>
void add_capture(const char* name, Fn fn) {
  benchmark::RegisterBenchmark(name, fn)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(41)
      ->MinTime(0.05)
      ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
  if (!quenvale::bench::initialize_interleaved(argc, argv)) return 1;
  if (const char* items = std::getenv("QUENVALE_BENCH_ITEMS"); items != nullptr) {
    g_large_items = std::max(kRareItems * 2, static_cast<int>(std::strtol(items, nullptr, 10)));
  }

  Fixture fixture;
  build_fixture(fixture);
  g_fixture = &fixture;
  print_plans(fixture);

  add("store/list", store_list);
  add("store/list_rows", store_list_rows);
  add("sqlite/list", sqlite_list);
  add("sqlite/list_as_store", sqlite_list_as_store);
  add("store/next", store_next);
  add("sqlite/next", sqlite_next);
  add("store/search_fts", [](benchmark::State& s) { store_search(s, kRareTerm); });
  add("sqlite/search_fts", [](benchmark::State& s) { sqlite_search_fts(s, {kRareTerm}); });
  add("store/search_longest", store_search_longest);
  add("sqlite/search_longest", [](benchmark::State& s) { sqlite_search_fts_ranked(s, {longest_query()}); });
  add("store/search_common", [](benchmark::State& s) { store_search(s, kCommonTerm); });
  add("sqlite/search_common_plain", [](benchmark::State& s) { sqlite_search_like_plain(s, kCommonTerm); });
  add("sqlite/search_common_ranked", [](benchmark::State& s) { sqlite_search_fts_ranked(s, {kCommonTerm}); });
  add("store/search_common_trigram", [](benchmark::State& s) { store_search(s, kCommonTrigram); });
  add("sqlite/search_common_trigram_plain", [](benchmark::State& s) { sqlite_search_like_plain(s, kCommonTrigram); });
  add("sqlite/search_common_trigram_ranked",
      [](benchmark::State& s) { sqlite_search_fts_ranked(s, {kCommonTrigram}); });
  add("store/search_like", [](benchmark::State& s) { store_search(s, kShortTerm); });
  add("sqlite/search_like_plain", [](benchmark::State& s) { sqlite_search_like_plain(s, kShortTerm); });
  add("store/search_like_common", [](benchmark::State& s) { store_search(s, kCommonShortTerm); });
  add("sqlite/search_like_common_plain", [](benchmark::State& s) { sqlite_search_like_plain(s, kCommonShortTerm); });
  add("store/search_like_one", [](benchmark::State& s) { store_search(s, kOneCharTerm); });
  add("sqlite/search_like_one_plain", [](benchmark::State& s) { sqlite_search_like_plain(s, kOneCharTerm); });
  add("store/search_cjk", [](benchmark::State& s) { store_search(s, kCjkTerm); });
  add("sqlite/search_cjk_plain", [](benchmark::State& s) { sqlite_search_like_plain(s, kCjkTerm); });
  add("store/search_cjk_short", [](benchmark::State& s) { store_search(s, kCjkShortTerm); });
  add("sqlite/search_cjk_short_plain", [](benchmark::State& s) { sqlite_search_like_plain(s, kCjkShortTerm); });
  add("store/search_operator", [](benchmark::State& s) { store_search(s, kOperatorTerm); });
  add("sqlite/search_operator_plain", [](benchmark::State& s) { sqlite_search_like_plain(s, kOperatorTerm); });
  add_capture("store/capture", store_capture);
  add_capture("sqlite/capture", sqlite_capture);

  quenvale::bench::MedianTable reporter("store", "bare SQLite", figures());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  g_fixture = nullptr;
  fixture.large.reset();
  fixture.inbox.reset();
  fixture.capture.reset();
  std::error_code ec;
  if (fixture.kept) {
    for (const auto& copy : {fixture.capture_path, fixture.bare_capture_path}) fs::remove_all(copy.parent_path(), ec);
  } else if (std::getenv("QUENVALE_BENCH_KEEP") == nullptr) {
    fs::remove_all(fixture.root, ec);
  }
  return 0;
}
