#pragma once
// A thin RAII layer over SQLite. Connections and statements own their
// handles; every failure carries SQLite's own message, read while the caller
// still holds the connection, and busy/locked results are told apart by
// `support::ErrorKind`. sqlite3.h stays inside sqlite.cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"
#include "support/time.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quenvale::core::sqlite {

using support::Error;
using support::Result;
using support::Status;

// A bindable value; std::monostate binds SQL null.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

class Statement;
struct KeptStatements;

class Connection {
 public:
  // Read-write, created when missing, URI names accepted, no SQLite mutex
  // (the owner serialises use). Foreign keys are switched on before return.
  static Result<Connection> open(const std::filesystem::path& path);
  // Read-only, for checking a file this connection did not write.
  static Result<Connection> open_read_only(const std::filesystem::path& path);
  // Read-only, naming the file the way `open` does: a second connection
  // that only reads a file an `open` connection writes.
  static Result<Connection> open_reader(const std::filesystem::path& path);
  static Result<Connection> open_in_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without results (sqlite3_exec).
  Status execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // As prepare, from the statements the connection keeps compiled: a text it
  // prepared before comes back compiled (with its triggers, which cost more
  // than the statement itself), unless that one is in use, when another is
  // compiled. The texts used last are kept, a few dozen; a statement goes
  // back reset and unbound when it ends.
  Result<Statement> prepare_kept(std::string_view sql);

  // How long a statement that finds the database locked tries again (as
  // busy_retry_pause paces it) before it fails as busy; 0: it fails at once.
  Status set_busy_timeout(std::chrono::milliseconds timeout);
  std::int64_t changes() const;
  bool in_transaction() const;

  // The failure of the last call on this connection, with SQLite's message.
  Error last_error() const;
  // A write failed outside this layer's own calls (an online backup's step):
  // the close then folds the log in rather than leave it (keep_log_on_close).
  void note_write_failure();

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<Connection> open_with_flags(const std::string& name, int flags);
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<KeptStatements> kept_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positional binding; indexes start at 1 like ?1.
  Status bind(int index, std::int64_t value);
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, std::nullptr_t);
  Status bind(int index, const std::optional<std::string>& value);
  Status bind(int index, const std::optional<std::int64_t>& value);
  Status bind(int index, const Value& value);
  Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }

  // Binds ?1..?N in order; the count must equal the statement's parameter count.
  Status bind_values(std::span<const Value> values);
  template <class... Args>
  Status bind_all(const Args&... args) {
    if (static_cast<int>(sizeof...(Args)) != parameter_count()) return parameter_count_error(sizeof...(Args));
    int index = 0;
    Status status;
    ((status.ok() ? (status = bind(++index, args), 0) : 0), ...);
    return status;
  }
  int parameter_count() const;

  // Advances; true when a row is ready, false when done.
  Result<bool> step();
  // Steps to completion, refusing any row (for writes).
  Status run();
  // Clears the cursor and the bindings for another run.
  void reset();
  // Clears the cursor and keeps the bindings: a statement whose plan rests
  // on a bound value (a LIKE pattern) is prepared anew when that value is
  // bound again, so a loop binds again only what changes.
  void rewind();

  int column_count() const;
  std::string_view column_name(int index) const;
  Result<int> column_index(std::string_view name) const;
  bool is_null(int index) const;

  // Typed reads of the current row; the storage class must match (an
  // integer column never reads as text, null never as a value).
  Result<std::string> text(int index) const;
  Result<std::optional<std::string>> optional_text(int index) const;
  Result<std::int64_t> integer(int index) const;
  Result<std::optional<std::int64_t>> optional_integer(int index) const;
  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  Result<std::int64_t> integer(std::string_view name) const;
  Result<std::optional<std::int64_t>> optional_integer(std::string_view name) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<KeptStatements> kept = {})
      : db_(db), stmt_(stmt), kept_(std::move(kept)) {}
  Error parameter_count_error(std::size_t given) const;
  Error column_type_error(int index, std::string_view wanted) const;
  // Gives the statement back to the connection that keeps it, else finalizes it.
  void end();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<KeptStatements> kept_;
};

// Runs a query whose rows are all mapped by `map(statement)`.
template <class T, class Map>
Result<std::vector<T>> collect_rows(Statement& stmt, Map&& map) {
  std::vector<T> out;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row.ok()) return std::move(has_row).error();
    if (!has_row.value()) return out;
    Result<T> row = map(static_cast<const Statement&>(stmt));
    if (!row.ok()) return std::move(row).error();
    out.push_back(std::move(row).value());
  }
}

enum class TransactionBehavior { deferred, immediate };

// Begins in `begin`, rolls back in the destructor unless `commit` succeeded.
// The rollback ignores its own failure (the original error is what matters).
//
// Writes begin IMMEDIATE (the default): the write lock is taken, or waited
// for up to the busy timeout, before anything is read. A deferred
// transaction that has read cannot wait for the lock once another process
// writes, and fails at once with "database is locked". Deferred is only for
// transactions that never write.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection,
                                   TransactionBehavior behavior = TransactionBehavior::immediate);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  // Rolls back now (the destructor then does nothing).
  void rollback();
  Connection& connection() { return *connection_; }

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
  bool open_ = true;
};

