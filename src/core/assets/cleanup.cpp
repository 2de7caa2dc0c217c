/*
 * Finds and removes files and folders that nothing refers to any more, and cuts the thumbnail
 * cache down to a size. Attachments go in two steps: find_orphan_candidates lists suspects without
 * touching them, then remove_orphan_if_unclaimed checks one suspect again right before unlinking
 * it. Thumbnails go in a single walk that deletes on the way and collects the survivors in kept,
 * the list trim_thumbnail_cache works from. Both walks look up a file's path relative to the data
 * root among the referenced paths, and file removals are added to the report the caller passes in.
 */
#include "core/assets/cleanup.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/assets/asset_files.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quenvale::core::assets::cleanup {

namespace {

namespace log = support::log;
using support::Error;

std::string display(const std::filesystem::path& p) { return support::paths::display(p); }

// Owns one opendir stream; copying is deleted because two owners would close it twice. A failed
// open leaves the reason in errno, so callers read it straight after ok() answers false, and next
// may be called only when ok() is true.
class Directory {
 public:
  explicit Directory(const std::filesystem::path& path) : dir_(::opendir(path.c_str())) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  bool ok() const { return dir_ != nullptr; }
  // The next entry other than "." and ".."; nullptr at the end or on a
  // failure, told apart by `failed`.
  const dirent* next(int& failed) {
    for (;;) {
      // readdir answers null both at the end and on an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        failed = errno;
        return nullptr;
      }
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return entry;
    }
  }

 private:
  DIR* dir_;
};

bool is_plain_utf8_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && support::text::is_valid_utf8(name);
}

std::chrono::system_clock::time_point modified_time(const struct stat& st) {
  using namespace std::chrono;
  const auto since_epoch = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch));
}

// The messages of one file-removal walk; `use_label` picks path labels over full paths.
struct FileWalkTexts {
  // read_dir, read_metadata, remove and skip_warning each hold one {} for a name, while read_entry
  // is used as it stands. They are passed as runtime formats, so the compiler does not check the
  // placeholders.
  const char* read_dir;
  const char* read_entry;
  const char* read_metadata;
  const char* remove;
  const char* skip_warning;
  bool use_label;
};

// A path as a walk's messages name it: its label or the full path.
template <class WalkTexts>
std::string name_for(const WalkTexts& texts, const std::filesystem::path& p) {
  return texts.use_label ? path_label(p) : display(p);
}

// Decides one regular file or link: true to remove it. Called with its lstat.
using FileDecision = std::function<bool(const std::filesystem::path&, const std::string& relative, const struct stat&)>;

// Once `stop` is requested the walk ends quietly where it is. What another
// clean-up removed meanwhile (the background run beside a thumbnail's) is
// passed over.
Status walk_files(const std::filesystem::path& data_root, const std::filesystem::path& folder,
                  const FileWalkTexts& texts, const FileDecision& decide, const std::stop_token& stop,
                  AssetCleanupReport& report) {
  // Each level of the recursion keeps its folder open until it returns, so a deeper tree holds
  // more descriptors at once.
  Directory dir(folder);
  if (!dir.ok()) {
    if (errno == ENOENT) return {};
    return support::errno_error(errno).context(fmt::format(fmt::runtime(texts.read_dir), name_for(texts, folder)));
  }
  for (;;) {
    int failed = 0;
    // Asked before each entry. A nested walk that stops returns success, and the loop that called
    // it then stops here as well.
    if (stop.stop_requested()) return {};
    const dirent* entry = dir.next(failed);
    if (entry == nullptr) {
      if (failed != 0) return support::errno_error(failed).context(texts.read_entry);
      return {};
    }
    const std::filesystem::path path = folder / entry->d_name;
    struct stat st {};
    // The entry's type, when the file system gives it, spares a folder's lstat.
    const bool folder_entry = entry->d_type == DT_DIR;
    // For a known folder st stays zeroed, which is why the next test asks folder_entry first.
    // lstat describes a link itself, so a link to a folder is handled like a file and not entered.
    if (!folder_entry && ::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return support::errno_error(errno).context(fmt::format(fmt::runtime(texts.read_metadata), name_for(texts, path)));
    }
    if (folder_entry || S_ISDIR(st.st_mode)) {
      QV_CHECK(walk_files(data_root, path, texts, decide, stop, report));
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    const auto relative = data_relative_path(data_root, path);
    if (!relative) {
      log::warn(log::target::kAssets, fmt::runtime(texts.skip_warning), path_label(path));
      continue;
    }
    if (!decide(path, *relative, st)) continue;
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return support::errno_error(errno).context(fmt::format(fmt::runtime(texts.remove), name_for(texts, path)));
    }
    // Counted only after the unlink worked, with the size read before it; for a link that is the
    // length of its target path.
    report.removed_files += 1;
    report.removed_bytes += static_cast<std::uint64_t>(st.st_size);
  }
}

