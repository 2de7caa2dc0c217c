// Thumbnail cost end to end: decode, Lanczos3 to a 320 long edge, encode.
// The batch figures set ours beside vipsthumbnail the same way: one fresh
// process per batch of 20 files, files in and files out, so both pay their
// process start and first call once per batch. This program links the
// allocator the desktop program links (see bench/CMakeLists.txt), and its
// batch mode runs through the thumbnail code the program uses.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/thumbnails.hpp"
#include "median_table.hpp"
#include "support/allocator.hpp"
#include "support/image/image.hpp"

namespace img = quenvale::support::image;

namespace {

// The same size gives the same pixels on every call: smooth gradients, a wave, and grain from a
// generator with a fixed seed. channels must be 3 or 4, since the loop writes three bytes a pixel
// plus a fourth only for 4, while the buffer is sized from channels.
img::Image photo(std::uint32_t width, std::uint32_t height, int channels) {
  img::Image out{width, height, channels, {}};
  out.pixels.resize(std::size_t{width} * height * static_cast<std::size_t>(channels));
  std::size_t i = 0;
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, so grain runs from -8 to 7. The low bits of such a
      // generator repeat in short cycles and would show as a pattern.
      const int grain = static_cast<int>(noise >> 28) - 8;
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      const double wave = 30.0 * std::sin(fx * 17.0) * std::cos(fy * 11.0);
      // Limits the value before the cast, because converting a double outside the byte's range is
      // undefined. The red sum, for one, is bounded only by 180 + 40 + 30 + 7 = 257.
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
      // Bands of 14 rows with text alternate with 14 blank ones, and 3 of every 12 columns stay
      // blank as gaps. The last term breaks up the strokes: at width 3840 and y = 0, x = 772 gives
      // 5404 % 11 = 3 and is dark, x = 771 gives 7 and stays light.
      const bool text = !panel && (y / 14) % 2 == 0 && (x / 3) % 4 != 0 && (x * 7 + y) % 11 < 6;
      const std::uint8_t base = panel ? 40 : (text ? 30 : 245);
      px[0] = base;
      // The top 40 rows replace green with a ramp across the width. Multiplying before dividing
      // keeps the integer result from being 0 everywhere; at width 3840 it ends at 254.
      px[1] = static_cast<std::uint8_t>(y < 40 ? x * 255 / width : base);
      px[2] = base;
      px[3] = 255;
    }
  }
  return out;
}

// Scales the longer side to edge and the other in proportion, so 3840x2160 becomes 320x180. A
// source smaller than edge is enlarged. The source must not be empty, as longer is a divisor.
img::Image to_edge(const img::Image& source, std::uint32_t edge) {
  const std::uint64_t longer = std::max(source.width, source.height);
  auto side = [&](std::uint32_t v) {
    // The product is taken in 64 bits so that it cannot wrap. A very narrow source still gets one
    // pixel: 4000x5 would give 5 * 320 / 4000 = 0.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{v} * edge / longer));
  };
  return img::resize_lanczos3(source, side(source.width), side(source.height)).value();
}

