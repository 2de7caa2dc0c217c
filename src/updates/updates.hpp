#pragma once
// Version identity of this build and the manual update download: which
// channel the build follows, the application identity of that channel, where
// its update manifest lies and which download link the page may open. Pure
// functions of their arguments; the compiled-in values are passed in.

#include <string>
#include <string_view>

#include "support/record_fields.hpp"
#include "support/update_channel.hpp"

namespace quenvale::updates {

using support::updates::resolve_update_channel;
using support::updates::to_string;
using support::updates::UpdateChannel;

// The update host's origin, compiled in.
inline constexpr std::string_view kUpdateBaseUrl = "https://downloads.quenvale.com";

struct AppVersionInfo {
  std::string version;
  UpdateChannel channel = UpdateChannel::stable;
  std::string app_name;
  std::string app_identifier;
  std::string app_slug;
  std::string updater_endpoint;
  // Which hosted services this build and profile can reach, so the page can
  // say so before the user acts rather than after.
  bool cloud_sync_configured = false;
  bool feedback_configured = false;
  // An update can be checked for and installed: the build has a signing key.
  bool updates_configured = false;
};

enum class UpdateDownloadPlatform { linux_deb, linux_appimage, windows_nsis, macos_dmg_aarch64 };
std::string_view to_string(UpdateDownloadPlatform platform);

struct UpdateDownload {
  std::string label;
  UpdateDownloadPlatform platform = UpdateDownloadPlatform::linux_deb;
  std::string url;
};

AppVersionInfo app_version_info(std::string_view version, std::string_view channel_text, std::string_view base_url);

// The manual download of `version` for this platform: the Debian package.
UpdateDownload update_download_for_version(std::string_view base_url, UpdateChannel channel, std::string_view version);

// Non-empty, ASCII letters, digits, "+", "-" and "." only.
bool is_allowed_version_text(std::string_view version);

// True only for the exact download URL of that version on that channel.
bool update_download_url_allowed(std::string_view base_url, UpdateChannel channel, std::string_view version,
                                 std::string_view url);

// Compact JSON, keys in field order.
std::string to_json_text(const AppVersionInfo& info);
std::string to_json_text(const UpdateDownload& download);

}  // namespace quenvale::updates

namespace quenvale::support::records {

template <>
struct EnumInfo<quenvale::updates::UpdateDownloadPlatform> {
  static constexpr std::string_view name = "UpdateDownloadPlatform";
  static constexpr std::array<std::string_view, 4> texts{"linux-deb", "linux-appimage", "windows-nsis",
                                                         "macos-dmg-aarch64"};
};

template <>
struct RecordInfo<quenvale::updates::AppVersionInfo> {
  using R = quenvale::updates::AppVersionInfo;
  static constexpr std::string_view name = "AppVersionInfo";
  static constexpr auto fields = std::make_tuple(
      field("version", &R::version), field("channel", &R::channel), field("appName", &R::app_name),
      field("appIdentifier", &R::app_identifier), field("appSlug", &R::app_slug),
      field("updaterEndpoint", &R::updater_endpoint), field("cloudSyncConfigured", &R::cloud_sync_configured),
      field("feedbackConfigured", &R::feedback_configured), field("updatesConfigured", &R::updates_configured));
};

template <>
struct RecordInfo<quenvale::updates::UpdateDownload> {
  using R = quenvale::updates::UpdateDownload;
  static constexpr std::string_view name = "UpdateDownload";
  static constexpr auto fields =
      std::make_tuple(field("label", &R::label), field("platform", &R::platform), field("url", &R::url));
};

}  // namespace quenvale::support::records
