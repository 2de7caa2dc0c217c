// Every read of items: the row mappers, the shared item query, the four
// views, the next-item step and the search (trigram index first, LIKE scan
// for short terms or when the index is missing or fails).

#include "core/queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/record_rows.hpp"
#include "core/sqlite/trigram.hpp"
#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace quenvale::core {

namespace {

using ItemColumns = records::ColumnPositions<ConsumableItem>;
using AssetColumns = records::ColumnPositions<ItemAsset>;

// Steps through an item query whose parameters are bound already.
// `expected` is a capacity hint only.
Result<std::vector<ConsumableItem>> collect_items(sqlite::Connection& connection, sqlite::Statement& stmt,
                                                  std::size_t expected = 0) {
  std::vector<ConsumableItem> items;
  items.reserve(expected);
  std::optional<ItemColumns> columns;
  for (;;) {
    QV_TRY_CTX(bool has_row, stmt.step(), "map items");
    if (!has_row) break;
    if (!columns) {
      QV_TRY_CTX(auto resolved, records::resolve_columns<ConsumableItem>(stmt), "map items");
      columns = resolved;
    }
    QV_CHECK(records::fill_from_row(stmt, *columns, items.emplace_back()), "map items");
  }
  QV_CHECK(load_assets_for_items(connection, items));
  return items;
}

constexpr std::size_t kAssetChunk = 999;

Status check_space_exists(sqlite::Connection& connection, const std::optional<std::string>& space_id) {
  if (!space_id) return {};
  QV_TRY(auto space, store_facade::find_space(connection, *space_id));
  if (!space) return Error("space not found");
  return {};
}

// The view's maintained count under the filter (a Space wins over a Space Type).
Result<std::int64_t> view_total(sqlite::Connection& connection, std::string_view view,
                                const std::optional<std::string>& space_id,
                                const std::optional<std::string>& space_type_id) {
  QV_TRY(auto counts, store_facade::read_view_counts(connection, space_id, space_type_id));
  if (view == "inbox") return counts.inbox;
  if (view == "questions") return counts.questions;
  if (view == "starred") return counts.starred;
  return counts.trash;
}

Status check_space_type_exists(sqlite::Connection& connection, const std::optional<std::string>& space_type_id) {
  if (!space_type_id) return {};
  QV_TRY(auto type, store_facade::find_space_type(connection, *space_type_id));
  if (!type) return Error("space type not found");
  return {};
}

// A view's conditions under a Space filter or, without one, a Space Type filter
// (the type's active Spaces, as the page's filter reads).
Result<queries::ViewClauses> scoped_view_clauses(sqlite::Connection& connection, std::string_view view,
                                                 std::optional<std::string> space_id,
                                                 std::optional<std::string> space_type_id) {
  QV_CHECK(check_space_exists(connection, space_id));
  const bool by_type = !space_id && space_type_id;
  if (by_type) QV_CHECK(check_space_type_exists(connection, space_type_id));
  QV_TRY(auto clauses, queries::view_clauses(view, std::move(space_id)));
  if (by_type) {
    clauses.params.emplace_back(std::move(*space_type_id));
    clauses.where += fmt::format(
        " and i.space_id in (select t.id from spaces t where t.space_type_id = ?{} and t.status = 'active')",
        clauses.params.size());
  }
  return clauses;
}

}  // namespace

// ---- Row mappers and the shared item query --------------------------------

Result<ConsumableItem> item_from_row(const sqlite::Statement& row) {
  return records::record_from_row<ConsumableItem>(row);
}

Result<ItemAsset> item_asset_from_row(const sqlite::Statement& row) { return records::record_from_row<ItemAsset>(row); }

Result<std::vector<ConsumableItem>> query_items(sqlite::Connection& connection, std::string_view sql,
                                                const std::vector<sqlite::Value>& params) {
  QV_TRY_CTX(auto stmt, connection.prepare(sql), "prepare item query");
  QV_CHECK(stmt.bind_values(params), "query items");
  return collect_items(connection, stmt);
}

Result<std::vector<ConsumableItem>> query_items_without_params(sqlite::Connection& connection, std::string_view sql) {
  return query_items(connection, sql, {});
}

Status load_assets_for_items(sqlite::Connection& connection, std::vector<ConsumableItem>& items) {
  if (items.empty()) return {};
  // Built on the first asset row: most lists have none.
  std::unordered_map<std::string_view, std::size_t> position;
  auto index_items = [&] {
    position.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) position[items[i].id] = i;
  };

  // Every full chunk shares one statement; only the last, shorter one needs its own.
  std::optional<sqlite::Statement> full_chunk;
  for (std::size_t start = 0; start < items.size(); start += kAssetChunk) {
    const std::size_t end = std::min(items.size(), start + kAssetChunk);
    const std::size_t count = end - start;
    std::optional<sqlite::Statement> last_chunk;
    std::optional<sqlite::Statement>& slot = count == kAssetChunk ? full_chunk : last_chunk;
    if (slot) {
      slot->reset();
    } else {
      std::string sql = fmt::format("select {} from item_assets where item_id in (", records::column_list<ItemAsset>());
      sql.reserve(sql.size() + 2 * count + 40);
      for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
      // Attachments made together share their creation time; the row order
      // keeps them in the order they were added, not in their random ids' order.
      sql += ") order by created_at asc, rowid asc";
      // One item's attachments are read by every single-item lookup: that
      // text stays compiled.
      QV_TRY_CTX(auto prepared, count == 1 ? connection.prepare_kept(sql) : connection.prepare(sql),
                 "prepare item asset query");
      slot.emplace(std::move(prepared));
    }
    sqlite::Statement& stmt = *slot;
    for (std::size_t i = start; i < end; ++i) {
      QV_CHECK(stmt.bind(static_cast<int>(i - start + 1), std::string_view(items[i].id)), "query item assets");
    }
    std::optional<AssetColumns> columns;
    for (;;) {
      QV_TRY_CTX(bool has_row, stmt.step(), "map item assets");
      if (!has_row) break;
      if (!columns) {
        QV_TRY_CTX(auto resolved, records::resolve_columns<ItemAsset>(stmt), "map item assets");
        columns = resolved;
      }
      ItemAsset asset;
      QV_CHECK(records::fill_from_row(stmt, *columns, asset), "map item assets");
      if (position.empty()) index_items();
      const auto found = position.find(asset.item_id);
      if (found != position.end()) items[found->second].assets.push_back(std::move(asset));
    }
  }
  return {};
}

