/*
 * Derives a channel's identity, manifest address and package link from the arguments alone. Both
 * addresses begin with the same slash-trimmed base and channel text, so a channel's manifest and
 * packages lie under one directory. The link check parses no URL: it tests the version text,
 * rebuilds the one link expected and compares the two. JSON output is left to the record
 * templates, which follow the field tables in the header.
 */
#include "updates/updates.hpp"

#include "support/record_json.hpp"

namespace quenvale::updates {

namespace {

std::string_view without_trailing_slashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return base_url;
}

}  // namespace

std::string_view to_string(UpdateDownloadPlatform platform) { return support::records::text_of(platform); }

AppVersionInfo app_version_info(std::string_view version, std::string_view channel_text, std::string_view base_url) {
  AppVersionInfo info;
  info.version = std::string(version);
  info.channel = resolve_update_channel(std::string(channel_text));
  const bool beta = info.channel == UpdateChannel::beta;
  info.app_name = beta ? "Quenvale Beta" : "Quenvale";
  info.app_identifier = beta ? "com.quenvale.desktop.beta" : "com.quenvale.desktop";
  info.app_slug = beta ? "quenvale-beta" : "quenvale";
  info.updater_endpoint =
      std::string(without_trailing_slashes(base_url)) + "/" + std::string(to_string(info.channel)) + "/latest.json";
  return info;
}

UpdateDownload update_download_for_version(std::string_view base_url, UpdateChannel channel, std::string_view version) {
  // Debian package names are lower case, so both channels use the slug.
  const std::string_view package = channel == UpdateChannel::beta ? "quenvale-beta" : "quenvale";
  UpdateDownload download;
  download.label = "Linux x86_64 .deb package";
  download.platform = UpdateDownloadPlatform::linux_deb;
  // The version occurs twice, as directory and in the file name: "1.2.0" on stable ends in
  // "/1.2.0/quenvale_1.2.0_amd64.deb".
  download.url = std::string(without_trailing_slashes(base_url)) + "/" + std::string(to_string(channel)) + "/" +
                 std::string(version) + "/" + std::string(package) + "_" + std::string(version) + "_amd64.deb";
  return download;
}

bool is_allowed_version_text(std::string_view version) {
  if (version.empty()) return false;
  for (const char c : version) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool update_download_url_allowed(std::string_view base_url, UpdateChannel channel, std::string_view version,
                                 std::string_view url) {
  // Must come first: the version enters the expected link unescaped, so one holding "/" or "?"
  // would shape the very URL that `url` is compared with.
  if (!is_allowed_version_text(version)) return false;
  return url == update_download_for_version(base_url, channel, version).url;
}

std::string to_json_text(const AppVersionInfo& info) { return support::records::to_json_text(info); }

std::string to_json_text(const UpdateDownload& download) { return support::records::to_json_text(download); }

}  // namespace quenvale::updates
