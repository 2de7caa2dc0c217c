// Spaces and Space Types: the name rules, the lookups other modules share,
// the two list queries and the eleven store methods. Each mutation writes its
// change and its journal row in one transaction, so a failed journal insert
// never leaves an unjournalled change behind; the read-back follows the commit.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/record_rows.hpp"
#include "core/store.hpp"
#include "core/store_facade/journalled_write.hpp"
#include "core/store_facade/on_connection.hpp"
#include "core/sync_apply/sync_apply.hpp"
#include "support/ids.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quenvale::core {

namespace store_facade {

namespace {

// Error texts for one kind of name, so Spaces and Space Types share the same checks in
// validate_name but report them in their own words. The last text needs a {} placeholder, which is
// filled with the character limit.
struct NameMessages {
  std::string_view too_long;
  std::string_view empty;
  std::string_view too_many_characters;
};

constexpr NameMessages kSpaceNameMessages{"space name is too long", "space name cannot be empty",
                                          "space name cannot be longer than {} characters"};
constexpr NameMessages kSpaceTypeNameMessages{"space type name is too long", "space type name cannot be empty",
                                              "space type name cannot be longer than {} characters"};

// Returns two forms of the name: the trimmed text as typed, kept for display, and a lower-cased
// copy used for duplicate checks. For instance "  Work " gives name "Work" and normalized_name
// "work". The checks run in order, so a blank name fails as empty and not for its length.
Result<ValidatedName> validate_name(std::string_view name, const NameMessages& messages) {
  // The byte limit applies to the raw input, surrounding blanks included, and comes first so that
  // trimming and counting work on a string of bounded size.
  if (name.size() > kMaxNameBytes) return Error(std::string(messages.too_long));
  std::string trimmed = support::text::trim(name);
  if (trimmed.empty()) return Error(std::string(messages.empty));
  if (support::text::scalar_count(trimmed) > kMaxNameCharacters) {
    // The format text comes from a struct field and not from a literal at the call, so fmt can't
    // check it at compile time and needs fmt::runtime. A malformed text would throw here when the
    // message is built.
    return Error(fmt::format(fmt::runtime(messages.too_many_characters), kMaxNameCharacters));
  }
  std::string normalized = support::text::to_lower_full(trimmed);
  return ValidatedName{std::move(trimmed), std::move(normalized)};
}

// Steps the statement once and maps that row, so the SQL should match on a unique key; further
// rows would go unread. The caller supplies the row type and the mapper, and a failure at any
// stage carries the same context text.
template <class T, class Map>
Result<std::optional<T>> find_one(sqlite::Connection& connection, std::string_view sql, std::string_view id, Map map,
                                  std::string_view context) {
  const std::string ctx(context);
  // Kept compiled: every capture looks its Space up, and compiling the
  // lookup cost it more than running it.
  QV_TRY_CTX(auto stmt, connection.prepare_kept(sql), ctx);
  QV_CHECK(stmt.bind_all(id), ctx);
  QV_TRY_CTX(bool found, stmt.step(), ctx);
  // A missing row is a success holding an empty optional. Callers can then tell "no such id" from
  // a database failure and choose their own message or fallback.
  if (!found) return std::optional<T>();
  QV_TRY_CTX(auto value, map(stmt), ctx);
  return std::optional<T>(std::move(value));
}

// Whether a row other than `own_id` already holds the name; the SQL picks
// the comparison (normalized column for Spaces, lower(name) for Space Types).
Result<bool> name_taken(sqlite::Connection& connection, std::string_view sql, std::string_view normalized,
                        std::string_view own_id, std::string_view context) {
  // The loop goes on past the record's own row, so renaming "Work" to "WORK" finds only itself and
  // reports the name as free. A create passes an empty own_id, which excludes no existing record.
  // The SQL has to return an id column, as it is read by name below.
  const std::string ctx(context);
  QV_TRY_CTX(auto stmt, connection.prepare(sql), ctx);
  QV_CHECK(stmt.bind_all(normalized), ctx);
  for (;;) {
    QV_TRY_CTX(bool has_row, stmt.step(), ctx);
    if (!has_row) return false;
    QV_TRY_CTX(auto id, stmt.text("id"), ctx);
    if (id != own_id) return true;
  }
}

// Collects the mapped rows in the order the SQL gives them. The first error ends the call, so a
// caller gets the full list or an error and not a shortened list.
template <class T, class Map>
Result<std::vector<T>> run_list(sqlite::Connection& connection, std::string_view sql, Map map,
                                std::string_view prepare_ctx, std::string_view query_ctx, std::string_view map_ctx) {
  QV_TRY_CTX(auto stmt, connection.prepare(sql), std::string(prepare_ctx));
  std::vector<T> out;
  // The first step is where the query starts running, so its failure is reported under query_ctx.
  // A failure while fetching the second row or a later one is reported under map_ctx, as is a row
  // that can't be mapped.
  for (bool first = true;; first = false) {
    auto has_row = stmt.step();
    if (!has_row.ok()) return std::move(has_row).error().context(std::string(first ? query_ctx : map_ctx));
    // With no matching rows the first step ends here and the result is an empty vector, not an
    // error.
    if (!has_row.value()) return out;
    QV_TRY_CTX(auto value, map(stmt), std::string(map_ctx));
    out.push_back(std::move(value));
  }
}

using sqlite::run_write;

}  // namespace

// Needs no connection, so the store methods call it before they take the lock and turn down a bad
// name without opening a transaction.
Result<ValidatedName> validate_space_name(std::string_view name) { return validate_name(name, kSpaceNameMessages); }

Result<ValidatedName> validate_space_type_name(std::string_view name) {
  return validate_name(name, kSpaceTypeNameMessages);
}

Result<Space> space_from_row(const sqlite::Statement& row) { return records::record_from_row<Space>(row); }

Result<SpaceType> space_type_from_row(const sqlite::Statement& row) { return records::record_from_row<SpaceType>(row); }

const std::string_view kSpaceByIdSql = "select * from spaces where id = ?1";

// Status is not part of the lookup, so an archived Space is returned as well. Callers that need a
// usable one go through require_active_space.
Result<std::optional<Space>> find_space(sqlite::Connection& connection, std::string_view id) {
  return find_one<Space>(connection, kSpaceByIdSql, id, space_from_row, "find space");
}

Result<std::optional<SpaceType>> find_space_type(sqlite::Connection& connection, std::string_view id) {
  return find_one<SpaceType>(connection, "select * from space_types where id = ?1", id, space_type_from_row,
                             "find space type");
}

// Turns the optional from find_space into an error and adds the status check, with separate
// messages for a missing Space and an archived one.
Result<Space> require_active_space(sqlite::Connection& connection, std::string_view id) {
  QV_TRY(auto space, find_space(connection, id));
  if (!space) return Error("space not found");
  if (space->status != SpaceStatus::active) return Error("space is archived");
  return std::move(*space);
}

Result<SpaceType> require_active_space_type(sqlite::Connection& connection, std::string_view id) {
  QV_TRY(auto type, find_space_type(connection, id));
  if (!type) return Error("space type not found");
  if (type->status != SpaceStatus::active) return Error("space type is archived");
  return std::move(*type);
}

// Steps of ten leave room to place a type between two others later. With a largest value of 40 the
// result is 50; on an empty table max() is null, coalesce makes it 0 and the result is 10.
// Archived types count too, so a restored type doesn't share its place with one added meanwhile.
Result<std::int64_t> next_space_type_sort_order(sqlite::Connection& connection) {
  constexpr std::string_view ctx = "query next space type sort order";
  QV_TRY_CTX(auto stmt, connection.prepare("select coalesce(max(sort_order), 0) from space_types"), std::string(ctx));
  QV_TRY_CTX(bool has_row, stmt.step(), std::string(ctx));
  // An aggregate without group by yields one row even for an empty table, so this branch is a
  // guard and not the empty case.
  if (!has_row) return Error(std::string(ctx));
  QV_TRY_CTX(auto largest, stmt.integer(0), std::string(ctx));
  return largest + 10;
}

// Maps an id with no stored type to the fallback type's id. The test is existence and not status,
// so the id of an archived type is returned unchanged.
Result<std::string> space_type_id_or_other(sqlite::Connection& connection, std::string_view id) {
  QV_TRY(auto type, find_space_type(connection, id));
  return type ? std::string(id) : std::string(kOtherSpaceTypeId);
}

// A system row keeps its fixed name and sort order whatever the record says:
// the baseline re-seeds them on every opening, and a snapshot or backup that
// renamed one could otherwise collide with a custom type and stop the store
// from opening.
Status upsert_space_type(sqlite::Connection& connection, const SpaceType& type) {
  // Read first because the flag check needs the stored row. When there is none, the record is
  // inserted with its own name, sort order and flag.
  QV_TRY(auto existing, find_space_type(connection, type.id));
  // The flag decides below whether name and sort order may change, so a record that could flip it
  // would get round that protection.
  if (existing && existing->is_system != type.is_system) return Error("space type system flag cannot be changed");
  // In the update part space_types means the stored row and excluded the incoming one. If a system
  // row holds "Work" at 10 and the record says "Job" at 90 and archived, the row stays "Work" at
  // 10 but becomes archived. created_at is not in the list, so the stored creation time survives.
  constexpr std::string_view kUpsert =
      "on conflict(id) do update set "
      "name = case when space_types.is_system != 0 then space_types.name else excluded.name end, "
      "sort_order = case when space_types.is_system != 0 then space_types.sort_order "
      "else excluded.sort_order end, "
      "status = excluded.status, is_system = excluded.is_system, updated_at = excluded.updated_at, "
      "archived_at = excluded.archived_at";
  return sqlite::run_write_values(connection, records::insert_sql<SpaceType>("insert", {}, kUpsert),
                                  "upsert space type", records::row_values(type));
}

// System Spaces come first, since is_system sorts descending. The rest go by normalized name, so
// "beta" sorts after "Alpha" whatever the case, and creation time settles ties.
Result<std::vector<Space>> query_spaces(sqlite::Connection& connection, bool include_archived) {
  const std::string_view sql = include_archived
                                   ? "select * from spaces order by is_system desc, normalized_name asc, created_at asc"
                                   : "select * from spaces where status = 'active' "
                                     "order by is_system desc, normalized_name asc, created_at asc";
  return run_list<Space>(connection, sql, space_from_row, "prepare spaces query", "query spaces", "map spaces");
}

// sort_order decides the sequence, and the name settles it between types that share a value.
Result<std::vector<SpaceType>> query_space_types(sqlite::Connection& connection, bool include_archived) {
  const std::string_view sql = include_archived
                                   ? "select * from space_types order by sort_order asc, name asc"
                                   : "select * from space_types where status = 'active' order by sort_order asc, "
                                     "name asc";
  return run_list<SpaceType>(connection, sql, space_type_from_row, "prepare space types query", "query space types",
                             "map space types");
}

}  // namespace store_facade

