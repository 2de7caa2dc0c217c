/*
 * Checks attachments, makes their records and puts their bytes on disk under the data root.
 * prepare_item_assets validates and hashes without writing, write_capture_asset_files marks the
 * targets as in flight and installs each file through a temporary name and a rename, and
 * upsert_item_asset stores the rows. Records and attachments are matched by position, so both must
 * keep the same order between these calls. An attachment holds its bytes as a staged file, as
 * Base64 text or raw, and the readers test for the forms in that order. The in-flight paths are
 * one set for the whole process, guarded by a mutex.
 */
#include "core/assets/asset_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/base64.hpp"
#include "support/ids.hpp"
#include "support/image/image.hpp"
#include "support/paths.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::core::assets {

namespace {

namespace image = support::image;
using support::Error;

std::string display(const std::filesystem::path& p) { return support::paths::display(p); }

// Base64 is decoded into pieces of this size on its way to a file or a digest.
constexpr std::size_t kPieceBytes = 256 * 1024;

// A staged file read piece by piece; it must hold the bytes it was staged with.
Status read_staged_pieces(const DecodedCaptureAsset& asset, const BytePieceSink& sink) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the bytes come
  // from the file at this very path.
  support::UniqueFd fd(::open(asset.staged_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return support::errno_error(errno).context("read the staged attachment");
  std::vector<std::uint8_t> piece(kPieceBytes);
  std::uint64_t read_total = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    // A read interrupted by a signal has moved no bytes, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::errno_error(errno).context("read the staged attachment");
    if (n == 0) break;
    read_total += static_cast<std::uint64_t>(n);
    // Stops before the piece that passes the staged size is handed on, so a file that keeps
    // growing cannot feed the sink without end. With 10 bytes staged and 12 on disk, the first
    // full read brings the total to 12, the sink gets nothing and the test after the loop reports
    // the change.
    if (read_total > asset.staged_bytes) break;
    QV_CHECK(sink(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n))));
  }
  // A file that shrank is noticed only here, after the sink has had its pieces, so on an error the
  // caller must drop what the sink gathered.
  if (read_total != asset.staged_bytes) return Error("the staged attachment changed after it was staged");
  return {};
}

// Hands the attachment's bytes to `sink` in order: the raw bytes at once, its
// staged file or its Base64 text piece by piece.
Status for_each_piece(const DecodedCaptureAsset& asset, const BytePieceSink& sink) {
  if (!asset.staged_file.empty()) return read_staged_pieces(asset, sink);
  // Raw bytes arrive as one piece of whatever length they have, so a sink cannot take kPieceBytes
  // as an upper bound.
  if (asset.bytes_base64.empty()) return sink(asset.bytes);
  return support::base64_decode_strict_pieces(asset.bytes_base64, kPieceBytes, sink);
}

std::uint64_t byte_count(const DecodedCaptureAsset& asset) {
  // The recorded size is taken without opening the file; read_staged_pieces compares it with the
  // real length when the bytes are read.
  if (!asset.staged_file.empty()) return asset.staged_bytes;
  if (asset.bytes_base64.empty()) return asset.bytes.size();
  auto counted = support::base64_check_strict(asset.bytes_base64);
  // Unchecked text that is not Base64 holds no bytes this store can keep.
  return counted.ok() ? *counted : 0;
}

// Flushes the folder entry of a rename; best effort, the file itself is safe.
void sync_directory(const std::filesystem::path& folder) { static_cast<void>(flush_directory(folder)); }

// Creates `folder` and its missing parents; true when `folder` itself was made.
Result<bool> make_directories(const std::filesystem::path& folder) {
  std::error_code ec;
  // The answer is false, without an error, when the folder already exists. That keeps the rollback
  // in write_prepared_asset_files from treating an older folder as its own.
  const bool made = std::filesystem::create_directories(folder, ec);
  if (ec) return support::system_error(ec);
  return made;
}

