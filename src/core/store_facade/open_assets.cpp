// Opening a store: connection settings, the schema version gate, the
// migration in one immediate transaction, the ledger, the rollback snapshot
// of a legacy file, and the housekeeping that must come before a file is used.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "core/assets/asset_files.hpp"
#include "core/assets/import_switch.hpp"
#include "core/assets/work_files.hpp"
#include "core/local_migrations.hpp"
#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quenvale::core {

namespace {

namespace log = support::log;
using store_facade::apply_baseline_schema_locked;
using store_facade::kBusyTimeout;

constexpr std::string_view kBaselineName = "baseline_self_healing_schema";
constexpr std::string_view kLegacyBaselineChecksum = "self-healing-baseline-v1";

Result<std::int64_t> read_user_version(sqlite::Connection& connection) {
  QV_TRY(auto stmt, connection.prepare("pragma user_version"));
  QV_TRY(bool has_row, stmt.step());
  if (!has_row) return support::make_error("pragma user_version returned no row");
  return stmt.integer(0);
}

Result<bool> has_own_schema_objects(sqlite::Connection& connection) {
  QV_TRY(auto stmt, connection.prepare("select exists(select 1 from sqlite_master "
                                       "where type in ('table', 'index', 'trigger', 'view') "
                                       "and name not like 'sqlite_%')"));
  QV_TRY(bool has_row, stmt.step());
  if (!has_row) return false;
  QV_TRY(auto exists, stmt.integer(0));
  return exists != 0;
}

// "20260301T081502.042Z"
std::string snapshot_stamp(support::SystemTime now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, millis);
}

// Removes a temporary file on every path that does not publish it.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!armed_) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      ::unlink((path_.string() + suffix).c_str());
    }
  }
  void release() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// Whether every page of the ledger reads; an error other than damage is one.
Result<bool> ledger_reads(sqlite::Connection& connection) {
  QV_TRY(auto stmt, connection.prepare("select count(*) from schema_migrations"));
  auto stepped = stmt.step();
  if (stepped.ok()) return true;
  if (stepped.error().kind() == support::ErrorKind::damaged) return false;
  return std::move(stepped).error();
}

// Turns writable_schema off again on every path.
class WritableSchema {
 public:
  static Result<WritableSchema> turn_on(sqlite::Connection& connection) {
    QV_CHECK(connection.execute("pragma writable_schema = on"));
    return WritableSchema(connection);
  }
  WritableSchema(WritableSchema&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  WritableSchema(const WritableSchema&) = delete;
  WritableSchema& operator=(const WritableSchema&) = delete;
  WritableSchema& operator=(WritableSchema&&) = delete;
  ~WritableSchema() {
    if (connection_ != nullptr) static_cast<void>(connection_->execute("pragma writable_schema = off"));
  }

 private:
  explicit WritableSchema(sqlite::Connection& connection) : connection_(&connection) {}
  sqlite::Connection* connection_;
};

// Whether the ledger is in the schema but its pages do not read. Asked
// before the migration's transaction: a write transaction that has met a
// damaged page fails every later write.
Result<bool> ledger_is_damaged(sqlite::Connection& connection) {
  {
    QV_TRY(auto stmt,
           connection.prepare("select 1 from sqlite_master where type = 'table' and name = 'schema_migrations'"));
    QV_TRY(bool present, stmt.step());
    if (!present) return false;
  }
  QV_TRY(auto read, sqlite::Transaction::begin(connection, sqlite::TransactionBehavior::deferred));
  QV_TRY(const bool reads, ledger_reads(connection));
  return !reads;
}

// The ledger is the program's own record of what the schema holds, and the
// schema's version says which migrations ran: a ledger whose pages no longer
// read is dropped from the schema, without reading it, and made again as a
// missing one is. Its damaged pages cannot be freed (SQLite reads a page to
// free it); they stay unused in the file.
Status drop_damaged_ledger(sqlite::Connection& connection) {
  {
    QV_TRY(auto writable, WritableSchema::turn_on(connection));
    QV_CHECK(connection.execute("delete from sqlite_master where type = 'table' and name = 'schema_migrations'"));
  }
  // A new schema version makes every connection, this one included, read the schema again.
  QV_TRY(auto stmt, connection.prepare("pragma schema_version"));
  QV_TRY(bool has_row, stmt.step());
  if (!has_row) return support::make_error("pragma schema_version returned no row");
  QV_TRY(const std::int64_t schema_version, stmt.integer(0));
  stmt.reset();
  QV_CHECK(connection.execute(fmt::format("pragma schema_version = {}", schema_version + 1)));
  return {};
}

}  // namespace

