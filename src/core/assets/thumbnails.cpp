/*
 * Turns an asset's image bytes into a small JPEG or PNG and manages its place in the cache. The
 * recorded MIME type decides both the extension in the relative path and the encoding in
 * make_thumbnail, so name and contents agree; cached_thumbnail_usable depends on that when it
 * picks a header parser by extension. write_thumbnail_cache_file installs the encoded bytes and
 * accepts losing a race to another writer. The functions share no state beyond the cache files.
 */
#include "core/assets/thumbnails.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/assets/asset_files.hpp"
#include "core/assets/cleanup.hpp"
#include "support/ids.hpp"
#include "support/image/image.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quenvale::core::assets::thumbnails {

namespace {

namespace image = support::image;
namespace log = support::log;
using cleanup::path_label;
using support::Error;

Error unsupported_mime(std::string_view mime) {
  return Error(fmt::format("unsupported capture asset mime type: {}", mime));
}

// A thumbnail has no metadata, so its header sits in the first bytes; a
// planted large file is not read whole.
constexpr std::size_t kHeaderReadLimit = 1 << 20;

}  // namespace

// The content hash and the edge length are part of the name, so changed bytes or another size lead
// to a new file and a stale one is not picked up.
Result<std::string> item_asset_thumbnail_relative_path(const ItemAsset& asset) {
  std::string_view extension;
  if (asset.mime_type == "image/jpeg") {
    extension = "jpg";
  } else if (asset.mime_type == "image/png") {
    extension = "png";
  } else {
    return unsupported_mime(asset.mime_type);
  }
  return fmt::format("{}{}/{}/{}_{}_{}.{}", kThumbnailCacheRoot, asset.item_id, asset.id, kThumbnailVariant,
                     kThumbnailLongEdge, asset.sha256, extension);
}

Size thumbnail_size(std::uint32_t width, std::uint32_t height) {
  // Held in 64 bits because the product with 320 in the lambda below would overflow 32 bits for
  // sides above 13,421,772.
  const std::uint64_t longer = std::max(width, height);
  if (longer <= kThumbnailLongEdge) return {width, height};
  // Rounds down: 4000x3000 gives 320 and 3000 * 320 / 4000 = 240. For 10000x10 the short side
  // comes to 0 and is raised to 1, as an image needs at least one pixel each way.
  auto side = [&](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, v * kThumbnailLongEdge / longer));
  };
  return {side(width), side(height)};
}

bool cached_thumbnail_usable(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string extension = path.extension().string();
  image::Format format;
  if (extension == ".png") {
    format = image::Format::png;
  } else if (extension == ".jpg") {
    format = image::Format::jpeg;
  } else {
    return false;
  }
  // O_NOFOLLOW repeats the link check at the moment of opening, in case the entry was replaced
  // after the lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Sized by the smaller of the file and the limit, so a small thumbnail does not cost a
  // one-megabyte buffer.
  std::vector<std::uint8_t> head(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kHeaderReadLimit));
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    // An error and an early end of file are treated alike: whatever arrived is handed to the
    // header parser, which decides.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  auto dims = image::read_dimensions(head, format);
  if (!dims.ok()) return false;
  // A header that parses is not enough: a file larger than the thumbnail edge is refused too, even
  // if it is a valid image.
  return dims->width >= 1 && dims->width <= kThumbnailLongEdge && dims->height >= 1 &&
         dims->height <= kThumbnailLongEdge;
}