Status check_file_asset(const DecodedCaptureAsset& asset) {
  const std::string trimmed = support::text::trim(asset.original_filename);
  if (trimmed.empty()) return Error("file attachment requires a filename");
  const auto last = support::paths::last_plain_component(trimmed);
  // The last component must equal the whole trimmed name, so "a/b.txt", whose last component is
  // "b.txt", is refused. The trimming serves this check alone; the record keeps the filename as it
  // was given.
  if (!last || *last != trimmed) return Error("file attachment filename must not contain path separators");
  return {};
}

// The checks run from cheap to costly: dimensions, declared type, the format found in the bytes,
// and last the full decode. The found format must match the declared one before the declared one
// picks the decoder.
Status check_image_asset(const DecodedCaptureAsset& asset, std::span<const std::uint8_t> bytes) {
  if (asset.width < 1 || asset.height < 1) return Error("capture asset dimensions must be positive");
  image::Format declared;
  if (asset.mime_type == "image/png") {
    declared = image::Format::png;
  } else if (asset.mime_type == "image/jpeg") {
    declared = image::Format::jpeg;
  } else {
    return Error(fmt::format("unsupported capture asset mime type: {}", asset.mime_type));
  }
  QV_TRY_CTX(const image::Format found, image::sniff_format(bytes), "identify capture asset image");
  if (found != declared) return Error("capture asset bytes do not match declared mime type");

  // The decode only proves that the bytes are a whole image of the declared
  // size; its pixels are dropped at once.
  image::DecodeOptions options;
  options.channels = declared == image::Format::png ? 4 : 3;
  // Decoded size follows from the dimensions and not from the file's length: 10000 by 10000 pixels
  // at 4 channels come to 400,000,000 bytes, which a well-compressed PNG can reach from a small
  // file. Hence a cap apart from the limit on the attachment.
  options.max_pixel_bytes = image::kDefaultMaxPixelBytes;
  auto decoded =
      declared == image::Format::png ? image::decode_png(bytes, options) : image::decode_jpeg(bytes, options);
  if (!decoded.ok()) return std::move(decoded).error().context("decode capture asset image");
  if (static_cast<std::int64_t>(decoded->width) != asset.width ||
      static_cast<std::int64_t>(decoded->height) != asset.height) {
    return Error("capture asset dimensions do not match image bytes");
  }
  return {};
}

// Builds a hidden name from the target's own name and a random UUID, so two writers of the same
// target do not share a temporary file. The fallback stands in when the target has no plain last
// component or it is not valid UTF-8.
std::string temp_file_name(const std::filesystem::path& target, std::string_view fallback) {
  std::string name(fallback);
  if (auto last = support::paths::last_plain_component(target.string()); last && support::text::is_valid_utf8(*last)) {
    name = *last;
  }
  return fmt::format(".{}.{}.tmp", name, support::uuid_v4_hyphenated());
}

}  // namespace

Status flush_directory(const std::filesystem::path& folder) {
  // An empty folder is what parent_path gives for a bare filename, and it means the current
  // directory.
  support::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The short circuit keeps fsync from running on an invalid descriptor, so errno still belongs to
  // the call that failed.
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return support::errno_error(errno).context(fmt::format("flush folder {}", display(folder)));
  }
  return {};
}

Status flush_file(const std::filesystem::path& file) {
  support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return support::errno_error(errno).context(fmt::format("flush {}", display(file)));
  }
  return {};
}

