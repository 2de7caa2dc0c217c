#pragma once
// The update commands' shell side: what a check answers, the update it keeps
// for a later installation, and the installation itself.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/record_fields.hpp"
#include "support/result.hpp"
#include "updates/updater.hpp"
#include "updates/updates.hpp"

namespace quenvale::app_updates {

struct AppUpdateUnavailable {
  bool available = false;
  std::string current_version;
};

struct AppUpdateAvailable {
  bool available = true;
  std::string current_version;
  std::string version;
  std::string notes;
  bool can_install_in_app = true;
  std::vector<updates::UpdateDownload> downloads;
  // Left out of the JSON when absent.
  std::optional<std::string> date;
};

}  // namespace quenvale::app_updates

namespace quenvale::support::records {

template <>
struct RecordInfo<quenvale::app_updates::AppUpdateUnavailable> {
  using R = quenvale::app_updates::AppUpdateUnavailable;
  static constexpr std::string_view name = "AppUpdateUnavailable";
  static constexpr auto fields =
      std::make_tuple(fixed("available", &R::available, "false"), field("currentVersion", &R::current_version));
};

template <>
struct RecordInfo<quenvale::app_updates::AppUpdateAvailable> {
  using R = quenvale::app_updates::AppUpdateAvailable;
  static constexpr std::string_view name = "AppUpdateAvailable";
  static constexpr auto fields = std::make_tuple(
      fixed("available", &R::available, "true"), field("currentVersion", &R::current_version),
      field("version", &R::version), field("notes", &R::notes), field("canInstallInApp", &R::can_install_in_app),
      field("downloads", &R::downloads), field("date", &R::date, {}, Absent::not_written));
};

}  // namespace quenvale::support::records

namespace quenvale::app_updates {

using AppUpdateCheckResult = std::variant<AppUpdateAvailable, AppUpdateUnavailable>;

// "2026-03-01 9:05:00.0 +00:00:00": the date, the hour without a leading
// zero, the fraction without trailing zeros (at least one digit), the
// publication's own offset with seconds.
std::string format_publication_date(const updates::PublicationDate& date);

AppUpdateAvailable app_update_available(const updates::FoundUpdate& update,
                                        std::vector<updates::UpdateDownload> downloads);

// Compact JSON, keys in field order; the result is the object alone.
std::string to_json_text(const AppUpdateCheckResult& result);

// The update found by the last completed check. The lock is held only to
// replace or take the value, never across network work.
class PendingUpdate {
 public:
  void replace(std::optional<updates::FoundUpdate> update);
  std::optional<updates::FoundUpdate> take();
  [[nodiscard]] bool holds_update() const;

 private:
  mutable std::mutex mutex_;
  std::optional<updates::FoundUpdate> update_;
};

// Managed state of the update commands.
struct UpdateService {
  UpdateService(std::string base, updates::UpdaterSettings settings)
      : base_url(std::move(base)), updater(std::move(settings)) {}

  // The update host's origin: compiled in; tests point it at a loopback host.
  std::string base_url;
  updates::Updater updater;
  PendingUpdate pending;
};

// Checks the channel's manifest and keeps what it found (or nothing) for
// install_update; a failed check keeps the earlier outcome.
support::Result<AppUpdateCheckResult> check_for_update(UpdateService& service, std::string_view version,
                                                       std::string_view channel_text);

// Takes the pending update, installs it and restarts through `restart`
// (which does not come back when it succeeds). A failed installation does
// not put the update back.
support::Status install_update(UpdateService& service, const std::function<support::Status()>& restart);

}  // namespace quenvale::app_updates
