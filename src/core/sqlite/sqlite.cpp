/*
 * Wraps SQLite's C handles in owning types whose failures come back as Result and Status values. A
 * Connection opens the database and hands out Statements, compiled afresh or taken from a bounded
 * set it keeps; kept statements share that set with the connection, so either may end first.
 * Values are bound to parameters numbered from 1, rows are stepped, and columns numbered from 0
 * are read with their storage class checked. An unfinished Transaction rolls back when destroyed,
 * whereas an unfinished Savepoint keeps its work. A failed write is noted in the shared set and
 * changes how the connection closes.
 */
#include "core/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

namespace quenvale::core::sqlite {

namespace {

// The low byte of an extended result code is its primary code, so the mask groups the variants:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
support::ErrorKind kind_of(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY: return support::ErrorKind::busy;
    case SQLITE_LOCKED: return support::ErrorKind::locked;
    case SQLITE_INTERRUPT: return support::ErrorKind::cancelled;
    // A virtual table's own structure (the search index) is rebuilt from the
    // items; a damaged page of the file is not.
    case SQLITE_CORRUPT:
      // Needs the unmasked code: SQLITE_CORRUPT_VTAB is 267, whose low byte 11 is SQLITE_CORRUPT
      // itself.
      return code == SQLITE_CORRUPT_VTAB ? support::ErrorKind::invalid_data : support::ErrorKind::damaged;
    case SQLITE_NOTADB: return support::ErrorKind::damaged;
    case SQLITE_MISMATCH: return support::ErrorKind::invalid_data;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: return support::ErrorKind::io;
    case SQLITE_FULL: return support::ErrorKind::disk_full;
    case SQLITE_READONLY: return support::ErrorKind::read_only;
    case SQLITE_PERM: return support::ErrorKind::permission_denied;
    default: return support::ErrorKind::other;
  }
}

// With the SQLite mutex off the message must be read before anything else
// touches the connection; callers do so right after the failing call.
Error error_from(sqlite3* db, int code) {
  // The handle is null when SQLite could not even allocate the connection; then there is just the
  // general text of the code.
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (message.empty()) message = sqlite3_errstr(code);
  return Error(std::move(message), kind_of(code));
}

// For codes that a connection may not have recorded, as from a backup step or a direct xSync: its
// message could belong to another call.
Error error_from_code(int code) { return Error(sqlite3_errstr(code), kind_of(code)); }

}  // namespace

// ---- Kept statements ----------------------------------------------------------

// The statements a connection keeps compiled, shared with the statements it
// handed out so that one ending after the connection finalizes itself.
struct KeptStatements {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    // The value of `uses` when the entry was last taken; the idle entry with the smallest one is
    // replaced first.
    std::uint64_t last_use = 0;
  };
  // Enough for the statements of every write and read the store repeats.
  static constexpr std::size_t kMost = 64;
  std::vector<Entry> entries;
  std::uint64_t uses = 0;
  bool closed = false;
  // A write of the connection failed (a commit among them).
  bool write_failed = false;

  // False when `stmt` is not kept (any more): its holder finalizes it.
  bool give_back(sqlite3_stmt* stmt) {
    if (closed) return false;
    for (auto& entry : entries) {
      if (entry.stmt != stmt) continue;
      // The reset ends the statement's read, so an idle one holds no lock, and clearing the
      // bindings keeps one user's values from reaching the next. The reset's result merely repeats
      // an error the last step already gave.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      entry.in_use = false;
      return true;
    }
    return false;
  }

  // The ones in use end with their holders.
  void close() {
    for (auto& entry : entries) {
      if (!entry.in_use) sqlite3_finalize(entry.stmt);
    }
    entries.clear();
    closed = true;
  }
};

// ---- Connection -------------------------------------------------------------