// ---- Store methods ------------------------------------------------------------

namespace {

using namespace store_facade;  // NOLINT(google-build-using-namespace)

// Neither name lookup filters on status, so an archived record still holds its name against
// creates and renames. Both select the whole row, which gives name_taken the id it compares.
constexpr std::string_view kSpaceByNameSql = "select * from spaces where normalized_name = ?1";
constexpr std::string_view kSpaceTypeByNameSql = "select * from space_types where lower(name) = ?1";

// A new record's journal payload is its record without the archive time:
// nothing is created archived.
template <class R>
nlohmann::json create_payload(nlohmann::json (*to_value)(const R&), const R& record) {
  nlohmann::json payload = to_value(record);
  payload.erase("archivedAt");
  return payload;
}

}  // namespace

Result<std::vector<Space>> QuenvaleStore::list_spaces(bool include_archived) {
  // The guard lives until the function returns, so the rows are read and mapped while the lock on
  // the shared connection is held.
  auto guard = lock();
  return query_spaces(connection_, include_archived);
}

Result<std::vector<SpaceType>> QuenvaleStore::list_space_types(bool include_archived) {
  auto guard = lock();
  return query_space_types(connection_, include_archived);
}

// The record is built before the lock is taken, while the checks that depend on stored data run
// inside the transaction next to the insert. That way the type can't be archived, nor the name
// taken, by another call on this store between check and write.
Result<Space> QuenvaleStore::create_space_with_type(std::string_view name, std::string_view space_type_id) {
  QV_TRY(auto validated, validate_space_name(name));
  // Read once so that created_at and updated_at are equal on a new record.
  const std::string now = now_text();
  Space space;
  space.id = support::new_id("space");
  space.name = validated.name;
  space.space_type_id = std::string(space_type_id);
  space.created_at = now;
  space.updated_at = now;

  auto guard = lock();
  return create_journalled<Space>(
      connection_, *clock_, space.id, "create space transaction", "space not found after create",
      [&](JournalledWrite& write) -> Status {
        QV_CHECK(require_active_space_type(connection_, space_type_id));
        // The empty own id makes a match on any stored Space count as taken, as the new one has no
        // row yet.
        QV_TRY(bool taken,
               name_taken(connection_, kSpaceByNameSql, validated.normalized_name, {}, "find space by name"));
        if (taken) return Error("space name already exists");
        // normalized_name is a column of the table but not a field of the record, so it is named
        // as an extra column here and its value is passed after the record. The two must stay
        // paired, or the columns and values no longer match.
        QV_CHECK(write.run_values(records::insert_sql<Space>("insert", {"normalized_name"}), "create space",
                                  records::row_values(space, validated.normalized_name)));
        return write.journal(entity_type::kSpace, space.id, op_type::kSpaceCreate,
                             create_payload(&space_to_value, space));
      });
}