struct DirWalkTexts {
  const char* read_dir;
  const char* read_entry;
  const char* read_type;
  const char* remove;
  bool use_label;
};

// Works from the leaves up: the first pass clears the subfolders, then folder is read again to see
// whether anything is left. With nothing in root/a/b, b goes first, a is then found empty and goes
// too, and root stays. No file is removed, so one file keeps its folder and those above it.
Status remove_empty_directories(const std::filesystem::path& root, const std::filesystem::path& folder,
                                const DirWalkTexts& texts) {
  {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return {};
  }
  {
    Directory dir(folder);
    if (!dir.ok()) {
      return support::errno_error(errno).context(fmt::format(fmt::runtime(texts.read_dir), name_for(texts, folder)));
    }
    for (;;) {
      int failed = 0;
      const dirent* entry = dir.next(failed);
      if (entry == nullptr) {
        if (failed != 0) return support::errno_error(failed).context(texts.read_entry);
        break;
      }
      const std::filesystem::path path = folder / entry->d_name;
      bool is_dir = entry->d_type == DT_DIR;
      // Some file systems give no entry type, and only then is an lstat needed. A link reports
      // DT_LNK and is not entered.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          return support::errno_error(errno).context(fmt::format(fmt::runtime(texts.read_type), name_for(texts, path)));
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      if (is_dir) QV_CHECK(remove_empty_directories(root, path, texts));
    }
  }
  if (folder == root) return {};
  Directory again(folder);
  if (!again.ok()) {
    return support::errno_error(errno).context(fmt::format(fmt::runtime(texts.read_dir), name_for(texts, folder)));
  }
  int failed = 0;
  // One entry is enough to keep the folder. failed must be looked at before empty is believed,
  // since an error answers nullptr too.
  const bool empty = again.next(failed) == nullptr;
  if (failed != 0) return support::errno_error(failed).context(texts.read_entry);
  if (!empty) return {};
  if (::rmdir(folder.c_str()) != 0) {
    return support::errno_error(errno).context(fmt::format(fmt::runtime(texts.remove), name_for(texts, folder)));
  }
  return {};
}

}  // namespace

// Compares whole components, not text: with the root /data, /data/assets/items/a.png gives
// assets/items/a.png, while /database/a.png gives nothing. The file system is not asked, so both
// paths must be spelled the same way; a relative root does not match an absolute path.
std::optional<std::string> data_relative_path(const std::filesystem::path& data_root,
                                              const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto r = data_root.begin(); r != data_root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    const std::string name = p->string();
    if (!is_plain_utf8_name(name)) return std::nullopt;
    if (!out.empty()) out += '/';
    out += name;
  }
  // The root itself has no name below it.
  if (out.empty()) return std::nullopt;
  return out;
}