Result<std::optional<ConsumableItem>> get_item_by_id(sqlite::Connection& connection, std::string_view item_id) {
  const std::string sql = fmt::format("{} where i.id = ?1", queries::kItemSelect);
  // Kept compiled: remote changes and edits look one item up each.
  auto items = [&]() -> Result<std::vector<ConsumableItem>> {
    QV_TRY_CTX(auto stmt, connection.prepare_kept(sql), "prepare item query");
    QV_CHECK(stmt.bind_all(item_id), "query items");
    return collect_items(connection, stmt);
  }();
  if (!items.ok()) return std::move(items).error().context("find item");
  if (items->empty()) return std::optional<ConsumableItem>();
  return std::optional<ConsumableItem>(std::move(items->front()));
}

Result<ConsumableItem> get_existing_item(sqlite::Connection& connection, std::string_view item_id,
                                         std::string_view missing) {
  QV_TRY(auto item, get_item_by_id(connection, item_id));
  if (!item) return support::make_error(std::string(missing));
  return std::move(*item);
}

// ---- Views -------------------------------------------------------------------

namespace queries {

// Every condition keeps the terms of the partial index that orders it, since
// SQLite matches an index's condition by its terms.
Result<ViewClauses> view_clauses(std::string_view view, std::optional<std::string> space_id) {
  ViewClauses c;
  if (view == "inbox" || view == "questions") {
    c.where = "where i.queue_id = ?1 and i.status != 'deleted'";
    c.order = "order by i.sort_key asc";
    c.backward_order = "order by i.sort_key desc";
    c.params.emplace_back(std::string(view));
  } else if (view == "starred") {
    c.where = "where i.status != 'deleted' and i.starred_at is not null";
    c.order = "order by i.starred_at desc, i.sort_key asc";
    c.backward_order = "order by i.starred_at asc, i.sort_key desc";
  } else if (view == "trash") {
    c.where = "where i.status = 'deleted'";
    c.order = "order by i.deleted_at desc, i.sort_key asc";
    c.backward_order = "order by i.deleted_at asc, i.sort_key desc";
  } else {
    return Error(fmt::format("unknown queue id: {}", view));
  }
  if (space_id) {
    c.params.emplace_back(std::move(*space_id));
    c.where += fmt::format(" and i.space_id = ?{}", c.params.size());
  }
  return c;
}

}  // namespace queries

Result<std::vector<ConsumableItem>> QuenvaleStore::list_items(std::string_view view,
                                                              std::optional<std::string> space_id) {
  QV_TRY(auto reading, begin_read());
  sqlite::Connection& db = reading.db();
  QV_CHECK(check_space_exists(db, space_id));

  // Items are large: growing the list by doubling would copy every item
  // again and fault in several times the memory; the view's count sizes it.
  QV_TRY(const std::int64_t expected, view_total(db, view, space_id, std::nullopt));
  QV_TRY(auto clauses, queries::view_clauses(view, std::move(space_id)));
  const std::string& where = clauses.where;
  const auto& params = clauses.params;
  const std::string sql = fmt::format("{} {} {}", queries::kItemScanSelect, where, clauses.order);
  QV_TRY_CTX(auto stmt, db.prepare(sql), "prepare item query");
  QV_CHECK(stmt.bind_values(params), "query items");
  return collect_items(db, stmt, static_cast<std::size_t>(expected));
}

// A page cursor is "<time>|<sort key>" of a row: the starred or deletion
// time that orders Starred and Trash first (empty for the queues), then the
// sort key, which ends with the item id and so is distinct. Being values
// rather than a position, a cursor stays valid when rows before or at it are
// inserted or deleted: the next page starts after where the last ended, and a
// page read backward ends before the row that began the one after it.
Result<ItemPage> QuenvaleStore::list_items_page(std::string_view view, std::optional<std::string> space_id,
                                                std::optional<std::string> space_type_id, std::uint64_t limit,
                                                std::optional<std::string> after) {
  return read_item_page(view, std::move(space_id), std::move(space_type_id), limit, std::move(after), false);
}

Result<ItemPage> QuenvaleStore::list_items_page_before(std::string_view view, std::optional<std::string> space_id,
                                                       std::optional<std::string> space_type_id, std::uint64_t limit,
                                                       std::optional<std::string> before) {
  return read_item_page(view, std::move(space_id), std::move(space_type_id), limit, std::move(before), true);
}

