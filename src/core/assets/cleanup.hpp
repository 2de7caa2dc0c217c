#pragma once
// The tree walks of the two clean-ups: unreferenced asset files, stale
// thumbnails, the empty folders either leaves behind, and the trimming of
// the thumbnail cache to its size limit. Links are never followed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/result.hpp"

namespace quenvale::core::assets::cleanup {

using support::Result;
using support::Status;

using ReferencedPaths = std::unordered_set<std::string>;

struct AssetCleanupReport {
  std::uint64_t removed_files = 0;
  std::uint64_t removed_bytes = 0;
  friend bool operator==(const AssetCleanupReport&, const AssetCleanupReport&) = default;
};

struct ThumbnailCacheEntry {
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;
  std::uint64_t size_bytes = 0;
};

inline constexpr std::uint64_t kThumbnailCacheMaxBytes = 536'870'912;     // 512 MiB
inline constexpr std::uint64_t kThumbnailCacheTargetBytes = 402'653'184;  // 384 MiB

// Another store instance may have written a file whose row it has not
// committed yet; a file this young, or one this process is writing, is
// never taken for an orphan.
inline constexpr std::chrono::seconds kOrphanMinAge{600};

struct OrphanProtection {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::chrono::seconds min_age = kOrphanMinAge;
  // Asked last, only for a file no reference names: true keeps it. A failure
  // keeps the file and fails the walk once it has finished.
  std::function<Result<bool>(const std::string& relative)> still_needed;
  // Removes, in the same walk, the folders below the top one that it leaves
  // empty (what remove_empty_item_asset_directories does in a walk of its own).
  bool prune_empty_folders = false;
};

// The path below the data root as "/"-joined plain UTF-8 names, or nothing.
std::optional<std::string> data_relative_path(const std::filesystem::path& data_root,
                                              const std::filesystem::path& path);
// "{parent name}/{file name}", never the folders above the parent.
std::string path_label(const std::filesystem::path& path);

Status remove_unreferenced_item_asset_files(const std::filesystem::path& data_root, const std::filesystem::path& folder,
                                            const ReferencedPaths& referenced, AssetCleanupReport& report,
                                            const OrphanProtection& protection = {});
Status remove_stale_thumbnail_cache_files(const std::filesystem::path& data_root, const std::filesystem::path& folder,
                                          const ReferencedPaths& referenced, std::vector<ThumbnailCacheEntry>& kept,
                                          AssetCleanupReport& report);
Status remove_empty_item_asset_directories(const std::filesystem::path& root, const std::filesystem::path& folder);
Status remove_empty_thumbnail_cache_directories(const std::filesystem::path& root, const std::filesystem::path& folder);

// Removes the oldest-modified entries (stable order for equal times) while
// the total exceeds min(max_bytes, target_bytes), once it exceeds max_bytes.
void trim_thumbnail_cache(std::vector<ThumbnailCacheEntry> kept, std::uint64_t max_bytes, std::uint64_t target_bytes,
                          AssetCleanupReport& report);

}  // namespace quenvale::core::assets::cleanup
