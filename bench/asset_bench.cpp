// Capture of an item with one 5 MB image attachment: the checks (sniff, full
// decode), SHA-256, the flushed file write and the transaction.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/store.hpp"
#include "support/ids.hpp"
#include "support/image/image.hpp"

namespace {

namespace img = quenvale::support::image;
using quenvale::core::QuenvaleStore;

// Noise barely compresses, so 1200x1100 RGBA gives a PNG of about 5 MB.
std::vector<std::uint8_t> five_megabyte_png() {
  img::Image image{1200, 1100, 4, {}};
  // Starting the product with size_t does the whole multiplication in that type: 1200 * 1100 * 4 =
  // 5,280,000 bytes, alpha included.
  image.pixels.resize(std::size_t{1200} * 1100 * 4);
  // The xorshift state must start non-zero, since zero would stay zero; a fixed seed gives the
  // same pixels on every run.
  std::uint32_t noise = 2463534242u;
  for (auto& p : image.pixels) {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    p = static_cast<std::uint8_t>(noise);
  }
  return *img::encode_png(image);
}

void BM_CaptureWithFiveMegabyteImage(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quenvale-asset-bench-" + quenvale::support::random_alnum(8));
  auto store = QuenvaleStore::open_at(dir / "quenvale.sqlite");
  if (!store.ok()) {
    state.SkipWithError(store.error().full().c_str());
    return;
  }
  // Encoded once ahead of the loop, so making the PNG is not timed.
  const auto png = five_megabyte_png();
  state.counters["attachment_bytes"] = static_cast<double>(png.size());
  for (auto _ : state) {
    quenvale::core::DecodedCaptureAsset draft;
    draft.mode = quenvale::core::CaptureMode::paste;
    draft.kind = quenvale::core::AssetKind::image;
    draft.mime_type = "image/png";
    // Each pass hands its draft over, so the bytes are copied afresh, and that copy is timed.
    draft.bytes = png;
    draft.width = 1200;
    draft.height = 1100;
    auto item = (*store)->capture_item_with_assets("", std::nullopt, std::nullopt, "bench", {std::move(draft)});
    if (!item.ok()) {
      state.SkipWithError(item.error().full().c_str());
      break;
    }
    benchmark::DoNotOptimize(item);
  }
  // Lets go of the store before its folder is deleted beneath it.
  store->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
// Wall-clock time also counts waiting on the disk, which CPU time would leave out.
BENCHMARK(BM_CaptureWithFiveMegabyteImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