std::filesystem::path data_root_of(const std::filesystem::path& database_path) {
  std::filesystem::path parent = database_path.parent_path();
  // "/data/notes.db" gives "/data", while a bare "notes.db" gives "." so that paths joined to the
  // root stay relative to the working directory.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// An image takes its extension from the mime type and its filename is ignored; a file takes it
// from the filename. An empty result means the stored name goes without one.
std::string stored_extension(AssetKind kind, std::string_view mime_type, std::string_view original_filename) {
  if (kind == AssetKind::image) {
    if (mime_type == "image/png") return "png";
    if (mime_type == "image/jpeg") return "jpg";
    return {};
  }
  const auto dot = original_filename.rfind('.');
  // A dot in first place marks a hidden name and not an extension, so ".profile" yields nothing,
  // as does a name without a dot.
  if (dot == std::string_view::npos || dot == 0 || original_filename == "..") return {};
  std::string out;
  // Only ASCII letters and digits survive, in lower case, so the extension cannot bring a
  // separator or a space into the stored path. "Report.PDF" gives "pdf", "a.tar.gz" gives "gz" and
  // "x.c++" gives "c".
  for (char c : original_filename.substr(dot + 1)) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
      out.push_back(c);
    } else if (u >= 'A' && u <= 'Z') {
      out.push_back(static_cast<char>(u - 'A' + 'a'));
    }
  }
  return out;
}

// The first attachment that fails a check fails the whole batch, so the caller gets a record for
// each attachment, in the same order, or none at all.
Result<std::vector<ItemAsset>> prepare_item_assets(std::string_view item_id,
                                                   std::span<const DecodedCaptureAsset> assets,
                                                   std::string_view created_at) {
  std::vector<ItemAsset> records;
  records.reserve(assets.size());
  for (const auto& asset : assets) {
    // The size is settled first, so an oversized attachment is refused before its staged file or
    // Base64 text is decoded into memory.
    const std::uint64_t size = byte_count(asset);
    if (size == 0) return Error("capture asset cannot be empty");
    if (size > kMaxAssetBytes) return Error("capture asset exceeds 25 MiB limit");
    // Only an image is held decoded, one at a time, for its check; a file's
    // digest is taken piece by piece.
    std::string digest;
    if (asset.kind == AssetKind::file) {
      QV_CHECK(check_file_asset(asset));
      support::Sha256 hash;
      QV_CHECK(for_each_piece(asset,
                              [&](std::span<const std::uint8_t> piece) -> Status {
                                hash.update(piece);
                                return {};
                              }),
               "decode capture asset bytes");
      digest = hash.finish_hex();
    } else {
      std::vector<std::uint8_t> decoded;
      // True when the image has to be read or decoded into the local buffer. Raw bytes are checked
      // and hashed where they lie, without a copy.
      const bool held_apart = !asset.bytes_base64.empty() || !asset.staged_file.empty();
      if (!asset.staged_file.empty()) {
        decoded.reserve(static_cast<std::size_t>(size));
        QV_CHECK(read_staged_pieces(asset,
                                    [&](std::span<const std::uint8_t> piece) -> Status {
                                      decoded.insert(decoded.end(), piece.begin(), piece.end());
                                      return {};
                                    }),
                 "decode capture asset bytes");
      } else if (!asset.bytes_base64.empty()) {
        QV_TRY_CTX(decoded, support::base64_decode_strict(asset.bytes_base64), "decode capture asset bytes");
      }
      const std::span<const std::uint8_t> bytes =
          held_apart ? std::span<const std::uint8_t>(decoded) : std::span<const std::uint8_t>(asset.bytes);
      QV_CHECK(check_image_asset(asset, bytes));
      // The digest covers the decoded bytes, the ones that reach the disk, so
      // verify_item_asset_bytes can later hold a file's contents against it.
      digest = support::sha256_hex(bytes);
    }

    ItemAsset record;
    record.id = support::new_id("asset");
    const std::string extension = stored_extension(asset.kind, asset.mime_type, asset.original_filename);
    // The name on disk comes from the new record id and not from the user's filename, so two
    // attachments both called "notes.pdf" in one item do not collide.
    const std::string stored_name = extension.empty() ? record.id : record.id + "." + extension;
    record.item_id = std::string(item_id);
    record.kind = std::string(to_string(asset.kind));
    record.capture_mode = asset.mode;
    record.mime_type = asset.mime_type;
    record.filename = asset.kind == AssetKind::image ? stored_name : asset.original_filename;
    record.relative_path = fmt::format("{}{}/{}", kAssetRoot, item_id, stored_name);
    record.size_bytes = static_cast<std::int64_t>(size);
    record.sha256 = std::move(digest);
    record.width = asset.width;
    record.height = asset.height;
    record.created_at = std::string(created_at);
    records.push_back(std::move(record));
  }
  return records;
}

