/*
 * Builds small, predictable inputs for the asset tests without any sample files. A generated
 * gradient is encoded to PNG or JPEG, and the bytes are then wrapped in a draft whose declared
 * type and size the caller chooses. One helper patches a real PNG so that its header lies while
 * its checksum still holds. The file helpers write content and then backdate it, in that order,
 * since writing renews the modification time.
 */
#pragma once
// Attachment fixtures: images encoded in code, drafts, old modification times.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/assets/decoded_capture_asset.hpp"
#include "support/image/image.hpp"

namespace quenvale::core::testing {

using Bytes = std::vector<std::uint8_t>;

// Red rises from left to right and green from top to bottom. The channel count must be 3 or 4,
// because three values are written for each pixel whatever it says.
inline support::image::Image gradient(std::uint32_t width, std::uint32_t height, int channels) {
  support::image::Image out{width, height, channels, {}};
  out.pixels.resize(std::size_t{width} * height * static_cast<std::size_t>(channels));
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // With width 3 the values are 0, 127 and 255. The inner choice avoids dividing by zero when
      // a side is 1.
      out.pixels[i++] = static_cast<std::uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      out.pixels[i++] = static_cast<std::uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      out.pixels[i++] = 90;
      if (channels == 4) out.pixels[i++] = 200;
    }
  }
  return out;
}

inline Bytes png_bytes(std::uint32_t width, std::uint32_t height) {
  return *support::image::encode_png(gradient(width, height, 4));
}

// JPEG has no alpha, hence three channels here and four for PNG.
inline Bytes jpeg_bytes(std::uint32_t width, std::uint32_t height) {
  return *support::image::encode_jpeg(gradient(width, height, 3), 85);
}

// Width and height are what the draft claims, not what the bytes hold, so tests can make the two
// disagree.
inline DecodedCaptureAsset image_draft(Bytes bytes, std::string mime, std::int64_t width, std::int64_t height,
                                       CaptureMode mode = CaptureMode::paste) {
  return {mode, AssetKind::image, std::move(mime), "", std::move(bytes), width, height, {}, {}, 0};
}

// The default content is 2 bytes long, a size that clean-up reports count on.
inline DecodedCaptureAsset file_draft(std::string name, Bytes bytes = {'h', 'i'}) {
  return {CaptureMode::file,
          AssetKind::file,
          "application/octet-stream",
          std::move(name),
          std::move(bytes),
          0,
          0,
          {},
          {},
          0};
}

inline std::uint32_t crc32_of(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The mask is all ones when the lowest bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A valid PNG whose header claims other dimensions (a decompression bomb
// when they are large).
inline Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes png = png_bytes(1, 1);
  auto put = [&](std::size_t at, std::uint32_t v) {
    // PNG numbers are big-endian: 60000 is 0xEA60 and is stored as 00 00 EA 60.
    for (int i = 0; i < 4; ++i) png[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // The signature takes 8 bytes, the chunk length 4 and "IHDR" 4, so width sits at 16 and height
  // at 20. The checksum follows at 12 + 17 = 29 and must be written last, as it covers both.
  put(16, width);
  put(20, height);
  put(29, crc32_of(png.data() + 12, 17));  // CRC over "IHDR" and its 13 data bytes
  return png;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are on file before a
  // caller sets its age.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets the modification time `age` into the past (lstat-visible, links included).
inline void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  // A failed assertion returns from this helper but does not end the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline constexpr std::chrono::seconds kOld{3600};

}  // namespace quenvale::core::testing
