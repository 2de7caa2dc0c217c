#pragma once
// Consistency checks of a store's database file and its data folder, read
// with plain SQLite (never through the store, whose opening repairs things):
//
// - `PRAGMA integrity_check` answers "ok";
// - every attachment row has its file, of the recorded size;
// - every item has the journal row of its creation, and the journal agrees
//   with what the item holds now: the body, the Space and the deleted state
//   of its latest body, move, delete and restore rows, and the attachments
//   its create, attach and detach rows name (no journal row lacks its change,
//   no change lacks its journal row).
//
// The result lists one line per problem; empty means consistent.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenvale::test_support {

struct StoredItem {
  std::string body;
  std::string space_id;
  std::string status;
  std::vector<std::string> asset_ids;  // sorted
};

struct StoreSnapshot {
  std::vector<std::string> problems;
  std::map<std::string, StoredItem> items;  // by id
  std::size_t journal_rows = 0;
};

// Opens the file read-only; a missing file is a problem of its own.
StoreSnapshot check_store(const std::filesystem::path& database);

}  // namespace quenvale::test_support
