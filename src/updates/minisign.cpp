/*
 * Parses minisign keys and signatures from their text form and verifies a file against them with
 * libsodium. The parsers check line layout, decoded lengths and algorithm letters before copying
 * bytes into fixed arrays, so verify_file works on fields of known size. verify_file compares key
 * ids, checks the signature over the file or its hash, and then the second signature that covers
 * the trusted comment. A caller may rely on the trusted comment only after verify_file has
 * succeeded.
 */
#include "updates/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "support/base64.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::updates::minisign {

namespace {

using support::make_error;
using support::Result;
using support::Status;

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// Includes the space, because what follows it is exactly the text that the global signature
// covers.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Lines without their CR LF or LF ends.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b": an end of line at the very end adds no empty line. The views
  // point into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Bad Base64 and a wrong length give the same error; the fixed-size copies in the parsers depend
// on this length check.
Result<std::vector<std::uint8_t>> decode_exact(std::string_view base64, std::size_t size, std::string_view what) {
  auto bytes = support::base64_decode_strict(base64);
  if (!bytes.ok() || bytes.value().size() != size) return make_error(fmt::format("invalid {}", what));
  return std::move(bytes).value();
}

Status ensure_sodium() {
  // Runs once per process. sodium_init returns 1 when the library is already set up, so only a
  // negative result is a failure.
  static const int initialised = sodium_init();
  if (initialised < 0) return make_error("initialise libsodium");
  return {};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return make_error("invalid minisign public key");
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, hence the offsets
  // 2 and 10 below.
  QV_TRY(auto bytes, decode_exact(lines[0], 42, "minisign public key"));
  if (bytes[0] != 'E' || bytes[1] != 'd') return make_error("unsupported minisign public key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes.data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes.data() + 10, key.key.size());
  return key;
}

Result<PublicKey> parse_public_key_setting(std::string_view base64_text) {
  auto file = support::base64_decode_strict(base64_text);
  if (!file.ok()) return make_error("invalid minisign public key");
  const std::string text(file.value().begin(), file.value().end());
  return parse_public_key(text);
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return make_error("invalid minisign signature");
  }
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  QV_TRY(auto sig, decode_exact(lines[1], 74, "minisign signature"));
  Signature out;
  // Only the case of the second letter tells the two forms apart, and it decides what verify_file
  // feeds to the signature check.
  if (sig[0] == 'E' && sig[1] == 'D') {
    out.prehashed = true;
  } else if (sig[0] == 'E' && sig[1] == 'd') {
    out.prehashed = false;
  } else {
    return make_error("unsupported minisign signature algorithm");
  }
  std::memcpy(out.key_id.data(), sig.data() + 2, out.key_id.size());
  std::memcpy(out.signature.data(), sig.data() + 10, out.signature.size());
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  QV_TRY(auto global, decode_exact(lines[3], 64, "minisign global signature"));
  std::memcpy(out.global_signature.data(), global.data(), global.size());
  return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // Stored little-endian; minisign prints the number.
  std::string out;
  // Counts down without letting the unsigned index wrap: the bytes 01 02 03 04 05 06 07 08 print
  // as "0807060504030201".
  for (std::size_t i = key_id.size(); i-- > 0;) out += fmt::format("{:02X}", key_id[i]);
  return out;
}

Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  QV_CHECK(ensure_sodium());
  // A different id could never verify; testing it first gives an error that names both keys.
  if (signature.key_id != key.key_id) {
    return make_error(fmt::format("signed with key {}, not with the trusted key {}", key_id_text(signature.key_id),
                                  key_id_text(key.key_id)));
  }
  support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return support::errno_error(errno).context("read the signed file");

  crypto_generichash_state hash;
  std::vector<std::uint8_t> whole;  // the legacy algorithm signs the bytes themselves
  // Unkeyed, with the full 64-byte output; the state is left untouched for the legacy form, which
  // never uses it.
  if (signature.prehashed) crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // Interrupted by a signal before any byte was read, so the read is repeated.
      if (errno == EINTR) continue;
      return support::errno_error(errno).context("read the signed file");
    }
    if (n == 0) break;
    if (signature.prehashed) {
      crypto_generichash_update(&hash, buffer.data(), static_cast<std::size_t>(n));
    } else {
      whole.insert(whole.end(), buffer.begin(), buffer.begin() + n);
    }
  }
  if (signature.prehashed) {
    // From here `whole` holds the signed message in both forms: the 64-byte digest, or the file's
    // own bytes.
    whole.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&hash, whole.data(), whole.size());
  }
  if (crypto_sign_verify_detached(signature.signature.data(), whole.data(), whole.size(), key.key.data()) != 0) {
    return make_error("signature does not match the file");
  }

  // The signed message is the 64 signature bytes followed by the comment, which ties the comment
  // to this one signature.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return make_error("trusted comment does not match its signature");
  }
  return {};
}

}  // namespace quenvale::updates::minisign
