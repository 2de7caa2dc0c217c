/*
 * Checks how spaces and space types are named, ordered, archived, restored and guarded, and what
 * those changes write to the op_log journal. Apart from the name rules, the tests share a fixture:
 * they call the store, then often read the tables and the journal back with SQL on a raw
 * connection, so stored rows are checked as well as returned objects. Some tests use that raw
 * connection to call the facade functions directly, to plant a bad status or to drop the journal
 * table. Helpers turn results into plain text, so that successes and refusals can be compared
 * alike.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using nlohmann::json;
using testing::exec;
using testing::scalar;

TEST(SpaceNameRules, LengthAndBlankness) {
  struct Case {
    std::string name;
    std::string outcome;  // the trimmed name, or the message
  };
  std::string letters;
  // This letter takes two bytes in UTF-8, so the string has 80 characters but 160 bytes. It must
  // pass and one letter more must fail, which shows that the limit counts characters and not
  // bytes.
  for (int i = 0; i < 80; ++i) letters += "\u00e4";
  // Two limits apply. The untrimmed input may be 1024 long: 1024 spaces and an x make 1025 and are
  // refused although only "x" would remain, while 1023 spaces and an x pass. The limit of 80 is
  // applied after trimming. U+3000, the wide space, is trimmed as well, and spaces inside a name
  // are kept as they are.
  const std::vector<Case> cases{
      {std::string(1024, ' ') + "x", "space name is too long"},
      {std::string(1023, ' ') + "x", "x"},
      {" \t\u3000 ", "space name cannot be empty"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), "space name cannot be longer than 80 characters"},
      {"  " + letters + "  ", letters},
      {letters + "\u00e4", "space name cannot be longer than 80 characters"},
      {"  My  Space ", "My  Space"},
  };
  for (const auto& c : cases) {
    auto r = store_facade::validate_space_name(c.name);
    EXPECT_EQ(r.ok() ? r->name : r.error().full(), c.outcome) << c.name.size();
    auto t = store_facade::validate_space_type_name(c.name);
    std::string expected = c.outcome;
    // Both validators share one table. The 10 characters of "space name" are swapped in the
    // messages, so "space name is too long" becomes "space type name is too long"; an expected
    // name does not start that way and stays unchanged.
    if (expected.starts_with("space name")) expected.replace(0, 10, "space type name");
    EXPECT_EQ(t.ok() ? t->name : t.error().full(), expected) << c.name.size();
  }
  // The normalized name is trimmed and lowered beyond ASCII, while the display name keeps its
  // case.
  EXPECT_EQ(store_facade::validate_space_name(" \u00c4RZTE ")->normalized_name, "\u00e4rzte");
}

class Spaces : public testing::StoreFixture {
 protected:
  // A helper that returns a value cannot use ASSERT, so a failed creation is recorded and an empty
  // Space returned. The test then runs on with an empty id, and the first failure reported is the
  // one to read.
  Space space(const std::string& name, const std::string& type = std::string(kOtherSpaceTypeId)) {
    auto created = store_->create_space_with_type(name, type);
    EXPECT_TRUE(created.ok()) << created.error().full();
    return created.ok() ? created.value() : Space{};
  }
  SpaceType type(const std::string& name) {
    auto created = store_->create_space_type(name);
    EXPECT_TRUE(created.ok()) << created.error().full();
    return created.ok() ? created.value() : SpaceType{};
  }
  std::string sql(const std::string& query) { return scalar(*raw_, query); }
  // Takes the newest journal row of that kind by rowid. Parsing it makes the comparison
  // independent of key order and spacing in the stored text.
  json last_payload(const std::string& op) {
    return json::parse(sql("select payload from op_log where op_type = '" + op + "' order by rowid desc limit 1"));
  }

  template <class T>
  static std::string message(const Result<T>& r) {
    return r.ok() ? std::string("ok") : r.error().full();
  }
};

TEST_F(Spaces, SpaceNamesCollideByFullLowerCase) {
  const auto aerzte = space("\u00c4rzte");
  EXPECT_EQ(aerzte.id.size(), 38u);
  EXPECT_EQ(sql("select normalized_name from spaces where id = '" + aerzte.id + "'"), "\u00e4rzte");
  EXPECT_EQ(message(store_->create_space_with_type("\u00e4rzte", kOtherSpaceTypeId)), "space name already exists");

  ASSERT_TRUE(store_->archive_space(aerzte.id).ok());
  EXPECT_EQ(message(store_->create_space_with_type(" \u00c4RZTE ", kOtherSpaceTypeId)), "space name already exists")
      << "archived Spaces keep their names";

  // The new name lowers to the same normalized name the space already holds, so the collision
  // check must leave out the space's own row. Renaming also works on an archived space and does
  // not bring it back.
  auto renamed = store_->rename_space(aerzte.id, "\u00e4RZTE");
  ASSERT_TRUE(renamed.ok()) << renamed.error().full();
  EXPECT_EQ(renamed->name, "\u00e4RZTE");
  EXPECT_EQ(renamed->status, SpaceStatus::archived);
  EXPECT_EQ(last_payload("space.rename"),
            (json{{"fromName", "\u00c4rzte"}, {"name", "\u00e4RZTE"}, {"updatedAt", renamed->updated_at}}));

  const auto other = space("Other things");
  // The first space now displays a different spelling and is archived, yet its normalized name
  // still blocks this one.
  EXPECT_EQ(message(store_->rename_space(other.id, "\u00c4rzte")), "space name already exists");
}

TEST_F(Spaces, SpaceTypeNamesCollideOnlyWhereSqliteLowerFolds) {
  EXPECT_EQ(message(store_->create_space_type("travel")), "space type name already exists");
  EXPECT_EQ(message(store_->create_space_type("  TRAVEL\t")), "space type name already exists");

  // SQLite's built-in lower() folds ASCII letters only. The capitalized and the all-lower-case
  // spelling therefore stay distinct and both are stored, while the all-capitals one lowers to the
  // capital umlaut followed by "rzte", which is what the first type lowers to, and collides.
  type("\u00c4rzte");
  EXPECT_EQ(message(store_->create_space_type("\u00e4rzte")), "ok") << "lower() leaves \u00c4 alone";
  EXPECT_EQ(message(store_->create_space_type("\u00c4RZTE")), "space type name already exists");
}

TEST_F(Spaces, SpaceTypeSortOrdersCountArchivedRows) {
  // Sort orders go up in tens: Health gets 80. Once it is archived Money still gets 90, because
  // archived rows count when the highest order is looked up; otherwise 80 would be given out
  // twice.
  const auto first = type("Health");
  EXPECT_EQ(first.sort_order, 80);
  EXPECT_EQ(first.id.size(), 43u);
  EXPECT_EQ(last_payload("space_type.create"), (json{{"createdAt", first.created_at},
                                                     {"id", first.id},
                                                     {"isSystem", false},
                                                     {"name", "Health"},
                                                     {"sortOrder", 80},
                                                     {"status", "active"},
                                                     {"updatedAt", first.updated_at}}));
  ASSERT_TRUE(store_->archive_space_type(first.id, kOtherSpaceTypeId).ok());
  EXPECT_EQ(type("Money").sort_order, 90);
}

TEST_F(Spaces, ArchivingASpaceTypeMovesAllItsSpaces) {
  const auto health = type("Health");
  const auto fitness = type("Fitness");
  const auto gym = space("Gym", health.id);
  const auto old = space("Old clinic", health.id);
  // One of the two spaces is archived beforehand, to show that the move takes in archived spaces
  // and not just the active ones.
  ASSERT_TRUE(store_->archive_space(old.id).ok());

  auto archived = store_->archive_space_type(health.id, fitness.id);
  ASSERT_TRUE(archived.ok()) << archived.error().full();
  EXPECT_EQ(archived->status, SpaceStatus::archived);
  EXPECT_EQ(archived->archived_at, archived->updated_at);
  EXPECT_EQ(sql("select group_concat(space_type_id) from spaces where id in ('" + gym.id + "', '" + old.id + "')"),
            fitness.id + "," + fitness.id);
  EXPECT_EQ(last_payload("space_type.archive"),
            (json{{"archivedAt", *archived->archived_at}, {"replacementSpaceTypeId", fitness.id}}));
  // Each move is journalled after the archive, so that two devices archiving one type end alike.
  EXPECT_EQ(sql("select group_concat(entity_id || '>' || json_extract(payload, '$.spaceTypeId')) from (select * from "
                "op_log where op_type = 'space.update_type' order by rowid)"),
            std::min(gym.id, old.id) + ">" + fitness.id + "," + std::max(gym.id, old.id) + ">" + fitness.id);

  // Archiving an archived type again returns the stored row unchanged and adds nothing to the
  // journal. Spaces behave differently: there a repeated archive is journalled again.
  const auto ops = sql("select count(*) from op_log");
  auto again = store_->archive_space_type(health.id, fitness.id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *archived);
  EXPECT_EQ(sql("select count(*) from op_log"), ops);

  ASSERT_TRUE(store_->restore_space_type(health.id).ok());
  EXPECT_EQ(sql("select space_type_id from spaces where id = '" + gym.id + "'"), fitness.id) << "nothing moves back";
}

TEST_F(Spaces, ArchiveReplacementRules) {
  const auto health = type("Health");
  const auto retired = type("Retired");
  ASSERT_TRUE(store_->archive_space_type(retired.id, kOtherSpaceTypeId).ok());
  struct Case {
    std::string replacement;
    std::string outcome;
  };
  // The order of the cases matters. The first three are refused and leave Health active, so that
  // the last can succeed. Health named as its own replacement is still active at that point, but
  // it gets the same refusal as the archived type.
  for (const auto& c : std::vector<Case>{{health.id, "replacement space type must be active"},
                                         {retired.id, "replacement space type must be active"},
                                         {"space_type_missing", "space type not found"},
                                         {"space_type_personal", "ok"}}) {
    EXPECT_EQ(message(store_->archive_space_type(health.id, c.replacement)), c.outcome) << c.replacement;
  }
}

TEST_F(Spaces, SystemRowsAreProtected) {
  const auto custom = space("Custom");
  const auto archived_type = type("Gone");
  ASSERT_TRUE(store_->archive_space_type(archived_type.id, kOtherSpaceTypeId).ok());
  struct Case {
    std::string what;
    std::string outcome;
  };
  // The calls run here, in list order, while the vector is being built; the loop below only
  // compares the texts. Restoring the general space is accepted, whereas restoring a system type
  // is refused.
  const std::vector<Case> cases{
      {"rename general", message(store_->rename_space(kGeneralSpaceId, "Main"))},
      {"archive general", message(store_->archive_space(kGeneralSpaceId))},
      {"retype general", message(store_->update_space_type(kGeneralSpaceId, "space_type_travel"))},
      {"rename system type", message(store_->rename_space_type("space_type_travel", "Trips"))},
      {"archive system type", message(store_->archive_space_type("space_type_travel", kOtherSpaceTypeId))},
      {"restore system type", message(store_->restore_space_type("space_type_travel"))},
      {"retype to archived", message(store_->update_space_type(custom.id, archived_type.id))},
      {"create in archived", message(store_->create_space_with_type("New", archived_type.id))},
      {"restore general", message(store_->restore_space(kGeneralSpaceId))},
      {"rename missing", message(store_->rename_space("space_missing", "X"))},
      {"rename missing type", message(store_->rename_space_type("space_type_missing", "X"))},
  };
  const std::vector<std::string> expected{"system space cannot be renamed",
                                          "system space cannot be archived",
                                          "system space type cannot be changed",
                                          "system space type cannot be renamed",
                                          "system space type cannot be archived",
                                          "system space type cannot be restored",
                                          "space type is archived",
                                          "space type is archived",
                                          "ok",
                                          "space not found",
                                          "space type not found"};
  // The two lists are matched by position, so a case added to one needs its partner at the same
  // place in the other. This has to be an ASSERT, since the loop would otherwise index past the
  // end of the shorter list.
  ASSERT_EQ(cases.size(), expected.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].outcome, expected[i]) << cases[i].what;
}

TEST_F(Spaces, RepeatedArchiveAndRestoreAreJournalledEachTime) {
  const auto trip = space("Trip");
  auto first = store_->archive_space(trip.id);
  auto second = store_->archive_space(trip.id);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(second->status, SpaceStatus::archived);
  EXPECT_EQ(sql("select count(*) from op_log where op_type = 'space.archive'"), "2");
  // Restoring clears the archive time, and the journal takes the time of restoring from the row's
  // updated_at.
  auto restored = store_->restore_space(trip.id);
  ASSERT_TRUE(restored.ok());
  EXPECT_FALSE(restored->archived_at.has_value());
  EXPECT_EQ(last_payload("space.restore"), (json{{"restoredAt", restored->updated_at}}));

  // Setting the type a space already has is not skipped: it succeeds and is journalled with the
  // same id as source and target.
  auto retyped = store_->update_space_type(trip.id, kOtherSpaceTypeId);
  ASSERT_TRUE(retyped.ok()) << "the current type again";
  EXPECT_EQ(last_payload("space.update_type"), (json{{"fromSpaceTypeId", "space_type_other"},
                                                     {"spaceTypeId", "space_type_other"},
                                                     {"updatedAt", retyped->updated_at}}));
}

TEST_F(Spaces, ListsPutTheGeneralSpaceFirst) {
  auto fresh = store_->list_spaces(false);
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ(fresh->front().id, kGeneralSpaceId);
  EXPECT_TRUE(fresh->front().is_system);

  space("apple");
  const auto archived = space("Banana");
  space("Zebra");
  ASSERT_TRUE(store_->archive_space(archived.id).ok());
  auto names = [](const std::vector<Space>& spaces) {
    std::vector<std::string> out;
    for (const auto& s : spaces) out.push_back(s.name);
    return out;
  };
  // Names sort without regard to case, since byte order would put "Banana" and "Zebra" before
  // "apple". General would fall between Banana and Zebra by name, so its first place comes from a
  // rule of its own.
  EXPECT_EQ(names(*store_->list_spaces(false)), (std::vector<std::string>{"General", "apple", "Zebra"}));
  EXPECT_EQ(names(*store_->list_spaces(true)), (std::vector<std::string>{"General", "apple", "Banana", "Zebra"}));

  auto types = store_->list_space_types(false);
  ASSERT_TRUE(types.ok());
  ASSERT_EQ(types->size(), 7u);
  EXPECT_EQ(types->front().id, "space_type_engineering");
  EXPECT_EQ(types->back().id, kOtherSpaceTypeId);
}

TEST_F(Spaces, AnUnknownStoredStatusFailsTheList) {
  // The status is written past the store, which would not produce it. One row that cannot be
  // mapped fails the whole list instead of being dropped from it. The rename fails as early as the
  // lookup, before the rule that protects the general space can answer.
  exec(*raw_, "update spaces set status = 'hidden' where id = 'space_general'");
  auto spaces = store_->list_spaces(true);
  ASSERT_FALSE(spaces.ok());
  EXPECT_EQ(spaces.error().full(), "map spaces: unknown space status: hidden");
  auto found = store_->rename_space(kGeneralSpaceId, "x");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().outermost(), "find space");
}

TEST_F(Spaces, UpsertOfASpaceTypeKeepsSystemRowsFixed) {
  // The row exists as a system type and the incoming one says it is not, so the upsert is refused
  // as a whole.
  SpaceType travel{"space_type_travel", "Trips", 5, SpaceStatus::active, false, "t", "t", std::nullopt};
  const auto refused = store_facade::upsert_space_type(*raw_, travel);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "space type system flag cannot be changed");

  // With the flag matching, the upsert reports success but keeps the stored name and order:
  // "Trips" and 5 are ignored, and "Travel" and 30 remain.
  travel.is_system = true;
  ASSERT_TRUE(store_facade::upsert_space_type(*raw_, travel).ok());
  EXPECT_EQ(sql("select name || '|' || sort_order from space_types where id = 'space_type_travel'"), "Travel|30");

  // An id not stored yet is inserted exactly as given, including the archived status and the three
  // times, none of which is replaced by the current time.
  SpaceType custom{"space_type_x", "Imported", 300, SpaceStatus::archived, false, "c", "u", "a"};
  ASSERT_TRUE(store_facade::upsert_space_type(*raw_, custom).ok());
  auto stored = store_facade::find_space_type(*raw_, custom.id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(**stored, custom);
}

// A change without its journal row would never reach other devices.
TEST_F(Spaces, AFailedJournalInsertLeavesNoChange) {
  // Both rows must exist before the journal table is dropped, because creating them writes to the
  // journal too.
  const auto health = type("Health");
  const auto gym = space("Gym", health.id);
  exec(*raw_, "drop table op_log");

  EXPECT_EQ(store_->create_space_with_type("New", kOtherSpaceTypeId).error().outermost(), "insert op space.create");
  EXPECT_EQ(store_->rename_space(gym.id, "Gym 2").error().outermost(), "insert op space.rename");
  EXPECT_EQ(store_->archive_space(gym.id).error().outermost(), "insert op space.archive");
  EXPECT_EQ(store_->create_space_type("New type").error().outermost(), "insert op space_type.create");
  EXPECT_EQ(store_->archive_space_type(health.id, kOtherSpaceTypeId).error().outermost(),
            "insert op space_type.archive");

  // Two spaces are left, General and Gym, so the refused creation added none.
  EXPECT_EQ(sql("select count(*) from spaces"), "2");
  EXPECT_EQ(sql("select name || '|' || status || '|' || space_type_id from spaces where id = '" + gym.id + "'"),
            "Gym|active|" + health.id);
  // Health must be the only custom type left, since "New type" would raise the count to 2. The
  // word "archived" sorts after "active", so max(status) would show it if the archiving had stuck.
  EXPECT_EQ(
      sql("select count(*) || '|' || max(status) from space_types where id = '" + health.id + "' or is_system = 0"),
      "1|active");
}

}  // namespace
}  // namespace quenvale::core
