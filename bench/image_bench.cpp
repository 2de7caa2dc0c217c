// Thumbnail cost end to end: decode, Lanczos3 to a 320 long edge, encode.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/image/image.hpp"

namespace img = quenvale::support::image;

namespace {

img::Image photo(std::uint32_t width, std::uint32_t height, int channels) {
  img::Image out{width, height, channels, {}};
  out.pixels.resize(std::size_t{width} * height * static_cast<std::size_t>(channels));
  std::size_t i = 0;
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>(noise >> 28) - 8;
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      const double wave = 30.0 * std::sin(fx * 17.0) * std::cos(fy * 11.0);
      auto clamp = [](double v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
      out.pixels[i++] = clamp(180.0 * fx + 40 + wave + grain);
      out.pixels[i++] = clamp(160.0 * fy + 50 - wave + grain);
      out.pixels[i++] = clamp(100.0 + 80.0 * fx * fy + grain);
      if (channels == 4) out.pixels[i++] = 255;
    }
  }
  return out;
}

img::Image screenshot(std::uint32_t width, std::uint32_t height) {
  // Flat panels, text-like stripes and a gradient bar, as a desktop shows.
  img::Image out{width, height, 4, {}};
  out.pixels.resize(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = out.pixels.data() + (std::size_t{y} * width + x) * 4;
      const bool panel = x < width / 5;
      const bool text = !panel && (y / 14) % 2 == 0 && (x / 3) % 4 != 0 && (x * 7 + y) % 11 < 6;
      const std::uint8_t base = panel ? 40 : (text ? 30 : 245);
      px[0] = base;
      px[1] = static_cast<std::uint8_t>(y < 40 ? x * 255 / width : base);
      px[2] = base;
      px[3] = 255;
    }
  }
  return out;
}

img::Image to_edge(const img::Image& source, std::uint32_t edge) {
  const std::uint64_t longer = std::max(source.width, source.height);
  auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{v} * edge / longer));
  };
  return img::resize_lanczos3(source, side(source.width), side(source.height)).value();
}

void BM_ThumbnailOfPhotoJpeg(benchmark::State& state) {
  const auto jpeg = img::encode_jpeg(photo(4000, 3000, 3), 90).value();
  const bool reduced = state.range(0) != 0;
  for (auto _ : state) {
    auto decoded = img::decode(jpeg, {.channels = 3, .reduce_for_long_edge = reduced ? 320u : 0u}).value();
    auto thumb = img::encode_jpeg(to_edge(decoded, 320), 85).value();
    benchmark::DoNotOptimize(thumb.data());
  }
  state.SetLabel(reduced ? "4000x3000 JPEG, DCT-reduced decode" : "4000x3000 JPEG, full decode");
}
BENCHMARK(BM_ThumbnailOfPhotoJpeg)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ThumbnailOfScreenshotPng(benchmark::State& state) {
  const auto png = img::encode_png(screenshot(3840, 2160)).value();
  for (auto _ : state) {
    auto decoded = img::decode(png, {.channels = 4}).value();
    auto thumb = img::encode_png(to_edge(decoded, 320)).value();
    benchmark::DoNotOptimize(thumb.data());
  }
  state.SetLabel("3840x2160 PNG");
}
BENCHMARK(BM_ThumbnailOfScreenshotPng)->Unit(benchmark::kMillisecond);

// The pieces, to see where the time goes.
void BM_ResizeOnly(benchmark::State& state) {
  const img::Image source =
      photo(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)), 4);
  for (auto _ : state) benchmark::DoNotOptimize(to_edge(source, 320).pixels.data());
}
BENCHMARK(BM_ResizeOnly)->Args({4000, 3000})->Args({3840, 2160})->Args({1000, 750})->Unit(benchmark::kMillisecond);

void BM_EncodeScreenshotPng(benchmark::State& state) {
  const img::Image shot = screenshot(3840, 2160);
  std::size_t size = 0;
  for (auto _ : state) size = img::encode_png(shot).value().size();
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeScreenshotPng)->Unit(benchmark::kMillisecond);

// The same two thumbnails made by vipsthumbnail (bench/setup.sh installs it),
// one process per iteration, so its figure includes the process start.
extern "C" char** environ;

bool run_vipsthumbnail(const std::string& input, const std::string& output) {
  std::vector<std::string> args{"vipsthumbnail", input, "--size", "320", "-o", output};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void vips_thumbnail_bench(benchmark::State& state, const std::vector<std::uint8_t>& bytes, const char* extension,
                          const char* output_spec) {
  const auto dir = std::filesystem::temp_directory_path() / ("quenvale-vips-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / (std::string("source.") + extension);
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const std::string output = (dir / output_spec).string();
  for (auto _ : state) {
    if (!run_vipsthumbnail(input.string(), output)) {
      state.SkipWithError("vipsthumbnail is not installed (bash bench/setup.sh)");
      break;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void BM_VipsThumbnailOfPhotoJpeg(benchmark::State& state) {
  vips_thumbnail_bench(state, img::encode_jpeg(photo(4000, 3000, 3), 90).value(), "jpg", "thumb.jpg[Q=85]");
  state.SetLabel("4000x3000 JPEG, vipsthumbnail process");
}
BENCHMARK(BM_VipsThumbnailOfPhotoJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VipsThumbnailOfScreenshotPng(benchmark::State& state) {
  vips_thumbnail_bench(state, img::encode_png(screenshot(3840, 2160)).value(), "png", "thumb.png");
  state.SetLabel("3840x2160 PNG, vipsthumbnail process");
}
BENCHMARK(BM_VipsThumbnailOfScreenshotPng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
