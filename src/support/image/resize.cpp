// Separable Lanczos3 resampling. Weight tables are computed once per axis;
// the horizontal pass writes a float intermediate so the vertical pass works
// on unrounded values, and the vertical pass runs over whole rows, which the
// compiler vectorises.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "support/image/checks.hpp"
#include "support/image/image.hpp"

namespace quenvale::support::image {

namespace {

// Beyond this distance the kernel is zero. build_axis derives its window from the same constant,
// so lanczos3 and the window stay in step.
constexpr double kLobes = 3.0;

// Product of two sincs, sinc(x) * sinc(x / 3), folded into one fraction. It goes negative between
// the lobes: at x = 1.5 it gives 3 * -1 * 1 / 22.2, about -0.135. Filtered values can therefore
// leave 0..255, which to_byte clamps.
double lanczos3(double x) {
  x = std::abs(x);
  // The fraction below is 0/0 at zero; its limit there is 1.
  if (x < 1e-12) return 1.0;
  if (x >= kLobes) return 0.0;
  const double px = std::numbers::pi * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// For each output position: the first input index and the normalised
// weights of the inputs from there on (stride `max_taps`, zero-padded).
struct Axis {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::size_t max_taps = 0;
};

Axis build_axis(std::uint32_t in_size, std::uint32_t out_size) {
  // Input pixels per output pixel: 400 to 100 gives 4, 100 to 400 gives 0.25.
  const double scale = static_cast<double>(in_size) / out_size;
  // Shrinking widens the kernel so every input contributes (anti-aliasing).
  const double filter_scale = std::max(scale, 1.0);
  // Half the window, in input pixels: 12 when shrinking by 4, and 3 for any enlargement.
  const double support = kLobes * filter_scale;

  Axis axis;
  // A window covers at most ceil(2 * support) inputs, so two slots are spare: 26 slots for a
  // support of 12.
  axis.max_taps = static_cast<std::size_t>(std::ceil(support * 2.0)) + 2;
  axis.first.resize(out_size);
  axis.count.resize(out_size);
  axis.weights.assign(std::size_t{out_size} * axis.max_taps, 0.0f);
  std::vector<double> w(axis.max_taps);
  for (std::uint32_t o = 0; o < out_size; ++o) {
    // Pixel centres lie at half positions. From 4 to 2 pixels, outputs 0 and 1 are centred on
    // inputs 1.0 and 3.0, which keeps the image from shifting.
    const double center = (o + 0.5) * scale;
    // The window [lo, hi) is cut at the image edges, not padded. With 4 inputs, centre 1 and
    // support 6, it becomes [0, 4).
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi =
        static_cast<std::int64_t>(std::min(static_cast<double>(in_size), std::floor(center + support + 0.5)));
    std::size_t n = 0;
    double sum = 0.0;
    for (std::int64_t i = lo; i < hi && n < axis.max_taps; ++i, ++n) {
      w[n] = lanczos3((static_cast<double>(i) + 0.5 - center) / filter_scale);
      sum += w[n];
    }
    if (n == 0 || sum == 0.0) {
      // Cannot happen for in_size >= 1, but never divide by zero.
      const auto nearest = static_cast<std::int64_t>(std::min<double>(center, in_size - 1));
      axis.first[o] = static_cast<std::uint32_t>(nearest);
      axis.count[o] = 1;
      axis.weights[std::size_t{o} * axis.max_taps] = 1.0f;
      continue;
    }
    axis.first[o] = static_cast<std::uint32_t>(lo);
    axis.count[o] = static_cast<std::uint32_t>(n);
    for (std::size_t k = 0; k < n; ++k) {
      // Dividing by the sum makes the weights add up to 1, so a flat colour stays flat even at the
      // edges, where part of the kernel is cut off.
      axis.weights[std::size_t{o} * axis.max_taps + k] = static_cast<float>(w[k] / sum);
    }
  }
  return axis;
}

// Adding a half and truncating rounds to nearest: 127.6 becomes 128. The clamp must precede the
// cast, since converting an out-of-range float to an integer is undefined.
std::uint8_t to_byte(float v) {
  v += 0.5f;
  v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
  return static_cast<std::uint8_t>(v);
}

// Filters one source row, held as 4 floats per pixel whatever the channel
// count (a 4-wide stride vectorises where a 3-wide one does not), into
// out_width pixels of OutC floats.
template <int OutC>
void filter_row(const float* __restrict row, const Axis& axis, float* __restrict out) {
  const std::size_t out_width = axis.first.size();
  for (std::size_t o = 0; o < out_width; ++o) {
    const float* w = axis.weights.data() + o * axis.max_taps;
    const float* src = row + std::size_t{axis.first[o]} * 4;
    const std::uint32_t n = axis.count[o];
    float acc[4] = {};
    for (std::uint32_t k = 0; k < n; ++k) {
      // All four lanes are summed even for RGB; the unused lane is dropped when the result is
      // copied out.
      for (int c = 0; c < 4; ++c) acc[c] += w[k] * src[std::size_t{k} * 4 + c];
    }
    for (int c = 0; c < OutC; ++c) out[o * OutC + c] = acc[c];
  }
}

// Changes the width only: tmp keeps the source height and must already hold axis.first.size() * C
// floats per source row.
template <int C>
void horizontal_pass(const Image& source, const Axis& axis, std::vector<float>& tmp) {
  const std::size_t in_stride = std::size_t{source.width} * C;
  const std::size_t out_stride = axis.first.size() * C;
  // Reused for every row. For RGB the fourth lane is never written, so it keeps this zero.
  std::vector<float> row(std::size_t{source.width} * 4, 0.0f);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* src = source.pixels.data() + y * in_stride;
    if constexpr (C == 4) {
      for (std::size_t i = 0; i < in_stride; ++i) row[i] = src[i];
    } else {
      for (std::size_t x = 0; x < source.width; ++x) {
        for (int c = 0; c < C; ++c) row[x * 4 + c] = src[x * C + c];
      }
    }
    filter_row<C>(row.data(), axis, tmp.data() + y * out_stride);
  }
}

// Blends whole rows of the intermediate. Since stride counts floats per row, width times channels,
// no channel count is needed here; out must hold stride bytes for each output row.
void vertical_pass(const std::vector<float>& tmp, std::size_t stride, const Axis& axis, std::uint8_t* out) {
  std::vector<float> acc(stride);
  const std::size_t out_height = axis.first.size();
  for (std::size_t o = 0; o < out_height; ++o) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = axis.weights.data() + o * axis.max_taps;
    // Stops at count, not max_taps: the padding weights are zero, but the rows they would pair
    // with may lie past the end of tmp.
    for (std::uint32_t k = 0; k < axis.count[o]; ++k) {
      const float weight = w[k];
      const float* __restrict src = tmp.data() + (std::size_t{axis.first[o]} + k) * stride;
      float* __restrict a = acc.data();
      for (std::size_t i = 0; i < stride; ++i) a[i] += weight * src[i];
    }
    std::uint8_t* dst = out + o * stride;
    for (std::size_t i = 0; i < stride; ++i) dst[i] = to_byte(acc[i]);
  }
}

}  // namespace

