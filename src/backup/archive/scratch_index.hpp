#pragma once
// What reading or writing an archive remembers of every entry, item and
// attachment until its checks are done: entry names with their digests and
// lengths, item ids, attachment ids and paths. A store can hold any
// number of them, so they live in a scratch SQLite file inside the caller's
// temporary folder, with a small fixed page cache, rather than in memory.
// Nothing in it outlives the folder; it is never committed or synced.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quenvale::core::sqlite {
class Connection;
}

namespace quenvale::backup::archive {

using support::Result;
using support::Status;

class ScratchIndex {
 public:
  // Sets of keys kept apart by what they name.
  enum class Set : std::uint8_t { item_ids = 1, asset_ids = 2, asset_paths = 3 };

  // The file `name` inside `folder`, which the caller removes.
  static Result<ScratchIndex> create_in(const std::filesystem::path& folder, std::string_view name = "scratch.sqlite");
  // In memory, for data already held in memory whole.
  static Result<ScratchIndex> in_memory();

  ScratchIndex(ScratchIndex&&) noexcept;
  ScratchIndex& operator=(ScratchIndex&&) noexcept;
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;
  ~ScratchIndex();

  // False when the set holds `key` already.
  Result<bool> insert(Set set, std::string_view key);

  // Entries of an archive, by their index in it. False when another entry
  // has the name.
  Result<bool> add_entry(std::size_t index, std::string_view name, bool asset);
  // The same with the entry's SHA-256 and length as read.
  Result<bool> add_entry(std::size_t index, std::string_view name, bool asset, std::string_view sha256_hex,
                         std::uint64_t size);
  // The entry's SHA-256 and length as read.
  Status set_entry_digest(std::size_t index, std::string_view sha256_hex, std::uint64_t size);
  Result<bool> has_entry(std::string_view name);
  struct AssetEntry {
    std::size_t index = 0;
    std::string sha256;
    std::uint64_t size = 0;
  };
  // The asset entry of that name.
  Result<std::optional<AssetEntry>> asset_entry(std::string_view name);
  // Asset entries in archive order.
  Status for_each_asset_entry(const std::function<Status(std::string_view name, std::size_t index)>& visit);
  // The first asset entry (in byte order of names) whose name `set` does not hold.
  Result<std::optional<std::string>> first_asset_entry_missing_from(Set set);
  // The same for the set as `other` holds it.
  Result<std::optional<std::string>> first_asset_entry_missing_from(Set set, ScratchIndex& other);

  // The first entry whose index is `from` or more, with its digest as read
  // (none when it has none).
  struct ListedEntry {
    std::size_t index = 0;
    std::string name;
    std::optional<std::string> sha256;
  };
  Result<std::optional<ListedEntry>> entry_from(std::size_t from);

  // Marks the entry named as listed by a checksum line with `sha256_hex`.
  // The entries before `listed_before` other than `except` were each listed
  // once already by lines the caller matched in archive order.
  enum class Mark : std::uint8_t { unknown, first, again };
  Result<Mark> mark_listed(std::string_view name, std::string_view sha256_hex, std::size_t listed_before,
                           std::string_view except);
  enum class Listing : std::uint8_t { missing, different };
  struct UnlistedEntry {
    std::string name;
    Listing listing;
  };
  // The first entry (in byte order of names) from index `from` on, other
  // than `except`, whose last mark is missing or different.
  Result<std::optional<UnlistedEntry>> first_unlisted_entry(std::string_view except, std::size_t from);

 private:
  struct Impl;
  explicit ScratchIndex(std::unique_ptr<Impl> impl);
  static Result<ScratchIndex> start(core::sqlite::Connection connection);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenvale::backup::archive