Result<ItemPage> QuenvaleStore::read_item_page(std::string_view view, std::optional<std::string> space_id,
                                               std::optional<std::string> space_type_id, std::uint64_t limit,
                                               std::optional<std::string> cursor, bool backward) {
  if (limit == 0 || limit > queries::kMaxListPageLimit) {
    return Error(std::string(queries::kListPageLimitText));
  }
  const bool timed = view == "starred" || view == "trash";
  std::string cursor_time;
  std::string cursor_key;
  if (cursor) {
    const auto bar = cursor->find('|');
    // Only the queues' cursors have no time; a Trash row may lack its deletion time.
    if (cursor->size() > queries::kMaxCursorLength || bar == std::string::npos || bar + 1 == cursor->size() ||
        (bar != 0 && !timed) || (bar == 0 && view == "starred")) {
      return Error("invalid list cursor: not a cursor of this view");
    }
    cursor_time = cursor->substr(0, bar);
    cursor_key = cursor->substr(bar + 1);
  }

  QV_TRY(auto reading, begin_read());
  sqlite::Connection& db = reading.db();
  // The total first: the filters then move into the clauses, which check them (an unknown one counts 0).
  QV_TRY(const std::int64_t total, view_total(db, view, space_id, space_type_id));
  QV_TRY(auto clauses, scoped_view_clauses(db, view, std::move(space_id), std::move(space_type_id)));

  std::string where = clauses.where;
  auto params = clauses.params;
  if (cursor) {
    const std::size_t key = params.size() + 1;
    // Forward: the rows after the cursor's; backward: those before it.
    const char* key_side = backward ? "<" : ">";
    if (!timed) {
      where += fmt::format(" and i.sort_key {} ?{}", key_side, key);
    } else {
      // Trash orders by deleted_at, where a missing time sorts last; ifnull keeps the cursor's "" at that place.
      const char* column = view == "starred" ? "i.starred_at" : "ifnull(i.deleted_at, '')";
      where += fmt::format(" and ({0} {3} ?{1} or ({0} = ?{1} and i.sort_key {4} ?{2}))", column, key, key + 1,
                           backward ? ">" : "<", key_side);
      params.emplace_back(std::move(cursor_time));
    }
    params.emplace_back(std::move(cursor_key));
  }
  // A backward page reads the view's order reversed, every term turned, so
  // the same index serves it scanned from the other end.
  const std::string& order = backward ? clauses.backward_order : clauses.order;
  // One row beyond the page tells whether another page follows.
  params.emplace_back(static_cast<std::int64_t>(limit + 1));
  const std::string sql = fmt::format("{} {} {} limit ?{}", queries::kItemScanSelect, where, order, params.size());
  QV_TRY_CTX(auto stmt, db.prepare(sql), "prepare item query");
  QV_CHECK(stmt.bind_values(params), "query items");
  QV_TRY(auto items, collect_items(db, stmt, static_cast<std::size_t>(limit + 1)));

  ItemPage page;
  page.total = total;
  if (items.size() > limit) {
    items.resize(limit);
    const ConsumableItem& last = items.back();
    const std::string time = view == "starred" ? last.starred_at.value_or("")
                             : view == "trash" ? last.deleted_at.value_or("")
                                               : std::string();
    page.next = fmt::format("{}|{}", time, last.sort_key);
  }
  if (backward) std::reverse(items.begin(), items.end());
  page.items = std::move(items);
  return page;
}

Result<ViewCounts> QuenvaleStore::count_items(const std::optional<std::string>& space_id,
                                              const std::optional<std::string>& space_type_id) {
  QV_TRY(auto reading, begin_read());
  sqlite::Connection& db = reading.db();
  QV_CHECK(check_space_exists(db, space_id));
  if (!space_id) QV_CHECK(check_space_type_exists(db, space_type_id));
  return store_facade::read_view_counts(db, space_id, space_type_id);
}

// Answers what listing the queue and stepping past `after_item_id` answers,
// without reading the whole queue: one indexed lookup of the after-item's key,
// then the first visible item beyond it. Sort keys end with the item id, so
// they are distinct and the key order is the list order. "status = 'inbox'"
// is the visible condition written so the queue index can seek on it (the
// only other valid status is "deleted").
Result<std::optional<ConsumableItem>> QuenvaleStore::get_next_item(QueueId queue,
                                                                   std::optional<std::string> after_item_id,
                                                                   std::optional<std::string> space_id) {
  QV_TRY(auto reading, begin_read());
  sqlite::Connection& db = reading.db();
  QV_CHECK(check_space_exists(db, space_id));

  std::string visible = "where i.queue_id = ?1 and i.status = 'inbox'";
  std::vector<sqlite::Value> params{std::string(to_string(queue))};
  if (space_id) {
    visible += " and i.space_id = ?2";
    params.emplace_back(*space_id);
  }
  const int next_param = static_cast<int>(params.size()) + 1;

  std::string sql;
  if (!after_item_id) {
    sql = fmt::format("{} {} order by i.sort_key asc limit 1", queries::kItemSelect, visible);
  } else {
    const std::string key_sql = fmt::format(
        "select i.sort_key from items i join spaces s on s.id = i.space_id "
        "{} and i.id = ?{}",
        visible, next_param);
    QV_TRY_CTX(auto stmt, db.prepare(key_sql), "prepare item query");
    auto key_params = params;
    key_params.emplace_back(*after_item_id);
    QV_CHECK(stmt.bind_values(key_params), "query items");
    QV_TRY_CTX(bool found, stmt.step(), "map items");
    if (!found) return std::optional<ConsumableItem>();
    QV_TRY_CTX(auto after_key, stmt.text(0), "map items");
    params.emplace_back(std::move(after_key));
    sql = fmt::format("{} {} and i.sort_key > ?{} order by i.sort_key asc limit 1", queries::kItemSelect, visible,
                      next_param);
  }
  QV_TRY(auto items, query_items(db, sql, params));
  if (items.empty()) return std::optional<ConsumableItem>();
  return std::optional<ConsumableItem>(std::move(items.front()));
}

// ---- Search ------------------------------------------------------------------

namespace queries {

namespace {

// Decodes one UTF-8 scalar at `pos`; an invalid byte reads as itself, alone.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  auto cont = [&](std::size_t i) -> int {
    if (pos + i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      length = 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      length = 3;
      return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      length = 4;
      return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    }
  }
  length = 1;
  return 0xFFFD;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<std::string> split_search_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < query.size()) {
    std::size_t length = 1;
    const char32_t c = decode_at(query, pos, length);
    if (is_white_space(c)) {
      if (pos > start) terms.emplace_back(query.substr(start, pos - start));
      start = pos + length;
    }
    pos += length;
  }
  if (query.size() > start) terms.emplace_back(query.substr(start));
  return terms;
}

std::vector<std::string> distinct_search_terms(std::vector<std::string> terms) {
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (auto& term : terms) {
    if (std::find(out.begin(), out.end(), term) == out.end()) out.push_back(std::move(term));
  }
  return out;
}

std::size_t effective_search_limit(std::uint64_t limit) {
  if (limit == 0) return kDefaultSearchLimit;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, kMaxSearchLimit));
}

