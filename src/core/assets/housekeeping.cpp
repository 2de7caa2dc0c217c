// The store's thumbnail resolution and its two clean-ups. The lock is held
// only for the database reads: decoding, encoding and the tree walks run
// without it, so a slow thumbnail never blocks other store calls.

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/assets/asset_files.hpp"
#include "core/assets/cleanup.hpp"
#include "core/assets/import_switch.hpp"
#include "core/assets/thumbnails.hpp"
#include "core/store.hpp"
#include "support/log.hpp"

namespace quenvale::core {

namespace {

namespace log = support::log;
namespace cleanup = assets::cleanup;

constexpr std::string_view kAssetColumns =
    "select id, item_id, kind, capture_mode, mime_type, filename, relative_path, size_bytes, sha256, width, height, "
    "created_at from item_assets";

bool directory_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::filesystem::path> QuenvaleStore::resolve_item_asset_thumbnail_path(std::string_view asset_id) {
  ItemAsset asset;
  {
    auto guard = lock();
    QV_TRY_CTX(auto stmt, connection_.prepare(fmt::format("{} where id = ?1 limit 1", kAssetColumns)),
               "find item asset");
    QV_CHECK(stmt.bind_all(asset_id), "find item asset");
    QV_TRY_CTX(bool has_row, stmt.step(), "find item asset");
    if (!has_row) return Error("item asset is not registered");
    QV_TRY_CTX(asset, item_asset_from_row(stmt), "find item asset");
  }
  if (!database_path_) return Error(std::string(assets::kFileBackedRequired));
  const auto data_root = assets::data_root_of(*database_path_);
  QV_TRY(auto relative, assets::thumbnails::item_asset_thumbnail_relative_path(asset));
  QV_TRY(auto path, assets::cache_path_in_data_root(data_root, relative));
  if (assets::thumbnails::cached_thumbnail_usable(path)) return path;

  QV_TRY(auto bytes, read_item_asset_bytes(asset));
  QV_TRY(auto encoded, assets::thumbnails::make_thumbnail(bytes, asset.mime_type));
  QV_CHECK(assets::thumbnails::write_thumbnail_cache_file(path, encoded));

  auto trimmed = cleanup_item_asset_thumbnail_cache_with_limits(cleanup::kThumbnailCacheMaxBytes,
                                                                cleanup::kThumbnailCacheTargetBytes);
  if (!trimmed.ok()) {
    log::warn(log::target::kAssets, "thumbnail cache cleanup after generation failed asset_id={} error={}", asset.id,
              trimmed.error().outermost());
  }
  return path;
}

Result<AssetCleanupReport> QuenvaleStore::cleanup_orphaned_item_asset_files() {
  if (!database_path_) return Error(std::string(assets::kFileBackedRequired));
  const auto data_root = assets::data_root_of(*database_path_);
  const auto folder = data_root / "assets" / "items";
  AssetCleanupReport report;
  if (!directory_exists(folder)) return report;
  // While an import switches folders (or one waits for recovery), the rows
  // and the files disagree on purpose.
  if (struct stat st{}; ::lstat((data_root / assets::import_switch::kMarkerName).c_str(), &st) == 0) {
    log::info(log::target::kAssets, "orphan asset cleanup skipped: a backup import switch is not settled");
    return report;
  }

  cleanup::ReferencedPaths referenced;
  {
    auto guard = lock();
    QV_TRY_CTX(auto stmt, connection_.prepare("select relative_path from item_assets"),
               "prepare item asset cleanup query");
    for (;;) {
      QV_TRY_CTX(bool has_row, stmt.step(), "query item asset cleanup paths");
      if (!has_row) break;
      QV_TRY_CTX(auto path, stmt.text(0), "map item asset cleanup paths");
      referenced.insert(std::move(path));
    }
  }
  // Pending captures are asked about only for the files no row names, so a
  // long unsynced history costs nothing when there are no orphans.
  cleanup::OrphanProtection protection;
  protection.still_needed = [this](const std::string& relative) -> Result<bool> {
    auto guard = lock();
    return store_facade::asset_pending_sync(connection_, relative);
  };
  protection.prune_empty_folders = true;
  QV_CHECK(cleanup::remove_unreferenced_item_asset_files(data_root, folder, referenced, report, protection));
  return report;
}

Result<AssetCleanupReport> QuenvaleStore::cleanup_item_asset_thumbnail_cache_with_limits(std::uint64_t max_bytes,
                                                                                         std::uint64_t target_bytes) {
  if (!database_path_) return Error(std::string(assets::kFileBackedRequired));
  const auto data_root = assets::data_root_of(*database_path_);
  const auto folder = data_root / "cache" / "assets" / "items";
  AssetCleanupReport report;
  if (!directory_exists(folder)) return report;

  cleanup::ReferencedPaths referenced;
  {
    auto guard = lock();
    QV_TRY_CTX(auto stmt, connection_.prepare(kAssetColumns), "prepare item asset thumbnail cleanup query");
    for (;;) {
      QV_TRY_CTX(bool has_row, stmt.step(), "query item asset thumbnail cleanup paths");
      if (!has_row) break;
      QV_TRY_CTX(auto asset, item_asset_from_row(stmt), "map item asset thumbnail cleanup paths");
      if (asset.kind == "image") {
        QV_TRY(auto relative, assets::thumbnails::item_asset_thumbnail_relative_path(asset));
        referenced.insert(std::move(relative));
      } else if (auto relative = assets::thumbnails::item_asset_thumbnail_relative_path(asset); relative.ok()) {
        // A thumbnail the resolution made for a PNG or JPEG file attachment
        // stays, so the path it answered still names a file.
        referenced.insert(std::move(*relative));
      }
    }
  }
  std::vector<cleanup::ThumbnailCacheEntry> kept;
  QV_CHECK(cleanup::remove_stale_thumbnail_cache_files(data_root, folder, referenced, kept, report));
  QV_CHECK(cleanup::remove_empty_thumbnail_cache_directories(folder, folder));
  std::uint64_t total = 0;
  for (const auto& entry : kept) total += entry.size_bytes;
  if (kept.empty() || total <= max_bytes) return report;
  cleanup::trim_thumbnail_cache(std::move(kept), max_bytes, target_bytes, report);
  QV_CHECK(cleanup::remove_empty_thumbnail_cache_directories(folder, folder));
  return report;
}

}  // namespace quenvale::core
