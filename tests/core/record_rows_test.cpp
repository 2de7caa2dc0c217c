#include "core/record_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using testing::scalar;

class RecordRows : public testing::StoreFixture {
 protected:
  // The columns of `table` in the schema, by name.
  std::string table_columns(const std::string& table) {
    return scalar(*raw_, "select group_concat(name, ', ') from (select name from pragma_table_info('" + table +
                             "') order by name)");
  }
};

// The columns an INSERT names, by name.
std::string inserted_columns(const std::string& sql) {
  const auto open = sql.find('(');
  std::string_view list(sql);
  list = list.substr(open + 1, sql.find(") values") - open - 1);
  std::vector<std::string> names;
  while (!list.empty()) {
    const auto comma = list.find(", ");
    names.emplace_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 2);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Every row of these tables is written from the record's field table: a
// column added to the schema and not to the table (or the other way round)
// fails here, not in one of the places that write the rows.
TEST_F(RecordRows, TheInsertOfEachRecordNamesEveryColumnOfItsTable) {
  EXPECT_EQ(inserted_columns(records::insert_sql<ConsumableItem>("insert")), table_columns("items"));
  EXPECT_EQ(inserted_columns(records::insert_sql<Space>("insert", {"normalized_name"})), table_columns("spaces"));
  EXPECT_EQ(inserted_columns(records::insert_sql<SpaceType>("insert")), table_columns("space_types"));
}

// Each value takes the parameter of its place, an expression wraps its own,
// and the values are bound in the same order.
TEST(RecordRowsSql, ParametersFollowTheColumnsInOrder) {
  EXPECT_EQ(records::insert_sql<SpaceType>("insert or ignore", {}, "on conflict(id) do nothing"),
            "insert or ignore into space_types (id, name, sort_order, status, is_system, created_at, updated_at, "
            "archived_at) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) on conflict(id) do nothing");
  const auto wrapped = [](int parameter) { return "lower(?" + std::to_string(parameter) + ")"; };
  EXPECT_EQ(records::insert_sql<Space>("insert", {"normalized_name"}, {}, {{"name", +wrapped}}),
            "insert into spaces (id, name, space_type_id, status, is_system, created_at, updated_at, archived_at, "
            "normalized_name) values (?1, lower(?2), ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  Space space;
  space.id = "space_1";
  space.name = "Work";
  space.status = SpaceStatus::archived;
  space.is_system = true;
  space.created_at = "c";
  space.updated_at = "u";
  const std::vector<sqlite::Value> expected{
      std::string("space_1"),  std::string("Work"), std::string(kOtherSpaceTypeId),
      std::string("archived"), std::int64_t{1},     std::string("c"),
      std::string("u"),        std::monostate{},    std::string("work")};
  EXPECT_EQ(records::row_values(space, "work"), expected);
}

}  // namespace
}  // namespace quenvale::core
