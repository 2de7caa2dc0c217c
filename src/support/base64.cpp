/*
 * Encodes and decodes base64 in the standard padded alphabet and the unpadded URL alphabet.
 * Encoding shares one routine; whole-text decoding shares decode_symbols, which knows nothing of
 * padding. For standard text check_standard first validates everything and finds where the symbols
 * end. Base64StrictDecoder applies the same rules to text that arrives in pieces, carrying its
 * position and leftover bits between feed calls, and needs finish after the last one to judge the
 * ending.
 */
#include "support/base64.hpp"

#include <algorithm>
#include <array>

namespace quenvale::support {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Inverts an alphabet: 'A' maps to 0 and each byte outside it, '=' included, to -1. The signed
// element type is what leaves room for that mark.
constexpr Table reverse(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStandardRev = reverse(kStandard);
constexpr Table kUrlRev = reverse(kUrl);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters; unpadded output may use fewer.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  // One byte fills two symbols, with four zero bits at the end: "M" (0x4D) splits into 19 and 16,
  // giving "TQ==". Two bytes fill three symbols, so "Ma" gives "TWE=".
  if (rest == 1) {
    const std::uint32_t v = in[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded symbols; a final group of 2 or 3 symbols must leave its
// spare bits zero so that every byte string has exactly one encoding.
Result<std::vector<std::uint8_t>> decode_symbols(std::string_view text, const Table& rev) {
  // A lone last symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return make_error("invalid base64 length", ErrorKind::invalid_data);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::int8_t v = rev[static_cast<std::uint8_t>(text[i])];
    if (v < 0) {
      return make_error("invalid base64 character at offset " + std::to_string(i), ErrorKind::invalid_data);
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Takes the top 8 bits and keeps the rest below. For "TQ", acc is 19 * 64 + 16 = 1232 with
      // 12 bits: 1232 >> 4 is 77, or 'M', and the 4 bits left are zero.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // What remains are the spare bits of the last symbol. "TR" would also decode to 'M' but leaves 1
  // here, so it is refused.
  if (acc != 0) return make_error("invalid base64: non-zero trailing bits", ErrorKind::invalid_data);
  return out;
}

// The length of the symbols before the padding, or the fault. The fault
// texts are the ones the page and the sync wire report:
// "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}." and "Invalid padding".
Result<std::size_t> check_standard(std::string_view text) {
  std::size_t body = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b == '=') {
      // While body equals the text size no '=' has been seen; the first one moves it, later ones
      // leave it alone.
      if (body == text.size()) body = i;
      continue;
    }
    if (kStandardRev[b] < 0) {
      return make_error("Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(i) + ".",
                        ErrorKind::invalid_data);
    }
    // A symbol after padding: the padding is misplaced.
    if (body != text.size()) return make_error("Invalid padding", ErrorKind::invalid_data);
  }
  // Counts only the symbols but reports the whole length: "A===" has a body of 1 and gives
  // "Invalid input length: 4".
  if (body % 4 == 1) return make_error("Invalid input length: " + std::to_string(text.size()), ErrorKind::invalid_data);
  const std::size_t pad = text.size() - body;
  // The padding must fill the last group exactly: a body of 6 needs two '=', 7 needs one and 8
  // needs none. Empty text passes with both at 0.
  if (pad != (4 - body % 4) % 4) return make_error("Invalid padding", ErrorKind::invalid_data);
  // A final group of 2 or 3 symbols leaves 4 or 2 spare bits, which must be zero.
  if (const std::size_t rest = body % 4; rest != 0) {
    const auto last = static_cast<std::uint8_t>(text[body - 1]);
    const auto spare = static_cast<std::uint8_t>(rest == 2 ? 0x0F : 0x03);
    if ((static_cast<std::uint8_t>(kStandardRev[last]) & spare) != 0) {
      return make_error("Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(body - 1) + ".",
                        ErrorKind::invalid_data);
    }
  }
  return body;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  QV_TRY(const std::size_t body, check_standard(text));
  // check_standard has already ruled out each fault decode_symbols looks for, so callers see only
  // the first one's wording.
  return decode_symbols(text.substr(0, body), kStandardRev);
}

Result<std::uint64_t> base64_check_strict(std::string_view text) {
  QV_TRY(const std::size_t body, check_standard(text));
  // Works out the decoded size without decoding: "TWE=" has a body of 3, hence 0 + 2 = 2 bytes,
  // and a body of 6 gives 3 + 1 = 4.
  return std::uint64_t{body / 4 * 3 + (body % 4 == 0 ? 0 : body % 4 - 1)};
}

// Checks the whole text before the first piece reaches the sink, so malformed text delivers
// nothing. That check also covers the ending, which is why finish is not called.
Status base64_decode_strict_pieces(std::string_view text, std::size_t piece_bytes, const PieceSink& sink) {
  QV_TRY(const std::size_t body, check_standard(text));
  // Four symbols make three bytes: whole quads keep each piece within piece_bytes.
  const std::size_t step = std::max<std::size_t>(piece_bytes / 3, 1) * 4;
  // With piece_bytes 10 the step is 12 symbols, or 9 bytes. The minimum of one quad keeps the step
  // above zero, without which the loop would not advance.
  Base64StrictDecoder decoder(sink);
  for (std::size_t at = 0; at < body; at += step) QV_CHECK(decoder.feed(text.substr(at, std::min(step, body - at))));
  return {};
}

// A group may be split between calls: "T" leaves 6 bits in acc_ and skips the sink, and a
// following "Q==" completes the byte. A fault returns before the sink runs, so the bytes decoded
// earlier in that call are not delivered.
Status Base64StrictDecoder::feed(std::string_view text) {
  out_.clear();
  for (const char ch : text) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (b == '=') {
      if (!padded_) body_ = offset_;
      padded_ = true;
      ++offset_;
      continue;
    }
    const std::int8_t v = kStandardRev[b];
    if (v < 0) {
      return make_error("Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset_) + ".",
                        ErrorKind::invalid_data);
    }
    if (padded_) return make_error("Invalid padding", ErrorKind::invalid_data);
    acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v);
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      out_.push_back(static_cast<std::uint8_t>(acc_ >> bits_));
      acc_ &= (1U << bits_) - 1;
    }
    // Padding never gets this far, so last_symbol_ is still the final real symbol when finish
    // looks at its spare bits.
    last_symbol_ = b;
    ++offset_;
  }
  if (out_.empty()) return {};
  return sink_(out_);
}

// Repeats the ending checks of check_standard in the same order, using the running counts. The
// sink has its bytes by then, so a caller must not accept the output until this succeeds.
Status Base64StrictDecoder::finish() {
  const std::uint64_t body = padded_ ? body_ : offset_;
  if (body % 4 == 1) return make_error("Invalid input length: " + std::to_string(offset_), ErrorKind::invalid_data);
  if (offset_ - body != (4 - body % 4) % 4) return make_error("Invalid padding", ErrorKind::invalid_data);
  if (const std::uint64_t rest = body % 4; rest != 0) {
    const auto spare = static_cast<std::uint8_t>(rest == 2 ? 0x0F : 0x03);
    if ((static_cast<std::uint8_t>(kStandardRev[last_symbol_]) & spare) != 0) {
      return make_error(
          "Invalid last symbol " + std::to_string(last_symbol_) + ", offset " + std::to_string(body - 1) + ".",
          ErrorKind::invalid_data);
    }
  }
  return {};
}

std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }

// Padding is not accepted here: '=' has no value in kUrlRev, and neither have '+' and '/'.
Result<std::vector<std::uint8_t>> base64url_decode_nopad(std::string_view text) {
  return decode_symbols(text, kUrlRev);
}

}  // namespace quenvale::support