Result<Connection> Connection::open_with_flags(const std::string& name, int flags) {
  // SQLite reads the name up to its first NUL: refuse rather than open another file.
  if (name.find('\0') != std::string::npos) return Error("database path contains a NUL byte");
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the message and has to be closed;
    // hence the message is taken first.
    Error error = error_from(db, rc);
    sqlite3_close_v2(db);
    return error;
  }
  // Without this, later calls would return primary codes alone and kind_of could not tell a
  // damaged search index from a damaged file.
  sqlite3_extended_result_codes(db, 1);
  // Owns the handle from here on, so the early return below closes it through the destructor.
  Connection connection(db);
  // Enforced on every connection: deleting an item must delete its attachment rows.
  if (auto st = connection.execute("pragma foreign_keys = ON"); !st.ok()) {
    return std::move(st).error().context("enable sqlite foreign keys");
  }
  return connection;
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  // Creates a missing file and accepts a "file:" URI as the name. SQLITE_OPEN_NOMUTEX leaves out
  // SQLite's own locking, so two threads must not use the connection at the same time.
  return open_with_flags(path.string(),
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& path) {
  return open_with_flags(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

// Differs from open_read_only in asking for URI names, so options can travel in the query part of
// a "file:" name.
Result<Connection> Connection::open_reader(const std::filesystem::path& path) {
  return open_with_flags(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

// The database belongs to this one connection: a second call gives another, empty one, and closing
// it discards the contents.
Result<Connection> Connection::open_in_memory() {
  return open_with_flags(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

// Statements already handed out keep working after the move, since they hold the SQLite handle and
// the shared set rather than this object.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// The order matters: the failure flag lives in the shared set, so it is read before the set is
// dropped, and idle statements are finalized before the handle closes. If a Statement is still
// out, sqlite3_close_v2 puts off the real close until that one is finalized, where sqlite3_close
// would refuse. A second call finds both members empty and does nothing.
void Connection::close() {
  // A commit that failed at its sync may have left its frames whole in the
  // log, where the log's recovery would take them for committed: the close
  // then folds in what was committed and removes the log after all.
  if (db_ != nullptr && kept_ && kept_->write_failed) {
    (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  }
  if (kept_) kept_->close();
  kept_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Runs all the statements in the text, stopping at the first that fails, and discards any rows.
// The copy is there because sqlite3_exec needs a terminating NUL, which a view does not promise.
Status Connection::execute(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string detail = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    // The SQL is not examined, so a failed read sets the flag too.
    note_write_failure();
    return Error(std::move(detail), kind_of(rc));
  }
  return {};
}

// The set is made on demand, here as in the prepare methods: a connection that has not prepared
// anything yet still needs a place for the flag.
void Connection::note_write_failure() {
  if (!kept_) kept_ = std::make_shared<KeptStatements>();
  kept_->write_failed = true;
}

// Compiles the first statement of `sql` and ignores what follows it. Blank text or a lone comment
// compiles to a null handle without an error, which is why that case is refused separately.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_from(db_, rc);
    sqlite3_finalize(stmt);
    return error;
  }
  if (stmt == nullptr) return Error("empty sql statement");
  if (!kept_) kept_ = std::make_shared<KeptStatements>();
  // The statement is not entered in the set but still gets it, so that step can note a failed
  // write. On its end give_back does not find it and it is finalized.
  return Statement(db_, stmt, kept_);
}

// Looks the exact text up among the kept statements and compiles it on a miss. The text is the
// key, so SQL with values written into it would take a new slot for each value; pass them as
// parameters.
Result<Statement> Connection::prepare_kept(std::string_view sql) {
  if (!kept_) kept_ = std::make_shared<KeptStatements>();
  KeptStatements& kept = *kept_;
  const std::uint64_t use = ++kept.uses;
  bool busy_copy = false;
  for (auto& entry : kept.entries) {
    if (entry.sql != sql) continue;
    if (entry.in_use) {
      // No need to look further, as the set holds at most one entry per text.
      busy_copy = true;
      break;
    }
    entry.in_use = true;
    entry.last_use = use;
    return Statement(db_, entry.stmt, kept_);
  }
  sqlite3_stmt* stmt = nullptr;
  // The persistent flag tells SQLite the statement will live long, so it spares the small memory
  // pool meant for short-lived ones.
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_from(db_, rc);
    sqlite3_finalize(stmt);
    return error;
  }
  if (stmt == nullptr) return Error("empty sql statement");
  // Without the set, the Statement finalizes this extra copy when it ends, and the one entry for
  // the text stays the only one.
  if (busy_copy) return Statement(db_, stmt);
  KeptStatements::Entry* slot = nullptr;
  if (kept.entries.size() < KeptStatements::kMost) {
    slot = &kept.entries.emplace_back();
  } else {
    // Picks the idle entry used longest ago: of idle entries with last_use 7 and 12, the one with
    // 7 goes. Entries in use are passed over because a Statement still holds their handle; if all
    // 64 are in use, the new statement is handed out without being kept.
    for (auto& entry : kept.entries) {
      if (!entry.in_use && (slot == nullptr || entry.last_use < slot->last_use)) slot = &entry;
    }
    if (slot == nullptr) return Statement(db_, stmt);
    // The old statement goes only now, after the new one has compiled, so SQL that fails to
    // compile costs no kept entry.
    sqlite3_finalize(slot->stmt);
  }
  *slot = KeptStatements::Entry{std::string(sql), stmt, true, use};
  return Statement(db_, stmt, kept_);
}

// SQLite's own handler sleeps 1, 2, 5, 10, 15, ... 100 ms between tries, so
// a lock let go of a moment after a try is taken up to tens of milliseconds
// later. The locks met in practice are held for moments (a commit, a
// background check giving way), so the first tries come 1 ms apart and only
// the rest of the timeout is waited out in longer steps. Like SQLite's, the
// time waited is reckoned from the number of tries.
constexpr int kPollingTries = 50;
constexpr std::chrono::milliseconds kLaterPause{20};

// Gives the pause before the next try, or nothing once the timeout is used up. With a timeout of
// 100 ms, tries 0 to 49 pause 1 ms each; try 50 has waited 50 ms and pauses 20, try 51 has waited
// 70 and pauses 20, try 52 has waited 90 and pauses the remaining 10, and try 53 gives up.
std::optional<std::chrono::milliseconds> busy_retry_pause(int tries, std::chrono::milliseconds timeout) {
  using std::chrono::milliseconds;
  const bool polling = tries < kPollingTries;
  const milliseconds waited =
      polling ? milliseconds(tries) : milliseconds(kPollingTries) + (tries - kPollingTries) * kLaterPause;
  if (waited >= timeout) return std::nullopt;
  return std::min(polling ? milliseconds(1) : kLaterPause, timeout - waited);
}

namespace {

// The timeout itself is the handler's argument: nothing it points at could
// be left behind by a moved connection.
int wait_while_busy(void* timeout_ms, int tries) {
  const std::chrono::milliseconds timeout(reinterpret_cast<std::intptr_t>(timeout_ms));
  const auto pause = busy_retry_pause(tries, timeout);
  // Zero makes SQLite give up, so the blocked call fails as busy; one makes it try the lock again.
  if (!pause) return 0;
  std::this_thread::sleep_for(*pause);
  return 1;
}

}  // namespace

Status Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // A negative timeout becomes 0, which removes the handler so that a lock fails the call at once.
  // The upper bound keeps the number within what a pointer can carry on 32-bit platforms too.
  const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, std::numeric_limits<int>::max());
  // The wait travels as the handler's context value, not as a pointer to memory.
  const int rc = ms == 0 ? sqlite3_busy_handler(db_, nullptr, nullptr)
                         : sqlite3_busy_handler(db_, &wait_while_busy,
                                                // NOLINTNEXTLINE(performance-no-int-to-ptr)
                                                reinterpret_cast<void*>(static_cast<std::intptr_t>(ms)));
  if (rc != SQLITE_OK) return error_from(db_, rc);
  return {};
}

// Counts the rows changed directly by the latest insert, update or delete; attachment rows removed
// along with an item by a foreign key are not included.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
// Read it right after the failing call, since the next call on the connection replaces the code
// and message.
Error Connection::last_error() const { return error_from(db_, sqlite3_extended_errcode(db_)); }

// ---- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      kept_(std::move(other.kept_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    end();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Statement::~Statement() { end(); }

// Offers the handle back to the set first and finalizes it if the set is gone, closed or does not
// know it. After a move the handle is null, so nothing is released twice.
void Statement::end() {
  if (stmt_ != nullptr && !(kept_ && kept_->give_back(stmt_))) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  kept_.reset();
}

// Both branches return from the surrounding method, so the macro has to be the last thing in its
// body.
#define QV_SQLITE_BIND(call)                         \
  do {                                               \
    const int rc = (call);                           \
    if (rc != SQLITE_OK) return error_from(db_, rc); \
    return {};                                       \
  } while (0)

Status Statement::bind(int index, std::int64_t value) { QV_SQLITE_BIND(sqlite3_bind_int64(stmt_, index, value)); }
Status Statement::bind(int index, double value) { QV_SQLITE_BIND(sqlite3_bind_double(stmt_, index, value)); }
// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view need not outlive it.
Status Statement::bind(int index, std::string_view value) {
  QV_SQLITE_BIND(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind(int index, std::nullptr_t) { QV_SQLITE_BIND(sqlite3_bind_null(stmt_, index)); }

#undef QV_SQLITE_BIND

Status Statement::bind(int index, const std::optional<std::string>& value) {
  if (!value) return bind(index, nullptr);
  return bind(index, std::string_view(*value));
}

Status Statement::bind(int index, const std::optional<std::int64_t>& value) {
  if (!value) return bind(index, nullptr);
  return bind(index, *value);
}

Status Statement::bind(int index, const Value& value) {
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return bind(index, nullptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The conversion picks the overload: a std::string would fit the view, the optional text
          // and Value equally well, and the call would be ambiguous.
          return bind(index, std::string_view(v));
        } else {
          return bind(index, v);
        }
      },
      value);
}

// The count must match exactly, because SQLite would quietly treat a parameter left unbound as
// NULL. values[0] goes to ?1, values[1] to ?2.
Status Statement::bind_values(std::span<const Value> values) {
  if (static_cast<int>(values.size()) != parameter_count()) return parameter_count_error(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto st = bind(static_cast<int>(i + 1), values[i]); !st.ok()) return st;
  }
  return {};
}

// This is the highest parameter number, not the number of places: ?1 used twice counts once, and
// ?3 alone gives 3.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Error Statement::parameter_count_error(std::size_t given) const {
  return Error(fmt::format("wrong number of parameters: statement takes {}, {} given", parameter_count(), given));
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error error = error_from(db_, rc);
  // SQLite reports COMMIT as read-only here; Transaction sends it through execute, which notes the
  // failure itself.
  if (kept_ && sqlite3_stmt_readonly(stmt_) == 0) kept_->write_failed = true;
  return error;
}

