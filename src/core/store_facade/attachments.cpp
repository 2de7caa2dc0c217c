// Attachments of items: attaching and detaching, and the store's reads and
// writes of asset files (resolving paths, the byte check, files fetched by
// Cloud Sync).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/assets/asset_files.hpp"
#include "core/record_rows.hpp"
#include "core/store.hpp"
#include "core/store_facade/journalled_write.hpp"
#include "core/store_facade/on_connection.hpp"
#include "support/paths.hpp"
#include "support/sha256.hpp"
#include "support/time.hpp"

namespace quenvale::core {

namespace {

using namespace store_facade;  // NOLINT(google-build-using-namespace)

std::string display(const std::filesystem::path& p) { return support::paths::display(p); }

// Takes the caller's `now` instead of reading the clock, so the item row carries the same time as
// the journal entry written beside it.
Status bump_updated_at(JournalledWrite& write, std::string_view item_id, const std::string& now,
                       std::string_view context) {
  return write.run("update items set updated_at = ?1 where id = ?2", context, now, item_id);
}

// A regular file whose size already differs from the record is refused
// without reading it, which bounds the memory a planted file can take.
Result<std::vector<std::uint8_t>> read_asset_file(const ItemAsset& asset, const std::filesystem::path& path) {
  // A failed stat is not reported here: the read below then runs and gives the error with the path
  // in it.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != asset.size_bytes) {
    return Error(fmt::format("item asset {} size does not match metadata", asset.id));
  }
  QV_TRY_CTX(auto bytes, assets::read_whole_file(path), fmt::format("read item asset {}", display(path)));
  return bytes;
}

}  // namespace

// Files go to disk before the rows that name them, so a committed row never precedes its file. The
// lock is held from the item lookup to the final read, and an unknown item fails before anything
// is written.
Result<ConsumableItem> QuenvaleStore::attach_assets_to_item(std::string_view item_id,
                                                            std::vector<DecodedCaptureAsset> assets) {
  if (assets.empty()) return Error("no assets to attach");
  // One time serves the asset records, the item's updated_at and the journal entry.
  const std::string now = now_text();
  if (!database_path_) return Error(std::string(assets::kFileBackedRequired));
  const auto data_root = assets::data_root_of(*database_path_);

  auto guard = lock();
  QV_TRY(auto item, get_existing_item(connection_, item_id));
  QV_TRY(auto records, assets::prepare_item_assets(item.id, assets, now));
  assets::InFlightGuard in_flight;
  QV_TRY(auto written_files, assets::write_capture_asset_files(data_root, records, assets, in_flight));

  // The rows, the new updated_at and the journal entry are made in one journalled write. The first
  // step that fails ends the lambda with its error, and the files written above are then removed.
  // The search index is left untouched because attaching does not change the item's body.
  const Status written = write_journalled(
      connection_, *clock_, "attach assets", SearchIndex::untouched, [&](JournalledWrite& write) -> Status {
        QV_CHECK(assets::upsert_item_asset(connection_, records));
        QV_CHECK(bump_updated_at(write, item.id, now, "bump item updated_at on attach"));
        nlohmann::json list = nlohmann::json::array();
        for (const auto& record : records) list.push_back(item_asset_to_value(record));
        return write.journal(entity_type::kItem, item.id, op_type::kItemAttachAssets,
                             nlohmann::json{{"assets", std::move(list)}, {"updatedAt", now}});
      });
  if (!written.ok()) {
    assets::remove_asset_files(written_files);
    return written.error();
  }
  // `item` was read before the write, so it is read again to return the new assets and time.
  return get_existing_item(connection_, item.id, "item not found after attach");
}

