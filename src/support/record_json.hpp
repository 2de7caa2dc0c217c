/*
 * Turns a value into JSON text through overloads that call each other. to_json_text hands the
 * value to write_value, which is chosen by static type; a record goes on to write_record, whose
 * fields come back through write_value. Records inside optionals, lists or other records therefore
 * recurse without extra code, and everything lands in one json::Writer in call order.
 */
#pragma once
// Compact JSON of a record from its field table (support/record_fields.hpp):
// keys in declared order, escaped as support::json::dump escapes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/record_fields.hpp"

namespace quenvale::support::records {

// Declared ahead because the record overloads of write_value call it, while its own body calls
// write_value in turn.
template <Record R>
void write_record(json::Writer& w, const R& record);

inline void write_value(json::Writer& w, const std::string& s) { w.string(s); }
inline void write_value(json::Writer& w, const std::optional<std::string>& s) { w.optional_string(s); }
inline void write_value(json::Writer& w, std::int64_t n) { w.integer(n); }
inline void write_value(json::Writer& w, const std::optional<std::int64_t>& n) {
  if (n) {
    w.integer(*n);
  } else {
    w.null();
  }
}
inline void write_value(json::Writer& w, std::uint32_t n) { w.integer(n); }
// Counts never reach 2^63 (each is a list length).
inline void write_value(json::Writer& w, std::uint64_t n) { w.integer(static_cast<std::int64_t>(n)); }
inline void write_value(json::Writer& w, bool b) { w.boolean(b); }
template <Enumeration E>
void write_value(json::Writer& w, E v) {
  w.string(text_of(v));
}
template <Record R>
void write_value(json::Writer& w, const R& record) {
  write_record(w, record);
}
template <Record R>
void write_value(json::Writer& w, const std::optional<R>& record) {
  if (record) {
    write_record(w, *record);
  } else {
    w.null();
  }
}
template <class T>
void write_value(json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& e : list) write_value(w, e);
  w.end_array();
}

template <Record R>
void write_record(json::Writer& w, const R& record) {
  w.begin_object();
  for_each_field<R>([&](const auto& f) {
    const auto& value = record.*f.member;
    // Tested at compile time, since !value need not compile for other member types. The return
    // leaves only the lambda, so the next field still follows.
    if constexpr (IsOptional<std::remove_cvref_t<decltype(value)>>::value) {
      if (f.absent == Absent::not_written && !value) return;
    }
    w.key(f.key);
    // A non-empty literal replaces the member's value, but an absent not_written field has already
    // been skipped above.
    if (!f.literal.empty()) {
      w.raw(f.literal);
    } else {
      write_value(w, value);
    }
  });
  w.end_object();
}

template <class T>
std::string to_json_text(const T& value) {
  json::Writer w;
  write_value(w, value);
  return std::move(w).take();
}

}  // namespace quenvale::support::records