namespace store_facade {

Status record_local_schema_migration(sqlite::Connection& connection, const support::Clock& clock, std::int64_t version,
                                     std::string_view name, std::string_view checksum) {
  std::optional<std::pair<std::string, std::string>> stored;
  {
    QV_TRY_CTX(auto stmt, connection.prepare("select name, checksum from schema_migrations where version = ?1"),
               "read local schema migration ledger");
    QV_CHECK(stmt.bind_all(version), "read local schema migration ledger");
    QV_TRY_CTX(bool has_row, stmt.step(), "read local schema migration ledger");
    if (has_row) {
      QV_TRY_CTX(auto stored_name, stmt.text(0), "read local schema migration ledger");
      QV_TRY_CTX(auto stored_checksum, stmt.text(1), "read local schema migration ledger");
      stored.emplace(std::move(stored_name), std::move(stored_checksum));
    }
  }
  const std::string now = support::format_rfc3339_utc(clock.now());
  if (!stored) {
    QV_TRY_CTX(auto stmt,
               connection.prepare("insert into schema_migrations (version, name, checksum, applied_at) "
                                  "values (?1, ?2, ?3, ?4)"),
               "record local schema migration");
    QV_CHECK(stmt.bind_all(version, name, checksum, now), "record local schema migration");
    QV_CHECK(stmt.run(), "record local schema migration");
    return {};
  }
  if (stored->first == name && stored->second == checksum) return {};
  if (version == 1 && stored->first == kBaselineName && name == kBaselineName &&
      stored->second == kLegacyBaselineChecksum) {
    QV_TRY_CTX(auto stmt,
               connection.prepare("update schema_migrations set checksum = ?1, applied_at = ?2 where version = ?3"),
               "upgrade legacy local schema migration checksum");
    QV_CHECK(stmt.bind_all(checksum, now, version), "upgrade legacy local schema migration checksum");
    QV_CHECK(stmt.run(), "upgrade legacy local schema migration checksum");
    return {};
  }
  return support::make_error(fmt::format("local schema migration {} ledger mismatch: expected {}/{}, found {}/{}",
                                         version, name, checksum, stored->first, stored->second));
}

// True when the ledger table or a migration's row is missing or a row
// differs (an older checksum is upgraded, any other difference fails when
// the migration runs).
Result<bool> migration_ledger_needs_changes(sqlite::Connection& connection) {
  {
    QV_TRY(auto stmt,
           connection.prepare("select 1 from sqlite_master where type = 'table' and name = 'schema_migrations'"));
    QV_TRY(bool present, stmt.step());
    if (!present) return true;
  }
  QV_TRY(const bool reads, ledger_reads(connection));
  if (!reads) return true;
  QV_TRY(auto stmt, connection.prepare("select 1 from schema_migrations where version = ?1 and name = ?2 and "
                                       "checksum = ?3"));
  for (const auto& migration : local_schema_migrations()) {
    stmt.reset();
    QV_CHECK(stmt.bind_all(migration.version, migration.name, migration.checksum()));
    QV_TRY(bool in_order, stmt.step());
    if (!in_order) return true;
  }
  return false;
}

Status ensure_migration_ledger(sqlite::Connection& connection, const support::Clock& clock,
                               std::int64_t current_version) {
  QV_CHECK(connection.execute("create table if not exists schema_migrations (\n"
                              "  version integer primary key,\n"
                              "  name text not null,\n"
                              "  checksum text not null,\n"
                              "  applied_at text not null\n"
                              ")"),
           "ensure local schema migrations ledger");
  for (const auto& migration : local_schema_migrations()) {
    if (migration.version > current_version) break;
    QV_CHECK(record_local_schema_migration(connection, clock, migration.version, migration.name, migration.checksum()));
  }
  return {};
}

Result<std::filesystem::path> snapshot_before_schema_upgrade(sqlite::Connection& connection,
                                                             const std::filesystem::path& database_path,
                                                             std::int64_t from_version, support::SystemTime now) {
  std::string file = "quenvale.sqlite";
  if (auto last = support::paths::last_plain_component(database_path.string());
      last && support::text::is_valid_utf8(*last)) {
    file = *last;
  }
  const std::string stem = fmt::format("{}.rollback-v{}-to-v{}-{}-{}", file, from_version, kSupportedSchemaVersion,
                                       snapshot_stamp(now), ::getpid());
  const std::filesystem::path folder = database_path.parent_path();
  const std::filesystem::path final_path = folder / (stem + ".sqlite");
  const std::filesystem::path temp_path = folder / (stem + ".rollback.tmp");

  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return support::system_error(ec).context(fmt::format("create {}", support::paths::display(folder)));
    }
  }
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) {
    return support::errno_error(errno).context(
        fmt::format("remove stale rollback temp {}", support::paths::display(temp_path)));
  }

  TempFileGuard guard(temp_path);
  {
    const std::string context =
        fmt::format("snapshot sqlite database before local schema upgrade to {}", support::paths::display(temp_path));
    QV_TRY_CTX(auto destination, sqlite::Connection::open(temp_path), context);
    QV_CHECK(sqlite::backup_database(connection, destination, sqlite::BackupOptions{100, 0, {}}), context);
    // The copy inherits WAL from the live file; a rollback journal keeps the
    // snapshot one self-contained file with no -wal/-shm beside it.
    QV_CHECK(destination.execute("pragma journal_mode = DELETE"), context);
  }
  {
    QV_TRY_CTX(auto check, sqlite::Connection::open_read_only(temp_path),
               fmt::format("open rollback snapshot {}", support::paths::display(temp_path)));
    QV_TRY_CTX(auto first_row, sqlite::integrity_check(check),
               fmt::format("validate rollback snapshot {}", support::paths::display(temp_path)));
    if (first_row != "ok") {
      return support::make_error(fmt::format("rollback snapshot {} failed integrity_check: {}",
                                             support::paths::display(temp_path), first_row));
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp_path, final_path, ec);
  if (ec) {
    return support::system_error(ec).context(
        fmt::format("publish local schema rollback snapshot {}", support::paths::display(final_path)));
  }
  guard.release();
  return final_path;
}

}  // namespace store_facade