// Giving a Space its own name in different letter case is allowed, because the duplicate check
// skips the Space's own row.
Result<Space> QuenvaleStore::rename_space(std::string_view space_id, std::string_view name) {
  QV_TRY(auto validated, validate_space_name(name));
  const std::string now = now_text();

  auto guard = lock();
  return change_journalled<Space>(
      connection_, *clock_, space_id, "rename space transaction", "space not found after rename",
      [&](JournalledWrite& write, const Space& space) -> Status {
        if (space.is_system) return Error("system space cannot be renamed");
        QV_TRY(bool taken,
               name_taken(connection_, kSpaceByNameSql, validated.normalized_name, space.id, "find space by name"));
        if (taken) return Error("space name already exists");
        // Both name columns change in one statement. If normalized_name were left behind,
        // duplicate checks and the list order would still follow the old name.
        QV_CHECK(write.run("update spaces set name = ?1, normalized_name = ?2, updated_at = ?3 where id = ?4",
                           "rename space", validated.name, validated.normalized_name, now, space.id));
        // The space argument was loaded before the update, so its name is still the old one and
        // can be recorded as fromName.
        QV_CHECK(write.journal(entity_type::kSpace, space.id, op_type::kSpaceRename,
                               {{"fromName", space.name}, {"name", validated.name}, {"updatedAt", now}}));
        // Comes after the update and the journal row, and its status is the callback's result, so
        // a failure here fails the rename.
        return sync_apply::settle_after_local_rename(connection_, *clock_, entity_type::kSpace, space.id);
      });
}

