#pragma once
// Attachment files below the data root: the checks a prepared attachment
// passes before it is stored, the names and relative paths of the files,
// the two write protocols, the byte check and the guards that keep every
// asset and thumbnail path inside its folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/assets/decoded_capture_asset.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/types.hpp"
#include "support/result.hpp"

namespace quenvale::core::assets {

using support::Result;
using support::Status;

inline constexpr std::size_t kMaxAssetBytes = 26'214'400;  // 25 MiB
inline constexpr std::string_view kAssetRoot = "assets/items/";
inline constexpr std::string_view kThumbnailCacheRoot = "cache/assets/items/";
inline constexpr std::string_view kFileBackedRequired = "asset storage requires a file-backed profile";

// The folder that holds the database file ("." when the path has none).
std::filesystem::path data_root_of(const std::filesystem::path& database_path);

// The stored file's extension: "png"/"jpg" for images by MIME type; for files
// the ASCII letters and digits after the last "." of the untrimmed name,
// lower-cased (none for ".x", "..", "x." and names without a dot).
std::string stored_extension(AssetKind kind, std::string_view mime_type, std::string_view original_filename);

// One record per attachment, in order; the first refused one ends the call.
// Touches no file.
Result<std::vector<ItemAsset>> prepare_item_assets(std::string_view item_id,
                                                   std::span<const DecodedCaptureAsset> assets,
                                                   std::string_view created_at);

// Writes each attachment through a temporary file and one rename; answers the
// paths written, in order. A failure removes the files this call installed
// and the folders it made, so a failed capture leaves no empty item folder.
Result<std::vector<std::filesystem::path>> write_prepared_asset_files(const std::filesystem::path& data_root,
                                                                      std::span<const ItemAsset> records,
                                                                      std::span<const DecodedCaptureAsset> assets);

// Unlinks each path; every failure is ignored.
void remove_asset_files(std::span<const std::filesystem::path> paths);
Status remove_directory_tree(const std::filesystem::path& folder);

// Inserts each row or overwrites every other column of an existing id. Opens
// no transaction of its own.
Status upsert_item_asset(sqlite::Connection& connection, std::span<const ItemAsset> records);

Status verify_item_asset_bytes(const ItemAsset& asset, std::span<const std::uint8_t> bytes);

// label is "asset path" or "cache path".
Result<std::filesystem::path> safe_relative_path(std::string_view text, std::string_view label);
Result<std::filesystem::path> asset_path_in_data_root(const std::filesystem::path& data_root,
                                                      std::string_view relative_path);
Result<std::filesystem::path> cache_path_in_data_root(const std::filesystem::path& data_root,
                                                      std::string_view relative_path);

// Writes bytes through a new temporary file beside `target` and renames it
// over `target`. The file is flushed before the rename and the folder after
// it, so a committed row never names an empty file after a power loss; the
// file gets mode 0600.
struct TempWriteContexts {
  std::string write;    // writing or flushing the temporary file
  std::string install;  // the rename
};
Status write_file_atomically(const std::filesystem::path& temp_path, const std::filesystem::path& target,
                             std::span<const std::uint8_t> bytes, const TempWriteContexts& contexts);
// The same for bytes that arrive in pieces: `source` hands each piece to the
// sink it is given, in order; its failure, or the sink's, fails the write.
using BytePieceSink = std::function<Status(std::span<const std::uint8_t>)>;
using BytePieceSource = std::function<Status(const BytePieceSink&)>;
Status write_file_atomically(const std::filesystem::path& temp_path, const std::filesystem::path& target,
                             const BytePieceSource& source, const TempWriteContexts& contexts);

// fsync of a folder (its entries: renames, new files) and of a file's bytes.
Status flush_directory(const std::filesystem::path& folder);
Status flush_file(const std::filesystem::path& file);

// Reads a whole file; failures carry the system error.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// Asset files this process is writing and has not committed yet: the orphan
// clean-up of any store instance in the process leaves them alone.
class InFlightAssetWrites {
 public:
  static InFlightAssetWrites& instance();
  void add(const std::filesystem::path& path);
  void remove(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_multiset<std::string> paths_;
};

// Marks paths as in flight for its lifetime.
class InFlightGuard {
 public:
  InFlightGuard() = default;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard();
  void add(const std::filesystem::path& path);

 private:
  std::vector<std::filesystem::path> paths_;
};

// write_prepared_asset_files for a capture or attach: every target is marked
// in flight before it is written, until the guard goes with the transaction.
Result<std::vector<std::filesystem::path>> write_capture_asset_files(const std::filesystem::path& data_root,
                                                                     std::span<const ItemAsset> records,
                                                                     std::span<const DecodedCaptureAsset> assets,
                                                                     InFlightGuard& in_flight);

}  // namespace quenvale::core::assets