// SQLite checkpoints the log itself after the commit that takes it past
// its size, on the committing connection: that write then waits while
// pages are copied into the file and it is synced, and while a long list
// keeps a read open the log cannot start over, so every later commit
// checkpoints again. This hook replaces that: a commit only signals, and
// a thread with its own connection checkpoints without waiting for
// readers or writers.
//
// The log starts over only when a write begins on a log folded in whole.
// Under back-to-back commits the thread's checkpoint ends after the next
// write has begun, every time, so the log grew by every commit (500 MB for
// 6,000 captures): past kFoldPages the committing connection folds it in
// itself, as SQLite would. A checkpoint a reader held back is tried again
// while the store is idle, so a long read does not leave the log unfolded.
struct QuenvaleStore::Checkpoints {
  // SQLite's own threshold for the automatic checkpoint.
  static constexpr int kLogPages = 1000;
  static constexpr int kFoldPages = 8 * kLogPages;
  static constexpr auto kRetry = std::chrono::seconds(1);
  // A log that starts over is cut back to this, so one large write does not
  // leave a large file behind.
  static constexpr const char* kLogSizeLimit = "pragma journal_size_limit = 67108864";

  Checkpoints(sqlite3* writer, std::filesystem::path path, std::function<void()> after_commit)
      : writer_(writer), path_(std::move(path)), after_commit_(std::move(after_commit)) {
    if (sqlite3_exec(writer_, kLogSizeLimit, nullptr, nullptr, nullptr) != SQLITE_OK) {
      log::warn(log::target::kStorage, "sqlite journal size limit: {}", sqlite3_errmsg(writer_));
    }
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    sqlite3_wal_hook(writer_, &Checkpoints::on_commit, this);
  }
  Checkpoints(const Checkpoints&) = delete;
  Checkpoints& operator=(const Checkpoints&) = delete;
  ~Checkpoints() {
    // The writer outlives this; from now on it checkpoints for itself again.
    sqlite3_wal_autocheckpoint(writer_, kLogPages);
    thread_.request_stop();
    wake_.notify_all();
  }

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int log_pages) {
    auto& checkpoints = *static_cast<Checkpoints*>(self);
    checkpoints.after_commit_();
    if (log_pages >= kFoldPages) {
      // Busy while the thread is checkpointing; the next commit tries again.
      (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else {
      checkpoints.grown(log_pages);
    }
    return SQLITE_OK;
  }

  // One checkpoint per kLogPages the log grows by. Signalled after every
  // commit past kLogPages, the thread copied a commit's few pages and
  // synced the file each time while the next commits waited on the disk
  // behind it. Runs on the writer's thread only, as the hook does.
  void grown(int log_pages) {
    if (log_pages < signalled_at_) signalled_at_ = 0;  // the log started over
    if (log_pages - signalled_at_ < kLogPages) return;
    signalled_at_ = log_pages;
    signal();
  }

  void signal() {
    {
      std::lock_guard guard(mutex_);
      due_ = true;
    }
    wake_.notify_one();
  }

  void run(const std::stop_token& stop) {
    std::optional<sqlite::Connection> db;
    bool behind = false;
    for (;;) {
      {
        std::unique_lock guard(mutex_);
        if (behind) {
          wake_.wait_for(guard, stop, kRetry, [this] { return due_; });
        } else {
          wake_.wait(guard, stop, [this] { return due_; });
        }
        if (stop.stop_requested()) return;
        due_ = false;
      }
      if (!db) {
        auto opened = sqlite::Connection::open(path_);
        if (!opened.ok()) {
          log::warn(log::target::kStorage, "open sqlite checkpoint connection: {}", opened.error().full());
          continue;
        }
        // A connection opens the log only with its first read; until then
        // a checkpoint finds no log and does nothing.
        if (auto read = opened->execute("select count(*) from sqlite_master"); !read.ok()) {
          log::warn(log::target::kStorage, "open sqlite checkpoint connection: {}", read.error().full());
          continue;
        }
        db = std::move(opened).value();
      }
      // Passive: copies what no reader still needs, and never waits.
      int log_frames = 0;
      int folded = 0;
      const int rc = sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &folded);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        log::warn(log::target::kStorage, "sqlite checkpoint: {}", db->last_error().full());
      }
      behind = rc == SQLITE_BUSY || (rc == SQLITE_OK && folded < log_frames);
    }
  }

  sqlite3* writer_;
  std::filesystem::path path_;
  std::function<void()> after_commit_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool due_ = false;
  int signalled_at_ = 0;  // the log's pages at the last signal
  std::jthread thread_;
};