// For /srv/items/a.png the label is items/a.png. Each part is replaced on its own, so a file name
// that is not valid UTF-8 still shows its folder, as in items/unknown-file.
std::string path_label(const std::filesystem::path& path) {
  auto valid = [](const std::filesystem::path& part) -> std::optional<std::string> {
    std::string text = part.string();
    if (text.empty() || !support::text::is_valid_utf8(text)) return std::nullopt;
    return text;
  };
  const auto file = valid(path.filename());
  const auto parent = valid(path.parent_path().filename());
  return fmt::format("{}/{}", parent.value_or("unknown-parent"), file.value_or("unknown-file"));
}

namespace {

struct OrphanWalker {
  const std::filesystem::path& data_root;
  const ReferencedPaths& referenced;
  const std::stop_token& stop;
  OrphanWalk found;

  // False when `folder` held nothing.
  Result<bool> walk(const std::filesystem::path& folder) {
    Directory dir(folder);
    if (!dir.ok()) {
      if (errno == ENOENT) return true;  // removed meanwhile: not one to remove again
      return support::errno_error(errno).context(fmt::format("read item asset directory {}", display(folder)));
    }
    // Set by whatever entry turns up, a socket or an empty subfolder included. A folder that holds
    // only an empty folder therefore counts as filled and just the inner one is listed;
    // remove_emptied_folders can reach the outer one by climbing.
    bool any = false;
    for (;;) {
      // Answers filled, because a folder read only in part must not be listed as empty.
      if (stop.stop_requested()) return true;
      int failed = 0;
      const dirent* entry = dir.next(failed);
      if (entry == nullptr) {
        if (failed != 0) return support::errno_error(failed).context("read item asset directory entry");
        return any;
      }
      any = true;
      const std::filesystem::path path = folder / entry->d_name;
      std::optional<std::string> relative;
      // A referenced plain file ends here on its entry type alone, without an lstat.
      if (entry->d_type == DT_REG) {
        relative = data_relative_path(data_root, path);
        if (relative && referenced.contains(*relative)) continue;
      }
      bool is_dir = entry->d_type == DT_DIR;
      if (!is_dir && entry->d_type != DT_REG && entry->d_type != DT_LNK) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          return support::errno_error(errno).context(fmt::format("read item asset metadata {}", display(path)));
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        QV_TRY(bool filled, walk(path));
        if (!filled) found.empty_folders.push_back(path);
        continue;
      }
      if (!relative) relative = data_relative_path(data_root, path);
      if (!relative) {
        log::warn(log::target::kAssets, "skip orphan asset cleanup for non-utf8 path label={}", path_label(path));
        continue;
      }
      if (referenced.contains(*relative)) continue;
      found.files.push_back({path, std::move(*relative)});
    }
  }
};

}  // namespace

Result<OrphanWalk> find_orphan_candidates(const std::filesystem::path& data_root, const std::filesystem::path& folder,
                                          const ReferencedPaths& referenced, const std::stop_token& stop) {
  OrphanWalker walker{data_root, referenced, stop, {}};
  // The answer for folder itself is dropped: even when it is empty it does not join empty_folders.
  QV_CHECK(walker.walk(folder));
  return std::move(walker.found);
}

