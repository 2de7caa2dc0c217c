#pragma once
// The attachment folder switch of a backup import, made recoverable. Before
// the import's transaction commits, a marker in the data folder names the
// switch and its staging folder; the transaction records the same id in
// app_settings. Every rename is flushed with both of its folders. A process
// killed anywhere in between leaves the marker, and the next opening of the
// store finishes the switch when the database holds the id (forward) or
// puts the old folder back when it does not, before any orphan clean-up.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::core::assets::import_switch {

using support::Result;
using support::Status;

// A test seam: called before each step of the import with a short name of
// the step; an error it answers fails that step as the system call would.
using FaultProbe = std::function<Status(std::string_view step)>;

inline constexpr std::string_view kMarkerName = ".quenvale-import-switch";
inline constexpr std::string_view kSettingKey = "backup_import_switch";
inline constexpr std::string_view kPreviousFolderName = "previous-assets-items";

// The written marker, locked while the import runs; released (the file
// removed) when the import settles either way. A killed process leaves it.
class Marker {
 public:
  static Result<Marker> write(const std::filesystem::path& data_root, const std::filesystem::path& staging_folder);

  Marker(Marker&& other) noexcept
      : path_(std::exchange(other.path_, {})), id_(std::move(other.id_)), lock_(std::move(other.lock_)) {}
  Marker& operator=(Marker&&) = delete;
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;
  ~Marker();

  [[nodiscard]] const std::string& id() const { return id_; }

 private:
  Marker(std::filesystem::path path, std::string id, support::UniqueFd lock)
      : path_(std::move(path)), id_(std::move(id)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  std::string id_;
  support::UniqueFd lock_;
};

// Renames `from` to `to` and flushes both folders; only the rename can fail.
Status move_folder(const std::filesystem::path& from, const std::filesystem::path& to);

enum class Recovery {
  none,     // no marker
  busy,     // a running import holds it: leave every attachment file alone
  forward,  // the database holds the import: its folder was put in place
  back,     // it does not: the old folder was put back
};

// Finishes or undoes an interrupted switch. `committed_id` reads the id the
// database holds, if any.
Result<Recovery> recover(const std::filesystem::path& data_root,
                         const std::function<Result<std::optional<std::string>>()>& committed_id);

}  // namespace quenvale::core::assets::import_switch