// One step completes a statement that gives no rows. SQL that yields one, such as a select or an
// insert with a returning clause, ends in an error.
Status Statement::run() {
  auto has_row = step();
  if (!has_row.ok()) return std::move(has_row).error();
  if (has_row.value()) return Error("execute returned results");
  return {};
}

// Leaves all parameters NULL, ready for new values; rewind keeps them, to run again with the same
// ones.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::rewind() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// The view points into SQLite's memory, so copy the name if it must outlast the statement. An
// index out of range gives an empty view.
std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

// Compares names exactly, case included, and takes the leftmost match: if a join yields two
// columns named "id" at 0 and 4, the answer is 0.
Result<int> Statement::column_index(std::string_view name) const {
  const int count = column_count();
  for (int i = 0; i < count; ++i) {
    if (column_name(i) == name) return i;
  }
  return Error(fmt::format("invalid column name: {}", name));
}

bool Statement::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

namespace {
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}
}  // namespace

// Marked as invalid data, which sets a value of the wrong type apart from a column index out of
// range. A NULL at column 2, "name", reads: invalid column type null at index 2 (name), expected
// text.
Error Statement::column_type_error(int index, std::string_view wanted) const {
  return Error(fmt::format("invalid column type {} at index {} ({}), expected {}",
                           storage_class_name(sqlite3_column_type(stmt_, index)), index, column_name(index), wanted),
               support::ErrorKind::invalid_data);
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
  // SQLite leaves reading a column out of range undefined, so it is refused here; that covers the
  // -1 of a field without a column.
  if (index < 0 || index >= column_count()) return Error(fmt::format("invalid column index: {}", index));
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  // No conversion takes place: a stored integer 5 is an error, not the text "5".
  if (type != SQLITE_TEXT) return column_type_error(index, "text");
  // The text is fetched before its size, because sqlite3_column_bytes then counts the bytes of
  // that very form. Using the size rather than a terminator keeps NUL bytes inside the text.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::optional<std::string>(std::string(data != nullptr ? data : "", static_cast<std::size_t>(size)));
}