Status write_file_atomically(const std::filesystem::path& temp_path, const std::filesystem::path& target,
                             std::span<const std::uint8_t> bytes, const TempWriteContexts& contexts) {
  // The span becomes a source that yields a single piece, so both overloads share one path for
  // writing, flushing and cleaning up.
  return write_file_atomically(
      temp_path, target, [&](const BytePieceSink& sink) { return sink(bytes); }, contexts);
}

// A reader of the target sees the old file or the complete new one, never a part: the bytes go to
// the temporary file, are flushed and closed, and only then take the target's name. Both paths
// must lie on the same file system, as rename cannot cross to another. On failure the temporary
// file is unlinked.
Status write_file_atomically(const std::filesystem::path& temp_path, const std::filesystem::path& target,
                             const BytePieceSource& source, const TempWriteContexts& contexts) {
  // 0600 and O_NOFOLLOW: never executable, never written through a planted link.
  support::UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return support::errno_error(errno).context(contexts.write);
  int err = 0;
  const Status produced = source([&](std::span<const std::uint8_t> piece) -> Status {
    err = support::write_all(fd.get(), piece);
    return err == 0 ? Status{} : support::errno_error(err);
  });
  // The flush must come before the rename; otherwise a crash could leave the target's name on a
  // file whose data never reached the disk.
  if (produced.ok() && ::fsync(fd.get()) != 0) err = errno;
  // The result of closing counts as well, since some file systems report a delayed write error
  // only then.
  if (produced.ok() && err == 0) err = fd.close();
  if (!produced.ok() || err != 0) {
    ::unlink(temp_path.c_str());
    // An error from the source, which includes a failed write passed back through the sink, keeps
    // its own chain; err alone speaks for the flush and the close.
    return (produced.ok() ? support::errno_error(err) : produced.error()).context(contexts.write);
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    // Saved at once, because the unlink below may overwrite errno.
    const int rename_err = errno;
    ::unlink(temp_path.c_str());
    return support::errno_error(rename_err).context(contexts.install);
  }
  sync_directory(target.parent_path());
  return {};
}

Result<std::vector<std::filesystem::path>> write_prepared_asset_files(const std::filesystem::path& data_root,
                                                                      std::span<const ItemAsset> records,
                                                                      std::span<const DecodedCaptureAsset> assets) {
  if (records.size() != assets.size()) return Error("capture asset metadata does not match asset bytes");
  std::vector<std::filesystem::path> written;
  written.reserve(records.size());
  std::vector<std::filesystem::path> created;  // item folders this call made
  // A failed call takes back what it wrote, so neither files nor an empty
  // item folder outlive it.
  const auto undo = [&](Error error) -> Error {
    // The files go first because rmdir removes only an empty folder. A folder that has meanwhile
    // gained another file makes rmdir fail, which is ignored, and it stays.
    remove_asset_files(written);
    for (const auto& folder : created) ::rmdir(folder.c_str());
    return error;
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto target = asset_path_in_data_root(data_root, records[i].relative_path);
    if (!target.ok()) return undo(std::move(target).error());
    const auto folder = target->parent_path();
    auto made = make_directories(folder);
    if (!made.ok()) {
      return undo(std::move(made).error().context(fmt::format("create asset directory {}", display(folder))));
    }
    // Noted before the write, so a failure of the very first file in a new folder still takes the
    // folder away.
    if (*made) created.push_back(folder);
    // The temporary file sits in the target's own folder, which keeps the rename within one file
    // system.
    const auto temp = folder / temp_file_name(*target, "capture-asset");
    const auto& asset = assets[i];
    auto installed =
        write_file_atomically(temp, *target, [&](const BytePieceSink& sink) { return for_each_piece(asset, sink); },
                              {fmt::format("write capture asset temp {}", display(temp)),
                               fmt::format("install capture asset from {} to {}", display(temp), display(*target))});
    if (!installed.ok()) return undo(std::move(installed).error());
    // Only installed files are listed for the rollback; a write that failed has already unlinked
    // its own temporary file.
    written.push_back(std::move(*target));
  }
  return written;
}