// Changes which type a Space belongs to; the Space Type itself is not altered. System Spaces are
// refused.
Result<Space> QuenvaleStore::update_space_type(std::string_view space_id, std::string_view space_type_id) {
  const std::string now = now_text();

  auto guard = lock();
  return change_journalled<Space>(
      connection_, *clock_, space_id, "update space type transaction", "space not found after type update",
      [&](JournalledWrite& write, const Space& space) -> Status {
        if (space.is_system) return Error("system space type cannot be changed");
        // Checked inside the transaction, so a Space can't be pointed at a missing or archived
        // type.
        QV_TRY(auto type, require_active_space_type(connection_, space_type_id));
        QV_CHECK(write.run("update spaces set space_type_id = ?1, updated_at = ?2 where id = ?3", "update space type",
                           type.id, now, space.id));
        // Records the old type id along with the new one; the old one comes from the Space as
        // loaded before the update.
        return write.journal(entity_type::kSpace, space.id, op_type::kSpaceUpdateType,
                             {{"fromSpaceTypeId", space.space_type_id}, {"spaceTypeId", type.id}, {"updatedAt", now}});
      });
}

Result<Space> QuenvaleStore::archive_space(std::string_view space_id) {
  const std::string now = now_text();

  auto guard = lock();
  return change_journalled<Space>(
      connection_, *clock_, space_id, "archive space transaction", "space not found after archive",
      [&](JournalledWrite& write, const Space& space) -> Status {
        if (space.is_system) return Error("system space cannot be archived");
        // ?1 is bound once and used twice, so archived_at and updated_at carry the same time. The
        // row keeps its name and type, which is what lets restore_space bring it back with just a
        // status change.
        QV_CHECK(write.run("update spaces set status = 'archived', archived_at = ?1, updated_at = ?1 where id = ?2",
                           "archive space", now, space.id));
        return write.journal(entity_type::kSpace, space.id, op_type::kSpaceArchive, {{"archivedAt", now}});
      });
}