// The row is deleted and the change journalled first, and files are touched only once that has
// succeeded. A failed detach therefore leaves the file where its row still expects it.
Result<ConsumableItem> QuenvaleStore::detach_asset_from_item(std::string_view item_id, std::string_view asset_id) {
  const std::string now = now_text();
  if (!database_path_) return Error(std::string(assets::kFileBackedRequired));
  const auto data_root = assets::data_root_of(*database_path_);

  auto guard = lock();
  // Filled inside the write, since the path can no longer be read from the table once the row is
  // deleted, yet the file is removed after that.
  std::string relative_path;
  QV_TRY(auto detached,
         change_journalled<ConsumableItem>(
             connection_, *clock_, item_id, "detach asset", "item not found after detach",
             [&](JournalledWrite& write, const ConsumableItem& item) -> Status {
               {
                 // Both ids must match, so an asset that belongs to another item is reported as
                 // not found and nothing is deleted. The inner block ends the select before the
                 // delete runs on the same table.
                 QV_TRY_CTX(auto stmt,
                            connection_.prepare("select relative_path from item_assets where id = ?1 and item_id = ?2"),
                            "find asset to detach");
                 QV_CHECK(stmt.bind_all(asset_id, item.id), "find asset to detach");
                 QV_TRY_CTX(bool has_row, stmt.step(), "find asset to detach");
                 if (!has_row) return Error("asset not found on item");
                 QV_TRY_CTX(relative_path, stmt.text(0), "find asset to detach");
               }
               QV_CHECK(write.run("delete from item_assets where id = ?1 and item_id = ?2", "delete item asset row",
                                  asset_id, item.id));
               QV_CHECK(bump_updated_at(write, item.id, now, "bump item updated_at on detach"));
               return write.journal(entity_type::kItem, item.id, op_type::kItemDetachAsset,
                                    nlohmann::json{{"assetId", std::string(asset_id)}, {"updatedAt", now}});
             }));
  const ConsumableItem& item = detached;
  // An unpushed operation may still name the file: Cloud Sync has to upload it.
  QV_TRY(bool pending, asset_pending_sync(connection_, relative_path));
  if (!pending) {
    if (auto path = assets::asset_path_in_data_root(data_root, relative_path); path.ok()) ::unlink(path->c_str());
  }
  // The thumbnails go even when the original has to stay for Cloud Sync. Failures to remove either
  // are ignored, because the detach itself is already stored.
  if (auto cache = assets::cache_path_in_data_root(
          data_root, fmt::format("{}{}/{}", assets::kThumbnailCacheRoot, item.id, asset_id));
      cache.ok()) {
    (void)assets::remove_directory_tree(*cache);
  }
  return detached;
}

// Takes no lock, so methods can call it whether or not they hold the store's mutex, which is not
// recursive.
Result<std::filesystem::path> QuenvaleStore::resolve_asset_path(std::string_view relative_path) const {
  if (!database_path_) return Error(std::string(assets::kFileBackedRequired));
  return assets::asset_path_in_data_root(assets::data_root_of(*database_path_), relative_path);
}

// The path must equal a stored one exactly before it is resolved. The lock covers only the query
// and is let go before the path is worked out.
Result<std::filesystem::path> QuenvaleStore::resolve_registered_asset_path(std::string_view relative_path) {
  bool registered = false;
  {
    auto guard = lock();
    const char* ctx = "check registered item asset path";
    QV_TRY_CTX(auto stmt, connection_.prepare("select 1 from item_assets where relative_path = ?1 limit 1"), ctx);
    QV_CHECK(stmt.bind_all(relative_path), ctx);
    QV_TRY_CTX(registered, stmt.step(), ctx);
  }
  if (!registered) return Error("item asset path is not registered");
  return resolve_asset_path(relative_path);
}

Result<std::optional<ItemAsset>> QuenvaleStore::find_item_asset_at(std::string_view relative_path) {
  auto guard = lock();
  const char* ctx = "find item asset by path";
  QV_TRY_CTX(auto stmt,
             connection_.prepare(
                 fmt::format("select {} from item_assets where relative_path = ?1", records::column_list<ItemAsset>())),
             ctx);
  QV_CHECK(stmt.bind_all(relative_path), ctx);
  QV_TRY_CTX(bool has_row, stmt.step(), ctx);
  // No row is an ordinary answer, an empty optional, and not an error.
  if (!has_row) return std::optional<ItemAsset>();
  QV_TRY_CTX(auto asset, item_asset_from_row(stmt), ctx);
  return std::optional<ItemAsset>(std::move(asset));
}