// For columns that must have a value: NULL, which optional_text accepts, becomes a type error.
Result<std::string> Statement::text(int index) const {
  QV_TRY(auto value, optional_text(index));
  if (!value) return column_type_error(index, "text");
  return std::move(*value);
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int index) const {
  if (index < 0 || index >= column_count()) return Error(fmt::format("invalid column index: {}", index));
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return column_type_error(index, "integer");
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::int64_t> Statement::integer(int index) const {
  QV_TRY(auto value, optional_integer(index));
  if (!value) return column_type_error(index, "integer");
  return *value;
}

// The overloads by name search the columns on each call; a loop over many rows does better to find
// the index once.
Result<std::string> Statement::text(std::string_view name) const {
  QV_TRY(int index, column_index(name));
  return text(index);
}
Result<std::optional<std::string>> Statement::optional_text(std::string_view name) const {
  QV_TRY(int index, column_index(name));
  return optional_text(index);
}
Result<std::int64_t> Statement::integer(std::string_view name) const {
  QV_TRY(int index, column_index(name));
  return integer(index);
}
Result<std::optional<std::int64_t>> Statement::optional_integer(std::string_view name) const {
  QV_TRY(int index, column_index(name));
  return optional_integer(index);
}

// ---- Transaction ------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection, TransactionBehavior behavior) {
  // Immediate takes the write lock at the start, so waiting for another writer happens here rather
  // than halfway through the work; deferred takes locks when a statement first needs them.
  const char* sql = behavior == TransactionBehavior::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  if (auto st = connection.execute(sql); !st.ok()) return std::move(st).error();
  return Transaction(connection);
}

