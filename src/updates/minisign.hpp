#pragma once
// Minisign signatures, checked with libsodium: Ed25519 over the BLAKE2b-512
// hash of the file ("ED", what minisign writes) or over the file itself (the
// legacy "Ed"), then the global signature over the signature and its trusted
// comment.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quenvale::updates::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file (comment line, key line) or its key line alone.
support::Result<PublicKey> parse_public_key(std::string_view text);
// The compiled-in form: Base64 of the key file's text.
support::Result<PublicKey> parse_public_key_setting(std::string_view base64_text);

// The text of a .minisig file: untrusted comment, signature, trusted comment, global signature.
support::Result<Signature> parse_signature(std::string_view text);

// Minisign's display form of a key id: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks the key id, the file's signature and the trusted comment's.
support::Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

}  // namespace quenvale::updates::minisign