bool terms_fit_full_text(const std::vector<std::string>& terms) {
  return std::all_of(terms.begin(), terms.end(),
                     [](const std::string& t) { return support::text::scalar_count(t) >= kMinFullTextTermLength; });
}

std::string full_text_match_expression(const std::vector<std::string>& terms) {
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i != 0) out += " AND ";
    out += '"';
    for (char ch : terms[i]) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out;
}

std::string like_contains_pattern(std::string_view term) {
  std::string out = "%";
  for (char ch : term) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

}  // namespace queries

namespace {

enum class SearchFilter { none, space, space_type };

struct SearchScope {
  SearchFilter filter = SearchFilter::none;
  std::string filter_id;
};

// The filter's condition with its parameter number, and the parameter. With
// `no_index`, a unary "+" keeps the planner from ordering by a Space index.
std::string filter_condition(const SearchScope& scope, std::size_t param, std::vector<sqlite::Value>& params,
                             bool no_index = false) {
  if (scope.filter == SearchFilter::none) return {};
  params.emplace_back(scope.filter_id);
  const std::string_view column = scope.filter == SearchFilter::space ? "i.space_id" : "s.space_type_id";
  return fmt::format(" and {}{} = ?{}", no_index ? "+" : "", column, param);
}

// The LIKE rule of every term, from parameter `first` on: "i.body like ?k escape '\'".
std::string like_conditions(const std::vector<std::string>& terms, std::size_t first,
                            std::vector<sqlite::Value>& params) {
  std::string conditions;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    conditions += fmt::format(" and i.body like ?{} escape '\\'", first + k);
    params.emplace_back(queries::like_contains_pattern(terms[k]));
  }
  return conditions;
}

Result<std::vector<ConsumableItem>> ranked_full_text_search(sqlite::Connection& connection,
                                                            const std::vector<std::string>& terms,
                                                            const SearchScope& scope, std::size_t limit) {
  std::vector<sqlite::Value> params{queries::full_text_match_expression(terms)};
  const std::string filter_line = filter_condition(scope, 2, params);
  params.emplace_back(static_cast<std::int64_t>(limit));
  const std::string sql = fmt::format(
      "{} join items_fts on items_fts.rowid = i.rowid where items_fts match ?1 and i.status != 'deleted' "
      "and i.queue_id in ('inbox', 'questions'){} order by bm25(items_fts) asc, i.updated_at desc limit ?{}",
      queries::kItemSelect, filter_line, params.size());
  return query_items(connection, sql, params);
}

// How often the terms occur: some term in no item, every term in at most
// the ranking limit, or some term in more. Each term's matches are counted
// only up to the limit; a term without a match ends the count, so an absent
// word's index lists are read once.
enum class TermFrequency { absent, rare, common };

Result<TermFrequency> term_frequency(sqlite::Connection& connection, const std::vector<std::string>& terms,
                                     std::int64_t ranked_match_limit) {
  QV_TRY_CTX(auto stmt,
             connection.prepare("select count(*) from (select 1 from items_fts where items_fts match ?1 limit ?2)"),
             "prepare search match count");
  TermFrequency frequency = TermFrequency::rare;
  for (const auto& term : terms) {
    stmt.reset();
    QV_CHECK(stmt.bind_all(queries::full_text_match_expression({term}), ranked_match_limit + 1),
             "count search matches");
    QV_TRY_CTX(bool has_row, stmt.step(), "count search matches");
    if (!has_row) continue;
    QV_TRY_CTX(auto count, stmt.integer(0), "count search matches");
    if (count == 0) return TermFrequency::absent;
    if (count > ranked_match_limit) frequency = TermFrequency::common;
  }
  return frequency;
}

// The keys of matches, as the page orders them: most recently updated first.
struct MatchKey {
  std::int64_t rowid;
  std::string updated_at;
  std::string sort_key;
};

bool newer_first(const MatchKey& a, const MatchKey& b) {
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return a.sort_key < b.sort_key;
}

// The newest matches of a search. `more`: matches beyond these exist;
// `stopped`: the time budget ran out before every candidate was seen.
struct NewestMatches {
  std::vector<MatchKey> keys;
  bool more = false;
  bool stopped = false;
};

bool cancelled(const Error& error) { return error.kind() == support::ErrorKind::cancelled; }

// The rowids of a statement's first column, in order, or nothing when there
// are more than `cap` of them.
Result<std::optional<std::vector<std::int64_t>>> rowids_within(sqlite::Statement& stmt, std::size_t cap) {
  std::vector<std::int64_t> rowids;
  for (;;) {
    QV_TRY(bool has_row, stmt.step());
    if (!has_row) return std::optional<std::vector<std::int64_t>>(std::move(rowids));
    if (rowids.size() == cap) return std::optional<std::vector<std::int64_t>>();
    QV_TRY(auto rowid, stmt.integer(0));
    rowids.push_back(rowid);
  }
}

// Above every character: bounds the index terms that start with a prefix.
constexpr std::string_view kLastScalar = "\xf4\x8f\xbf\xbf";