// The source is marked closed, so its destructor does not roll back the work now held here.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!open_) return Error("transaction is not open");
  // On failure the transaction stays marked open, so the caller can try again, and otherwise the
  // destructor rolls it back.
  if (auto st = connection_->execute("COMMIT"); !st.ok()) return st;
  open_ = false;
  return {};
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // A failed statement may already have ended the transaction; ignore that.
  if (connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
}

// All savepoints share one name, and SQLite resolves it to the innermost, so nested ones have to
// end in reverse order.
Result<Savepoint> Savepoint::begin(Connection& connection) {
  if (auto st = connection.execute("SAVEPOINT quenvale_step"); !st.ok()) return std::move(st).error();
  return Savepoint(connection);
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

// Unlike Transaction, leaving the scope keeps the changes: they join the enclosing transaction,
// and undo has to be called to drop them.
Savepoint::~Savepoint() {
  if (!open_) return;
  // A failed statement may already have ended the transaction; ignore that.
  if (connection_->in_transaction()) (void)connection_->execute("RELEASE quenvale_step");
}

Status Savepoint::undo() {
  if (!open_) return Error("savepoint is not open");
  // Cleared first so that the destructor does not release again, which with the shared name could
  // end an enclosing savepoint.
  open_ = false;
  // ROLLBACK TO undoes the changes but leaves the savepoint in place; the RELEASE removes it.
  return connection_->execute("ROLLBACK TO quenvale_step; RELEASE quenvale_step");
}

Status run_write_values(Connection& connection, std::string_view sql, std::string_view context,
                        std::span<const Value> values) {
  auto stmt = connection.prepare_kept(sql);
  if (!stmt.ok()) return step_failed(std::move(stmt).error(), context);
  if (auto st = stmt->bind_values(values); !st.ok()) return step_failed(std::move(st).error(), context);
  if (auto st = stmt->run(); !st.ok()) return step_failed(std::move(st).error(), context);
  return {};
}

// For failures of the surroundings, such as a lock or a full disk, the cause goes into the message
// itself: step "commit rename" with cause "database is locked" gives "commit rename: database is
// locked". Other kinds just get the step as context.
Error step_failed(Error cause, std::string_view step) {
  switch (cause.kind()) {
    case support::ErrorKind::busy:
    case support::ErrorKind::locked:
    case support::ErrorKind::io:
    case support::ErrorKind::disk_full:
    case support::ErrorKind::read_only:
    case support::ErrorKind::permission_denied: {
      // The text reads the cause, so it is made before the cause is moved.
      std::string text = fmt::format("{}: {}", step, cause.root());
      // A lone cause is already quoted whole in the text, so it is replaced instead of being
      // repeated beneath it; the kind is carried over by hand.
      if (cause.chain().size() == 1) return Error(std::move(text), cause.kind());
      return std::move(cause).context(std::move(text));
    }
    default: return std::move(cause).context(std::string(step));
  }
}

Result<Transaction> begin_write(Connection& connection, std::string_view step) {
  auto tx = Transaction::begin(connection, TransactionBehavior::immediate);
  if (!tx.ok()) return step_failed(std::move(tx).error(), fmt::format("begin {}", step));
  return tx;
}

Status commit_write(Transaction& transaction, std::string_view step) {
  if (auto st = transaction.commit(); !st.ok())
    return step_failed(std::move(st).error(), fmt::format("commit {}", step));
  return {};
}

// ---- Deadlines ------------------------------------------------------------------

// SQLite calls the handler every this many virtual machine steps; a few
// microseconds apart, so the deadline is kept closely at a negligible cost.
constexpr int kProgressSteps = 1000;

// The budget runs from construction and covers all statements run while this object lives. SQLite
// has one progress handler per connection, so a second deadline or a StatementYield would replace
// this one, and its destructor would leave none. The handler keeps `this`, so the object must stay
// where it is.
StatementDeadline::StatementDeadline(Connection& connection, std::chrono::milliseconds budget,
                                     const support::MonotonicClock& clock, Turn turn)
    : connection_(connection), clock_(clock), deadline_(clock.now() + budget), turn_(turn) {
  sqlite3_progress_handler(connection_.handle(), kProgressSteps, &StatementDeadline::on_progress, this);
}

StatementDeadline::~StatementDeadline() { sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr); }