Result<std::vector<std::filesystem::path>> write_capture_asset_files(const std::filesystem::path& data_root,
                                                                     std::span<const ItemAsset> records,
                                                                     std::span<const DecodedCaptureAsset> assets,
                                                                     InFlightGuard& in_flight) {
  // All targets are marked before the first write, so no asset file appears on disk unmarked. A
  // path that does not resolve is skipped here because the write below fails on it. The marks last
  // until the guard is destroyed, so its lifetime decides how long the files count as in flight.
  for (const auto& record : records) {
    if (auto target = asset_path_in_data_root(data_root, record.relative_path); target.ok()) in_flight.add(*target);
  }
  return write_prepared_asset_files(data_root, records, assets);
}

void remove_asset_files(std::span<const std::filesystem::path> paths) {
  // A file that is already gone or cannot be removed does not keep the remaining ones from being
  // tried.
  for (const auto& path : paths) ::unlink(path.c_str());
}

Status remove_directory_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  // A folder that does not exist counts as removed, since remove_all reports no error for it.
  if (ec) return support::system_error(ec);
  return {};
}

// Opens no transaction of its own: if the third record fails, the first two stay stored unless the
// caller rolls back.
Status upsert_item_asset(sqlite::Connection& connection, std::span<const ItemAsset> records) {
  for (const auto& r : records) {
    const std::string ctx = fmt::format("insert item asset {}", r.id);
    // A record whose id is already stored overwrites the other columns, so storing the same one
    // twice leaves a single row.
    QV_TRY_CTX(auto stmt,
               connection.prepare("insert into item_assets (id, item_id, kind, capture_mode, mime_type, filename, "
                                  "relative_path, size_bytes, sha256, width, height, created_at) "
                                  "values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
                                  "on conflict(id) do update set item_id = excluded.item_id, kind = excluded.kind, "
                                  "capture_mode = excluded.capture_mode, mime_type = excluded.mime_type, "
                                  "filename = excluded.filename, relative_path = excluded.relative_path, "
                                  "size_bytes = excluded.size_bytes, sha256 = excluded.sha256, "
                                  "width = excluded.width, height = excluded.height, "
                                  "created_at = excluded.created_at"),
               ctx);
    // The values are bound by position and must keep the order of the column list above.
    QV_CHECK(stmt.bind_all(r.id, r.item_id, r.kind, to_string(r.capture_mode), r.mime_type, r.filename, r.relative_path,
                           r.size_bytes, r.sha256, r.width, r.height, r.created_at),
             ctx);
    if (auto st = stmt.run(); !st.ok()) return sqlite::step_failed(std::move(st).error(), ctx);
  }
  return {};
}

Status verify_item_asset_bytes(const ItemAsset& asset, std::span<const std::uint8_t> bytes) {
  // The negative test comes first because the cast would turn -1 into a huge unsigned number.
  // Comparing lengths also spares the hash when they differ.
  if (asset.size_bytes < 0 || bytes.size() != static_cast<std::uint64_t>(asset.size_bytes)) {
    return Error(fmt::format("item asset {} size does not match metadata", asset.id));
  }
  if (support::sha256_hex(bytes) != asset.sha256) {
    return Error(fmt::format("item asset {} checksum does not match metadata", asset.id));
  }
  return {};
}

