#pragma once
// Hand-built ZIP files for the reader's tests: every header field is the
// test's to choose, so lying sizes, bad CRCs, odd flags and methods, and
// duplicate or hostile names can be written exactly.

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvale::test_support {

inline std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Raw Deflate of `bytes` at the default level.
inline std::string deflate_raw(std::string_view bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct RawEntry {
  std::string name;
  std::string stored;  // the bytes as they lie in the file (already compressed)
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t uncompressed_size = 0;
  // Points the central record at an earlier entry's local header (overlap).
  std::optional<std::size_t> share_local_header_of;
  std::string central_extra;  // the central record's extra fields, as they lie in the file
};

// An Info-ZIP Unicode Path extra field naming `utf8` for the header name `raw_name`.
inline std::string unicode_path_extra(std::string_view raw_name, std::string_view utf8, std::uint8_t version = 1) {
  std::string field;
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) field.push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
  };
  put(0x7075, 2);
  put(static_cast<std::uint32_t>(5 + utf8.size()), 2);
  put(version, 1);
  put(crc_of(raw_name), 4);
  field += utf8;
  return field;
}

// An entry whose header fields are right for its content.
inline RawEntry stored_entry(std::string name, std::string content) {
  RawEntry e;
  e.name = std::move(name);
  e.crc = crc_of(content);
  e.uncompressed_size = content.size();
  e.stored = std::move(content);
  return e;
}

inline RawEntry deflated_entry(std::string name, const std::string& content) {
  RawEntry e;
  e.name = std::move(name);
  e.method = 8;
  e.crc = crc_of(content);
  e.uncompressed_size = content.size();
  e.stored = deflate_raw(content);
  return e;
}

class RawZip {
 public:
  RawZip& add(RawEntry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  // Writes the archive; `declared_count` overrides the end record's count.
  std::string bytes(std::optional<std::uint16_t> declared_count = std::nullopt) const {
    std::string out;
    std::vector<std::uint32_t> offsets;
    for (const auto& e : entries_) {
      offsets.push_back(static_cast<std::uint32_t>(out.size()));
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, e.flags);
      put16(out, e.method);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, e.crc);
      put32(out, static_cast<std::uint32_t>(e.stored.size()));
      put32(out, static_cast<std::uint32_t>(e.uncompressed_size));
      put16(out, static_cast<std::uint16_t>(e.name.size()));
      put16(out, 0);
      out += e.name;
      out += e.stored;
    }
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const auto& e = entries_[i];
      put32(out, 0x02014b50);
      put16(out, (3U << 8U) | 63U);
      put16(out, 20);
      put16(out, e.flags);
      put16(out, e.method);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, e.crc);
      put32(out, static_cast<std::uint32_t>(e.stored.size()));
      put32(out, static_cast<std::uint32_t>(e.uncompressed_size));
      put16(out, static_cast<std::uint16_t>(e.name.size()));
      put16(out, static_cast<std::uint16_t>(e.central_extra.size()));
      put16(out, 0);
      put16(out, 0);
      put16(out, 0);
      put32(out, 0100644U << 16U);
      put32(out, e.share_local_header_of ? offsets[*e.share_local_header_of] : offsets[i]);
      out += e.name;
      out += e.central_extra;
    }
    const auto cd_size = static_cast<std::uint32_t>(out.size() - cd_offset);
    const auto count = declared_count.value_or(static_cast<std::uint16_t>(entries_.size()));
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, cd_size);
    put32(out, cd_offset);
    put16(out, 0);
    return out;
  }
  void write(const std::filesystem::path& path, std::optional<std::uint16_t> declared_count = std::nullopt) const {
    std::ofstream(path, std::ios::binary) << bytes(declared_count);
  }

 private:
  static void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFFU));
    out.push_back(static_cast<char>((v >> 8U) & 0xFFU));
  }
  static void put32(std::string& out, std::uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8U * i)) & 0xFFU));
  }
  std::vector<RawEntry> entries_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a shell command; answers its exit status and standard output.
inline std::pair<int, std::string> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace quenvale::test_support
