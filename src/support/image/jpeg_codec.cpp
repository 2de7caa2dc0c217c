// JPEG through libjpeg-turbo. libjpeg reports fatal errors by calling a
// function that must not return, so the error manager longjmps back to a
// setjmp. To keep that sound in C++, every libjpeg call runs inside a small
// step function whose own locals are trivially destructible; the objects
// that own memory (pixel buffers, the libjpeg state) live in the caller's
// frame, which a longjmp never skips.

#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstdlib>

// jpeglib.h before jerror.h: the message codes depend on its configuration.
#include <jpeglib.h>

#include <jerror.h>

#include <fmt/format.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <limits>

#include "support/image/checks.hpp"
#include "support/image/image.hpp"

namespace quenvale::support::image {

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings that the compressed image data itself is cut or damaged. libjpeg
// goes on by inventing the rest of the image (grey rows), so such a file
// decodes "fine" even when an end marker was appended to a fragment, and
// a tiny file claiming a huge size costs a full decode. Stray bytes between
// segments and odd metadata stay accepted: real photos carry them.
bool is_scan_data_fault(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC: return true;
    default: return false;
  }
}

void on_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace output
  cinfo->err->num_warnings++;
  if (!cinfo->is_decompressor || !is_scan_data_fault(cinfo->err->msg_code)) return;
  // Stop at the first such warning: every step runs under a setjmp, as for errors.
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) {
    std::snprintf(err->message, sizeof err->message, "data is truncated");
  } else {
    (*cinfo->err->format_message)(cinfo, err->message);
  }
  std::longjmp(err->jump, 1);
}

void on_output_message(j_common_ptr) {}

void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (dinfo->input_scan_number > kMaxJpegScans) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "JPEG has more than %d scans", kMaxJpegScans);
    std::longjmp(err->jump, 1);
  }
}

void install_error_manager(ErrorManager& err) {
  std::memset(&err, 0, sizeof err);
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error_exit;
  err.pub.emit_message = on_emit_message;
  err.pub.output_message = on_output_message;
}

// ---- decoding ----

struct Decoder {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_progress_mgr progress;
  bool created = false;

  Decoder() {
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&progress, 0, sizeof progress);
    install_error_manager(err);
    cinfo.err = &err.pub;
    progress.progress_monitor = on_progress;
  }
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
};

bool step_read_header(Decoder& d, const std::uint8_t* data, std::size_t size, std::size_t max_memory) {
  if (setjmp(d.err.jump) != 0) return false;
  d.created = true;  // create zeroes the struct first, so destroy is safe even if it fails
  jpeg_create_decompress(&d.cinfo);
  // Bounds libjpeg's own whole-image buffers (progressive coefficients);
  // with no backing store configured, exceeding it is a fatal error.
  d.cinfo.mem->max_memory_to_use =
      static_cast<long>(std::min<std::size_t>(max_memory, static_cast<std::size_t>(std::numeric_limits<long>::max())));
  d.cinfo.progress = &d.progress;
  jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&d.cinfo, TRUE);
  return true;
}

bool step_configure(Decoder& d, J_COLOR_SPACE out_space, unsigned int scale_denom) {
  if (setjmp(d.err.jump) != 0) return false;
  d.cinfo.out_color_space = out_space;
  d.cinfo.scale_num = 1;
  d.cinfo.scale_denom = scale_denom;
  jpeg_calc_output_dimensions(&d.cinfo);
  return true;
}

std::uint8_t mul255(unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); }