// A file that cannot be stat'ed, has the wrong size or fails the byte check gives false. An error
// is kept for a path that does not resolve or a read that fails, so callers must handle both.
Result<bool> QuenvaleStore::item_asset_file_valid(const ItemAsset& asset) {
  QV_TRY(auto path, resolve_asset_path(asset.relative_path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_size != asset.size_bytes) return false;
  QV_TRY_CTX(auto bytes, assets::read_whole_file(path), fmt::format("read item asset {}", display(path)));
  return assets::verify_item_asset_bytes(asset, bytes).ok();
}

Result<std::vector<std::uint8_t>> QuenvaleStore::read_item_asset_bytes(const ItemAsset& asset) {
  QV_TRY(auto path, resolve_asset_path(asset.relative_path));
  QV_TRY(auto bytes, read_asset_file(asset, path));
  QV_CHECK(assets::verify_item_asset_bytes(asset, bytes));
  return bytes;
}

Status QuenvaleStore::write_item_asset_bytes(const ItemAsset& asset, std::span<const std::uint8_t> bytes) {
  // Checked first, so a wrong file makes no folder.
  QV_CHECK(assets::verify_item_asset_bytes(asset, bytes));
  // The whole span is handed on as a single piece. It is borrowed, not copied, which holds because
  // the source is called before this method returns.
  return write_item_asset_from(asset, [bytes](const assets::BytePieceSink& sink) { return sink(bytes); });
}

// The source pushes pieces through a check that counts and hashes them on the way to a temporary
// file, so the content never has to be in memory at once. The size and checksum are known only
// after the last piece, and a mismatch is returned as the writer's failure.
Status QuenvaleStore::write_item_asset_from(const ItemAsset& asset, const assets::BytePieceSource& source) {
  const auto size_fault = [&asset] {
    return Error(fmt::format("item asset {} size does not match metadata", asset.id), support::ErrorKind::invalid_data);
  };
  // Refused before the cast to unsigned below, where -1 would become an enormous size that no
  // piece could exceed.
  if (asset.size_bytes < 0) return size_fault();
  QV_TRY(auto target, resolve_asset_path(asset.relative_path));
  const auto folder = target.parent_path();
  if (folder.empty()) return Error("item asset path has no parent directory");
  std::error_code ec;
  // Remembered before the folder is created, so that a failure removes only a folder this call
  // made. rmdir takes nothing but an empty directory, so a folder that has gained other files
  // stays.
  const bool had_folder = std::filesystem::is_directory(folder, ec);
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return support::system_error(ec).context(fmt::format("create item asset directory {}", display(folder)));
  }
  assets::InFlightGuard in_flight;
  in_flight.add(target);
  // mkstemps creates the file exclusively with mode 0600.
  std::string temp = (folder / ".quenvale-asset-XXXXXX.tmp").string();
  // The 4 is the length of ".tmp", which follows the six X's that mkstemps replaces in place.
  // Lying in the target's own folder, the file can be renamed to the target within one file
  // system.
  const int fd = ::mkstemps(temp.data(), 4);
  if (fd < 0) return support::errno_error(errno).context(fmt::format("create temp item asset in {}", display(folder)));
  ::close(fd);
  const assets::TempWriteContexts contexts{fmt::format("write temp item asset {}", display(target)),
                                           fmt::format("persist item asset {}", display(target))};

  // The store's own fault, whatever the source makes of it: bytes that do
  // not match the record, or a failed write.
  std::optional<Error> own;
  const auto size = static_cast<std::uint64_t>(asset.size_bytes);
  std::uint64_t taken = 0;
  support::Sha256 hash;
  const auto checked = [&](const assets::BytePieceSink& sink) -> Status {
    QV_CHECK(source([&](std::span<const std::uint8_t> piece) -> Status {
      taken += piece.size();
      // The size is checked before the piece is hashed or written. With a recorded size of 10 and
      // two pieces of 6 bytes, the second brings `taken` to 12 and is refused, so no more than 10
      // bytes reach the file. Once `own` is set, later pieces are refused too, even if the source
      // ignores the error.
      if (taken > size) own = size_fault();
      if (own) return *own;
      hash.update(piece);
      if (auto wrote = sink(piece); !wrote.ok()) {
        own = std::move(wrote).error().context(contexts.write);
        return *own;
      }
      return {};
    }));
    // Catches a source that ends early without an error, such as 6 bytes of 10. The checksum is
    // compared only when the count is right.
    if (taken != size) {
      own = size_fault();
    } else if (hash.finish_hex() != asset.sha256) {
      own = Error(fmt::format("item asset {} checksum does not match metadata", asset.id),
                  support::ErrorKind::invalid_data);
    }
    // `own` is looked at even though the source reported success, since it may have swallowed a
    // failed write.
    return own ? Status(*own) : Status{};
  };
  auto installed = assets::write_file_atomically(temp, target, checked, contexts);
  if (installed.ok()) return installed;
  // An item folder this call made goes with the file it was made for.
  if (!had_folder) ::rmdir(folder.c_str());
  // Comes before `installed`, which may carry the source's own wording of the same failure.
  if (own) return *own;
  return installed;
}

}  // namespace quenvale::core
