/*
 * Checks the random identifiers by shape and distinctness, and the rule that decides which strings
 * may serve as plain ids. Random values cannot be compared with fixed ones, so many are drawn and
 * matched against a pattern.
 */
#include "support/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quenvale::support {
namespace {

TEST(Ids, NewIdIsPrefixAndVersion4Hex) {
  // The groups add up to 32 hex digits, 12 + 1 + 3 + 1 + 15. The 13th is the version, 4, and the
  // 17th holds the variant bits, which allow only 8, 9, a or b.
  const std::regex shape("item_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id("item");
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
  }
  EXPECT_EQ(new_id("space_type").rfind("space_type_", 0), 0u);
}

TEST(Ids, HyphenatedFormHasVersionAndVariant) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4_hyphenated();
    ASSERT_TRUE(std::regex_match(u, shape)) << u;
  }
}

TEST(Ids, ManyIdsAreDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(uuid_v4_simple());
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(Ids, RandomAlnumUsesOnlyLowerCaseAndDigits) {
  EXPECT_EQ(random_alnum(0), "");
  const std::string s = random_alnum(500);
  ASSERT_EQ(s.size(), 500u);
  EXPECT_TRUE(std::regex_match(s, std::regex("[a-z0-9]+"))) << s;
  // Equal results are possible in theory, but with 36^16 values the chance is negligible.
  EXPECT_NE(random_alnum(16), random_alnum(16));
}

TEST(Ids, PlainIdsAreSingleBoundedComponents) {
  struct Case {
    std::string id;
    bool plain;
  };
  const Case cases[] = {
      {"item_0123456789abcdef0123456789abcdef", true},
      {"space_general", true},
      {"a.b-c_D9", true},
      {std::string(kMaxIdBytes, 'x'), true},
      {std::string(kMaxIdBytes + 1, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {"line\nfeed", false},
      {std::string("nul\0x", 5), false},
      {"sp ace", false},
      {"caf\xc3\xa9", false},
  };
  // The limit is inclusive: kMaxIdBytes characters pass and one more is refused.
  for (const auto& c : cases) EXPECT_EQ(is_plain_id(c.id), c.plain) << c.id;
}

}  // namespace
}  // namespace quenvale::support
