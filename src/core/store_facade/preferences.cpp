// Capture preferences: one JSON record under "capture.preferences" in
// app_settings, passed through one normalisation on every read and write so
// the capture surfaces only ever see Spaces that exist and are active.

#include <fmt/format.h>

#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quenvale::core {

namespace {

// Reads and writes the capture preferences, both ways through the same repair of their Space ids.
// A write repairs a copy, stores it as text and returns what it stored; a read repairs the decoded
// record again, since a Space may have been archived in between, and does not write the result
// back. Each holds the store lock throughout.
constexpr std::string_view kPreferencesKey = "capture.preferences";

// Ids are looked up exactly as given (not trimmed); finding no row is no failure.
Result<bool> space_counts(sqlite::Connection& connection, const std::string& id) {
  if (support::text::is_blank(id)) return false;
  QV_TRY(auto space, store_facade::find_space(connection, id));
  return space.has_value() && space->status == SpaceStatus::active;
}

Result<CapturePreferences> normalize(sqlite::Connection& connection, CapturePreferences prefs) {
  bool keep_last = false;
  if (prefs.last_space_id) {
    QV_TRY(keep_last, space_counts(connection, *prefs.last_space_id));
  }
  // Covers a missing id as well as one that no longer counts; General itself is not looked up.
  if (!keep_last) prefs.last_space_id = std::string(kGeneralSpaceId);

  // A short list gains empty slots, a long one loses its tail.
  prefs.pinned_space_ids.resize(kPinnedSlotCount);
  for (auto& slot : prefs.pinned_space_ids) {
    if (!slot) continue;
    QV_TRY(bool counts, space_counts(connection, *slot));
    // Emptied in place, not erased, so later pins keep their position: A, archived B, C becomes A,
    // empty, C.
    if (!counts) slot.reset();
  }
  return prefs;
}

}  // namespace

Result<CapturePreferences> QuenvaleStore::get_capture_preferences() {
  auto guard = lock();
  QV_TRY_CTX(auto stmt, connection_.prepare("select value from app_settings where key = ?1"),
             "read capture preferences");
  QV_CHECK(stmt.bind_all(kPreferencesKey), "read capture preferences");
  QV_TRY_CTX(bool found, stmt.step(), "read capture preferences");
  CapturePreferences prefs;
  if (found) {
    QV_TRY_CTX(auto text, stmt.text(0), "read capture preferences");
    QV_TRY_CTX(prefs, deserialize_capture_preferences(text), "decode capture preferences");
  }
  // The row is decoded by now; left mid-row, the statement would keep its read open during the
  // Space lookups.
  stmt.reset();
  return normalize(connection_, std::move(prefs));
}

Result<CapturePreferences> QuenvaleStore::set_capture_preferences(const CapturePreferences& preferences) {
  auto guard = lock();
  QV_TRY(auto normalized, normalize(connection_, preferences));
  const std::string text = serialize_capture_preferences(normalized);
  const std::string now = now_text();
  QV_TRY_CTX(auto stmt,
             connection_.prepare("insert into app_settings (key, value, updated_at) values (?1, ?2, ?3) "
                                 "on conflict(key) do update set value = excluded.value, "
                                 "updated_at = excluded.updated_at"),
             "write capture preferences");
  QV_CHECK(stmt.bind_all(kPreferencesKey, text, now), "write capture preferences");
  QV_CHECK(stmt.run(), "write capture preferences");
  return normalized;
}

}  // namespace quenvale::core
