/*
 * Keeps sets of keys and a table of archive entries in SQLite, and answers which are duplicate,
 * missing or wrongly listed. Building an index creates the tables, opens a transaction and
 * prepares the statements that later calls reuse. Those calls take the index's mutex around their
 * use of the connection, and rebind a shared statement before running it. Uniqueness is left to
 * the tables: an insert that conflicts is ignored and shows up as no changed row. `entry_from`
 * alone keeps a position between calls, and writes to the entries drop it.
 */
#include "backup/archive/scratch_index.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/sqlite/sqlite.hpp"

namespace quenvale::backup::archive {

namespace sqlite = core::sqlite;

namespace {

// The page cache is what the index costs in memory, whatever it holds.
constexpr std::string_view kSetup = R"sql(
pragma journal_mode = off;
pragma synchronous = off;
pragma locking_mode = exclusive;
pragma temp_store = file;
pragma cache_size = -4096;
create table entries (
  id integer primary key,
  name text not null unique,
  asset integer not null,
  sha256 text,
  size integer,
  listed integer not null default 0
);
create table keys (
  kind integer not null,
  key text not null,
  primary key (kind, key)
) without rowid;
begin;
)sql";

// `entries.listed`: no checksum line named the entry, one named it with its
// digest, one named it with another, or more than one named it.
constexpr int kListedNo = 0;
// The `mark` statement writes 1, 2 and 3 as literals, so these constants have to change together
// with its SQL. The value 2, a digest that differs, is used only there.
constexpr int kListedMatching = 1;
constexpr int kListedAgain = 3;

}  // namespace

// `connection` comes first so that it is destroyed last, after the statements prepared on it. The
// order of the members is also the order in which `start` fills them.
struct ScratchIndex::Impl {
  sqlite::Connection connection;
  sqlite::Statement insert_key;
  sqlite::Statement insert_entry;
  sqlite::Statement insert_digested;
  sqlite::Statement set_digest;
  sqlite::Statement find_entry;
  sqlite::Statement mark;
  sqlite::Statement find_key;
  sqlite::Statement entry_from;
  // Recursive: a visit of `for_each_asset_entry` looks entries up.
  std::unique_ptr<std::recursive_mutex> mutex = std::make_unique<std::recursive_mutex>();
  // `entry_from` is left on the row it answered last, when it answered one,
  // so asking for the entry after it steps on instead of looking it up.
  std::optional<std::int64_t> entry_from_at{};

  // A write to the entries ends that reading: the next asking looks up.
  void end_entry_walk() {
    if (!entry_from_at) return;
    entry_from.reset();
    entry_from_at.reset();
  }

  // Tells whether the statement altered a row; an "insert or ignore" that met a conflict leaves
  // the count at 0. The caller must hold the mutex through both steps, or another thread's write
  // could replace the count in between.
  Result<bool> changed(sqlite::Statement& stmt) {
    QV_CHECK(stmt.run());
    return connection.changes() > 0;
  }
};

namespace {

template <class... Args>
Status bind_fresh(sqlite::Statement& stmt, const Args&... args) {
  // SQLite refuses to bind a statement that was stepped and not reset, and lookups here leave
  // theirs on a row. Resetting first means no caller has to tidy up after the previous one.
  stmt.reset();
  return stmt.bind_all(args...);
}

// A fault of the index names it: the archive's own faults name themselves.
// One reading may use the index from two threads: each call holds it whole.
template <class Impl, class F>
auto noted(Impl& impl, F&& body) -> decltype(body()) {
  // The lock lasts until the result is built, so a body may run a statement and read its columns
  // without another thread rebinding it.
  const std::lock_guard lock(*impl.mutex);
  auto r = body();
  if (!r.ok()) return std::move(r).error().context("use backup scratch index");
  return r;
}

}  // namespace

Result<ScratchIndex> ScratchIndex::create_in(const std::filesystem::path& folder, std::string_view name) {
  QV_TRY_CTX(auto connection, sqlite::Connection::open(folder / std::string(name)), "create backup scratch index");
  return start(std::move(connection));
}

Result<ScratchIndex> ScratchIndex::in_memory() {
  QV_TRY_CTX(auto connection, sqlite::Connection::open_in_memory(), "create backup scratch index");
  return start(std::move(connection));
}