// Makes no duplicate check: creates and renames in this store count archived Spaces, so the name
// stayed reserved while this one was archived.
Result<Space> QuenvaleStore::restore_space(std::string_view space_id) {
  const std::string now = now_text();

  auto guard = lock();
  return change_journalled<Space>(
      connection_, *clock_, space_id, "restore space transaction", "space not found after restore",
      [&](JournalledWrite& write, const Space& space) -> Status {
        // archived_at is cleared together with the status, so an active Space carries no archive
        // time.
        QV_CHECK(write.run("update spaces set status = 'active', archived_at = null, updated_at = ?1 where id = ?2",
                           "restore space", now, space.id));
        return write.journal(entity_type::kSpace, space.id, op_type::kSpaceRestore, {{"restoredAt", now}});
      });
}

// Works like create_space_with_type, except that the record isn't complete until the callback
// runs, because its sort order depends on the types already stored.
Result<SpaceType> QuenvaleStore::create_space_type(std::string_view name) {
  QV_TRY(auto validated, validate_space_type_name(name));
  const std::string now = now_text();
  SpaceType type;
  type.id = support::new_id("space_type");
  type.name = validated.name;
  type.created_at = now;
  type.updated_at = now;

  auto guard = lock();
  return create_journalled<SpaceType>(
      connection_, *clock_, type.id, "create space type transaction", "space type not found after create",
      [&](JournalledWrite& write) -> Status {
        QV_TRY(bool taken,
               name_taken(connection_, kSpaceTypeByNameSql, validated.normalized_name, {}, "find space type by name"));
        if (taken) return Error("space type name already exists");
        // Has to come before the insert and the journal payload, since both are built from type
        // and would otherwise carry the default sort order. Reading the largest value under the
        // lock keeps two creates on this store from getting the same one.
        QV_TRY(type.sort_order, next_space_type_sort_order(connection_));
        QV_CHECK(
            write.run_values(records::insert_sql<SpaceType>("insert"), "create space type", records::row_values(type)));
        return write.journal(entity_type::kSpaceType, type.id, op_type::kSpaceTypeCreate,
                             create_payload(&space_type_to_value, type));
      });
}

// Follows the same steps as rename_space, but updates a single name column: the duplicate lookup
// for types computes lower(name) from it.
Result<SpaceType> QuenvaleStore::rename_space_type(std::string_view space_type_id, std::string_view name) {
  QV_TRY(auto validated, validate_space_type_name(name));
  const std::string now = now_text();

  auto guard = lock();
  return change_journalled<SpaceType>(
      connection_, *clock_, space_type_id, "rename space type transaction", "space type not found after rename",
      [&](JournalledWrite& write, const SpaceType& type) -> Status {
        if (type.is_system) return Error("system space type cannot be renamed");
        QV_TRY(bool taken, name_taken(connection_, kSpaceTypeByNameSql, validated.normalized_name, type.id,
                                      "find space type by name"));
        if (taken) return Error("space type name already exists");
        QV_CHECK(write.run("update space_types set name = ?1, updated_at = ?2 where id = ?3", "rename space type",
                           validated.name, now, type.id));
        QV_CHECK(write.journal(entity_type::kSpaceType, type.id, op_type::kSpaceTypeRename,
                               {{"fromName", type.name}, {"name", validated.name}, {"updatedAt", now}}));
        return sync_apply::settle_after_local_rename(connection_, *clock_, entity_type::kSpaceType, type.id);
      });
}

