/*
 * Checks a backup's manifest, metadata and asset files, and stops at the first problem with an
 * error that describes it. `BackupDataChecker` works in steps: `head` checks types and spaces and
 * remembers the space ids, `item` is called once for each item and relies on those ids, and
 * `finish` looks for files that no item named. Keys seen so far live in a `ScratchIndex`, so
 * duplicates are found across items without holding the items themselves. The free functions cover
 * data and files that are at hand whole.
 */
#include "backup/archive/validation.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/item_store.hpp"
#include "core/system_space_types.hpp"
#include "support/ids.hpp"
#include "support/paths.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::backup::archive::validation {

using support::make_error;

namespace {

constexpr std::size_t kHashChunk = 64 * 1024;

std::string display(const std::filesystem::path& p) { return support::paths::display(p); }

// Outside text quoted in a message: escaped and bounded.
std::string shown(std::string_view text) { return support::text::printable(text); }

// The rejected id goes through `shown`, as it may hold anything. Once an id has passed, later
// messages quote it as it is.
Status check_id(std::string_view what, std::string_view id) {
  if (support::is_plain_id(id)) return {};
  return make_error(fmt::format("backup contains invalid {} id: {}", what, shown(id)));
}

// Two records the store keeps apart by a normalised name.
Status check_name_unique(std::map<std::string, std::string_view>& seen, std::string normalized, std::string_view what,
                         std::string_view id) {
  // The map keeps the first id for each name and stores only a view of it, so the records must
  // outlive the map. On a clash `it` points to that earlier record, which is how the message can
  // name both.
  const auto [it, inserted] = seen.try_emplace(std::move(normalized), id);
  if (inserted) return {};
  return make_error(fmt::format("backup {}s {} and {} have the same name", what, it->second, id));
}

// Reads the file in pieces of 64 KiB, so memory use does not depend on its size. An interrupted
// read is tried again, and a read of 0 bytes is the end of the file.
Result<std::string> hash_file(const std::filesystem::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return support::errno_error(errno).context(fmt::format("open {}", display(path)));
  support::Sha256 hash;
  std::vector<std::uint8_t> buf(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::errno_error(errno).context(fmt::format("read {}", display(path)));
    }
    if (n == 0) break;
    hash.update({buf.data(), static_cast<std::size_t>(n)});
  }
  return hash.finish_hex();
}

}  // namespace

const std::set<std::string, std::less<>>& builtin_space_type_ids() {
  // Built once, on first use. `std::less<>` lets callers look up a string view without making a
  // string.
  static const std::set<std::string, std::less<>> ids = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& type : core::kSystemSpaceTypes) out.emplace(type.id);
    return out;
  }();
  return ids;
}

