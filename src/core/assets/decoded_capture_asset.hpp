#pragma once
// A prepared attachment with its raw bytes: the form in which the store takes
// new attachments. The command layer decodes the page's Base64 text into it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace quenvale::core {

struct DecodedCaptureAsset {
  CaptureMode mode = CaptureMode::file;
  AssetKind kind = AssetKind::file;
  std::string mime_type;
  std::string original_filename;  // empty when the page sent none
  std::vector<std::uint8_t> bytes;
  std::int64_t width = 0;
  std::int64_t height = 0;

  bool operator==(const DecodedCaptureAsset&) const = default;
};

}  // namespace quenvale::core