QuenvaleStore::QuenvaleStore(sqlite::Connection connection, std::optional<std::filesystem::path> database_path,
                             const support::Clock& clock)
    : connection_(std::move(connection)), database_path_(std::move(database_path)), clock_(&clock) {}

// The warm-up and the background clean-up, when they run, are stopped and
// joined first, before the connections they read go; then the Insights
// reading, which commits wake and whose thread reads through members that
// end before it.
QuenvaleStore::~QuenvaleStore() {
  if (warm_up_.joinable()) {
    warm_up_.request_stop();
    warm_up_.join();
  }
  if (housekeeping_.joinable()) {
    housekeeping_.request_stop();
    housekeeping_.join();
  }
  insights_.reset();
}

Result<StoreHandle> QuenvaleStore::open_at(const std::filesystem::path& path, const support::Clock& clock) {
  if (path.empty()) return support::make_error("database path cannot be empty");
  if (path.has_parent_path()) {
    QV_CHECK(support::paths::create_private_directories(path.parent_path()), "create quenvale data directory");
  }
  QV_TRY_CTX(auto connection, sqlite::Connection::open(path), "open sqlite database");
  return from_connection(std::move(connection), path, clock);
}

Result<StoreHandle> QuenvaleStore::open_in_memory(const support::Clock& clock) {
  QV_TRY_CTX(auto connection, sqlite::Connection::open_in_memory(), "open sqlite database");
  return from_connection(std::move(connection), std::nullopt, clock);
}

