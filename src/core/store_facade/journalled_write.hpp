#pragma once
// The skeleton every journalled change of the store shares: under the lock
// the caller holds, one IMMEDIATE transaction loads the record, writes the
// change with its journal rows (so a failed journal insert leaves nothing
// behind) and commits; the answer is the record read back after the commit.
// Each mutation supplies only its own statements and payloads.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/store_facade/on_connection.hpp"
#include "support/log.hpp"

namespace quenvale::core::store_facade {

// One write transaction whose statements and journal rows commit together;
// rolled back when it is dropped uncommitted.
class JournalledWrite {
 public:
  // Journal rows carry the clock's time.
  static Result<JournalledWrite> begin(sqlite::Connection& connection, const support::Clock& clock,
                                       std::string_view step);

  template <class... Args>
  Status run(std::string_view sql, std::string_view context, const Args&... args) {
    return sqlite::run_write(transaction_.connection(), sql, context, args...);
  }
  Status run_values(std::string_view sql, std::string_view context, std::span<const sqlite::Value> values) {
    return sqlite::run_write_values(transaction_.connection(), sql, context, values);
  }
  // Appends a pending journal row with the payload version of its type.
  Status journal(std::string_view entity_type, std::string_view entity_id, std::string_view op_type,
                 const nlohmann::json& payload);
  Status commit();

 private:
  JournalledWrite(sqlite::Transaction transaction, const support::Clock& clock, std::string_view step)
      : transaction_(std::move(transaction)), clock_(&clock), step_(step) {}
  sqlite::Transaction transaction_;
  const support::Clock* clock_;
  std::string step_;
};

// Whether the change's statements feed the search index: when such a write
// fails and the index turns out damaged, the index is rebuilt (in a
// transaction of its own, after this one rolled back) and the write tried once more.
enum class SearchIndex { untouched, fed };

// Runs `write(JournalledWrite&)` in one journalled transaction.
template <class Write>
Status write_journalled(sqlite::Connection& connection, const support::Clock& clock, std::string_view step,
                        SearchIndex index, Write&& write) {
  auto attempt = [&]() -> Status {
    QV_TRY(auto transaction, JournalledWrite::begin(connection, clock, step));
    QV_CHECK(write(transaction));
    return transaction.commit();
  };
  Status written = attempt();
  if (written.ok() || index == SearchIndex::untouched) return written;
  auto repaired = repair_search_index_after_failed_write(connection, written.error());
  if (!repaired.ok()) {
    support::log::warn(support::log::target::kSearch, "search index check after a failed write failed: {}",
                       repaired.error().full());
    return written;
  }
  return *repaired ? attempt() : written;
}

// How the skeleton finds each journalled record, and the error when it is missing.
template <class R>
struct Stored;

template <>
struct Stored<ConsumableItem> {
  static constexpr std::string_view kMissing = "item not found";
  static Result<std::optional<ConsumableItem>> find(sqlite::Connection& connection, std::string_view id) {
    return get_item_by_id(connection, id);
  }
};

template <>
struct Stored<Space> {
  static constexpr std::string_view kMissing = "space not found";
  static Result<std::optional<Space>> find(sqlite::Connection& connection, std::string_view id) {
    return find_space(connection, id);
  }
};

template <>
struct Stored<SpaceType> {
  static constexpr std::string_view kMissing = "space type not found";
  static Result<std::optional<SpaceType>> find(sqlite::Connection& connection, std::string_view id) {
    return find_space_type(connection, id);
  }
};

// The stored record, or the error `missing`.
template <class R>
Result<R> load_stored(sqlite::Connection& connection, std::string_view id,
                      std::string_view missing = Stored<R>::kMissing) {
  QV_TRY(auto found, Stored<R>::find(connection, id));
  if (!found) return Error(std::string(missing));
  return std::move(*found);
}

// Loads the record, runs `change(JournalledWrite&, const R&)` (its checks,
// statements and journal rows) and commits, in one transaction; answers the
// record as stored after the commit, or the error `missing_after`.
template <class R, class Change>
Result<R> change_journalled(sqlite::Connection& connection, const support::Clock& clock, std::string_view id,
                            std::string_view step, std::string_view missing_after, Change&& change,
                            SearchIndex index = SearchIndex::untouched) {
  std::string stored_id;
  QV_CHECK(write_journalled(connection, clock, step, index, [&](JournalledWrite& write) -> Status {
    QV_TRY(R record, load_stored<R>(connection, id));
    stored_id = record.id;
    return change(write, std::as_const(record));
  }));
  return load_stored<R>(connection, stored_id, missing_after);
}

// Creates a record: runs `write(JournalledWrite&)` and commits, then answers
// the record `id` as stored, or the error `missing_after`.
template <class R, class Write>
Result<R> create_journalled(sqlite::Connection& connection, const support::Clock& clock, std::string_view id,
                            std::string_view step, std::string_view missing_after, Write&& write) {
  QV_CHECK(write_journalled(connection, clock, step, SearchIndex::untouched, std::forward<Write>(write)));
  return load_stored<R>(connection, id, missing_after);
}

}  // namespace quenvale::core::store_facade
