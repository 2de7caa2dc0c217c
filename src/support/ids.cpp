/*
 * Every identifier here rests on one loop that drains getrandom, so a caller gets a completely
 * filled buffer or the process ends. The UUID functions build on each other: raw bytes with the
 * fixed bits set, then hex digits, then hyphens or a prefix. random_alnum draws on the same loop
 * but maps bytes to characters itself, while is_plain_id uses no randomness and only tests text.
 */
#include "support/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quenvale::support {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked, so the pointer and the remaining size advance
    // by what came.
    const ssize_t got = getrandom(p, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's random source no identifier can be trusted to be
      // unique; that is fatal, and written where it survives any logger state.
      std::perror("random source unavailable");
      std::abort();
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b.data(), b.size());
  // Masking before setting fixes the high nibble and leaves the low one random: 0xb7 becomes 0x47,
  // so the 13th hex digit is always 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10xx
  return b;
}

std::string uuid_v4_simple() {
  const auto b = uuid_v4_bytes();
  return hex(b.data(), b.size());
}

std::string uuid_v4_hyphenated() {
  const std::string h = uuid_v4_simple();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string new_id(std::string_view prefix) {
  std::string out(prefix);
  out += '_';
  out += uuid_v4_simple();
  return out;
}

std::string random_alnum(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;  // 36
  // Rejection sampling keeps every character equally likely: 252 = 7 * 36.
  constexpr unsigned kLimit = 256 - 256 % kSize;
  std::string out;
  out.reserve(n);
  std::uint8_t buf[64];
  while (out.size() < n) {
    random_bytes(buf, sizeof buf);
    for (std::uint8_t v : buf) {
      if (out.size() == n) break;
      // Bytes 252 to 255 are dropped, since they would favour 'a' to 'd'; 37 gives index 1, 'b'.
      if (v < kLimit) out += kAlphabet[v % kSize];
    }
  }
  return out;
}

bool is_plain_id(std::string_view id) {
  // The empty test must come first because front() needs a character.
  if (id.empty() || id.size() > kMaxIdBytes || id.front() == '.') return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quenvale::support