Status validate_zip_entry_name(std::string_view name) {
  auto unsafe = [&] { return make_error(fmt::format("backup archive contains unsafe entry path: {}", shown(name))); };
  // Backslashes are refused outright, so that "/" is the only separator the loop below has to
  // consider.
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name.front() == '/') {
    return unsafe();
  }
  std::size_t start = 0;
  bool first = true;
  // Walks the parts between slashes and skips empty ones, so "a//b" and "a/" pass. ".." is refused
  // anywhere, but "." only as the first part: "./a" fails and "a/./b" passes. The bound includes
  // the size itself because a trailing slash leaves `start` there.
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty()) {
      if (part == ".." || (part == "." && first)) return unsafe();
      first = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Status validate_manifest(const BackupArchiveManifest& m) {
  // The format name comes first, since the version number means something only within a known
  // format. The error kinds let a caller tell a foreign file from one that needs an upgrade.
  if (m.format != kFormatName) {
    return make_error(fmt::format("backup archive has unsupported format: {}", shown(m.format)),
                      support::ErrorKind::format_unsupported);
  }
  if (m.format_version == 0) return make_error("backup archive format version is invalid");
  if (m.format_version != kFormatVersion) {
    return make_error(
        fmt::format("backup archive format version {} requires a newer Quenvale client", m.format_version),
        support::ErrorKind::upgrade_required);
  }
  if (m.data_path != kDataEntry) return make_error("backup manifest points to unexpected data path");
  if (m.sqlite_path != kSqliteEntry) return make_error("backup manifest points to unexpected sqlite path");
  if (!m.plaintext) return make_error("encrypted Quenvale backup archives are not supported by this client");
  return {};
}

// Must succeed before the first call to `item`, which looks spaces up in the set filled here.
Status BackupDataChecker::head(const core::BackupArchiveData& data) {
  if (data.schema_version == 0) return make_error("backup json schema version is invalid");
  // Unlike the archive's format version, which must match exactly, an older schema from 1 up is
  // accepted.
  if (data.schema_version > kSchemaVersion) {
    return make_error(
        fmt::format("backup json schema version {} requires a newer Quenvale client", data.schema_version),
        support::ErrorKind::upgrade_required);
  }
  // Checks what the store would refuse, so inspect and import agree: ids
  // first (every later message quotes them), then the names the store keeps
  // unique (Space Types by SQLite's ASCII lower(), the built-in ones keeping
  // their fixed names; Spaces by their trimmed, fully lower-cased name).
  std::set<std::string, std::less<>> known_types(builtin_space_type_ids());
  std::map<std::string, std::string_view> final_type_names;
  // The built-in names are entered first, so a custom type that takes one of them, in any ASCII
  // case, is reported as a clash even when the backup does not list the built-in type.
  for (const auto& type : core::kSystemSpaceTypes) {
    final_type_names.try_emplace(support::text::to_lower_ascii(type.name), type.id);
  }
  for (const auto& type : data.space_types) QV_CHECK(check_id("space type", type.id));
  std::set<std::string, std::less<>> seen_types;
  for (const auto& type : data.space_types) {
    if (!seen_types.insert(type.id).second) {
      return make_error(fmt::format("backup contains duplicate space type id: {}", type.id));
    }
    // Spaces may refer to a type listed here or to a built-in one, so a backup need not list the
    // built-in types it uses.
    known_types.insert(type.id);
    if (support::text::is_blank(type.name)) return make_error("backup contains invalid space type metadata");
    if (type.status == core::SpaceStatus::archived && !type.archived_at) {
      return make_error(fmt::format("backup archived space type {} is missing archivedAt", type.id));
    }
    const bool builtin = builtin_space_type_ids().contains(type.id);
    if (builtin && !type.is_system) {
      return make_error(fmt::format("backup space type {} is built in but not marked as a system type", type.id));
    }
    // A built-in type's name is already in the map from the loop above; checking it again would
    // report the type as a clash with itself.
    if (!builtin) {
      QV_CHECK(check_name_unique(final_type_names, support::text::to_lower_ascii(type.name), "space type", type.id));
    }
  }
  for (const auto& space : data.spaces) QV_CHECK(check_id("space", space.id));
  std::set<std::string, std::less<>>& spaces = spaces_;
  // Emptied first, because the set is a member and would otherwise keep ids from an earlier call.
  spaces.clear();
  std::map<std::string, std::string_view> space_names;
  std::size_t general = 0;
  for (const auto& space : data.spaces) {
    if (!spaces.insert(space.id).second) {
      return make_error(fmt::format("backup contains duplicate space id: {}", space.id));
    }
    if (!known_types.contains(space.space_type_id)) {
      return make_error(
          fmt::format("backup space {} references missing space type {}", space.id, shown(space.space_type_id)));
    }
    if (space.id == core::kGeneralSpaceId) {
      if (!space.is_system || space.name != "General") return make_error("backup General space has invalid metadata");
      if (space.status != core::SpaceStatus::active) return make_error("backup General space must be active");
      ++general;
    }
    // The comparison uses the trimmed, lower-cased name, so " Work" and "work" clash.
    QV_CHECK(check_name_unique(space_names, support::text::to_lower_full(support::text::trim(space.name)), "space",
                               space.id));
  }
  // Duplicate ids were refused in the loop, so the count is 0 or 1 here and this catches a missing
  // General space.
  if (general != 1) return make_error("backup must contain exactly one General space");
  counts_.spaces = data.spaces.size();
  counts_.archived_spaces = 0;
  for (const auto& s : data.spaces) {
    if (s.status == core::SpaceStatus::archived) ++counts_.archived_spaces;
  }
  return {};
}
// Keeps two failures apart: a fault of the index is passed on with context, while a key that is
// already there becomes an error about the backup. The key is escaped because asset paths arrive
// here before their form is checked.
Status BackupDataChecker::insert_new(ScratchIndex::Set set, std::string_view key, std::string_view duplicate) {
  QV_TRY_CTX(const bool fresh, seen_.insert(set, key), "check backup data");
  if (fresh) return {};
  return make_error(fmt::format("backup contains duplicate {}: {}", duplicate, shown(key)));
}

// Checks one item against everything seen before it. Its keys enter the index before the later
// checks run, so after an error the index still holds them and the same item would then count as a
// duplicate.
Status BackupDataChecker::item(const core::ConsumableItem& item) {
  QV_CHECK(check_id("item", item.id));
  // All the asset ids are checked before anything is recorded, so a malformed id is reported ahead
  // of any duplicate.
  for (const auto& asset : item.assets) QV_CHECK(check_id("asset", asset.id));
  QV_CHECK(insert_new(ScratchIndex::Set::item_ids, item.id, "item id"));
  if (!spaces_.contains(item.space_id)) {
    return make_error(fmt::format("backup item {} references missing space {}", item.id, shown(item.space_id)));
  }
  // What a capture or an edit would refuse, an archive cannot bring either.
  if (item.body.size() > core::kMaxItemBodyBytes) {
    return make_error(fmt::format("backup item {} has a body of {} bytes: an item holds at most 1 MiB ({} bytes)",
                                  item.id, item.body.size(), core::kMaxItemBodyBytes));
  }
  if (item.body_format != "plain" && item.body_format != "markdown") {
    return make_error(fmt::format("backup item {} has invalid body format", item.id));
  }
  if (item.status == core::ItemStatus::deleted && !item.deleted_at) {
    return make_error(fmt::format("backup deleted item {} is missing deletedAt", item.id));
  }
  for (const auto& asset : item.assets) {
    QV_CHECK(insert_new(ScratchIndex::Set::asset_ids, asset.id, "asset id"));
    // Besides finding duplicates, this fills the set that `finish` compares with the files in the
    // archive.
    QV_CHECK(insert_new(ScratchIndex::Set::asset_paths, asset.relative_path, "asset path"));
    QV_CHECK(validate_backup_asset(item, asset));
  }
  // Without `files_` only the metadata is checked.
  if (files_ != nullptr) {
    for (const auto& asset : item.assets) {
      QV_TRY_CTX(const auto file, files_->find(asset.relative_path), "check backup asset files");
      if (!file) {
        return make_error(
            fmt::format("backup archive missing asset file for item {}: {}", item.id, shown(asset.relative_path)));
      }
      // Its length and digest were taken as it streamed past.
      if (static_cast<std::int64_t>(file->size) != asset.size_bytes) {
        return make_error(fmt::format("backup asset {} size does not match metadata", shown(asset.relative_path)));
      }
      if (file->sha256 != asset.sha256) {
        return make_error(fmt::format("backup asset {} checksum does not match metadata", shown(asset.relative_path)));
      }
    }
  }
  // Counted only once every check has passed. A deleted item counts in both totals.
  ++counts_.items;
  if (item.status == core::ItemStatus::deleted) ++counts_.deleted_items;
  return {};
}

// Call it after the last item: a path not yet recorded would make its file look unreferenced.
// `item` proved that each asset has its file, and this proves the reverse.
Status BackupDataChecker::finish() {
  if (files_ == nullptr) return {};
  // The keys and the files may share one index, which can then answer with a single query. If they
  // are apart, each file name is looked up in `seen_`.
  QV_TRY_CTX(const auto unreferenced,
             &seen_ == &files_->index
                 ? files_->index.first_asset_entry_missing_from(ScratchIndex::Set::asset_paths)
                 : files_->index.first_asset_entry_missing_from(ScratchIndex::Set::asset_paths, seen_),
             "check backup asset files");
  if (unreferenced) {
    return make_error(fmt::format("backup archive contains unreferenced asset file: {}", shown(*unreferenced)));
  }
  return {};
}

// Checks metadata only, with an index in memory because the data is already there whole. `finish`
// is not called; `validate_backup_asset_files` compares the files in both directions.
Status validate_backup_data(const core::BackupArchiveData& data) {
  QV_TRY(auto seen, ScratchIndex::in_memory());
  BackupDataChecker checker(seen);
  QV_CHECK(checker.head(data));
  for (const auto& item : data.items) QV_CHECK(checker.item(item));
  return {};
}

// Checks an asset on its own and against the item that carries it, and ties its stored path to
// their ids. It needs no index, so it finds no duplicates; `item` does that.
Status validate_backup_asset(const core::ConsumableItem& item, const core::ItemAsset& asset) {
  if (asset.item_id != item.id) {
    return make_error(fmt::format("backup asset {} references item {} but is attached to {}", shown(asset.id),
                                  shown(asset.item_id), shown(item.id)));
  }
  QV_CHECK(check_id("asset", asset.id));
  if (asset.size_bytes < 1 || asset.size_bytes > kMaxAssetBytes) {
    return make_error(fmt::format("backup asset {} has invalid size", asset.id));
  }
  // The path must lie in the item's own folder: for item "i1" that is the prefix followed by
  // "i1/".
  const std::string folder = fmt::format("{}{}/", kAssetItemsPrefix, item.id);
  if (asset.kind == "image") {
    if (asset.width < 1 || asset.height < 1)
      return make_error(fmt::format("backup asset {} has invalid dimensions", asset.id));
    std::string_view extension;
    if (asset.mime_type == "image/png") {
      extension = "png";
    } else if (asset.mime_type == "image/jpeg") {
      extension = "jpg";
    } else {
      return make_error(fmt::format("backup asset {} has unsupported mime type {}", asset.id, shown(asset.mime_type)));
    }
    // The match is exact: a JPEG has to end in ".jpg", so "photo.jpeg" and "photo.JPG" are both
    // refused.
    if (!asset.filename.ends_with(fmt::format(".{}", extension))) {
      return make_error(fmt::format("backup asset {} filename does not match mime type", asset.id));
    }
    // One plain name, so two assets can never spell the same file differently.
    if (asset.filename.find('/') != std::string::npos) {
      return make_error(fmt::format("backup asset {} has an invalid filename", asset.id));
    }
    // An image is stored under its own filename, so the path is fully determined by the item id
    // and that name.
    if (asset.relative_path != folder + asset.filename) {
      return make_error(fmt::format("backup asset {} has invalid relative path", asset.id));
    }
  } else if (asset.kind == "file") {
    const std::string trimmed = support::text::trim(asset.filename);
    const auto last = support::paths::last_plain_component(trimmed);
    // The trimmed name must equal its own last path component, so a name with a folder in front is
    // refused. Spaces around the name are tolerated.
    if (trimmed.empty() || !last || *last != trimmed) {
      return make_error(fmt::format("backup asset {} has an invalid filename", asset.id));
    }
    const std::string_view path = asset.relative_path;
    if (!path.starts_with(folder))
      return make_error(fmt::format("backup asset {} has invalid relative path", asset.id));
    const std::string_view rest = path.substr(folder.size());
    // A file is stored under its asset id, not its filename, with whatever extension follows the
    // first dot. For id "a7" both "a7" and "a7.tar.gz" pass, while "a7b.pdf" and "a7/x" do not.
    if (rest.find('/') != std::string_view::npos || rest.substr(0, rest.find('.')) != asset.id) {
      return make_error(fmt::format("backup asset {} has invalid relative path", asset.id));
    }
  } else {
    return make_error(fmt::format("backup asset {} has unsupported kind {}", asset.id, shown(asset.kind)));
  }
  // The path still has to pass the general rules for entry names, which apply to both kinds.
  return validate_zip_entry_name(asset.relative_path);
}

Status validate_backup_asset_files(const core::BackupArchiveData& data,
                                   const std::map<std::string, std::filesystem::path>& files) {
  // Holds views into `data`, which stays unchanged for the whole call.
  std::set<std::string_view> referenced;
  for (const auto& item : data.items) {
    for (const auto& asset : item.assets) {
      referenced.insert(asset.relative_path);
      const auto it = files.find(asset.relative_path);
      if (it == files.end()) {
        return make_error(
            fmt::format("backup archive missing asset file for item {}: {}", item.id, shown(asset.relative_path)));
      }
      QV_CHECK(verify_backup_asset_file(asset.relative_path, it->second, asset.size_bytes, asset.sha256));
    }
  }
  // The first loop found a file for each asset; this one finds files that no asset names.
  for (const auto& [name, path] : files) {
    if (!referenced.contains(name)) {
      return make_error(fmt::format("backup archive contains unreferenced asset file: {}", shown(name)));
    }
  }
  return {};
}

// Compares the length alone, without opening the file. stat follows a symbolic link, so the size
// is that of its target.
Status verify_backup_asset_file_size(std::string_view label, const std::filesystem::path& path,
                                     std::int64_t expected_size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return support::errno_error(errno).context(fmt::format("read backup asset metadata {}", display(path)));
  }
  if (static_cast<std::int64_t>(st.st_size) != expected_size) {
    return make_error(fmt::format("backup asset {} size does not match metadata", shown(label)));
  }
  return {};
}

Status verify_backup_asset_file(std::string_view label, const std::filesystem::path& path, std::int64_t expected_size,
                                std::string_view expected_sha256) {
  // The size comes first because it is cheap: a file of the wrong length is refused without being
  // read.
  QV_CHECK(verify_backup_asset_file_size(label, path, expected_size));
  QV_TRY_CTX(const auto digest, hash_file(path), fmt::format("hash backup asset {}", display(path)));
  // The digests are compared as text, so the expected one must be written the way `finish_hex`
  // writes it.
  if (digest != expected_sha256)
    return make_error(fmt::format("backup asset {} checksum does not match metadata", shown(label)));
  return {};
}

}  // namespace quenvale::backup::archive::validation
