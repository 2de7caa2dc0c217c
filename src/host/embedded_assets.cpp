/*
 * Finds a compiled-in file by its path and unpacks Brotli data into a string. The lookup hands out
 * the entry still compressed. The decoder runs through a fixed buffer, so the unpacked size need
 * not be known beforehand.
 */
#include "host/embedded_assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace quenvale::host {

const EmbeddedAsset* find_embedded_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : assets) {
    // The pointer leads into the caller's table and is good only as long as that table is.
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

support::Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return support::make_error("create brotli decoder");
  std::string out;
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  std::uint8_t buffer[65536];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is judged, since the call that reports success can also deliver
    // the last bytes: with 65000 of 65536 left free, 536 are taken.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was given at the start, so a wish for more means that it ends too early; empty
    // input ends here as well.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return support::make_error("truncated brotli data");
    return support::make_error(std::string("invalid brotli data: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

}  // namespace quenvale::host