// Every item that may hold a term of one or two characters, when at most
// `cap` may, in rowid order. Every such occurrence starts a trigram of the
// index, unless it lies in the body's last two characters, which the tail
// indexes hold. The index folds case further than LIKE does, so the set may
// hold more items than match; the LIKE rule decides. The index lists each
// occurrence: the items are counted once each, so a note that holds the
// term many times counts once (reading its occurrences costs what reading
// its body would).
Result<std::optional<std::vector<std::int64_t>>> short_term_candidates(sqlite::Connection& connection,
                                                                       const sqlite::TrigramFolder& folder,
                                                                       const std::string& term, std::size_t cap) {
  QV_TRY(const std::string prefix, folder.fold(term));
  std::unordered_set<std::int64_t> items;
  auto add = [&](sqlite::Statement& stmt) -> Result<bool> {
    std::optional<std::int64_t> last;
    for (;;) {
      QV_TRY(bool has_row, stmt.step());
      if (!has_row) return true;
      QV_TRY(auto rowid, stmt.integer(0));
      if (rowid == last) continue;
      last = rowid;
      if (items.insert(rowid).second && items.size() > cap) return false;
    }
  };
  {
    QV_TRY(auto stmt, connection.prepare("select doc from items_fts_terms where term >= ?1 and term <= ?2"));
    QV_CHECK(stmt.bind_all(prefix, fmt::format("{}{}{}", prefix, kLastScalar, kLastScalar)));
    QV_TRY(const bool within, add(stmt));
    if (!within) return std::optional<std::vector<std::int64_t>>();
  }
  const std::string lowered = support::text::to_lower_ascii(term);
  const bool one = support::text::scalar_count(term) == 1;
  QV_TRY(auto tail, connection.prepare(one ? "select rowid from items where lower(substr(body, -1)) = ?1 union all "
                                             "select rowid from items where lower(substr(body, -2)) >= ?1 and "
                                             "lower(substr(body, -2)) <= ?2"
                                           : "select rowid from items where lower(substr(body, -2)) = ?1"));
  if (one) {
    QV_CHECK(tail.bind_all(lowered, lowered + std::string(kLastScalar)));
  } else {
    QV_CHECK(tail.bind_all(lowered));
  }
  QV_TRY(const bool within, add(tail));
  if (!within) return std::optional<std::vector<std::int64_t>>();
  std::vector<std::int64_t> rowids(items.begin(), items.end());
  std::sort(rowids.begin(), rowids.end());
  return std::optional<std::vector<std::int64_t>>(std::move(rowids));
}

// The visible items under a Space or Space Type filter, in rowid order, when
// at most `cap` are: a small Space's items are fewer than any common term's
// matches. Nothing without a filter. A type's Spaces are the outer loop, so
// each is read through its own index range, never the whole queue.
Result<std::optional<std::vector<std::int64_t>>> scope_candidates(sqlite::Connection& connection,
                                                                  const SearchScope& scope, std::size_t cap) {
  if (scope.filter == SearchFilter::none) return std::optional<std::vector<std::int64_t>>();
  const std::string_view sql =
      scope.filter == SearchFilter::space
          ? "select i.rowid from items i where i.space_id = ?1 and i.queue_id in ('inbox', 'questions') "
            "and i.status != 'deleted' limit ?2"
          : "select i.rowid from spaces s cross join items i on i.space_id = s.id where s.space_type_id = ?1 "
            "and i.queue_id in ('inbox', 'questions') and i.status != 'deleted' limit ?2";
  QV_TRY(auto stmt, connection.prepare(sql));
  QV_CHECK(stmt.bind_all(scope.filter_id, static_cast<std::int64_t>(cap) + 1));
  QV_TRY(auto rowids, rowids_within(stmt, cap));
  if (rowids) std::sort(rowids->begin(), rowids->end());
  return rowids;
}

// The smaller of two candidate sets, or their intersection when both are known.
std::optional<std::vector<std::int64_t>> narrowest(std::optional<std::vector<std::int64_t>> a,
                                                   std::optional<std::vector<std::int64_t>> b) {
  if (!a) return b;
  if (!b) return a;
  std::vector<std::int64_t> both;
  std::set_intersection(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(both));
  return both;
}

// The candidates of a search as far as they are read: a set known at once
// (in rowid order), or the index's match set read highest rowid first, a
// part at a time. Items are mostly updated in the order they were made, so
// the newest items' matches are known after a few reads, and a term held
// by every item costs what its page costs rather than its whole match set.
class Candidates {
 public:
  explicit Candidates(std::vector<std::int64_t> known) : rowids_(std::move(known)) {}
  explicit Candidates(sqlite::Statement highest_first) : stream_(std::move(highest_first)), descending_(true) {}

  // True once every candidate is read.
  bool complete() const { return !stream_; }
  // The candidates read so far, in the order read.
  const std::vector<std::int64_t>& read() const { return rowids_; }

  // Reads up to `count` more.
  Status read_more(std::size_t count) {
    for (std::size_t k = 0; k < count && stream_; ++k) {
      QV_TRY(bool has_row, stream_->step());
      if (!has_row) {
        stream_.reset();
        break;
      }
      QV_TRY(auto rowid, stream_->integer(0));
      rowids_.push_back(rowid);
    }
    return {};
  }

  Status read_all() { return read_more(std::numeric_limits<std::size_t>::max()); }

  // Whether `rowid` is a candidate, reading on until that is known: every
  // candidate above the last one read has been read.
  Result<bool> contains(std::int64_t rowid) {
    if (!descending_) return std::binary_search(rowids_.begin(), rowids_.end(), rowid);
    while (stream_ && (rowids_.empty() || rowids_.back() > rowid)) QV_CHECK(read_more(kReadsPerStep));
    return std::binary_search(rowids_.begin(), rowids_.end(), rowid, std::greater<>());
  }

  // The candidates in rowid order, once complete.
  std::vector<std::int64_t> take_in_rowid_order() && {
    if (descending_) std::reverse(rowids_.begin(), rowids_.end());
    return std::move(rowids_);
  }

 private:
  static constexpr std::size_t kReadsPerStep = 256;
  std::vector<std::int64_t> rowids_;
  std::optional<sqlite::Statement> stream_;
  bool descending_ = false;
};

// The index's matches of the expression, highest rowid first, read as they are needed.
Result<Candidates> streamed_full_text_candidates(sqlite::Connection& connection,
                                                 const std::vector<std::string>& terms) {
  QV_TRY(auto stmt, connection.prepare("select rowid from items_fts where items_fts match ?1 order by rowid desc"));
  QV_CHECK(stmt.bind_all(queries::full_text_match_expression(terms)));
  return Candidates(std::move(stmt));
}