// Reads every row into out, whose capacity holds the whole image; CMYK rows
// go through cmyk_row and are converted. The buffer grows a row at a time,
// so a file that fails early never touches the memory its header claimed.
bool step_decode(Decoder& d, std::vector<std::uint8_t>& out, int channels, std::uint8_t* cmyk_row) {
  if (setjmp(d.err.jump) != 0) return false;
  jpeg_start_decompress(&d.cinfo);
  const std::size_t width = d.cinfo.output_width;
  const std::size_t stride = width * static_cast<std::size_t>(channels);
  // Adobe applications store CMYK inverted and say so with their marker.
  const bool inverted = d.cinfo.saw_Adobe_marker != 0;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    const std::size_t offset = static_cast<std::size_t>(d.cinfo.output_scanline) * stride;
    out.resize(offset + stride);  // within the reserved capacity: no allocation
    std::uint8_t* dest = out.data() + offset;
    JSAMPROW row = cmyk_row != nullptr ? cmyk_row : dest;
    jpeg_read_scanlines(&d.cinfo, &row, 1);
    if (cmyk_row == nullptr) continue;
    for (std::size_t x = 0; x < width; ++x) {
      unsigned c = cmyk_row[x * 4], m = cmyk_row[x * 4 + 1], y = cmyk_row[x * 4 + 2], k = cmyk_row[x * 4 + 3];
      if (!inverted) {
        c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      }
      std::uint8_t* px = dest + x * static_cast<std::size_t>(channels);
      px[0] = mul255(c, k);
      px[1] = mul255(m, k);
      px[2] = mul255(y, k);
      if (channels == 4) px[3] = 255;
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

Error decode_error(const Decoder& d) {
  return make_error(fmt::format("invalid JPEG data: {}", static_cast<const char*>(d.err.message)),
                    ErrorKind::invalid_data);
}

unsigned int choose_scale_denom(std::uint32_t width, std::uint32_t height, std::uint32_t target) {
  if (target == 0) return 1;
  const std::uint64_t longer = std::max(width, height);
  for (unsigned int denom : {8u, 4u, 2u}) {
    const std::uint64_t scaled = (longer + denom - 1) / denom;  // libjpeg rounds up
    if (scaled >= 2 * std::uint64_t{target}) return denom;
  }
  return 1;
}

// ---- encoding ----

struct Destination {
  jpeg_destination_mgr pub;
  std::uint8_t* data;
  std::size_t capacity;
  std::size_t size;
};

void dest_init(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->capacity = 64 * 1024;
  dest->data = static_cast<std::uint8_t*>(std::malloc(dest->capacity));
  if (dest->data == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->pub.next_output_byte = dest->data;
  dest->pub.free_in_buffer = dest->capacity;
}

boolean dest_grow(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  const std::size_t grown = dest->capacity * 2;
  // On failure the old block stays owned by dest and is freed by the encoder.
  auto* data = static_cast<std::uint8_t*>(std::realloc(dest->data, grown));
  if (data == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->data = data;
  dest->pub.next_output_byte = data + dest->capacity;
  dest->pub.free_in_buffer = grown - dest->capacity;
  dest->capacity = grown;
  return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->size = dest->capacity - dest->pub.free_in_buffer;
}

struct Encoder {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  Destination dest;
  bool created = false;

  Encoder() {
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&dest, 0, sizeof dest);
    install_error_manager(err);
    cinfo.err = &err.pub;
    dest.pub.init_destination = dest_init;
    dest.pub.empty_output_buffer = dest_grow;
    dest.pub.term_destination = dest_term;
  }
  ~Encoder() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(dest.data);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
};

bool step_encode(Encoder& e, const Image& image, int quality) {
  if (setjmp(e.err.jump) != 0) return false;
  e.created = true;
  jpeg_create_compress(&e.cinfo);
  e.cinfo.dest = &e.dest.pub;
  e.cinfo.image_width = image.width;
  e.cinfo.image_height = image.height;
  e.cinfo.input_components = image.channels;
  e.cinfo.in_color_space = image.channels == 4 ? JCS_EXT_RGBX : JCS_RGB;
  jpeg_set_defaults(&e.cinfo);
  jpeg_set_quality(&e.cinfo, quality, TRUE);
  jpeg_start_compress(&e.cinfo, TRUE);
  const std::size_t stride = std::size_t{image.width} * static_cast<std::size_t>(image.channels);
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    // libjpeg's row type is not const but the encoder only reads it.
    JSAMPROW row =
        const_cast<std::uint8_t*>(image.pixels.data()) + static_cast<std::size_t>(e.cinfo.next_scanline) * stride;
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  return true;
}

}  // namespace

Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
  // libjpeg allocates little before start_decompress, so the size check
  // after computing the output dimensions still comes before any pixel memory.
  if (options.channels != 3 && options.channels != 4) {
    return make_error(fmt::format("unsupported channel count {}", options.channels));
  }

  Decoder d;
  if (!step_read_header(d, bytes.data(), bytes.size(), options.max_pixel_bytes)) {
    return decode_error(d);
  }
  bool cmyk = false;
  J_COLOR_SPACE out_space = options.channels == 4 ? JCS_EXT_RGBA : JCS_RGB;
  switch (d.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB: break;
    case JCS_CMYK:
    case JCS_YCCK:  // libjpeg turns YCCK into CMYK
      cmyk = true;
      out_space = JCS_CMYK;
      break;
    default: return make_error("unsupported JPEG colour space", ErrorKind::invalid_data);
  }
  const unsigned int denom =
      choose_scale_denom(d.cinfo.image_width, d.cinfo.image_height, options.reduce_for_long_edge);
  if (!step_configure(d, out_space, denom)) return decode_error(d);

  QV_TRY(const std::size_t out_bytes, detail::checked_pixel_bytes(d.cinfo.output_width, d.cinfo.output_height,
                                                                  options.channels, options.max_pixel_bytes));
  Image out;
  out.width = d.cinfo.output_width;
  out.height = d.cinfo.output_height;
  out.channels = options.channels;
  out.pixels.reserve(out_bytes);
  std::vector<std::uint8_t> cmyk_row(cmyk ? std::size_t{out.width} * 4 : 0);
  if (!step_decode(d, out.pixels, out.channels, cmyk ? cmyk_row.data() : nullptr)) {
    return decode_error(d);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality) {
  QV_CHECK(detail::check_image(image), "encode JPEG");
  if (quality < 1 || quality > 100) {
    return make_error(fmt::format("JPEG quality {} is outside 1..100", quality));
  }
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION) {
    return make_error(fmt::format("image of {}x{} pixels is too large for JPEG", image.width, image.height));
  }
  Encoder e;
  if (!step_encode(e, image, quality)) {
    return make_error(fmt::format("JPEG encoding failed: {}", static_cast<const char*>(e.err.message)));
  }
  return std::vector<std::uint8_t>(e.dest.data, e.dest.data + e.dest.size);
}

}  // namespace quenvale::support::image
