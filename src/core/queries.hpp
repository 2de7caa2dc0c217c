#pragma once
// The item reads shared by every view, the lookups and the search: one select
// list, and the pieces of the search (terms, the full-text match expression,
// LIKE patterns) kept as pure functions so they can be checked on their own.
// The reads themselves are declared in core/store.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite/sqlite.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace quenvale::core::queries {

// Every item read starts with this select list and its Space join; the reader
// appends its own where, order and limit clauses. The inner join hides items
// whose Space row is missing.
inline constexpr std::string_view kItemSelect =
    "select i.id, i.body, i.body_format, i.status, i.kind, i.queue_id, i.space_id, s.name as space_name, "
    "i.sort_key, i.source, i.created_at, i.updated_at, i.deleted_at, i.purge_after, i.starred_at "
    "from items i join spaces s on s.id = i.space_id";

// The same select list for reads that walk many items (views, LIKE search): "cross
// join" keeps items as the outer loop, so the scan reads the table in order
// instead of the planner walking every Space's index range with one random
// row lookup per item (several times slower on a large store).
inline constexpr std::string_view kItemScanSelect =
    "select i.id, i.body, i.body_format, i.status, i.kind, i.queue_id, i.space_id, s.name as space_name, "
    "i.sort_key, i.source, i.created_at, i.updated_at, i.deleted_at, i.purge_after, i.starred_at "
    "from items i cross join spaces s on s.id = i.space_id";

// The where and order clauses of one view's list over kItemScanSelect, with
// the values they bind: the queue for "inbox" and "questions", then the
// Space id when one is given. Each order but the Trash's comes from an index,
// so a long list streams in key order instead of being sorted first (the
// Trash holds only what awaits its purge; ties on the deletion time are sorted).
struct ViewClauses {
  std::string where;
  std::string order;
  // The same order with every term turned: one index serves both, read from either end.
  std::string backward_order;
  std::vector<sqlite::Value> params;
};
support::Result<ViewClauses> view_clauses(std::string_view view, std::optional<std::string> space_id);

// A list page holds at most this many items.
inline constexpr std::size_t kMaxListPageLimit = 500;
inline constexpr std::string_view kListPageLimitText = "list page limit must be between 1 and 500";

// Search answers at most this many items; 0 asks for the default.
inline constexpr std::size_t kDefaultSearchLimit = 50;
inline constexpr std::size_t kMaxSearchLimit = 100;
// Sort keys are a time and an id; a longer list cursor is not one the store made.
inline constexpr std::size_t kMaxCursorLength = 1024;
// A longer query is refused: the trigram index turns every character into
// a lookup, so the length bounds a search's memory and time.
inline constexpr std::size_t kMaxSearchQueryLength = 500;
// Terms shorter than this (in Unicode scalar values) cannot use the trigram index.
inline constexpr std::size_t kMinFullTextTermLength = 3;

// How far a search goes before it answers what it has found. The defaults
// keep search-as-you-type answering within 200 ms on a million items.
struct SearchBounds {
  // The longest a search may hold its reading connection (and the next
  // search waiting for it); a search stopped by it answers the matches it
  // found by then and says it was stopped.
  std::chrono::milliseconds time_budget{1000};
  // The clock that budget is measured on.
  const support::MonotonicClock* clock = &support::steady_clock();
  // A term matching more items than this is too common to rank every match
  // (the ranking reads every match of every term): such a search answers
  // the most recently updated of all its matches instead.
  std::int64_t ranked_match_limit = 2000;
  // A term too common to rank answers from the index's whole match set.
  // A term under three characters, which the index answers only by its
  // terms, has up to this many candidate items gathered, as a Space or
  // Space Type has its items when it holds no more; a search that has
  // neither walks the items most recently updated first, which a term this
  // common fills a page within.
  std::size_t gathered_match_limit = 20000;
  // Called once the search has made any search under way stop, before it
  // waits for the connection that one holds; tests keep searches in step with it.
  std::function<void()> after_superseding;
};

// Maximal runs of characters that are not Unicode White_Space; never empty.
std::vector<std::string> split_search_terms(std::string_view query);
// The terms without repeats, in their first order (a repeated term matches nothing more).
std::vector<std::string> distinct_search_terms(std::vector<std::string> terms);
std::size_t effective_search_limit(std::uint64_t limit);
// True when every term is long enough for the trigram index.
bool terms_fit_full_text(const std::vector<std::string>& terms);
// Each term as one quoted phrase (inner quotes doubled), joined by " AND ".
std::string full_text_match_expression(const std::vector<std::string>& terms);
// "%term%" with "%", "_" and "\" escaped by a backslash (paired with escape '\').
std::string like_contains_pattern(std::string_view term);

}  // namespace quenvale::core::queries
