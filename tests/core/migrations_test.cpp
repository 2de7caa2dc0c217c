#include "core/local_migrations.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quenvale::core {
namespace {

constexpr std::string_view kChecksum = "5faf7dc7e2f69fb72eba3646610a1fee5d33cce8b17d5383700018ea16e4115a";

TEST(LocalSchemaMigrations, EachMigrationHasItsPublishedChecksum) {
  const auto list = local_schema_migrations();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].version, 1);
  EXPECT_EQ(list[0].name, "baseline_self_healing_schema");
  EXPECT_EQ(list[0].checksum_source.size(), 358u);
  EXPECT_EQ(list[0].checksum(), kChecksum);
  EXPECT_EQ(list[1].version, 2);
  EXPECT_EQ(list[1].name, "search_recency_and_short_terms");
  EXPECT_EQ(list[1].checksum(), "ef6a1c5097d59f8c3eb60f50e37a6e2a42fb1eb18a88081c9e820532ed410d69");
  EXPECT_EQ(list.back().version, kSupportedSchemaVersion);
  for (const auto& migration : list) EXPECT_NE(migration.apply, nullptr);
  EXPECT_TRUE(validate_local_schema_migration_list(list).ok());
}

TEST(LocalSchemaMigrations, CarriageReturnLineFeedGivesTheSameChecksum) {
  const auto& baseline = baseline_local_schema_migration();
  std::string crlf;
  for (char ch : baseline.checksum_source) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_EQ(local_schema_migration_checksum(1, baseline.name, crlf), kChecksum);
  // A lone carriage return is content, not a line end.
  EXPECT_NE(local_schema_migration_checksum(1, baseline.name, std::string(baseline.checksum_source) + "\r"), kChecksum);
}

TEST(LocalSchemaMigrations, ValidationReportsTheFirstFault) {
  struct Case {
    std::vector<LocalSchemaMigration> list;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "local schema migration list must not be empty"},
      {{{3, " \t", "x", nullptr}}, "local schema migration 3 has empty name"},
      {{{1, "a", "\n \n", nullptr}}, "local schema migration a has empty checksum source"},
      {{{1, "a", "x", nullptr}, {1, "b", "y", nullptr}},
       "local schema migration versions must strictly increase: 1 then 1"},
      {{{1, "a", "x", nullptr}, {2, "a", "y", nullptr}}, "duplicate local schema migration name a"},
  };
  for (const auto& c : cases) {
    auto st = validate_local_schema_migration_list(c.list);
    ASSERT_FALSE(st.ok()) << c.expected;
    EXPECT_EQ(st.error().outermost(), c.expected);
  }
}

}  // namespace
}  // namespace quenvale::core
