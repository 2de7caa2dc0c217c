#pragma once
// A prepared attachment: the form in which the store takes new attachments.
// Its bytes are held raw, or as the page sends them, as Base64 text already
// checked whole, which the store decodes piece by piece straight into the
// attachment's file, or already decoded in a file the page staged ahead; so a
// capture never holds its files decoded.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace quenvale::core {

struct DecodedCaptureAsset {
  CaptureMode mode = CaptureMode::file;
  AssetKind kind = AssetKind::file;
  std::string mime_type;
  std::string original_filename;    // empty when the page sent none
  std::vector<std::uint8_t> bytes;  // empty when bytes_base64 or staged_file stands for them
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string bytes_base64;
  // A file of the decoded bytes, staged_bytes long, that its holder removes.
  std::filesystem::path staged_file;
  std::uint64_t staged_bytes = 0;

  bool operator==(const DecodedCaptureAsset&) const = default;
};

}  // namespace quenvale::core