Result<bool> remove_orphan_if_unclaimed(const OrphanCandidate& candidate, const OrphanProtection& protection,
                                        AssetCleanupReport& report) {
  struct stat st {};
  if (::lstat(candidate.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return support::errno_error(errno).context(fmt::format("read item asset metadata {}", display(candidate.path)));
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  // With min_age at 600 seconds and now at 12:00:00, a file modified at 11:50:00 passes and one
  // from 11:50:01 is kept. A modification time in the future keeps the file as well.
  if (modified_time(st) > protection.now - protection.min_age) return false;
  // Asked before still_needed, so that a write which ends between the two can still be found by
  // the later question; the other way round both could answer no.
  if (InFlightAssetWrites::instance().contains(candidate.path)) return false;
  if (protection.still_needed) {
    QV_TRY(bool needed, protection.still_needed(candidate.relative));
    if (needed) return false;
  }
  if (::unlink(candidate.path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return support::errno_error(errno).context(fmt::format("remove orphan item asset {}", display(candidate.path)));
  }
  report.removed_files += 1;
  report.removed_bytes += static_cast<std::uint64_t>(st.st_size);
  return true;
}

void remove_emptied_folders(const std::filesystem::path& top, const std::filesystem::path& folder,
                            std::optional<support::SystemTime> old_before) {
  // folder must lie below top and be spelled the same way, or the climb does not meet top. For top
  // items and folder items/a/b it tries b, then a, and stops at items. The parent tests end the
  // loop at the file system's root and at a bare name.
  for (std::filesystem::path at = folder; at != top && at.has_parent_path() && at.parent_path() != at;
       at = at.parent_path()) {
    if (old_before) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || modified_time(st) > *old_before) return;
      old_before.reset();  // the parents changed when the folder went
    }
    // Fails, and so ends the climb, for a folder that is not empty.
    if (::rmdir(at.c_str()) != 0) return;
  }
}

Status remove_stale_thumbnail_cache_files(const std::filesystem::path& data_root, const std::filesystem::path& folder,
                                          const ReferencedPaths& referenced, std::vector<ThumbnailCacheEntry>& kept,
                                          AssetCleanupReport& report, const std::stop_token& stop) {
  static constexpr FileWalkTexts texts{"read thumbnail cache directory label={}",
                                       "read thumbnail cache directory entry",
                                       "read thumbnail cache metadata label={}",
                                       "remove thumbnail cache file label={}",
                                       "skip thumbnail cache cleanup for non-utf8 path label={}",
                                       true};
  return walk_files(
      data_root, folder, texts,
      [&](const std::filesystem::path& path, const std::string& relative, const struct stat& st) {
        // A link goes even when its path is referenced, so only regular files are added to kept
        // and the sizes are those of real contents.
        if (S_ISLNK(st.st_mode) || !referenced.contains(relative)) return true;
        kept.push_back({path, modified_time(st), static_cast<std::uint64_t>(st.st_size)});
        return false;
      },
      stop, report);
}

Status remove_empty_thumbnail_cache_directories(const std::filesystem::path& root,
                                                const std::filesystem::path& folder) {
  static constexpr DirWalkTexts texts{"read thumbnail cache directory label={}", "read thumbnail cache directory entry",
                                      "read thumbnail cache file type label={}",
                                      "remove empty thumbnail cache directory label={}", true};
  return remove_empty_directories(root, folder, texts);
}

// Takes kept by value, so sorting leaves the caller's list alone. A total of exactly max_bytes
// removes nothing. With limits of 512 and 384 MiB and six files of 100 MiB, 600 exceeds 512, so
// the oldest go one by one, through 500 and 400, until 300 is no longer above 384.
void trim_thumbnail_cache(std::vector<ThumbnailCacheEntry> kept, std::uint64_t max_bytes, std::uint64_t target_bytes,
                          AssetCleanupReport& report) {
  std::uint64_t total = 0;
  for (const auto& entry : kept) total += entry.size_bytes;
  if (kept.empty() || total <= max_bytes) return;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ThumbnailCacheEntry& a, const ThumbnailCacheEntry& b) { return a.modified < b.modified; });
  // With a target above the maximum, the maximum becomes the goal.
  const std::uint64_t goal = std::min(max_bytes, target_bytes);
  for (const auto& entry : kept) {
    if (total <= goal) break;
    if (::unlink(entry.path.c_str()) != 0) continue;  // the next older file is tried instead
    report.removed_files += 1;
    report.removed_bytes += entry.size_bytes;
    // The clamp keeps the unsigned total from wrapping below zero.
    total -= std::min(total, entry.size_bytes);
  }
}

}  // namespace quenvale::core::assets::cleanup