Result<Image> resize_lanczos3(const Image& source, std::uint32_t width, std::uint32_t height) {
  QV_CHECK(detail::check_image(source), "resize image");
  // Passing the largest size_t as the limit means no pixel budget is imposed on the output here.
  QV_TRY_CTX(const std::size_t out_bytes,
             detail::checked_pixel_bytes(width, height, source.channels, std::numeric_limits<std::size_t>::max()),
             "resize image");
  if (width == source.width && height == source.height) return source;

  const int c = source.channels;
  const std::size_t tmp_stride = std::size_t{width} * static_cast<std::size_t>(c);
  // New width by old height: 400x300 RGB going to 100x50 needs 300 * 300 = 90,000 floats.
  std::vector<float> tmp(tmp_stride * source.height);
  if (width == source.width) {
    // With the width unchanged both layouts match, so the bytes only become floats.
    for (std::size_t i = 0; i < tmp.size(); ++i) tmp[i] = source.pixels[i];
  } else {
    const Axis horizontal = build_axis(source.width, width);
    if (c == 4) {
      horizontal_pass<4>(source, horizontal, tmp);
    } else {
      horizontal_pass<3>(source, horizontal, tmp);
    }
  }

  Image out;
  out.width = width;
  out.height = height;
  out.channels = c;
  out.pixels.resize(out_bytes);
  if (height == source.height) {
    // With the height unchanged, this is where the horizontal result is rounded, once.
    for (std::size_t i = 0; i < out_bytes; ++i) out.pixels[i] = to_byte(tmp[i]);
  } else {
    vertical_pass(tmp, tmp_stride, build_axis(source.height, height), out.pixels.data());
  }
  return out;
}

}  // namespace quenvale::support::image