Result<ScratchIndex> ScratchIndex::start(sqlite::Connection connection) {
  // The tables have to exist before the statements below are prepared, since SQLite resolves table
  // and column names while preparing.
  QV_CHECK(connection.execute(kSetup), "create backup scratch index");
  const auto prepare = [&connection](std::string_view sql) -> Result<sqlite::Statement> {
    auto stmt = connection.prepare(sql);
    if (!stmt.ok()) return std::move(stmt).error().context("prepare backup scratch index");
    return stmt;
  };
  QV_TRY(auto insert_key, prepare("insert or ignore into keys (kind, key) values (?1, ?2)"));
  QV_TRY(auto insert_entry, prepare("insert or ignore into entries (id, name, asset) values (?1, ?2, ?3)"));
  QV_TRY(auto insert_digested, prepare("insert or ignore into entries (id, name, asset, sha256, size) "
                                       "values (?1, ?2, ?3, ?4, ?5)"));
  QV_TRY(auto set_digest, prepare("update entries set sha256 = ?2, size = ?3 where id = ?1"));
  QV_TRY(auto find_entry, prepare("select id, asset, sha256, size from entries where name = ?1"));
  QV_TRY(auto find_key, prepare("select 1 from keys where kind = ?1 and key = ?2"));
  // An entry already marked, or one before `?3` other than `?4`, becomes 3; otherwise an equal
  // digest gives 1 and the rest 2. With `?3` = 6, entry 4 goes straight to 3 though its own column
  // is still 0, while entry 6 is judged by its digest. An entry without a digest gets 2, because
  // comparing with null is not true.
  QV_TRY(auto mark, prepare("update entries set listed = iif(listed != 0 or (id < ?3 and name != ?4), 3, "
                            "iif(sha256 = ?2, 1, 2)) where name = ?1 returning listed"));
  // The third column tells a null digest apart, so `entry_from` reads the text only when there is
  // one.
  QV_TRY(auto entry_from, prepare("select id, name, sha256 is null, sha256 from entries where id >= ?1 order by id"));
  // The statements share one type, so two swapped here would still compile: keep this list in the
  // order of the fields of `Impl`.
  return ScratchIndex(std::make_unique<Impl>(
      Impl{std::move(connection), std::move(insert_key), std::move(insert_entry), std::move(insert_digested),
           std::move(set_digest), std::move(find_entry), std::move(mark), std::move(find_key), std::move(entry_from)}));
}

ScratchIndex::ScratchIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScratchIndex::ScratchIndex(ScratchIndex&&) noexcept = default;
ScratchIndex& ScratchIndex::operator=(ScratchIndex&&) noexcept = default;
ScratchIndex::~ScratchIndex() = default;

Result<bool> ScratchIndex::insert(Set set, std::string_view key) {
  return noted(*impl_, [&]() -> Result<bool> {
    auto& s = *impl_;
    // The set's number is part of the primary key, so the same text can stand in two sets without
    // a clash.
    QV_CHECK(bind_fresh(s.insert_key, static_cast<std::int64_t>(set), key));
    return s.changed(s.insert_key);
  });
}

Result<bool> ScratchIndex::add_entry(std::size_t index, std::string_view name, bool asset) {
  return noted(*impl_, [&]() -> Result<bool> {
    auto& s = *impl_;
    s.end_entry_walk();
    // "Or ignore" covers the primary key as well as the name, so a repeated index also gives false
    // and leaves the first entry as it was.
    QV_CHECK(bind_fresh(s.insert_entry, static_cast<std::int64_t>(index), name, asset));
    return s.changed(s.insert_entry);
  });
}

Result<bool> ScratchIndex::add_entry(std::size_t index, std::string_view name, bool asset, std::string_view sha256_hex,
                                     std::uint64_t size) {
  return noted(*impl_, [&]() -> Result<bool> {
    auto& s = *impl_;
    s.end_entry_walk();
    // SQLite integers are signed 64-bit; `asset_entry` casts the size back, which restores the
    // same unsigned value.
    QV_CHECK(bind_fresh(s.insert_digested, static_cast<std::int64_t>(index), name, asset, sha256_hex,
                        static_cast<std::int64_t>(size)));
    return s.changed(s.insert_digested);
  });
}

