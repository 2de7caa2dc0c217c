// The store's readings: one snapshot on the reading connection (or the
// store's own), or on a connection opened apart for one job.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"

namespace quenvale::core {

using store_facade::kBusyTimeout;

// Hands out readings that bundle a connection, an open transaction and, on a shared connection,
// the lock that guards it. The lock is taken before the transaction begins and travels with the
// reading, so others wait until it is released. A job that wants its own connection gets one
// without a lock, or falls back to the shared path.
Result<QuenvaleStore::Reading> QuenvaleStore::begin_read() {
  Reading reading;
  if (reader_) {
    reading.guard = std::unique_lock<std::mutex>(read_mutex_);
    reading.connection = &*reader_;
  } else {
    reading.guard = lock();
    reading.connection = &connection_;
  }
  QV_TRY_CTX(auto snapshot, sqlite::Transaction::begin(*reading.connection, sqlite::TransactionBehavior::deferred),
             "begin item read");
  reading.snapshot.emplace(std::move(snapshot));
  return reading;
}

// An empty result is no failure: without a separate reader or a database path, callers use the
// shared connection.
Result<std::optional<sqlite::Connection>> QuenvaleStore::open_apart(bool writes) const {
  if (!reader_ || !database_path_) return std::optional<sqlite::Connection>();
  auto opened = writes ? sqlite::Connection::open(*database_path_) : sqlite::Connection::open_reader(*database_path_);
  QV_TRY_CTX(auto own, std::move(opened), "open sqlite connection for a background check");
  QV_CHECK(own.set_busy_timeout(kBusyTimeout), "configure sqlite busy timeout");
  return std::optional<sqlite::Connection>(std::move(own));
}

Result<QuenvaleStore::Reading> QuenvaleStore::begin_read_apart(std::optional<sqlite::Connection>& own) {
  QV_TRY(own, open_apart(false));
  return begin_read_on(own, "begin background read");
}

Result<QuenvaleStore::Reading> QuenvaleStore::begin_read_on(std::optional<sqlite::Connection>& own, std::string step) {
  if (!own) return begin_read();
  Reading reading;
  // Points into the caller's optional, which must outlive the reading and stay unchanged
  // meanwhile.
  reading.connection = &*own;
  QV_TRY_CTX(auto snapshot, sqlite::Transaction::begin(*own, sqlite::TransactionBehavior::deferred), std::move(step));
  reading.snapshot.emplace(std::move(snapshot));
  return reading;
}

}  // namespace quenvale::core
