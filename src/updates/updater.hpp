#pragma once
// The updater of the Linux build. The published package is the program file
// itself, signed with minisign. A check fetches the channel's manifest; an
// installation downloads the package to a temporary file beside the installed
// program, verifies it and only then makes it executable and renames it over
// the program. Restarting is the host's.
//
// The manifest (JSON):
//   {"version": "0.3.1", "notes": "…", "pub_date": "2026-03-01T09:05:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<.minisig text>"}}}
// The signature's trusted comment must hold "version:<version>", so an older
// validly signed package cannot be served under a newer version.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/http.hpp"
#include "support/result.hpp"

namespace quenvale::updates {

// This build's entry in the manifest's platforms.
inline constexpr std::string_view kManifestPlatform = "linux-x86_64";

// A date and time with the UTC offset it was published with.
struct PublicationDate {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;
};

// RFC 3339: "2026-03-01T09:05:00Z", "2026-03-01T10:05:00.5+01:00", …
support::Result<PublicationDate> parse_publication_date(std::string_view text);

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<PublicationDate> pub_date;
  std::string package_url;
  std::string signature;
};

// Fails with the reason the text is not a manifest for this platform.
support::Result<UpdateManifest> parse_update_manifest(std::string_view json_text);

// An update a check found; installed later from the same record.
struct FoundUpdate {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<PublicationDate> date;
  std::string package_url;
  std::string signature;
};

struct UpdaterSettings {
  // Base64 of the minisign public key file; empty refuses every installation.
  std::string pubkey;
  std::string current_version;
  // The installed program, replaced by an installation.
  std::filesystem::path program_file;
  // Plain http to 127.0.0.1 for tests; release builds speak https only.
  bool allow_loopback_http = false;
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::size_t max_package_bytes = 512u * 1024 * 1024;
  support::http::Timeouts manifest_timeouts{std::chrono::seconds(30), std::chrono::seconds(30),
                                            std::chrono::seconds(30)};
  std::chrono::milliseconds package_connect_timeout{std::chrono::seconds(30)};
  // A download that stays slower than this ends with "operation timed out".
  support::http::Request::LowSpeed package_low_speed{1024, std::chrono::seconds(60)};
};

// Downloads in progress hold an exclusive lock on their file (flock), so a
// leftover is a download file that nobody holds: its process ended before
// the installation did (killed, crashed, or quit during the download).
//
// Removes every leftover download beside `program_file`; answers how many.
std::size_t remove_leftover_downloads(const std::filesystem::path& program_file);

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  // Nothing when the manifest names no version newer than the current one.
  [[nodiscard]] support::Result<std::optional<FoundUpdate>> check(std::string_view endpoint) const;

  // Downloads, verifies and puts the package in place of the program file.
  // Every failure leaves the installed program as it was.
  [[nodiscard]] support::Status download_and_install(const FoundUpdate& update) const;

  [[nodiscard]] const UpdaterSettings& settings() const { return settings_; }

  // For the program's quit: removes the download in progress (its installation
  // then fails) and every leftover beside the program.
  void discard_downloads() const;

 private:
  [[nodiscard]] support::Status check_url(std::string_view url, std::string_view what) const;

  UpdaterSettings settings_;
  // The file of the download in progress, empty when none is.
  mutable std::mutex active_mutex_;
  mutable std::filesystem::path active_download_;
};

}  // namespace quenvale::updates