// The candidates of a search by the LIKE rule, or nothing when no term
// narrows it (or the index cannot tell). The longer terms' matches in the
// trigram index include every LIKE match: when they are few they are the
// candidates. Else the fewest that one shorter term leaves (by the index's
// terms and the tail indexes), when at most `cap`, and else the longer
// terms' matches read as the walk needs them.
Result<std::optional<Candidates>> like_candidates(sqlite::Connection& connection, const std::vector<std::string>& terms,
                                                  std::size_t cap) {
  constexpr std::size_t kFewMatches = 1024;
  std::vector<std::string> longer;
  std::vector<std::string> shorter;
  for (const auto& term : terms) {
    (support::text::scalar_count(term) >= queries::kMinFullTextTermLength ? longer : shorter).push_back(term);
  }
  std::optional<Candidates> streamed;
  if (!longer.empty()) {
    QV_TRY(auto matches, streamed_full_text_candidates(connection, longer));
    QV_CHECK(matches.read_more(std::min(cap, kFewMatches) + 1));
    if (matches.complete()) return std::optional<Candidates>(std::move(matches));
    streamed.emplace(std::move(matches));
  }
  std::optional<sqlite::TrigramFolder> folder;
  std::optional<std::vector<std::int64_t>> best;
  for (const auto& term : shorter) {
    const std::size_t bound = best ? std::min(cap, best->size()) : cap;
    if (!folder) {
      QV_TRY(auto opened, sqlite::TrigramFolder::open(connection));
      folder.emplace(std::move(opened));
    }
    QV_TRY(auto found, short_term_candidates(connection, *folder, term, bound));
    if (found && (!best || found->size() < best->size())) best = std::move(found);
    if (best && best->empty()) break;
  }
  if (best) return std::optional<Candidates>(Candidates(std::move(*best)));
  return streamed;
}

// The newest of the candidates that are visible and meet `conditions`
// (whose parameters are `params`, from ?2 on), at most `limit` of them.
// Three ways run in turns until one of the last two ends: the candidates
// read on, each candidate read looked up by its rowid, and the update-time
// index walked newest first, each entry among the candidates looked up; the
// walk ends once the page is full, so a common term costs a few steps and a
// term whose matches are all old costs its candidates' lookups. Each lookup
// binds only the rowid: a bound LIKE pattern, bound again, would have SQLite
// prepare the statement anew.
Result<NewestMatches> newest_of_candidates(sqlite::Connection& connection, const sqlite::StatementDeadline& deadline,
                                           Candidates& candidates, const std::string& conditions,
                                           const std::vector<sqlite::Value>& params, std::size_t limit) {
  constexpr std::size_t kLookupsPerTurn = 64;
  constexpr std::size_t kWalkStepsPerTurn = 1024;
  NewestMatches found;
  QV_TRY_CTX(auto lookup,
             connection.prepare(
                 fmt::format("select i.updated_at, i.sort_key from items i cross join spaces s on s.id = i.space_id "
                             "where i.rowid = ?1 and i.status != 'deleted' and i.queue_id in ('inbox', 'questions'){}",
                             conditions)),
             "prepare item query");
  for (std::size_t k = 0; k < params.size(); ++k) {
    QV_CHECK(lookup.bind(static_cast<int>(k + 2), params[k]), "query items");
  }
  QV_TRY_CTX(auto walk, connection.prepare("select i.rowid, i.updated_at from items i order by i.updated_at desc"),
             "prepare item query");

  // Answers whether the item is a visible match, its keys in `key`.
  auto visible = [&](std::int64_t rowid, MatchKey& key) -> Result<bool> {
    lookup.rewind();
    QV_CHECK(lookup.bind(1, rowid));
    QV_TRY(bool has_row, lookup.step());
    if (!has_row) return false;
    key.rowid = rowid;
    QV_TRY(key.updated_at, lookup.text(0));
    QV_TRY(key.sort_key, lookup.text(1));
    return true;
  };
  // The page of `keys`, newest first.
  auto answer_with = [&](std::vector<MatchKey> keys) {
    found.keys = std::move(keys);
    std::sort(found.keys.begin(), found.keys.end(), newer_first);
    if (found.keys.size() > limit) {
      found.keys.resize(limit);
      found.more = true;
    }
    return found;
  };
  // Out of time, the walk's matches are the newest ones found so far.
  auto stop = [&](const Error& error, std::vector<MatchKey> keys) -> Result<NewestMatches> {
    if (!cancelled(error)) return Error(error).context("map items");
    found.stopped = true;
    return answer_with(std::move(keys));
  };

  std::vector<MatchKey> looked_up;
  std::size_t next = 0;
  std::vector<MatchKey> walked;
  // The update time of the walk's match one past the page: the walk ends at the first older entry.
  std::optional<std::string> past_page;
  std::vector<MatchKey>* answer = nullptr;
  while (answer == nullptr) {
    if (deadline.expired()) return stop(Error("stopped", support::ErrorKind::cancelled), std::move(walked));
    // Read no further ahead than the lookups reach: reading a common
    // expression costs more per match than looking the match up.
    if (!candidates.complete() && candidates.read().size() < next + kLookupsPerTurn) {
      auto read = candidates.read_more(next + kLookupsPerTurn - candidates.read().size());
      if (!read.ok()) return stop(read.error(), std::move(walked));
    }
    for (std::size_t k = 0; k < kLookupsPerTurn && next < candidates.read().size(); ++k) {
      MatchKey key;
      auto is_match = visible(candidates.read()[next++], key);
      if (!is_match.ok()) return stop(is_match.error(), std::move(walked));
      if (*is_match) looked_up.push_back(std::move(key));
    }
    if (candidates.complete() && next == candidates.read().size()) {
      answer = &looked_up;
      break;
    }
    for (std::size_t k = 0; k < kWalkStepsPerTurn; ++k) {
      auto has_row = walk.step();
      if (!has_row.ok()) return stop(has_row.error(), std::move(walked));
      if (!*has_row) {
        answer = &walked;
        break;
      }
      auto rowid = walk.integer(0);
      if (!rowid.ok()) return std::move(rowid).error().context("map items");
      // The update time decides only once the page is full: most entries
      // are no candidate, and reading it for each would copy it for each.
      if (past_page) {
        auto updated_at = walk.text(1);
        if (!updated_at.ok()) return std::move(updated_at).error().context("map items");
        if (*updated_at < *past_page) {
          answer = &walked;
          break;
        }
      }
      auto among = candidates.contains(*rowid);
      if (!among.ok()) return stop(among.error(), std::move(walked));
      if (!*among) continue;
      MatchKey key;
      auto is_match = visible(*rowid, key);
      if (!is_match.ok()) return stop(is_match.error(), std::move(walked));
      if (!*is_match) continue;
      walked.push_back(std::move(key));
      if (!past_page && walked.size() > limit) past_page = walked.back().updated_at;
    }
  }
  return answer_with(std::move(*answer));
}

