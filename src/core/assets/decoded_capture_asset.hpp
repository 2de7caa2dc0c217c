#pragma once
// A prepared attachment: the form in which the store takes new attachments.
// Its bytes are either held raw or, as the page sends them, as Base64 text
// already checked whole, which the store decodes piece by piece straight
// into the attachment's file, so a capture never holds its files decoded.

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace quenvale::core {

struct DecodedCaptureAsset {
  CaptureMode mode = CaptureMode::file;
  AssetKind kind = AssetKind::file;
  std::string mime_type;
  std::string original_filename;    // empty when the page sent none
  std::vector<std::uint8_t> bytes;  // empty when bytes_base64 stands for them
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string bytes_base64;

  bool operator==(const DecodedCaptureAsset&) const = default;
};

}  // namespace quenvale::core
