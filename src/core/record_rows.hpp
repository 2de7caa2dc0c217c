#pragma once
// Rows of the records' tables read into records and written from them,
// driven by the field tables of core/record_fields.hpp. Reading resolves the
// column positions by name once per statement, so a long list does not look
// every name up for every row; writing takes the column list and the values
// from the same table, so a column is added in one place.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/record_fields.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/store_facade/on_connection.hpp"
#include "support/result.hpp"

namespace quenvale::core::records {

// Positions of R's columns in one statement's rows, in field order; -1 for a
// field without a column.
template <Record R>
using ColumnPositions = std::array<int, kFieldCount<R>>;

template <Record R>
support::Result<ColumnPositions<R>> resolve_columns(const sqlite::Statement& row) {
  ColumnPositions<R> positions{};
  support::Status status;
  std::size_t i = 0;
  for_each_field<R>([&](const auto& f) {
    int& position = positions[i++];
    position = -1;
    if (f.column.empty() || !status.ok()) return;
    auto found = row.column_index(f.column);
    if (found.ok()) {
      position = *found;
    } else {
      status = std::move(found).error();
    }
  });
  if (!status.ok()) return status.error();
  return positions;
}

// R's columns in field order, comma-separated, for a select list.
template <Record R>
std::string column_list() {
  std::string out;
  for_each_field<R>([&](const auto& f) {
    if (f.column.empty()) return;
    if (!out.empty()) out += ", ";
    out += f.column;
  });
  return out;
}

template <class M>
support::Status read_column(const sqlite::Statement& row, int position, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    QV_TRY(out, row.text(position));
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    QV_TRY(out, row.optional_text(position));
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    QV_TRY(out, row.integer(position));
  } else if constexpr (std::is_same_v<M, bool>) {
    QV_TRY(auto n, row.integer(position));
    out = n != 0;
  } else {
    static_assert(Enumeration<M>);
    QV_TRY(auto text, row.text(position));
    auto parsed = EnumInfo<M>::from_text(text);
    if (!parsed.ok()) return store_facade::invalid_data_error(parsed.error());
    out = *parsed;
  }
  return {};
}

// Fills the columns' fields of `record` in place (long lists build each
// record straight in its vector slot); fields without a column are left.
template <Record R>
support::Status fill_from_row(const sqlite::Statement& row, const ColumnPositions<R>& positions, R& record) {
  support::Status status;
  std::size_t i = 0;
  for_each_field<R>([&](const auto& f) {
    const int position = positions[i++];
    // Lists (a record's attachments) are never columns.
    if constexpr (!IsVector<typename std::remove_cvref_t<decltype(f)>::Member>::value) {
      if (position < 0 || !status.ok()) return;
      status = read_column(row, position, record.*f.member);
    }
  });
  return status;
}

template <Record R>
support::Result<R> record_from_row(const sqlite::Statement& row) {
  QV_TRY(auto positions, resolve_columns<R>(row));
  R record;
  QV_CHECK(fill_from_row(row, positions, record));
  return record;
}

// ---- Rows written -----------------------------------------------------------

// Whether a field's column is one of R's table (not one a reading query joins in).
template <Record R>
constexpr bool is_stored_column(std::string_view column) {
  if (column.empty()) return false;
  if constexpr (requires { RecordInfo<R>::joined_columns; }) {
    for (std::string_view joined : RecordInfo<R>::joined_columns) {
      if (joined == column) return false;
    }
  }
  return true;
}

// A column written as SQL around its parameter (given its number) rather
// than as the parameter itself.
struct ColumnExpression {
  std::string_view column;
  std::string (*sql)(int parameter);
};

// The INSERT of one row of R's table: R's stored columns in field order,
// then `more_columns`, taking the parameters ?1, ?2, ... in that order (the
// values row_values gives). `verb` starts it ("insert", "insert or ignore");
// `tail` follows the values (an upsert clause).
template <Record R>
std::string insert_sql(std::string_view verb, std::initializer_list<std::string_view> more_columns = {},
                       std::string_view tail = {}, std::initializer_list<ColumnExpression> expressions = {}) {
  std::vector<std::string_view> columns;
  for_each_field<R>([&](const auto& f) {
    if (is_stored_column<R>(f.column)) columns.push_back(f.column);
  });
  columns.insert(columns.end(), more_columns);
  std::string names;
  std::string values;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) {
      names += ", ";
      values += ", ";
    }
    names += columns[i];
    const int parameter = static_cast<int>(i + 1);
    std::string value = fmt::format("?{}", parameter);
    for (const auto& e : expressions) {
      if (e.column == columns[i]) value = e.sql(parameter);
    }
    values += value;
  }
  std::string sql = fmt::format("{} into {} ({}) values ({})", verb, RecordInfo<R>::table, names, values);
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  return sql;
}

template <class M>
sqlite::Value column_value(const M& value) {
  if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return value ? sqlite::Value(*value) : sqlite::Value();
  } else if constexpr (std::is_same_v<M, bool>) {
    return std::int64_t{value ? 1 : 0};
  } else if constexpr (Enumeration<M>) {
    return std::string(to_string(value));
  } else {
    return sqlite::Value(value);
  }
}

// R's stored column values in field order, then `more`: the parameters of
// insert_sql<R> (enumerations as their texts, flags as 0 or 1).
template <Record R, class... More>
std::vector<sqlite::Value> row_values(const R& record, const More&... more) {
  std::vector<sqlite::Value> out;
  for_each_field<R>([&](const auto& f) {
    if constexpr (!IsVector<typename std::remove_cvref_t<decltype(f)>::Member>::value) {
      if (is_stored_column<R>(f.column)) out.push_back(column_value(record.*f.member));
    }
  });
  (out.push_back(column_value(more)), ...);
  return out;
}

}  // namespace quenvale::core::records
