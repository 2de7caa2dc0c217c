/*
 * Little-endian append and load helpers work beside the record signatures, fixed sizes, flag bits
 * and method numbers that describe ZIP structures. The put functions grow a string at its end,
 * while the get functions index into a span and leave bounds to the caller. Both go byte by byte,
 * so neither host byte order nor alignment matters.
 */
#pragma once
// Record layouts shared by the ZIP writer and reader (PKWARE application note),
// all little-endian.

#include <cstdint>
#include <span>
#include <string>

namespace quenvale::backup::archive::zip::format {

inline constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;

inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndSize = 22;
// Counts the fixed fields only, like the other sizes here: names, extra fields and comments follow
// and are measured by lengths stored inside the record.
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
// Info-ZIP Unicode Path: version 1, the CRC-32 of the header's name, the name in UTF-8.
inline constexpr std::uint16_t kUnicodePathExtraId = 0x7075;

inline constexpr std::uint16_t kFlagEncrypted = 1U << 0U;
inline constexpr std::uint16_t kFlagLzmaEndMarker = 1U << 1U;
inline constexpr std::uint16_t kFlagDataDescriptor = 1U << 3U;
inline constexpr std::uint16_t kFlagStrongEncryption = 1U << 6U;
inline constexpr std::uint16_t kFlagUtf8 = 1U << 11U;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodDeflate64 = 9;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodLzma = 14;
inline constexpr std::uint16_t kMethodZstd = 93;
inline constexpr std::uint16_t kMethodXz = 95;
inline constexpr std::uint16_t kMethodPpmd = 98;
inline constexpr std::uint16_t kMethodAes = 99;

// A classic field holding this value is saturated, and the real 64-bit number is then looked for
// in the ZIP64 extra field.
inline constexpr std::uint32_t kMax32 = 0xFFFFFFFFU;
inline constexpr std::uint16_t kMax16 = 0xFFFFU;

inline void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFFU));
  out.push_back(static_cast<char>((v >> 8U) & 0xFFU));
}
// Lowest byte first: 0x04034b50 is appended as 50 4B 03 04.
inline void put32(std::string& out, std::uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8U * i)) & 0xFFU));
}
inline void put64(std::string& out, std::uint64_t v) {
  for (unsigned i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8U * i)) & 0xFFU));
}

// The caller must have checked that at + 2 bytes exist, because the span is indexed unchecked.
// Bytes 50 4B give 0x4B50.
inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8U));
}
inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before shifting, since a plain byte promotes to signed int and 0x80
  // shifted by 24 would reach the sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8U) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16U) | (static_cast<std::uint32_t>(b[at + 3]) << 24U);
}
inline std::uint64_t get64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(get32(b, at)) | (static_cast<std::uint64_t>(get32(b, at + 4)) << 32U);
}

}  // namespace quenvale::backup::archive::zip::format
