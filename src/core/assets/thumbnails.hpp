#pragma once
// Thumbnail names, making a thumbnail from an asset's bytes, and writing it
// into the cache through a temporary file and one rename.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"
#include "support/result.hpp"

namespace quenvale::core::assets::thumbnails {

using support::Result;
using support::Status;

inline constexpr std::uint32_t kThumbnailLongEdge = 320;
inline constexpr int kThumbnailJpegQuality = 85;
inline constexpr std::string_view kThumbnailVariant = "thumb_v1";

// "cache/assets/items/{itemId}/{id}/thumb_v1_320_{sha256}.{jpg|png}"; fails
// for a MIME type other than "image/jpeg" and "image/png".
Result<std::string> item_asset_thumbnail_relative_path(const ItemAsset& asset);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
// The longer edge scaled to exactly 320 (each side at least 1); sizes whose
// longer edge is already at most 320 are kept.
Size thumbnail_size(std::uint32_t width, std::uint32_t height);

// True when the file at `path` is a regular file (not a link) whose header
// dimensions, read by its extension, lie within 1..320 on both sides.
bool cached_thumbnail_usable(const std::filesystem::path& path);

// Decodes the asset's bytes by content, scales them and encodes them by the
// recorded MIME type (JPEG quality 85 as RGB, or PNG as RGBA).
Result<std::vector<std::uint8_t>> make_thumbnail(std::span<const std::uint8_t> bytes, std::string_view mime_type);

Status write_thumbnail_cache_file(const std::filesystem::path& destination, std::span<const std::uint8_t> bytes);

}  // namespace quenvale::core::assets::thumbnails
