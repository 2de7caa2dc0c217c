#pragma once
// Which local files pages may load through the asset scheme: only attachment
// files and their thumbnails, never the database, its snapshots or anything
// else in the data folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quenvale::host {

// The folders served under a data root: assets/items/ and cache/assets/items/.
std::vector<std::filesystem::path> asset_roots_for_data_root(const std::filesystem::path& data_root);

enum class AssetVerdict { serve, forbidden, missing };

struct AssetDecision {
  AssetVerdict verdict = AssetVerdict::forbidden;
  // The decoded path the page asked for (for the refusal's log line).
  std::string requested;
  // The resolved file to serve (verdict serve only).
  std::filesystem::path file;
};

class AssetScope {
 public:
  explicit AssetScope(const std::vector<std::filesystem::path>& roots);

  // `encoded_path` is what follows "asset://localhost/": the percent-encoded
  // absolute path. The path is decoded, then resolved with symlinks and ".."
  // before it is compared with the roots, so neither can lead outside them.
  [[nodiscard]] AssetDecision decide(std::string_view encoded_path) const;

 private:
  std::vector<std::filesystem::path> roots_;
};

// Text of the refusal's log line.
std::string asset_refusal_text(std::string_view requested);

}  // namespace quenvale::host