bool StatementDeadline::expired() const { return clock_.now() >= deadline_ || turn_.superseded(); }

// A nonzero answer makes SQLite interrupt the running statement, which step reports as cancelled.
int StatementDeadline::on_progress(void* self) { return static_cast<StatementDeadline*>(self)->expired() ? 1 : 0; }

// Much more often than a deadline: FTS5's integrity-check does most of its
// work between the few steps of each read of an index page, so 1,000 steps
// came as much as 40 ms apart at 50,000 items, all that time holding the
// write lock the store's writer waits for. At 20 they come within about a
// millisecond, and asking costs next to nothing.
constexpr int kYieldSteps = 20;

// `give_way` is called in the middle of a running statement, on its thread, so it must be quick
// and must not use the connection.
StatementYield::StatementYield(Connection& connection, std::function<bool()> give_way)
    : connection_(connection), give_way_(std::move(give_way)) {
  sqlite3_progress_handler(connection_.handle(), kYieldSteps, &StatementYield::on_progress, this);
}

StatementYield::~StatementYield() { sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr); }

int StatementYield::on_progress(void* self) { return static_cast<StatementYield*>(self)->give_way_() ? 1 : 0; }

// ---- Backup and checks --------------------------------------------------------

Status backup_database(Connection& source, Connection& destination, const BackupOptions& options) {
  sqlite3_backup* backup = sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  // SQLite records a failed start of the backup on the destination, not on the source.
  if (backup == nullptr) return destination.last_error();
  // One allowance for the whole backup, not for each step: with 3 retries, the fourth busy answer
  // ends it wherever it comes.
  int busy_left = options.busy_retries;
  for (;;) {
    const int rc = sqlite3_backup_step(backup, options.pages_per_step);
    if (rc == SQLITE_OK) continue;
    if (rc == SQLITE_DONE) break;
    if ((rc & 0xff) == SQLITE_BUSY && busy_left > 0) {
      --busy_left;
      std::this_thread::sleep_for(options.busy_wait);
      continue;
    }
    sqlite3_backup_finish(backup);
    // Backup writes pass through neither execute nor step, so their failure has to be noted here.
    destination.note_write_failure();
    return error_from_code(rc);
  }
  const int rc = sqlite3_backup_finish(backup);
  if (rc != SQLITE_OK) {
    Error error = error_from(destination.handle(), rc);
    destination.note_write_failure();
    return error;
  }
  return {};
}