// Walks the items most recently updated first until `limit` match the LIKE
// rule of `conditions` (with `params`): a term so common that the index
// cannot hand over its candidates fills the page after a few rows.
Result<NewestMatches> walk_newest(sqlite::Connection& connection, const std::string& conditions,
                                  const std::vector<sqlite::Value>& params, const std::string& filter_line,
                                  std::size_t limit) {
  NewestMatches found;
  // The unary "+" keeps the queue and Space indexes out: the order comes
  // from the update-time index, so the walk stops at the page's last match.
  const std::string sql = fmt::format(
      "select i.rowid, i.updated_at, i.sort_key from items i cross join spaces s on s.id = i.space_id "
      "where +i.status != 'deleted' and +i.queue_id in ('inbox', 'questions'){}{} "
      "order by i.updated_at desc, i.sort_key asc",
      conditions, filter_line);
  QV_TRY_CTX(auto stmt, connection.prepare(sql), "prepare item query");
  QV_CHECK(stmt.bind_values(params), "query items");
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row.ok()) {
      if (!cancelled(has_row.error())) return std::move(has_row).error().context("map items");
      found.stopped = true;
      return found;
    }
    if (!*has_row) return found;
    if (found.keys.size() == limit) {
      found.more = true;
      return found;
    }
    auto& key = found.keys.emplace_back();
    QV_TRY_CTX(key.rowid, stmt.integer(0), "map items");
    QV_TRY_CTX(key.updated_at, stmt.text(1), "map items");
    QV_TRY_CTX(key.sort_key, stmt.text(2), "map items");
  }
}

// The newest matches of a full-text expression with too many matches to
// rank: the index's match set read as the walk needs it or, in a small
// Space, read whole and narrowed to that Space's items.
Result<NewestMatches> newest_full_text_matches(sqlite::Connection& connection,
                                               const sqlite::StatementDeadline& deadline,
                                               const std::vector<std::string>& terms, const SearchScope& scope,
                                               std::size_t limit, std::size_t gathered_match_limit) {
  QV_TRY(auto candidates, streamed_full_text_candidates(connection, terms));
  QV_TRY(auto in_scope, scope_candidates(connection, scope, gathered_match_limit));
  if (in_scope) {
    QV_CHECK(candidates.read_all());
    candidates = Candidates(*narrowest(std::move(candidates).take_in_rowid_order(), std::move(in_scope)));
  }
  std::vector<sqlite::Value> params;
  const std::string filter_line = filter_condition(scope, 2, params);
  return newest_of_candidates(connection, deadline, candidates, filter_line, params, limit);
}

// The newest matches by the LIKE rule: the candidates of the index or of a
// small Space when there are few enough, else the walk.
Result<NewestMatches> newest_like_matches(sqlite::Connection& connection, const sqlite::StatementDeadline& deadline,
                                          const std::vector<std::string>& terms, const SearchScope& scope, bool indexed,
                                          std::size_t limit, std::size_t gathered_match_limit) {
  std::optional<Candidates> candidates;
  if (indexed) {
    auto found = like_candidates(connection, terms, gathered_match_limit);
    if (found.ok()) {
      candidates = std::move(found).value();
    } else if (cancelled(found.error())) {
      return NewestMatches{{}, false, true};
    } else {
      support::log::warn(support::log::target::kSearch, "search index lookup failed; scanning the items: {}",
                         found.error().full());
    }
  }
  const bool known = candidates && candidates->complete();
  auto in_scope = scope_candidates(
      connection, scope, known ? std::min(gathered_match_limit, candidates->read().size()) : gathered_match_limit);
  if (!in_scope.ok()) {
    if (cancelled(in_scope.error())) return NewestMatches{{}, false, true};
    return std::move(in_scope).error();
  }
  // Each candidate is checked by the LIKE rule: a small Space's items serve
  // as they are, and beside a known set only both hold a match.
  if (in_scope.value()) {
    candidates =
        Candidates(known ? *narrowest(std::move(*candidates).take_in_rowid_order(), std::move(in_scope).value())
                         : std::move(*in_scope.value()));
  }
  if (candidates) {
    std::vector<sqlite::Value> params;
    std::string conditions = like_conditions(terms, 2, params);
    conditions += filter_condition(scope, terms.size() + 2, params);
    auto newest = newest_of_candidates(connection, deadline, *candidates, conditions, params, limit);
    if (newest.ok() || known) return newest;
    // The index failed while it was read: the walk needs none of it.
    support::log::warn(support::log::target::kSearch, "search index lookup failed; scanning the items: {}",
                       newest.error().full());
  }
  std::vector<sqlite::Value> params;
  const std::string conditions = like_conditions(terms, 1, params);
  const std::string filter_line = filter_condition(scope, terms.size() + 1, params, true);
  return walk_newest(connection, conditions, params, filter_line, limit);
}

// The page of the keys found, in their order.
Result<std::vector<ConsumableItem>> read_newest_page(sqlite::Connection& connection, const NewestMatches& found) {
  if (found.keys.empty()) return std::vector<ConsumableItem>();
  std::vector<sqlite::Value> params;
  std::string list;
  for (const auto& key : found.keys) {
    list += params.empty() ? "?" : ",?";
    params.emplace_back(key.rowid);
  }
  const std::string sql =
      fmt::format("{} where i.rowid in ({}) order by i.updated_at desc, i.sort_key asc", queries::kItemSelect, list);
  return query_items(connection, sql, params);
}

