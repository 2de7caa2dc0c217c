#pragma once
// Strict Base64: standard alphabet, canonical "=" padding, zero spare bits, no
// whitespace. base64url without padding for PKCE and tokens.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quenvale::support {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// Fails with a text naming the fault (invalid character, bad padding, non-zero trailing bits).
Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);
// The checks of base64_decode_strict without decoding: the decoded byte count, or the same fault.
Result<std::uint64_t> base64_check_strict(std::string_view text);
// Decodes into pieces of at most `piece_bytes` (a multiple of three, or three
// when it is smaller) handed to `sink` in order, so the bytes are never held whole. The text is checked
// whole first: a fault reaches no piece. A sink's failure ends the call.
using PieceSink = std::function<Status(std::span<const std::uint8_t>)>;
Status base64_decode_strict_pieces(std::string_view text, std::size_t piece_bytes, const PieceSink& sink);

// base64_decode_strict for a text that arrives in pieces: each piece's bytes
// go to the sink as they decode, and the same faults, with the same texts,
// fail `feed` or `finish` (those of the ending and the padding `finish`), so
// a text is never held whole. Bytes of a text that later fails have been
// handed on: the sink's writer keeps nothing until `finish` succeeds.
class Base64StrictDecoder {
 public:
  explicit Base64StrictDecoder(PieceSink sink) : sink_(std::move(sink)) {}
  Status feed(std::string_view text);
  Status finish();
  // The symbols and padding fed so far.
  [[nodiscard]] std::uint64_t text_bytes() const { return offset_; }

 private:
  PieceSink sink_;
  std::vector<std::uint8_t> out_;
  std::uint64_t offset_ = 0;
  std::uint64_t body_ = 0;  // symbols before the first "="
  bool padded_ = false;
  std::uint32_t acc_ = 0;
  int bits_ = 0;
  std::uint8_t last_symbol_ = 0;
};

std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base64url_decode_nopad(std::string_view text);

}  // namespace quenvale::support