// A write failure noted afterwards overrides this, as Connection::close then switches the setting
// back.
Status keep_log_on_close(Connection& connection) {
  const int rc = sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) return error_from(connection.handle(), rc).context("keep the log on close");
  return {};
}

Status sync_log(Connection& connection) {
  sqlite3_file* log = nullptr;
  const int found = sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (found != SQLITE_OK) return error_from(connection.handle(), found).context("sync the log");
  // No log is open, so there is nothing to sync and that counts as success.
  if (log == nullptr || log->pMethods == nullptr) return {};
  const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) return error_from_code(rc).context("sync the log");
  return {};
}

// Problems found come back as rows, not as an error; a sound database gives the single row "ok",
// so the caller has to look at the text. An empty `table` checks the whole database.
Result<std::vector<std::string>> quick_check(Connection& connection, std::string_view table) {
  std::string sql = "pragma quick_check";
  if (!table.empty()) {
    sql += "(\"";
    for (const char c : table) sql += c == '"' ? std::string("\"\"") : std::string(1, c);
    sql += "\")";
  }
  QV_TRY(auto stmt, connection.prepare(sql));
  std::vector<std::string> rows;
  for (;;) {
    QV_TRY(bool has_row, stmt.step());
    if (!has_row) break;
    QV_TRY(auto row, stmt.text(0));
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return Error("quick_check returned no rows");
  return rows;
}

Result<std::string> integrity_check(Connection& connection) {
  QV_TRY(auto stmt, connection.prepare("pragma integrity_check"));
  QV_TRY(bool has_row, stmt.step());
  if (!has_row) return Error("integrity_check returned no rows");
  // Just the first row is returned: "ok", or the first problem found.
  return stmt.text(0);
}

}  // namespace quenvale::core::sqlite