// Archives a type and moves its Spaces to the replacement in one transaction, so no Space is left
// on the archived type if a step fails. With Spaces a and b on the type, the journal gets three
// rows: the archive, then one type change for a and one for b.
Result<SpaceType> QuenvaleStore::archive_space_type(std::string_view space_type_id,
                                                    std::string_view replacement_space_type_id) {
  const std::string now = now_text();

  auto guard = lock();
  return change_journalled<SpaceType>(
      connection_, *clock_, space_type_id, "archive space type transaction", "space type not found after archive",
      [&](JournalledWrite& write, const SpaceType& type) -> Status {
        if (type.is_system) return Error("system space type cannot be archived");
        // Returns success before the replacement is looked at, so repeating the call writes
        // nothing, adds no journal row and keeps the first archive time.
        if (type.status == SpaceStatus::archived) return {};  // nothing moves
        QV_TRY(auto replacement, load_stored<SpaceType>(connection_, replacement_space_type_id));
        // The id comparison is needed as well as the status check: the type being archived is
        // still active at this point and would otherwise pass as its own replacement.
        if (replacement.id == type.id || replacement.status != SpaceStatus::active) {
          return Error("replacement space type must be active");
        }

        // The ids are gathered before the update, because afterwards nothing links these Spaces to
        // the old type. Archived Spaces are included, so a later restore doesn't bring one back on
        // an archived type. The inner block ends the statement before the writes start, and the id
        // order gives the journal rows a fixed sequence.
        std::vector<std::string> moved;
        {
          constexpr std::string_view kContext = "list spaces of archived space type";
          QV_TRY_CTX(auto stmt, connection_.prepare("select id from spaces where space_type_id = ?1 order by id"),
                     std::string(kContext));
          QV_CHECK(stmt.bind_all(type.id), std::string(kContext));
          for (;;) {
            QV_TRY_CTX(bool has_row, stmt.step(), std::string(kContext));
            if (!has_row) break;
            QV_TRY_CTX(auto space_id, stmt.text(0), std::string(kContext));
            moved.push_back(std::move(space_id));
          }
        }
        // Uses the same condition as the select above and runs in the same transaction, so it
        // changes exactly the Spaces listed in moved.
        QV_CHECK(write.run("update spaces set space_type_id = ?1, updated_at = ?2 where space_type_id = ?3",
                           "move spaces from archived space type", replacement.id, now, type.id));
        QV_CHECK(
            write.run("update space_types set status = 'archived', archived_at = ?1, updated_at = ?1 where id = ?2",
                      "archive space type", now, type.id));
        QV_CHECK(write.journal(entity_type::kSpaceType, type.id, op_type::kSpaceTypeArchive,
                               {{"archivedAt", now}, {"replacementSpaceTypeId", replacement.id}}));
        // Each move is journalled too, so that when two devices archive one type
        // at once, each Space ends where the later move put it on every device,
        // as with any field changed on two devices.
        for (const auto& space_id : moved) {
          // Has the same operation and fields as the entry update_space_type writes, so a move
          // caused by archiving reads like one made by hand.
          QV_CHECK(write.journal(entity_type::kSpace, space_id, op_type::kSpaceUpdateType,
                                 {{"fromSpaceTypeId", type.id}, {"spaceTypeId", replacement.id}, {"updatedAt", now}}));
        }
        return {};
      });
}

// Reactivates the type alone. Spaces that archive_space_type moved away stay with their
// replacement type and have to be moved back one by one.
Result<SpaceType> QuenvaleStore::restore_space_type(std::string_view space_type_id) {
  const std::string now = now_text();

  auto guard = lock();
  return change_journalled<SpaceType>(
      connection_, *clock_, space_type_id, "restore space type transaction", "space type not found after restore",
      [&](JournalledWrite& write, const SpaceType& type) -> Status {
        if (type.is_system) return Error("system space type cannot be restored");
        QV_CHECK(
            write.run("update space_types set status = 'active', archived_at = null, updated_at = ?1 where id = ?2",
                      "restore space type", now, type.id));
        return write.journal(entity_type::kSpaceType, type.id, op_type::kSpaceTypeRestore, {{"restoredAt", now}});
      });
}

}  // namespace quenvale::core