Result<StoreHandle> QuenvaleStore::from_connection(sqlite::Connection connection,
                                                   std::optional<std::filesystem::path> database_path,
                                                   const support::Clock& clock) {
  QV_CHECK(connection.set_busy_timeout(kBusyTimeout), "configure sqlite busy timeout");
  StoreHandle store(new QuenvaleStore(std::move(connection), std::move(database_path), clock));
  {
    auto guard = store->lock();
    QV_CHECK(store->migrate_locked());
  }
  if (store->database_path_) {
    // The program ends without closing its store; a close leaves the file
    // and its log the same way, so both see its next opening alike.
    if (auto kept = sqlite::keep_log_on_close(store->connection_); !kept.ok()) {
      log::warn(log::target::kStorage, "the log is folded into the file on close: {}", kept.error().full());
    }
    store->open_reader();
    // The first commit of a connection syncs the log's folder besides the
    // log; paid here, a capture just after the opening syncs the log alone.
    if (store->reader_) {
      auto guard = store->lock();
      if (auto synced = sqlite::sync_log(store->connection_); !synced.ok()) {
        log::debug(log::target::kStorage, "the log is synced by the first commit: {}", synced.error().full());
      }
    }
    store->run_housekeeping();
    if (store->checkpoints_) {
      const std::uint64_t turns = store->lock_turns_.load(std::memory_order_relaxed);
      QuenvaleStore* warmed = store.get();
      warmed->warm_up_ =
          std::jthread([warmed, turns](const std::stop_token& stop) { warmed->warm_up_writer(stop, turns); });
    }
  }
  return store;
}