// Judges the text alone, so the path need not exist. "a/./b" and "a//b" pass, while "./a",
// "a/../b" and "/a" are refused. Empty text passes here and is turned away by the prefix tests of
// the two callers.
Result<std::filesystem::path> safe_relative_path(std::string_view text, std::string_view label) {
  if (text.starts_with('/')) return Error(fmt::format("{} must be relative", label));
  const Error unsafe(fmt::format("{} contains unsafe components", label));
  // System calls end a path at the first NUL, so the path opened would be shorter than the one
  // checked.
  if (text.find('\0') != std::string_view::npos) return unsafe;
  bool first = true;
  std::size_t start = 0;
  // The bound includes the size so that the part after a trailing slash is visited too: for "a/"
  // the second pass starts at 2, finds an empty part and moves start to 3, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    // An inner "." is dropped as path parsing does; a leading one is not a name.
    if (part == ".." || (part == "." && first)) return unsafe;
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return std::filesystem::path(std::string(text));
}

Result<std::filesystem::path> asset_path_in_data_root(const std::filesystem::path& data_root,
                                                      std::string_view relative_path) {
  QV_TRY(auto relative, safe_relative_path(relative_path, "asset path"));
  // The prefix test suffices only because ".." was refused above: "assets/items/../../x" begins
  // with the right folder and yet leads out of it.
  if (!relative_path.starts_with(kAssetRoot)) return Error("asset path must stay under assets/items");
  return data_root / relative;
}

Result<std::filesystem::path> cache_path_in_data_root(const std::filesystem::path& data_root,
                                                      std::string_view relative_path) {
  QV_TRY(auto relative, safe_relative_path(relative_path, "cache path"));
  if (!relative_path.starts_with(kThumbnailCacheRoot)) return Error("cache path must stay under cache/assets/items");
  return data_root / relative;
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return support::errno_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return support::errno_error(errno);
  if (S_ISDIR(st.st_mode)) return support::errno_error(EISDIR);
  std::vector<std::uint8_t> out;
  // The reported size is only a hint for the reservation. The loop reads until the end, so a file
  // that grows meanwhile, or one that reports 0 as those under /proc do, is still read to its end.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::errno_error(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

namespace {
// One spelling per file, whichever form of the data root a store was opened with.
std::string registry_key(const std::filesystem::path& path) {
  // Neither step needs the file to exist, which matters because targets are marked before they are
  // written. With /data as the working directory, "./assets/x" and "/data/assets/x" both become
  // "/data/assets/x". If the working directory cannot be read, the path is normalized as given.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}
}  // namespace

InFlightAssetWrites& InFlightAssetWrites::instance() {
  // Built on first use; the language makes concurrent first calls wait for that one construction.
  static InFlightAssetWrites registry;
  return registry;
}

void InFlightAssetWrites::add(const std::filesystem::path& path) {
  std::lock_guard guard(mutex_);
  paths_.insert(registry_key(path));
}

void InFlightAssetWrites::remove(const std::filesystem::path& path) {
  std::lock_guard guard(mutex_);
  // Erasing through the iterator takes out a single entry, where erasing by key would take every
  // equal one. A path that is not registered is ignored.
  if (auto it = paths_.find(registry_key(path)); it != paths_.end()) paths_.erase(it);
}

bool InFlightAssetWrites::contains(const std::filesystem::path& path) const {
  std::lock_guard guard(mutex_);
  // The answer holds only for the moment of the call, as the lock is released on return.
  return paths_.contains(registry_key(path));
}

InFlightGuard::~InFlightGuard() {
  // Takes back just the paths added through this guard, on early returns as well.
  for (const auto& path : paths_) InFlightAssetWrites::instance().remove(path);
}

void InFlightGuard::add(const std::filesystem::path& path) {
  InFlightAssetWrites::instance().add(path);
  paths_.push_back(path);
}

}  // namespace quenvale::core::assets