void BM_ThumbnailOfPhotoJpeg(benchmark::State& state) {
  // Made before the loop, so the cost of drawing and encoding the source stays out of the timing.
  const auto jpeg = img::encode_jpeg(photo(4000, 3000, 3), 90).value();
  const bool reduced = state.range(0) != 0;
  for (auto _ : state) {
    // A value of 0 asks for the full decode. Both variants then go through to_edge, so they end at
    // the same 320x240 whatever size the decoder hands back.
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
// 4000x3000 and 1000x750 both end at 320x240, so those two differ only in how many source pixels
// are read, 16 times as many in the first.
BENCHMARK(BM_ResizeOnly)->Args({4000, 3000})->Args({3840, 2160})->Args({1000, 750})->Unit(benchmark::kMillisecond);

void BM_EncodeScreenshotPng(benchmark::State& state) {
  const img::Image shot = screenshot(3840, 2160);
  std::size_t size = 0;
  // The size is reported as a counter, so a change in speed can be read beside the change in
  // compressed size that came with it.
  for (auto _ : state) size = img::encode_png(shot).value().size();
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeScreenshotPng)->Unit(benchmark::kMillisecond);

extern "C" char** environ;

// ---- batches of 20 files, one process each ----

constexpr int kBatchFiles = 20;

// One kind of batch for both sides: extension names the source files and picks the generator in
// BatchFolder, mime goes to our child process, vips_output to the baseline.
struct BatchKind {
  const char* extension;
  const char* mime;
  const char* vips_output;  // vipsthumbnail's -o pattern (%s is the source's base name)
};
constexpr BatchKind kJpegBatch{"jpg", "image/jpeg", "%s_thumb.jpg[Q=85]"};
constexpr BatchKind kPngBatch{"png", "image/png", "%s_thumb.png"};

// A file that cannot be opened gives an empty vector, not an error; the caller sees it only
// through what it does with the bytes.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The child side: thumbnails of every file into the output folder, as the
// program makes them. Exit status 0 only when every file made one.
int run_thumbnail_batch(int argc, char** argv) {
  // Five is the program name, the flag, the type, the folder and at least one file.
  if (argc < 5) {
    std::fprintf(stderr, "usage: image_bench --thumbnail-batch <mime> <out folder> <file>...\n");
    return 2;
  }
  const std::string_view mime = argv[2];
  const std::filesystem::path out = argv[3];
  for (int i = 4; i < argc; ++i) {
    const std::filesystem::path source = argv[i];
    auto thumb = quenvale::core::assets::thumbnails::make_thumbnail(read_file(source), mime);
    if (!thumb.ok()) {
      std::fprintf(stderr, "%s: %s\n", argv[i], thumb.error().full().c_str());
      return 1;
    }
    // source0.jpg becomes source0_thumb.jpg, the name the vipsthumbnail pattern gives as well.
    auto name = source.stem().string() + "_thumb" + source.extension().string();
    if (!write_file(out / name, *thumb)) return 1;
  }
  return 0;
}

// Twenty source files of one kind, written once per benchmark process.
class BatchFolder {
 public:
  // The extension and the process id in the folder name keep the JPEG and PNG batches, and two
  // runs at the same time, apart.
  explicit BatchFolder(const BatchKind& kind)
      : dir_(std::filesystem::temp_directory_path() /
             ("quenvale-thumb-batch-" + std::string(kind.extension) + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_ / "in");
    const bool jpeg = std::string_view(kind.extension) == "jpg";
    // The image is encoded once and the same bytes are written under every name, so each file in a
    // batch costs the same to decode.
    const auto bytes =
        jpeg ? img::encode_jpeg(photo(4000, 3000, 3), 90).value() : img::encode_png(screenshot(3840, 2160)).value();
    for (int i = 0; i < kBatchFiles; ++i) {
      const auto path = dir_ / "in" / ("source" + std::to_string(i) + "." + kind.extension);
      write_file(path, bytes);
      files_.push_back(path.string());
    }
  }
  // The destructor deletes the folder, so a copy going away would take the files from the one
  // still in use.
  BatchFolder(const BatchFolder&) = delete;
  BatchFolder& operator=(const BatchFolder&) = delete;
  ~BatchFolder() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A fresh, empty output folder for one batch.
  std::string fresh_output() {
    // The counter gives out0, out1 and so on inside dir_, so the destructor removes them with the
    // sources.
    const auto out = dir_ / ("out" + std::to_string(batches_++));
    std::filesystem::create_directories(out);
    return out.string();
  }
  const std::vector<std::string>& files() const { return files_; }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> files_;
  int batches_ = 0;
};

// Runs argv with stdout and stderr on /dev/null; true on exit status 0.
bool run_quietly(std::vector<std::string> args) {
  // argv points into the strings of args, which is taken by value and lives until the child has
  // ended. The list must close with a null pointer.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // A name without a slash, such as vipsthumbnail, is looked up in PATH; our own full path is used
  // as it is.
  const bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return false;
  int status = 0;
  // A child ended by a signal counts as failed. So does a program that could not be started,
  // whether the spawn reports it or the child exits with 127.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string self_program() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

void ours_batch(benchmark::State& state, const BatchKind& kind) {
  BatchFolder folder(kind);
  const std::string self = self_program();
  for (auto _ : state) {
    // Making the output folder and the argument list is left out of the timing; starting the
    // child, its work and the wait for its end are in it.
    state.PauseTiming();
    std::vector<std::string> args{self, "--thumbnail-batch", kind.mime, folder.fresh_output()};
    args.insert(args.end(), folder.files().begin(), folder.files().end());
    state.ResumeTiming();
    if (!run_quietly(std::move(args))) {
      // The library needs the loop to be left by hand after this call, hence the break.
      state.SkipWithError("our thumbnail batch failed");
      break;
    }
  }
}

void vips_batch(benchmark::State& state, const BatchKind& kind) {
  BatchFolder folder(kind);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> args{"vipsthumbnail"};
    args.insert(args.end(), folder.files().begin(), folder.files().end());
    args.insert(args.end(), {"--size", "320", "-o", folder.fresh_output() + "/" + kind.vips_output});
    state.ResumeTiming();
    if (!run_quietly(std::move(args))) {
      state.SkipWithError("vipsthumbnail is not installed (bash bench/setup.sh)");
      break;
    }
  }
}

void BM_BatchOursJpeg(benchmark::State& state) { ours_batch(state, kJpegBatch); }
void BM_BatchVipsJpeg(benchmark::State& state) { vips_batch(state, kJpegBatch); }
void BM_BatchOursPng(benchmark::State& state) { ours_batch(state, kPngBatch); }
void BM_BatchVipsPng(benchmark::State& state) { vips_batch(state, kPngBatch); }
// One batch per repetition; main interleaves the repetitions, so load from
// other work on the machine falls on ours and the baseline alike.
BENCHMARK(BM_BatchOursJpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);
// Real time is used because the work is done in a child process, whose CPU time does not show in
// this one's.
BENCHMARK(BM_BatchVipsJpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);
BENCHMARK(BM_BatchOursPng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);
BENCHMARK(BM_BatchVipsPng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  quenvale::support::prepare_allocator();
  // Checked before the benchmark library sees the arguments, so a child makes its thumbnails and
  // never starts benchmarks of its own. The allocator is prepared first in both modes.
  if (argc > 1 && std::strcmp(argv[1], "--thumbnail-batch") == 0) return run_thumbnail_batch(argc, argv);
  if (!quenvale::bench::initialize_interleaved(argc, argv)) return 1;
  quenvale::bench::MedianTable table(
      "ours", "vipsthumbnail",
      {{"BM_BatchOursJpeg", "BM_BatchVipsJpeg", "20 x 4000x3000 JPEG to 320, one process", "-"},
       {"BM_BatchOursPng", "BM_BatchVipsPng", "20 x 3840x2160 PNG to 320, one process", "-"}});
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  return 0;
}