// A store just opened has nothing compiled and none of the file in its page
// cache: its first capture compiled its statements with their triggers
// (which open the search index and read its settings) and read every page
// on its way, at about twice what a later one costs. That is done here
// ahead of it, on the store's connection, only reading: each step holds the
// lock for a moment and waits for no other connection's lock, and the first
// call of the store ends it, since that call's own statements warm the
// connection from then on.
void QuenvaleStore::warm_up_writer(const std::stop_token& stop, std::uint64_t turns) {
  const auto alone = [&] { return !stop.stop_requested() && lock_turns_.load(std::memory_order_relaxed) == turns; };
  // False once the warm-up is to end; a step that fails is only logged.
  const auto step = [&](const std::function<Status()>& work) {
    if (!alone()) return false;
    // Not lock(): a warm-up is no call of the store's, and it must not put
    // off the background run, which waits for the calls to stop. A lock
    // held by anyone else ends it too, so it never waits.
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock() || !alone()) return false;
    if (!connection_.set_busy_timeout(std::chrono::milliseconds(0)).ok()) return false;
    const Status done = work();
    if (auto restored = connection_.set_busy_timeout(kBusyTimeout); !restored.ok()) {
      log::warn(log::target::kStorage, "restore the sqlite busy timeout: {}", restored.error().full());
    }
    if (!done.ok()) log::debug(log::target::kStorage, "warm-up step of the store skipped: {}", done.error().full());
    return true;
  };
  for (const std::string_view sql : store_facade::capture_statements()) {
    if (!step([&]() -> Status {
          QV_TRY(auto kept, connection_.prepare_kept(sql));
          return {};
        })) {
      return;
    }
  }
  // A capture made now, into the Inbox of the Space a quick capture goes to.
  const std::string now = now_text();
  for (const std::string_view sql : store_facade::capture_page_probes()) {
    if (!step([&]() -> Status {
          QV_TRY(auto probe, connection_.prepare(sql));
          if (probe.parameter_count() >= 1) QV_CHECK(probe.bind(1, now));
          if (probe.parameter_count() >= 2) QV_CHECK(probe.bind(2, kGeneralSpaceId));
          QV_TRY(bool row, probe.step());
          static_cast<void>(row);
          return {};
        })) {
      return;
    }
  }
}

void QuenvaleStore::open_reader() {
  auto opened = [this]() -> Result<std::optional<sqlite::Connection>> {
    {
      // A reader beside a writer without WAL would hold up the writer's commit instead.
      auto guard = lock();
      QV_TRY(auto stmt, connection_.prepare("pragma journal_mode"));
      QV_TRY(bool has_row, stmt.step());
      if (!has_row) return std::optional<sqlite::Connection>();
      QV_TRY(auto mode, stmt.text(0));
      if (support::text::to_lower_ascii(mode) != "wal") return std::optional<sqlite::Connection>();
    }
    QV_TRY(auto reader, sqlite::Connection::open_reader(*database_path_));
    QV_CHECK(reader.set_busy_timeout(kBusyTimeout));
    return std::optional<sqlite::Connection>(std::move(reader));
  }();
  if (!opened.ok()) {
    log::warn(log::target::kStorage, "reads share the store's connection: open sqlite reader: {}",
              opened.error().full());
    return;
  }
  reader_ = std::move(opened).value();
  open_insights_cache();
  checkpoints_ = std::make_unique<Checkpoints>(connection_.handle(), *database_path_, [this] { insights_changed(); });
}