Result<bool> full_text_index_exists(sqlite::Connection& connection) {
  QV_TRY_CTX(auto stmt, connection.prepare("select 1 from sqlite_master where type = 'table' and name = 'items_fts'"),
             "check search index");
  QV_TRY_CTX(bool found, stmt.step(), "check search index");
  return found;
}

Error search_stopped(const Error& error, std::chrono::milliseconds budget) {
  return cancelled(error)
             ? Error(fmt::format("search took too long and was stopped after {} ms; try a more specific query",
                                 budget.count()),
                     support::ErrorKind::cancelled)
             : error;
}

}  // namespace

Result<QuenvaleStore::Reading> QuenvaleStore::begin_search_read() {
  std::unique_lock<std::mutex> guard(search_read_mutex_);
  if (!search_reader_) {
    QV_TRY(auto own, open_apart(false));
    if (!own) {
      guard.unlock();
      return begin_read();
    }
    search_reader_ = std::move(own);
  }
  QV_TRY(auto reading, begin_read_on(search_reader_, "begin search read"));
  reading.guard = std::move(guard);
  return reading;
}

Result<std::vector<ConsumableItem>> QuenvaleStore::search_items(std::string_view query,
                                                                std::optional<std::string> space_id,
                                                                std::optional<std::string> space_type_id,
                                                                std::uint64_t limit) {
  QV_TRY(auto page, search_items_page(query, std::move(space_id), std::move(space_type_id), limit));
  return std::move(page.items);
}

Result<SearchPage> QuenvaleStore::search_items_page(std::string_view query, std::optional<std::string> space_id,
                                                    std::optional<std::string> space_type_id, std::uint64_t limit) {
  return search_items_page(query, std::move(space_id), std::move(space_type_id), limit, queries::SearchBounds{});
}

// Rare terms are ranked over all their matches; a term with no match at all
// ends the search at its count. Every other search answers the most recently
// updated of all its matches, from the index's match set or a small Space's
// items when they are known, else (a short term too common to gather) by a
// walk newest first. It reads on a connection of its own, so it holds up no
// capture and no list, and the time budget bounds it: a search stopped by it
// answers what it found and says so.
Result<SearchPage> QuenvaleStore::search_items_page(std::string_view query, std::optional<std::string> space_id,
                                                    std::optional<std::string> space_type_id, std::uint64_t limit,
                                                    const queries::SearchBounds& bounds) {
  // A newer search makes the one under way stop as if out of time: the page
  // wants only the newest answer, and waits for the connection meanwhile.
  const sqlite::Turn turn{&search_turns_, search_turns_.fetch_add(1) + 1};
  if (bounds.after_superseding) bounds.after_superseding();
  if (support::text::scalar_count(query) > queries::kMaxSearchQueryLength) {
    return Error(fmt::format("search query is too long: at most {} characters", queries::kMaxSearchQueryLength));
  }
  const auto terms = queries::distinct_search_terms(queries::split_search_terms(query));
  if (terms.empty()) return SearchPage{};
  const std::size_t effective_limit = queries::effective_search_limit(limit);

  QV_TRY(auto reading, begin_search_read());
  sqlite::Connection& db = reading.db();
  SearchScope scope;
  if (space_id) {
    QV_CHECK(check_space_exists(db, space_id));
    scope = {SearchFilter::space, *space_id};
  } else if (space_type_id) {
    QV_TRY(auto type, store_facade::find_space_type(db, *space_type_id));
    if (!type) return Error("space type not found");
    scope = {SearchFilter::space_type, *space_type_id};
  }

  std::optional<NewestMatches> found;
  SearchCut more_cut = SearchCut::none;
  QV_TRY(const bool has_index, full_text_index_exists(db));
  bool indexed = has_index;
  {
    sqlite::StatementDeadline deadline(db, bounds.time_budget, *bounds.clock, turn);
    if (indexed && queries::terms_fit_full_text(terms)) {
      auto frequency = term_frequency(db, terms, bounds.ranked_match_limit);
      if (frequency.ok() && *frequency == TermFrequency::absent) return SearchPage{};
      if (frequency.ok() && *frequency == TermFrequency::rare) {
        auto ranked = ranked_full_text_search(db, terms, scope, effective_limit);
        if (ranked.ok()) return SearchPage{std::move(ranked).value(), SearchCut::none};
        if (cancelled(ranked.error())) {
          // Superseded, it was not too slow: no error, only nothing found.
          if (turn.superseded()) return SearchPage{{}, SearchCut::stopped};
          return search_stopped(ranked.error(), bounds.time_budget);
        }
        frequency = std::move(ranked).error();
      }
      Status failed;
      if (frequency.ok()) {
        auto newest =
            newest_full_text_matches(db, deadline, terms, scope, effective_limit, bounds.gathered_match_limit);
        if (newest.ok()) {
          found = std::move(newest).value();
          more_cut = SearchCut::unranked;
        } else {
          failed = std::move(newest).error();
        }
      } else {
        failed = std::move(frequency).error();
      }
      if (!found) {
        if (cancelled(failed.error())) {
          found = NewestMatches{{}, false, true};
        } else {
          support::log::warn(support::log::target::kSearch, "FTS search failed; falling back to LIKE search: {}",
                             failed.error().full());
          indexed = false;
        }
      }
    }
    if (!found) {
      QV_TRY(auto newest,
             newest_like_matches(db, deadline, terms, scope, indexed, effective_limit, bounds.gathered_match_limit));
      found = std::move(newest);
    }
  }
  // A page's read is bounded by its size, and a stopped search still shows what it found.
  QV_TRY(auto items, read_newest_page(db, *found));
  const SearchCut cut = found->stopped ? SearchCut::stopped : found->more ? more_cut : SearchCut::none;
  return SearchPage{std::move(items), cut};
}

}  // namespace quenvale::core
