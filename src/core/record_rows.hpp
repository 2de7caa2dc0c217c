#pragma once
// Rows of the records' tables read into records, driven by the field tables
// of core/record_fields.hpp: the column positions are resolved by name once
// per statement, so a long list does not look every name up for every row.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

#include "core/record_fields.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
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

}  // namespace quenvale::core::records