Status QuenvaleStore::migrate_locked() {
  QV_CHECK(validate_local_schema_migration_list(local_schema_migrations()));

  // The gate comes before the journal-mode switch so that a file from a
  // newer program is refused without being touched.
  QV_TRY_CTX(const std::int64_t version, read_user_version(connection_), "read local sqlite schema version");
  if (version > kSupportedSchemaVersion) {
    return support::make_error(
        fmt::format("local database schema version {} requires a newer Quenvale version; this client supports "
                    "schema version {}",
                    version, kSupportedSchemaVersion));
  }

  {
    QV_TRY_CTX(auto stmt, connection_.prepare("pragma journal_mode = WAL"), "enable sqlite WAL journal mode");
    QV_TRY_CTX(bool has_row, stmt.step(), "enable sqlite WAL journal mode");
    if (has_row) {
      QV_TRY_CTX(auto mode, stmt.text(0), "enable sqlite WAL journal mode");
      log::debug(log::target::kStorage, "SQLite connection configured journal_mode={}", mode);
    }
  }

  // A file in order is only read: opening writes nothing, so it works on a
  // full disk and never waits for another process's write lock.
  if (version == kSupportedSchemaVersion) {
    QV_TRY_CTX(bool needed, schema_needs_changes_locked(), "check local schema");
    if (!needed) return {};
  }

  const auto& baseline = baseline_local_schema_migration();
  if (version < kSupportedSchemaVersion && database_path_) {
    QV_TRY_CTX(bool has_objects, has_own_schema_objects(connection_), "inspect local sqlite schema objects");
    if (has_objects) {
      QV_TRY(auto snapshot,
             store_facade::snapshot_before_schema_upgrade(connection_, *database_path_, version, clock_->now()));
      log::info(log::target::kStorage, "local schema rollback snapshot written path={}",
                support::paths::display(snapshot));
    }
  }

  QV_TRY_CTX(const bool ledger_damaged, ledger_is_damaged(connection_), "check local schema migrations ledger");
  QV_TRY(auto tx, sqlite::begin_write(connection_, "local schema migration transaction"));
  if (ledger_damaged) {
    QV_CHECK(drop_damaged_ledger(connection_), "rebuild the damaged local schema migrations ledger");
  }
  QV_CHECK(store_facade::ensure_migration_ledger(connection_, *clock_, version));
  QV_CHECK(baseline.apply(connection_, *clock_));
  // Each later migration runs once, when the file predates it, and again
  // when what it made has gone missing.
  const auto later = local_schema_migrations().subspan(1);
  for (const auto& migration : later) {
    bool due = migration.version > version;
    if (!due && migration.needs_changes != nullptr) {
      QV_TRY_CTX(due, migration.needs_changes(connection_), fmt::format("check local schema {}", migration.name));
    }
    if (due) QV_CHECK(migration.apply(connection_, *clock_), fmt::format("apply local schema {}", migration.name));
  }
  if (version < kSupportedSchemaVersion) {
    for (const auto& migration : local_schema_migrations()) {
      if (migration.version <= version) continue;
      QV_CHECK(store_facade::record_local_schema_migration(connection_, *clock_, migration.version, migration.name,
                                                           migration.checksum()));
    }
    // A pragma takes no bound parameters; the value is our own constant.
    QV_CHECK(connection_.execute(fmt::format("pragma user_version = {}", kSupportedSchemaVersion)),
             fmt::format("record local sqlite schema version {}", kSupportedSchemaVersion));
  }
  QV_CHECK(sqlite::commit_write(tx, "local schema migration transaction"));
  if (ledger_damaged) {
    log::warn(log::target::kStorage,
              "local schema migration ledger was damaged (its pages do not read); rebuilt from schema version {}",
              version);
  }
  return {};
}

Result<bool> QuenvaleStore::schema_needs_changes_locked() {
  // One read transaction, so every check sees the same state of the file.
  QV_TRY(auto read, sqlite::Transaction::begin(connection_, sqlite::TransactionBehavior::deferred));
  QV_TRY(bool ledger, store_facade::migration_ledger_needs_changes(connection_));
  if (ledger) return true;
  for (const auto& migration : local_schema_migrations().subspan(1)) {
    if (migration.needs_changes == nullptr) continue;
    QV_TRY(bool needed, migration.needs_changes(connection_));
    if (needed) return true;
  }
  return store_facade::baseline_schema_needs_changes(connection_);
}

void QuenvaleStore::run_housekeeping() {
  // An interrupted import switch is settled first: until it is, the staging
  // folder holds attachment files that the database may name.
  const auto data_root = assets::data_root_of(*database_path_);
  auto recovered = assets::import_switch::recover(data_root, [this] { return committed_import_switch(); });
  if (!recovered.ok()) {
    log::error(log::target::kAssets, "backup import recovery during profile open failed: {}", recovered.error().full());
  } else if (*recovered != assets::import_switch::Recovery::busy) {
    assets::work_files::remove_dead_data_folder_leftovers(data_root, clock_->now());
  }
  assets::work_files::remove_dead_temp_folders(assets::work_files::system_temp_folder());
  // The attachment and thumbnail walks cost seconds on a large store: they
  // run in the background of the program's store (start_background_housekeeping).
}

}  // namespace quenvale::core