Status ScratchIndex::set_entry_digest(std::size_t index, std::string_view sha256_hex, std::uint64_t size) {
  return noted(*impl_, [&]() -> Status {
    auto& s = *impl_;
    s.end_entry_walk();
    // This only updates: an index that was not added matches no row, and no entry is created for
    // it.
    QV_CHECK(bind_fresh(s.set_digest, static_cast<std::int64_t>(index), sha256_hex, static_cast<std::int64_t>(size)));
    return s.set_digest.run();
  });
}

Result<bool> ScratchIndex::has_entry(std::string_view name) {
  return noted(*impl_, [&]() -> Result<bool> {
    auto& s = *impl_;
    QV_CHECK(bind_fresh(s.find_entry, name));
    return s.find_entry.step();
  });
}

Result<std::optional<ScratchIndex::AssetEntry>> ScratchIndex::asset_entry(std::string_view name) {
  return noted(*impl_, [&]() -> Result<std::optional<AssetEntry>> {
    auto& s = *impl_;
    QV_CHECK(bind_fresh(s.find_entry, name));
    QV_TRY(const bool found, s.find_entry.step());
    if (!found) return std::optional<AssetEntry>();
    QV_TRY(const auto asset, s.find_entry.integer(1));
    // An entry that exists but is not an asset is answered like an unknown name; `has_entry` tells
    // the two apart.
    if (asset == 0) return std::optional<AssetEntry>();
    AssetEntry out;
    QV_TRY(const auto id, s.find_entry.integer(0));
    out.index = static_cast<std::size_t>(id);
    QV_TRY(out.sha256, s.find_entry.text(2));
    QV_TRY(const auto size, s.find_entry.integer(3));
    out.size = static_cast<std::uint64_t>(size);
    return std::optional<AssetEntry>(std::move(out));
  });
}

Status ScratchIndex::for_each_asset_entry(
    const std::function<Status(std::string_view name, std::size_t index)>& visit) {
  // The walk has a statement of its own, so lookups made by `visit` on the shared statements do
  // not move it. The lock is taken for each step and column read and is free while `visit` runs.
  // An error from `visit` ends the walk and is passed on without the index's context.
  QV_TRY(auto stmt, noted(*impl_, [&] {
           return impl_->connection.prepare("select name, id from entries where asset = 1 order by id");
         }));
  for (;;) {
    QV_TRY(const bool row, noted(*impl_, [&] { return stmt.step(); }));
    if (!row) return {};
    QV_TRY(const auto name, noted(*impl_, [&] { return stmt.text(0); }));
    QV_TRY(const auto id, noted(*impl_, [&] { return stmt.integer(1); }));
    QV_CHECK(visit(name, static_cast<std::size_t>(id)));
  }
}

Result<std::optional<std::string>> ScratchIndex::first_asset_entry_missing_from(Set set, ScratchIndex& other) {
  QV_TRY(auto stmt, noted(*impl_, [&] {
           return impl_->connection.prepare("select name from entries where asset = 1 order by name");
         }));
  for (;;) {
    QV_TRY(const bool row, noted(*impl_, [&] { return stmt.step(); }));
    if (!row) return std::optional<std::string>();
    QV_TRY(auto name, noted(*impl_, [&] { return stmt.text(0); }));
    // Names come from this index and are looked up in `other`, one at a time. The lock on this
    // index is released before the one on `other` is taken, so the two are not held together by
    // this call.
    QV_TRY(const bool held, noted(*other.impl_, [&]() -> Result<bool> {
             auto& o = *other.impl_;
             QV_CHECK(bind_fresh(o.find_key, static_cast<std::int64_t>(set), name));
             return o.find_key.step();
           }));
    if (!held) return std::optional<std::string>(std::move(name));
  }
}

Result<std::optional<std::string>> ScratchIndex::first_asset_entry_missing_from(Set set) {
  return noted(*impl_, [&]() -> Result<std::optional<std::string>> {
    // With names and keys in one database a single query does the comparison, under one hold of
    // the lock.
    QV_TRY(auto stmt, impl_->connection.prepare(
                          "select name from entries where asset = 1 and not "
                          "exists (select 1 from keys where kind = ?1 and key = entries.name) order by name limit 1"));
    QV_CHECK(stmt.bind_all(static_cast<std::int64_t>(set)));
    QV_TRY(const bool row, stmt.step());
    if (!row) return std::optional<std::string>();
    QV_TRY(auto name, stmt.text(0));
    return std::optional<std::string>(std::move(name));
  });
}

