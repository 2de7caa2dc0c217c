/*
 * Pins the local schema migrations to literal versions, names and checksums, so an edit to a
 * published one fails here. The first test walks the real list in order and then passes it whole
 * to the validator. The second feeds altered baseline text to the checksum function, and the third
 * gives the validator small faulty lists and compares its messages.
 */
#include "core/local_migrations.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quenvale::core {
namespace {

constexpr std::string_view kChecksum = "5faf7dc7e2f69fb72eba3646610a1fee5d33cce8b17d5383700018ea16e4115a";
// Every file that has the counts carries this in its ledger: it must never change.
constexpr std::string_view kCountsChecksum = "88cfaf64e28b1ec61a2500af6af94a570ba97e53cfdba1ce7d3c097837bc4ef9";
constexpr std::string_view kSearchChecksum = "75e5af27a16d2263139b94c7a995ac6f7afcbc66368c270b6a796a0bb8909ca0";

TEST(LocalSchemaMigrations, EachMigrationHasItsPublishedChecksum) {
  const auto list = local_schema_migrations();
  // Stops the test on a mismatch, since the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].version, 1);
  EXPECT_EQ(list[0].name, "baseline_self_healing_schema");
  // The length tells a changed source text apart from a change in how the checksum is computed.
  EXPECT_EQ(list[0].checksum_source.size(), 358u);
  EXPECT_EQ(list[0].checksum(), kChecksum);
  EXPECT_NE(list[0].apply, nullptr);
  EXPECT_EQ(list[1].version, 2);
  EXPECT_EQ(list[1].name, "maintained_view_counts");
  EXPECT_EQ(list[1].checksum(), kCountsChecksum);
  EXPECT_NE(list[1].apply, nullptr);
  EXPECT_NE(list[1].needs_changes, nullptr);
  EXPECT_EQ(list[2].version, 3);
  EXPECT_EQ(list[2].name, "search_recency_and_short_terms");
  EXPECT_EQ(list[2].checksum(), kSearchChecksum);
  EXPECT_NE(list[2].apply, nullptr);
  // Versions may skip a number: 5 follows 3, and the validator below still accepts the list, as it
  // asks for a strict increase, not for consecutive values.
  EXPECT_EQ(list[3].version, 5);
  EXPECT_EQ(list[3].name, "insights_run_versions");
  EXPECT_EQ(list[3].checksum(), "7af541ec949da29ee255c9605375966545093da0f67bebf09c82e10c51cdac1a");
  EXPECT_NE(list[3].apply, nullptr);
  EXPECT_EQ(list[4].version, 6);
  EXPECT_EQ(list[4].name, "insights_run_tallies");
  EXPECT_EQ(list[4].checksum(), "57f8b644e41a6168068a6705971d221604c3be544c4f95215ea75197cb6bc645");
  EXPECT_NE(list[4].apply, nullptr);
  // A migration added at the end must raise kSupportedSchemaVersion with it.
  EXPECT_EQ(list.back().version, kSupportedSchemaVersion);
  EXPECT_TRUE(validate_local_schema_migration_list(list).ok());
}

TEST(LocalSchemaMigrations, CarriageReturnLineFeedGivesTheSameChecksum) {
  const auto& baseline = baseline_local_schema_migration();
  std::string crlf;
  for (char ch : baseline.checksum_source) {
    // Turns "a\nb" into "a\r\nb", as a checkout with Windows line ends would.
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
  // Blank text counts as empty, be it spaces, tabs or newlines. The null apply functions do not
  // preempt the expected messages.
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