Result<std::vector<std::uint8_t>> make_thumbnail(std::span<const std::uint8_t> bytes, std::string_view mime_type) {
  if (mime_type != "image/jpeg" && mime_type != "image/png") return unsupported_mime(mime_type);
  const bool as_jpeg = mime_type == "image/jpeg";

  image::DecodeOptions options;
  // JPEG has no alpha channel, so three channels suffice; PNG keeps its transparency in the
  // fourth.
  options.channels = as_jpeg ? 3 : 4;
  // The target size comes from the full-size header: a JPEG may be decoded
  // at a reduced DCT scale, which still keeps twice the target edge.
  Size full{};
  // The source format is taken from the bytes, not from mime_type, so an asset recorded with the
  // wrong type can still be decoded. A failure here is not fatal: full stays zero and the decoded
  // size is used instead.
  auto format = image::sniff_format(bytes);
  if (format.ok() && (*format == image::Format::png || *format == image::Format::jpeg)) {
    if (auto dims = image::read_dimensions(bytes, *format); dims.ok()) full = {dims->width, dims->height};
  }
  // Sources already within 320 are decoded at full size, since they are not scaled afterwards.
  if (full.width > 0 && full.height > 0 && std::max(full.width, full.height) > kThumbnailLongEdge) {
    options.reduce_for_long_edge = kThumbnailLongEdge;
  }
  QV_TRY_CTX(auto decoded, image::decode(bytes, options), "decode item asset thumbnail source");
  if (decoded.width == 0 || decoded.height == 0) return Error("item asset thumbnail source has invalid dimensions");
  if (full.width == 0 || full.height == 0) full = {decoded.width, decoded.height};

  // Rounding in a reduced decode could shift the result. If a 4000x2999 JPEG came back as
  // 1000x750, that size would give a height of 240, while the header gives 2999 * 320 / 4000 =
  // 239.
  const Size target = thumbnail_size(full.width, full.height);
  image::Image scaled;
  // A source that needs no scaling skips the resampling but is still encoded anew below, so its
  // original file bytes are not passed through.
  if (target.width == decoded.width && target.height == decoded.height) {
    scaled = std::move(decoded);
  } else {
    QV_TRY_CTX(scaled, image::resize_lanczos3(decoded, target.width, target.height),
               "decode item asset thumbnail source");
  }
  if (as_jpeg) {
    QV_TRY_CTX(auto encoded, image::encode_jpeg(image::to_rgb(scaled), kThumbnailJpegQuality),
               "encode item asset thumbnail as JPEG");
    return encoded;
  }
  QV_TRY_CTX(auto encoded, image::encode_png(image::to_rgba(scaled)), "encode item asset thumbnail as PNG");
  return encoded;
}

Status write_thumbnail_cache_file(const std::filesystem::path& destination, std::span<const std::uint8_t> bytes) {
  const auto parent = destination.parent_path();
  // A bare file name has no parent, and the temporary file needs a folder to stand in.
  if (parent.empty()) return Error("thumbnail cache path has no parent");
  {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return support::system_error(ec).context(
          fmt::format("create thumbnail cache directory label={}", path_label(parent)));
    }
  }
  // Fallback for a destination whose last component is missing or not valid UTF-8, since the name
  // is formatted into the temporary one.
  std::string name = "thumbnail";
  if (auto last = support::paths::last_plain_component(destination.string());
      last && support::text::is_valid_utf8(*last)) {
    name = *last;
  }
  // Lies in the destination's own folder so that the rename stays within one file system; the
  // random id keeps concurrent writers of one thumbnail apart.
  const auto temp = parent / fmt::format(".{}.{}.tmp", name, support::uuid_v4_hyphenated());
  // Serves as more than message text: the check after the write compares the error's outermost
  // context with this string to learn which step failed, so both places must use the same value.
  const std::string install_context = fmt::format("install thumbnail cache label={}", path_label(destination));
  Status written =
      write_file_atomically(temp, destination, bytes,
                            {fmt::format("write thumbnail cache temp label={}", path_label(temp)), install_context});
  if (written.ok()) return {};
  // A concurrent request installed the same thumbnail first.
  std::error_code ec;
  // A failed write of the temporary file is reported even when the destination exists; this
  // exception covers the install step alone.
  if (written.error().outermost() == install_context && std::filesystem::exists(destination, ec)) {
    log::debug(log::target::kAssets, "thumbnail cache destination already exists label={}", path_label(destination));
    return {};
  }
  return written;
}

}  // namespace quenvale::core::assets::thumbnails
