#pragma once
// The front end compiled into the program: Brotli-compressed files by path.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quenvale::host {

struct EmbeddedAsset {
  std::string_view path;  // absolute within the app scheme, "/index.html"
  std::span<const std::uint8_t> compressed;
};

// The table generated at build time (linked into the desktop host library only).
std::span<const EmbeddedAsset> embedded_assets();

// The embedded file for the path of an app-scheme address; "" and "/" mean "/index.html".
const EmbeddedAsset* find_embedded_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

support::Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace quenvale::host
