#pragma once
// The tree walks of the two clean-ups: unreferenced asset files (found by a
// walk that removes nothing, then each re-checked and removed on its own),
// stale thumbnails, the empty folders either leaves behind, and the trimming
// of the thumbnail cache to its size limit. Links are never followed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/result.hpp"
#include "support/time.hpp"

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

// A file below the walked folder that no reference named when it was walked.
struct OrphanCandidate {
  std::filesystem::path path;
  std::string relative;
};

// What a walk of the attachment tree found, in walk order.
struct OrphanWalk {
  std::vector<OrphanCandidate> files;
  // Folders below the walked one that held nothing, each before its parent.
  std::vector<std::filesystem::path> empty_folders;
};

// Walks `folder` and removes nothing, so it needs no lock: the metadata is
// read only of entries no reference names. Once `stop` is requested it ends
// where it is and answers what it found so far.
Result<OrphanWalk> find_orphan_candidates(const std::filesystem::path& data_root, const std::filesystem::path& folder,
                                          const ReferencedPaths& referenced, const std::stop_token& stop = {});

struct OrphanProtection {
  support::SystemTime now;
  std::chrono::seconds min_age = kOrphanMinAge;
  // Asked last, only for a file that is still old enough: true keeps it.
  std::function<Result<bool>(const std::string& relative)> still_needed;
};

// Removes a candidate that is still an orphan: still a file or link (read
// again), older than the grace period, not being written by this process,
// and not needed. The caller holds what keeps still_needed's answer true
// until the removal. True when it removed the file; a failed check keeps it.
Result<bool> remove_orphan_if_unclaimed(const OrphanCandidate& candidate, const OrphanProtection& protection,
                                        AssetCleanupReport& report);

// Removes `folder` when it is empty and, as long as that succeeds, each of its
// parents below `top`; `old_before` (when given) keeps a folder changed since.
void remove_emptied_folders(const std::filesystem::path& top, const std::filesystem::path& folder,
                            std::optional<support::SystemTime> old_before = std::nullopt);

// The path below the data root as "/"-joined plain UTF-8 names, or nothing.
std::optional<std::string> data_relative_path(const std::filesystem::path& data_root,
                                              const std::filesystem::path& path);
// "{parent name}/{file name}", never the folders above the parent.
std::string path_label(const std::filesystem::path& path);

// Stops quietly where it is once `stop` is requested (`kept` is then partial).
Status remove_stale_thumbnail_cache_files(const std::filesystem::path& data_root, const std::filesystem::path& folder,
                                          const ReferencedPaths& referenced, std::vector<ThumbnailCacheEntry>& kept,
                                          AssetCleanupReport& report, const std::stop_token& stop = {});
Status remove_empty_thumbnail_cache_directories(const std::filesystem::path& root, const std::filesystem::path& folder);

// Removes the oldest-modified entries (stable order for equal times) while
// the total exceeds min(max_bytes, target_bytes), once it exceeds max_bytes.
void trim_thumbnail_cache(std::vector<ThumbnailCacheEntry> kept, std::uint64_t max_bytes, std::uint64_t target_bytes,
                          AssetCleanupReport& report);

}  // namespace quenvale::core::assets::cleanup