// A savepoint inside the caller's transaction: `undo` takes back what was
// written since it began, and the destructor keeps it (releases it) unless
// it was undone.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& connection);
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  Status undo();

 private:
  explicit Savepoint(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
  bool open_ = true;
};

// How long a statement that found the database locked `tries` times in a
// row sleeps before its next try under `timeout`, or nothing once the
// timeout is spent: 1 ms for the first 50 ms, longer steps after.
std::optional<std::chrono::milliseconds> busy_retry_pause(int tries, std::chrono::milliseconds timeout);

// The turn a run of work took among the runs of its kind: each run that
// starts moves `latest` on, and an older run is then superseded.
struct Turn {
  const std::atomic<std::uint64_t>* latest = nullptr;
  std::uint64_t taken = 0;
  [[nodiscard]] bool superseded() const {
    return latest != nullptr && latest->load(std::memory_order_relaxed) != taken;
  }
};

// While it lives, statements on the connection that run past the deadline
// (`budget` from now on `clock`) are interrupted and fail as cancelled: one
// costly statement cannot hold the connection (and the store's lock) for long.
class StatementDeadline {
 public:
  // Also expired once `turn` is superseded, so a newer run need not wait
  // for this one to spend its budget.
  StatementDeadline(Connection& connection, std::chrono::milliseconds budget,
                    const support::MonotonicClock& clock = support::steady_clock(), Turn turn = {});
  StatementDeadline(const StatementDeadline&) = delete;
  StatementDeadline& operator=(const StatementDeadline&) = delete;
  ~StatementDeadline();

  bool expired() const;

 private:
  static int on_progress(void* self);
  Connection& connection_;
  const support::MonotonicClock& clock_;
  support::MonotonicTime deadline_;
  Turn turn_;
};

// While it lives, statements on the connection stop as cancelled as soon as
// `give_way` answers true (asked every few virtual machine steps, and so
// every few pages FTS5 reads): a long background statement that holds a
// lock others want lets go of it.
class StatementYield {
 public:
  StatementYield(Connection& connection, std::function<bool()> give_way);
  StatementYield(const StatementYield&) = delete;
  StatementYield& operator=(const StatementYield&) = delete;
  ~StatementYield();

 private:
  static int on_progress(void* self);
  Connection& connection_;
  std::function<bool()> give_way_;
};

struct BackupOptions {
  int pages_per_step = 100;
  // How many busy steps may wait before the copy fails; a locked step
  // always fails at once.
  int busy_retries = 0;
  std::chrono::milliseconds busy_wait{100};
};

// Copies the source connection's "main" database into the destination's
// "main" with SQLite's online backup.
Status backup_database(Connection& source, Connection& destination, const BackupOptions& options = {});

// `cause` under the text of the step that failed. Callers show only the
// outermost text, so when the cause lies in the database's situation rather
// than in the data (busy, locked, disk full, read-only, I/O) the step's text
// carries it too: "commit item capture: database or disk is full".
Error step_failed(Error cause, std::string_view step);

// Prepares, binds and runs one statement, every failure under one context text;
// the rows it changes are not counted.
template <class... Args>
Status run_write(Connection& connection, std::string_view sql, std::string_view context, const Args&... args) {
  auto stmt = connection.prepare_kept(sql);
  if (!stmt.ok()) return step_failed(std::move(stmt).error(), context);
  if (auto st = stmt->bind_all(args...); !st.ok()) return step_failed(std::move(st).error(), context);
  if (auto st = stmt->run(); !st.ok()) return step_failed(std::move(st).error(), context);
  return {};
}

// run_write with the parameters given as one list (?1..?N in order).
Status run_write_values(Connection& connection, std::string_view sql, std::string_view context,
                        std::span<const Value> values);

// Begins an IMMEDIATE write transaction; a failure reads "begin {step}".
Result<Transaction> begin_write(Connection& connection, std::string_view step);
// Commits it; a failure reads "commit {step}".
Status commit_write(Transaction& transaction, std::string_view step);

// Runs `write` in one IMMEDIATE transaction that rolls back when it fails;
// "begin {step}" and "commit {step}" name the failures of the two ends.
// Every write transaction of the store goes through this or begin_write.
template <class Write>
Status in_transaction(Connection& connection, std::string_view step, Write&& write) {
  QV_TRY(auto tx, begin_write(connection, step));
  QV_CHECK(write());
  return commit_write(tx, step);
}

// Closing the connection leaves the write-ahead log as it is, frames and
// all, as a process that ends without closing does: the next opening reads
// them as SQLite recovers any log, and its first commit appends to the log
// instead of making it anew (which syncs the log's header and its folder).
// After a failed write of the connection the close folds the log in and
// removes it, as by default.
Status keep_log_on_close(Connection& connection);

// Syncs the connection's open write-ahead log and, the first time, its
// folder, which SQLite otherwise does in the connection's first commit
// even when the log was already there. Nothing when no log is open.
Status sync_log(Connection& connection);

// The rows of "pragma quick_check": just "ok", or what is wrong. With a
// table, only that table and its indexes are checked.
Result<std::vector<std::string>> quick_check(Connection& connection, std::string_view table = {});
// Reads the first row of "pragma integrity_check".
Result<std::string> integrity_check(Connection& connection);

}  // namespace quenvale::core::sqlite
