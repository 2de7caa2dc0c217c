/*
 * Answers an update check as a record ready for JSON and remembers the update it found for a later
 * installation. check_for_update asks the updater, builds the answer and stores the find in the
 * service's PendingUpdate; install_update takes it out again, installs it and calls the restart
 * function. The mutex-guarded slot is the link between the two, so an installation needs an
 * earlier check that found something.
 */
#include "updates/app_updates.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "support/http.hpp"
#include "support/record_json.hpp"

namespace quenvale::app_updates {

std::string format_publication_date(const updates::PublicationDate& d) {
  // Years above 9999 get a plus sign and negative ones a minus: 2026 gives "2026", 12026 "+12026"
  // and -44 "-0044".
  std::string year = d.year > 9999 ? fmt::format("+{}", d.year) : fmt::format("{:04}", d.year);
  if (d.year < 0) year = fmt::format("-{:04}", -d.year);
  std::string fraction = fmt::format("{:09}", d.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The sign is printed apart, so the parts come from the magnitude: -19800 gives 5, 30 and 0,
  // printed as "-05:30:00".
  const int offset = std::abs(d.offset_seconds);
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year, d.month, d.day, d.hour, d.minute,
                     d.second, fraction, d.offset_seconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60,
                     offset % 60);
}

AppUpdateAvailable app_update_available(const updates::FoundUpdate& update,
                                        std::vector<updates::UpdateDownload> downloads) {
  AppUpdateAvailable result;
  result.current_version = update.current_version;
  result.version = update.version;
  result.notes = update.notes.value_or("");
  result.downloads = std::move(downloads);
  if (update.date) result.date = format_publication_date(*update.date);
  return result;
}

std::string to_json_text(const AppUpdateCheckResult& result) {
  return std::visit([](const auto& r) { return support::records::to_json_text(r); }, result);
}

void PendingUpdate::replace(std::optional<updates::FoundUpdate> update) {
  // Declared before the lock, so the old update is destroyed after the mutex is released.
  std::optional<updates::FoundUpdate> previous;
  std::lock_guard lock(mutex_);
  previous.swap(update_);
  update_ = std::move(update);
}

std::optional<updates::FoundUpdate> PendingUpdate::take() {
  std::lock_guard lock(mutex_);
  std::optional<updates::FoundUpdate> taken;
  // The swap leaves the slot empty, so of two concurrent callers only one gets the update.
  taken.swap(update_);
  return taken;
}

bool PendingUpdate::holds_update() const {
  std::lock_guard lock(mutex_);
  return update_.has_value();
}

support::Result<AppUpdateCheckResult> check_for_update(UpdateService& service, std::string_view version,
                                                       std::string_view channel_text) {
  const auto identity = updates::app_version_info(version, channel_text, service.base_url);
  if (auto parsed = support::http::parse_url(identity.updater_endpoint); !parsed.ok()) {
    return support::make_error(
        fmt::format("invalid Quenvale update endpoint {}: {}", identity.updater_endpoint, parsed.error().outermost()));
  }
  // Network work, before any lock.
  QV_TRY(auto found, service.updater.check(identity.updater_endpoint));

  AppUpdateCheckResult result = AppUpdateUnavailable{false, identity.version};
  if (found) {
    // The manual download is derived from the host, channel and version, not from the manifest's
    // package URL.
    std::vector<updates::UpdateDownload> downloads{
        updates::update_download_for_version(service.base_url, identity.channel, found->version)};
    result = app_update_available(*found, std::move(downloads));
  }
  // Moved last, since the answer above still reads `found`; an empty result clears an older find.
  service.pending.replace(std::move(found));
  return result;
}

support::Status install_update(UpdateService& service, const std::function<support::Status()>& restart) {
  auto taken = service.pending.take();
  if (!taken) return support::make_error("there is no pending update");
  QV_CHECK(service.updater.download_and_install(*taken));
  return restart();
}

}  // namespace quenvale::app_updates