Result<std::optional<ScratchIndex::ListedEntry>> ScratchIndex::entry_from(std::size_t from) {
  return noted(*impl_, [&]() -> Result<std::optional<ListedEntry>> {
    auto& s = *impl_;
    const auto wanted = static_cast<std::int64_t>(from);
    // The ids are unique: the row after the one answered last is the first
    // at or after its id plus one.
    if (!s.entry_from_at || *s.entry_from_at + 1 != wanted) {
      // Any other index needs a fresh lookup. With entries 4 and 7, asking for 5 after 4 was
      // answered steps on to 7; asking for 6 next does not match 7 + 1, so it binds again and
      // finds 7 once more.
      s.entry_from_at.reset();
      QV_CHECK(bind_fresh(s.entry_from, wanted));
    }
    // Forgotten before stepping, so a failure in the step or in reading a column leaves no
    // position behind and the next call looks up afresh.
    s.entry_from_at.reset();
    QV_TRY(const bool row, s.entry_from.step());
    if (!row) {
      s.entry_from.reset();
      return std::optional<ListedEntry>();
    }
    ListedEntry out;
    QV_TRY(const auto id, s.entry_from.integer(0));
    out.index = static_cast<std::size_t>(id);
    QV_TRY(out.name, s.entry_from.text(1));
    QV_TRY(const auto no_digest, s.entry_from.integer(2));
    if (no_digest == 0) {
      QV_TRY(out.sha256, s.entry_from.text(3));
    }
    // The id of the row found is kept, not the index asked for, since the two differ where ids
    // have gaps.
    s.entry_from_at = id;
    return std::optional<ListedEntry>(std::move(out));
  });
}

Result<ScratchIndex::Mark> ScratchIndex::mark_listed(std::string_view name, std::string_view sha256_hex,
                                                     std::size_t listed_before, std::string_view except) {
  return noted(*impl_, [&]() -> Result<Mark> {
    auto& s = *impl_;
    // The mark changes rows of the table that `entry_from` may be reading, so that walk ends
    // first.
    s.end_entry_walk();
    QV_CHECK(bind_fresh(s.mark, name, sha256_hex, static_cast<std::int64_t>(listed_before), except));
    QV_TRY(const bool row, s.mark.step());
    // Names are unique, so there is at most one row; none means that no entry has the name.
    if (!row) return Mark::unknown;
    QV_TRY(const auto listed, s.mark.integer(0));
    s.mark.reset();
    // `first` covers a matching digest and a differing one alike. The mismatch stays in the
    // `listed` column and comes out later through `first_unlisted_entry`.
    return listed == kListedAgain ? Mark::again : Mark::first;
  });
}

Result<std::optional<ScratchIndex::UnlistedEntry>> ScratchIndex::first_unlisted_entry(std::string_view except,
                                                                                      std::size_t from) {
  return noted(*impl_, [&]() -> Result<std::optional<ScratchIndex::UnlistedEntry>> {
    // Everything but a single matching mark counts: 0 is reported as missing, while 2 and 3 are
    // both reported as different. Entries below `from` are not looked at, so the caller must have
    // accounted for them by other means.
    QV_TRY(auto stmt, impl_->connection.prepare(fmt::format("select name, listed from entries where id >= ?2 and "
                                                            "listed != {} and name != ?1 order by name limit 1",
                                                            kListedMatching)));
    QV_CHECK(stmt.bind_all(except, static_cast<std::int64_t>(from)));
    QV_TRY(const bool row, stmt.step());
    if (!row) return std::optional<UnlistedEntry>();
    QV_TRY(auto name, stmt.text(0));
    QV_TRY(const auto listed, stmt.integer(1));
    return std::optional<UnlistedEntry>(
        UnlistedEntry{std::move(name), listed == kListedNo ? Listing::missing : Listing::different});
  });
}

}  // namespace quenvale::backup::archive
