/*
 * Opening an archive locates its central directory from the end of the file, after which entries
 * are decoded one record at a time through a cursor and a sliding window. A decoded entry is
 * handed back to open a stream, which picks a decompressor by method, finds the data through the
 * local header and pulls compressed bytes in chunks. File access uses positioned reads on one
 * descriptor, so directory walks and several streams can interleave. The streams borrow that
 * descriptor, so the reader must outlive them. CRC-32 and size are settled only when a stream is
 * read until it answers 0.
 */
#include "backup/archive/zip_reader.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <tuple>
#include <vector>

#include "backup/archive/zip_format.hpp"
#include "support/text.hpp"

namespace quenvale::backup::archive::zip {

namespace f = format;
using support::make_error;

namespace {

// Upper limit of one compressed read; an entry with fewer compressed bytes gets a buffer of just
// its own size.
constexpr std::size_t kInputChunk = 64 * 1024;
// End record plus the longest comment.
constexpr std::size_t kEndScanBytes = f::kEndSize + 0xFFFF;
// Holds several records, and always the longest one (three 16-bit lengths).
constexpr std::size_t kDirectoryWindow = 256 * 1024;
// Local headers read in file order come from one read of this many bytes
// rather than one read each.
constexpr std::size_t kHeaderWindow = 64 * 1024;

// Fills the whole of `out` or fails, so callers never handle a short count. pread leaves the
// descriptor's own offset alone, and that is what lets the directory and the entry streams share
// it. An empty `out` succeeds without reading.
Status read_exact_at(int fd, std::uint64_t at, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      // A signal may interrupt the call before anything arrives; the same range is simply asked
      // for again.
      if (errno == EINTR) continue;
      return support::errno_error(errno);
    }
    // Zero bytes with some still wanted means the range runs past the end, for instance when the
    // file shrank after its size was taken.
    if (n == 0) return make_error("unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Code points of bytes 0x80..0xFF in code page 437, the ZIP default for names
// without the UTF-8 flag.
constexpr std::array<char32_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Handles one to three byte forms, which is enough because the largest value in the table above is
// 0x25A0, below 0x10000. For example 0x00E9 becomes C3 A9 and 0x2592 becomes E2 96 92.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6U)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12U)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
  }
}

// The UTF-8 name of a Unicode Path extra field that still describes `raw`
// (its CRC-32 matches), or nothing: a tool that renamed the entry without
// updating the field leaves a stale one, which is ignored.
std::optional<std::string> unicode_path_name(std::span<const std::uint8_t> extra, std::span<const std::uint8_t> raw) {
  // Extra fields are a chain of 2-byte id, 2-byte length and payload, so a step needs at least the
  // 4 header bytes. A shorter tail ends the walk without an error.
  while (extra.size() >= 4) {
    const std::uint16_t id = f::get16(extra, 0);
    const std::size_t len = f::get16(extra, 2);
    // A length running past the block makes the rest unreadable as a chain, so the search stops
    // and the name falls back to the other rules.
    if (4 + len > extra.size()) break;
    const auto field = extra.subspan(4, len);
    // The size test comes first because the version byte and the CRC at bytes 1 to 4 are then read
    // unchecked. Exactly 5 bytes pass and give an empty name.
    if (id == f::kUnicodePathExtraId && field.size() >= 5 && field[0] == 1 &&
        f::get32(field, 1) == crc32(0, raw.data(), static_cast<uInt>(raw.size()))) {
      std::string name(reinterpret_cast<const char*>(field.data() + 5), field.size() - 5);
      // A field with broken UTF-8 is passed over and the search goes on with the next one.
      if (support::text::is_valid_utf8(name)) return name;
    }
    extra = extra.subspan(4 + len);
  }
  return std::nullopt;
}

// Without the UTF-8 flag a name is UTF-8 when a Unicode Path field says so
// (Info-ZIP's zip writes names that way) or when it is valid UTF-8 (what
// other tools on a UTF-8 system write); else it is code page 437.
Result<std::string> decode_name(std::span<const std::uint8_t> raw, std::uint16_t flags,
                                std::span<const std::uint8_t> extra) {
  std::string bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  if ((flags & f::kFlagUtf8) != 0) {
    // The flag is a promise about the encoding, so a broken name is refused here instead of being
    // reinterpreted as code page 437.
    if (!support::text::is_valid_utf8(bytes)) return make_error("zip entry name is not valid UTF-8");
    return bytes;
  }
  if (auto unicode = unicode_path_name(extra, raw)) return std::move(*unicode);
  if (support::text::is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size());
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Only bytes from 0x80 up get here, so the index stays within 0 to 127.
      append_utf8(out, kCp437High[c - 0x80]);
    }
  }
  return out;
}

// ---- decoders ----

struct Step {
  std::size_t produced = 0;
  // Can be set in the same step that produced bytes. ZipEntryStream::read() then hands those bytes
  // out first and does its final checks on the following call.
  bool ended = false;
};

// One decompressor: consumes from `in` (advancing it), writes into `out`.
// `input_done` says no input follows what `in` holds.
class Codec {
 public:
  virtual ~Codec() = default;
  // A step that neither produces nor ends is not an error in itself, as the decoder may just want
  // more input. ZipEntryStream::read() tells that apart from a stall by looking at how much of
  // `in` was consumed.
  virtual Result<Step> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out, bool input_done) = 0;
};

class StoredCodec final : public Codec {
 public:
  Result<Step> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out, bool input_done) override {
    const std::size_t n = std::min(in.size(), out.size());
    std::copy_n(in.begin(), n, out.begin());
    in = in.subspan(n);
    // Stored data has no end mark of its own, so the end is the moment the last input byte has
    // been copied. With 10 bytes left and room for 4, the steps give 4, 4 and 2, and only the last
    // one ends. An empty entry ends at once with nothing produced.
    return Step{n, input_done && in.empty()};
  }
};

class DeflateCodec final : public Codec {
 public:
  static Result<std::unique_ptr<Codec>> create() {
    // The object goes on the heap before initialisation because zlib's state keeps a pointer back
    // to its z_stream, so z_ must not change address afterwards. The bzip2 decoder below relies on
    // the same arrangement.
    auto c = std::unique_ptr<DeflateCodec>(new DeflateCodec());
    // Negative window bits select raw deflate with no zlib header or trailer, which is how ZIP
    // stores it; 15 allows the full 32 KiB window.
    if (inflateInit2(&c->z_, -15) != Z_OK) return make_error("initialise deflate decoder");
    c->ready_ = true;
    return std::unique_ptr<Codec>(std::move(c));
  }
  ~DeflateCodec() override {
    if (ready_) inflateEnd(&z_);
  }
  Result<Step> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out, bool /*input_done*/) override {
    // The pointers are set afresh on each call, since both spans belong to the caller and may
    // differ every time. zlib's history window lives in its own state, so earlier output need not
    // be kept.
    z_.next_in = const_cast<std::uint8_t*>(in.data());  // zlib's API is not const-correct
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    in = in.subspan(in.size() - z_.avail_in);
    const std::size_t produced = out.size() - z_.avail_out;
    if (rc == Z_STREAM_END) return Step{produced, true};
    // Z_BUF_ERROR only says that no progress was possible with this input and room. It is passed
    // on as an empty step, and the read loop decides whether more input can still come.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return Step{produced, false};
    return make_error(fmt::format("invalid deflate data: {}", z_.msg != nullptr ? z_.msg : "error"));
  }

 private:
  DeflateCodec() = default;
  z_stream z_{};
  // Stays false when initialisation failed, so the destructor does not end a stream that was never
  // set up.
  bool ready_ = false;
};

class Bzip2Codec final : public Codec {
 public:
  static Result<std::unique_ptr<Codec>> create() {
    auto c = std::unique_ptr<Bzip2Codec>(new Bzip2Codec());
    // The two zeros ask for no diagnostic output and for the faster decoder, not the one that
    // saves memory.
    if (BZ2_bzDecompressInit(&c->s_, 0, 0) != BZ_OK) return make_error("initialise bzip2 decoder");
    c->ready_ = true;
    return std::unique_ptr<Codec>(std::move(c));
  }
  ~Bzip2Codec() override {
    if (ready_) BZ2_bzDecompressEnd(&s_);
  }
  Result<Step> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out, bool /*input_done*/) override {
    s_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
    s_.avail_in = static_cast<unsigned>(in.size());
    s_.next_out = reinterpret_cast<char*>(out.data());
    s_.avail_out = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzDecompress(&s_);
    in = in.subspan(in.size() - s_.avail_in);
    const std::size_t produced = out.size() - s_.avail_out;
    if (rc == BZ_STREAM_END) return Step{produced, true};
    // bzip2 also answers BZ_OK when it has run out of input, so truncation is not visible here and
    // is left to the no-progress test in ZipEntryStream::read().
    if (rc == BZ_OK) return Step{produced, false};
    return make_error(fmt::format("invalid bzip2 data (code {})", rc));
  }

 private:
  Bzip2Codec() = default;
  bz_stream s_{};
  bool ready_ = false;
};

support::Error lzma_error(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEMLIMIT_ERROR: return make_error("LZMA decoder needs more memory than allowed");
    case LZMA_MEM_ERROR: return make_error("LZMA decoder is out of memory");
    case LZMA_FORMAT_ERROR: return make_error("invalid LZMA stream header");
    case LZMA_OPTIONS_ERROR: return make_error("unsupported LZMA options");
    // Corrupt data lands here too, with liblzma's numeric code kept in the message.
    default: return make_error(fmt::format("invalid LZMA data (code {})", static_cast<int>(rc)));
  }
}

// Method 14 (the ZIP form of LZMA: a 4-byte header, 5 property bytes, then
// the raw stream) and method 95 (a whole .xz stream). Method 14 is fed to
// the .lzma decoder through a synthesised 13-byte header, which puts the
// dictionary size taken from the archive under the memory limit.
class LzmaCodec final : public Codec {
 public:
  // Nothing can fail here because the decoder is set up on the first run(). The end marker flag
  // and declared size matter only for method 14; an .xz stream carries its own end.
  LzmaCodec(bool xz, bool end_marker, std::uint64_t declared_size, std::uint64_t memory_limit)
      : xz_(xz), end_marker_(end_marker), declared_size_(declared_size), memory_limit_(memory_limit) {}
  ~LzmaCodec() override { lzma_end(&s_); }

  Result<Step> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out, bool input_done) override {
    if (!started_) {
      if (xz_) {
        // The limit makes liblzma refuse a stream whose dictionary needs more memory, instead of
        // allocating whatever its header asks for.
        const lzma_ret rc = lzma_stream_decoder(&s_, memory_limit_, 0);
        if (rc != LZMA_OK) return lzma_error(rc);
        started_ = true;
      } else {
        // Collects the 9 leading bytes in header_, which survives between calls in case the input
        // arrives in smaller pieces. Taking bytes counts as progress for the read loop even though
        // nothing is produced yet.
        while (!in.empty() && header_.size() < 9) {
          header_.push_back(in.front());
          in = in.subspan(1);
        }
        if (header_.size() < 9) {
          if (input_done) return make_error("truncated LZMA header");
          return Step{0, false};
        }
        // Bytes 0 and 1 are skipped and bytes 2 and 3 give the property length. Only 5 fits the
        // synthesised header, which has exactly that much room before its size field.
        if (f::get16(header_, 2) != 5) return make_error("unsupported LZMA property size");
        QV_CHECK(start_alone());
      }
    }
    s_.next_in = in.data();
    s_.avail_in = in.size();
    s_.next_out = out.data();
    s_.avail_out = out.size();
    // Once LZMA_FINISH has been passed, liblzma expects it on all later calls with no new input
    // added. That holds because input_done turns true with the last chunk and never goes back.
    const lzma_ret rc = lzma_code(&s_, input_done ? LZMA_FINISH : LZMA_RUN);
    in = in.subspan(in.size() - s_.avail_in);
    const std::size_t produced = out.size() - s_.avail_out;
    if (rc == LZMA_STREAM_END) return Step{produced, true};
    if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) return Step{produced, false};
    return lzma_error(rc);
  }

 private:
  // Feeds the decoder 5 property bytes and an 8-byte size before any archive data reaches it. It
  // must run once, after header_ holds its 9 bytes and before the first lzma_code() on real input.
  Status start_alone() {
    const lzma_ret rc = lzma_alone_decoder(&s_, memory_limit_);
    if (rc != LZMA_OK) return lzma_error(rc);
    started_ = true;
    std::array<std::uint8_t, 13> synthetic{};
    std::copy_n(header_.begin() + 4, 5, synthetic.begin());
    // All ones means the size is unknown and the decoder waits for the end marker. Otherwise it
    // stops after the declared size, since such a stream may have no marker. A size of 300 is
    // written as 2C 01 followed by six zero bytes.
    const std::uint64_t size = end_marker_ ? ~std::uint64_t{0} : declared_size_;
    for (unsigned i = 0; i < 8; ++i) synthetic[5 + i] = static_cast<std::uint8_t>((size >> (8U * i)) & 0xFFU);
    // The header yields no output; the decoder takes it before the real stream.
    std::size_t fed = 0;
    while (fed < synthetic.size()) {
      // The single output byte is a detector: the header alone can yield no data, so if this byte
      // gets filled the setup is rejected.
      std::array<std::uint8_t, 1> sink{};
      s_.next_in = synthetic.data() + fed;
      s_.avail_in = synthetic.size() - fed;
      s_.next_out = sink.data();
      s_.avail_out = sink.size();
      const lzma_ret header_rc = lzma_code(&s_, LZMA_RUN);
      if (header_rc != LZMA_OK) return lzma_error(header_rc);
      if (s_.avail_out == 0) return make_error("invalid LZMA properties");
      const std::size_t taken = synthetic.size() - fed - s_.avail_in;
      // Without this test a decoder that takes nothing would keep the loop running forever.
      if (taken == 0) return make_error("invalid LZMA properties");
      fed += taken;
    }
    return {};
  }

  bool xz_;
  bool end_marker_;
  std::uint64_t declared_size_;
  std::uint64_t memory_limit_;
  bool started_ = false;
  std::vector<std::uint8_t> header_;
  // This initial value is what makes lzma_end() valid in the destructor even if run() was never
  // called or the setup failed.
  lzma_stream s_ = LZMA_STREAM_INIT;
};

class ZstdCodec final : public Codec {
 public:
  static Result<std::unique_ptr<Codec>> create() {
    auto c = std::unique_ptr<ZstdCodec>(new ZstdCodec());
    // If this returns null the half-built object is still destroyed normally, as ZSTD_freeDCtx
    // accepts a null context.
    c->ctx_ = ZSTD_createDCtx();
    if (c->ctx_ == nullptr) return make_error("initialise zstd decoder");
    return std::unique_ptr<Codec>(std::move(c));
  }
  ~ZstdCodec() override { ZSTD_freeDCtx(ctx_); }
  Result<Step> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out, bool input_done) override {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(ctx_, &ob, &ib);
    in = in.subspan(ib.pos);
    if (ZSTD_isError(rc) != 0) return make_error(fmt::format("invalid zstd data: {}", ZSTD_getErrorName(rc)));
    // A finished frame with nothing left to read ends the entry; more input starts another frame.
    return Step{ob.pos, rc == 0 && in.empty() && input_done};
  }

 private:
  ZstdCodec() = default;
  ZSTD_DCtx* ctx_ = nullptr;
};

struct EndRecord {
  std::uint64_t count = 0;
  std::uint64_t cd_size = 0;
  // Counted from the start of the file. It is also the upper limit for local headers and entry
  // data, which have to end before the directory begins.
  std::uint64_t cd_offset = 0;
  std::uint64_t end_offset = 0;  // where the central directory must stop
};

// Searches backwards from the end, because the end record is followed only by a comment of
// variable length. The classic record is read first, and a ZIP64 record, where a locator announces
// one, replaces its numbers. The directory's place and entry count are then checked, and the rest
// of the reader builds on those limits.
Result<EndRecord> find_end_record(int fd, std::uint64_t file_size) {
  if (file_size < f::kEndSize)
    return make_error("not a zip archive: the file is too short", support::ErrorKind::not_a_zip_archive);
  const std::uint64_t scan = std::min<std::uint64_t>(file_size, kEndScanBytes);
  std::vector<std::uint8_t> tail(scan);
  QV_CHECK(read_exact_at(fd, file_size - scan, tail));
  // The last signature whose comment length reaches exactly the end of the file.
  std::optional<std::size_t> at;
  // Starts at the last position where 22 bytes still fit. In a 100-byte file with no comment that
  // is 78, and 78 + 22 + 0 = 100 matches. With a 10-byte comment the match is at 68. Requiring the
  // exact sum keeps signature bytes inside a comment from being taken for the record by chance.
  for (std::size_t i = scan - f::kEndSize + 1; i-- > 0;) {
    if (f::get32(tail, i) == f::kEndSig && i + f::kEndSize + f::get16(tail, i + 20) == scan) {
      at = i;
      break;
    }
  }
  if (!at)
    return make_error("not a zip archive: end of central directory not found", support::ErrorKind::not_a_zip_archive);
  const std::span<const std::uint8_t> end(tail.data() + *at, f::kEndSize);
  EndRecord rec;
  // Turns the position inside the tail into one in the file; the two differ once the file is
  // longer than the scanned part.
  rec.end_offset = file_size - scan + *at;
  // Both disk numbers must be 0, and the entries on this disk must equal the total.
  if (f::get16(end, 4) != 0 || f::get16(end, 6) != 0 || f::get16(end, 8) != f::get16(end, 10)) {
    return make_error("multi-disk zip archives are not supported");
  }
  rec.count = f::get16(end, 10);
  rec.cd_size = f::get32(end, 12);
  rec.cd_offset = f::get32(end, 16);
  // ZIP64: a locator just before the end record points at the larger record.
  if (rec.end_offset >= f::kZip64LocatorSize) {
    std::array<std::uint8_t, f::kZip64LocatorSize> loc{};
    QV_CHECK(read_exact_at(fd, rec.end_offset - loc.size(), loc));
    // The locator's presence alone decides: the 64-bit values are then used even where the classic
    // fields were not saturated. Without this signature, the 20 bytes belong to something else and
    // the classic values stand.
    if (f::get32(loc, 0) == f::kZip64LocatorSig) {
      const std::uint64_t end64_at = f::get64(loc, 8);
      if (f::get32(loc, 4) != 0 || f::get32(loc, 16) > 1)
        return make_error("multi-disk zip archives are not supported");
      if (end64_at > rec.end_offset - loc.size() - f::kZip64EndSize) {
        return make_error("ZIP64 end of central directory lies outside the file");
      }
      std::array<std::uint8_t, f::kZip64EndSize> end64{};
      QV_CHECK(read_exact_at(fd, end64_at, end64));
      if (f::get32(end64, 0) != f::kZip64EndSig) return make_error("invalid ZIP64 end of central directory");
      if (f::get32(end64, 16) != 0 || f::get32(end64, 20) != 0 || f::get64(end64, 24) != f::get64(end64, 32)) {
        return make_error("multi-disk zip archives are not supported");
      }
      rec.count = f::get64(end64, 32);
      rec.cd_size = f::get64(end64, 40);
      rec.cd_offset = f::get64(end64, 48);
      // The directory now has to stop before the ZIP64 record, which comes ahead of the locator
      // and the classic end record.
      rec.end_offset = end64_at;
    }
  }
  // The offset is tested first so that the subtraction cannot wrap, and the size is compared with
  // the room left so that no sum can overflow. With the end at 1000 and the offset at 900, a size
  // of up to 100 passes.
  if (rec.cd_offset > rec.end_offset || rec.cd_size > rec.end_offset - rec.cd_offset) {
    return make_error("central directory lies outside the file");
  }
  // Each record takes at least 46 bytes, so the count cannot claim more than the size holds.
  if (rec.count > rec.cd_size / f::kCentralHeaderSize) {
    return make_error("central directory entry count exceeds its size");
  }
  return rec;
}

}  // namespace

// ---- entry stream ----

struct ZipEntryStream::Impl {
  // Borrowed from the ZipReader, which keeps ownership; the stream does not close it.
  int fd = -1;
  std::unique_ptr<Codec> codec;
  std::uint64_t next_input = 0;  // file position of the next compressed byte
  std::uint64_t input_left = 0;
  // No larger than the entry's compressed bytes: most entries are small.
  std::vector<std::uint8_t> buffer;
  // The part of buffer not yet consumed. It points into the vector's heap storage, so buffer must
  // not be resized while a read is under way.
  std::span<const std::uint8_t> pending;
  std::uint32_t expected_crc = 0;
  std::uint64_t expected_size = 0;
  std::uint32_t crc = 0;
  std::uint64_t produced = 0;
  bool ended = false;
  bool verified = false;

  // Replaces the buffer's content, so it may be called only when pending is empty, or unread bytes
  // would be lost. An entry of 100000 compressed bytes is read as 65536 and then 34464.
  Status fill() {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input_left, buffer.size()));
    QV_CHECK(read_exact_at(fd, next_input, std::span<std::uint8_t>(buffer.data(), n)));
    next_input += n;
    input_left -= n;
    pending = std::span<const std::uint8_t>(buffer.data(), n);
    return {};
  }
};

ZipEntryStream::ZipEntryStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&&) noexcept = default;
// Defined here with the moves because unique_ptr can destroy an Impl only where its type is
// complete.
ZipEntryStream::~ZipEntryStream() = default;

// Returns as soon as one decoder step yields bytes, so a result shorter than `out` is normal and
// only 0 marks the end. Data handed out before that is provisional: the checksum and size are
// compared on the call that would return 0, so callers must read that far before relying on the
// content.
Result<std::size_t> ZipEntryStream::read(std::span<std::uint8_t> out) {
  auto& s = *impl_;
  // This 0 says nothing about the end of the entry, and no check has run; only a call that offers
  // room can tell.
  if (out.empty()) return std::size_t{0};
  while (!s.ended) {
    if (s.pending.empty() && s.input_left > 0) QV_CHECK(s.fill());
    // Evaluated after the refill, so it is already true while the final chunk is still waiting in
    // pending.
    const bool input_done = s.input_left == 0;
    const std::size_t before = s.pending.size();
    QV_TRY(const Step step, s.codec->run(s.pending, out, input_done));
    s.ended = step.ended;
    if (step.produced > 0) {
      // The running value is passed back in as the seed, so the result equals one CRC over the
      // whole entry however the reads were split.
      s.crc = static_cast<std::uint32_t>(crc32(s.crc, out.data(), static_cast<uInt>(step.produced)));
      s.produced += step.produced;
      return step.produced;
    }
    // Nothing came out at this point, so the loop may repeat only if input was consumed or can
    // still be supplied. When all input is gone and the decoder still wants some, the data was cut
    // short; when it leaves offered bytes untouched, it is stuck.
    if (!s.ended && s.pending.size() == before && (input_done || !s.pending.empty())) {
      if (input_done && s.pending.empty()) return make_error("truncated compressed data");
      return make_error("compressed data makes no progress");
    }
  }
  // Passing once is remembered, so later calls keep answering 0 without comparing again.
  if (!s.verified) {
    if (s.crc != s.expected_crc) return make_error("CRC-32 mismatch");
    if (s.produced != s.expected_size) return make_error("entry size does not match its header");
    s.verified = true;
  }
  return std::size_t{0};
}

// ---- reader ----

struct ZipReader::Impl {
  support::UniqueFd fd;
  std::uint64_t file_size = 0;
  ReadOptions options;
  EndRecord end;
  // A window onto the central directory, which is read as it is walked
  // rather than held: its size is bounded only by the file's.
  std::vector<std::uint8_t> window;
  std::uint64_t window_offset = 0;  // position of window[0] inside the directory
  // This and cursor_offset always change together. Records vary in length, so a record's position
  // is known only by walking past those before it.
  std::size_t cursor_index = 0;     // index of the record at cursor_offset
  std::uint64_t cursor_offset = 0;  // position inside the directory

  // `len` directory bytes at `offset`, which the caller has checked lie inside it.
  Result<std::span<const std::uint8_t>> directory_bytes(std::uint64_t offset, std::size_t len) {
    // Reloads when the wanted range is not entirely inside the window, starting the new one at
    // `offset` because the walk goes forward. The returned span points into window and is
    // invalidated by the next reload.
    if (offset < window_offset || offset + len > window_offset + window.size()) {
      // The first term keeps the read inside the directory. parse_at() asks for at most 46 + 65535
      // + 65535 = 131116 bytes, which fits the 256 KiB window.
      const std::uint64_t n = std::min<std::uint64_t>(end.cd_size - offset, std::max(len, kDirectoryWindow));
      window.resize(static_cast<std::size_t>(n));
      window_offset = offset;
      if (auto read = read_exact_at(fd.get(), end.cd_offset + offset, window); !read.ok()) {
        // The resized window holds no valid bytes after a failed read; emptying it makes the next
        // request read again.
        window.clear();
        return std::move(read).error();
      }
    }
    return std::span<const std::uint8_t>(window).subspan(static_cast<std::size_t>(offset - window_offset), len);
  }

  // Decodes the record under the cursor and moves past it. `index` only labels the result, so the
  // caller must already have the cursor on that record. On failure the cursor stays where it was.
  Result<ZipEntry> parse_at(std::size_t index) {
    if (end.cd_size - cursor_offset < f::kCentralHeaderSize) return make_error("truncated central directory");
    QV_TRY(const auto head, directory_bytes(cursor_offset, f::kCentralHeaderSize));
    if (f::get32(head, 0) != f::kCentralHeaderSig) return make_error("invalid central directory record");
    // The lengths are copied out now because the second directory_bytes() call may reload the
    // window and leave `head` dangling.
    const std::size_t name_len = f::get16(head, 28);
    const std::size_t extra_len = f::get16(head, 30);
    const std::size_t comment_len = f::get16(head, 32);
    const std::size_t total = f::kCentralHeaderSize + name_len + extra_len + comment_len;
    // Covers the comment as well, so the cursor can step over it and still lie within the
    // directory.
    if (total > end.cd_size - cursor_offset) return make_error("truncated central directory");
    // The comment is skipped unread.
    QV_TRY(const auto rec, directory_bytes(cursor_offset, total - comment_len));
    ZipEntry e;
    e.index = index;
    e.flags = f::get16(rec, 8);
    e.method = f::get16(rec, 10);
    e.crc = f::get32(rec, 16);
    e.compressed_size = f::get32(rec, 20);
    e.uncompressed_size = f::get32(rec, 24);
    e.local_header_offset = f::get32(rec, 42);
    const std::uint16_t disk = f::get16(rec, 34);
    auto extra = rec.subspan(f::kCentralHeaderSize + name_len, extra_len);
    QV_TRY(e.name, decode_name(rec.subspan(f::kCentralHeaderSize, name_len), e.flags, extra));
    // ZIP64 extra: only the fields whose classic value is saturated, in this order.
    while (extra.size() >= 4) {
      const std::uint16_t id = f::get16(extra, 0);
      const std::size_t len = f::get16(extra, 2);
      if (4 + len > extra.size()) break;
      if (id == f::kZip64ExtraId) {
        auto field = extra.subspan(4, len);
        // Takes the next 8 bytes and shrinks the field, so a value's position depends on which
        // earlier ones were present. If only the offset is saturated it sits at byte 0; if both
        // sizes are too, it sits at byte 16.
        auto take = [&](std::uint64_t& v) -> Status {
          if (field.size() < 8) return make_error("invalid ZIP64 extra field");
          v = f::get64(field, 0);
          field = field.subspan(8);
          return {};
        };
        // A saturated value with no ZIP64 field to replace it stays at 4294967295 and is treated
        // as a literal number.
        if (e.uncompressed_size == f::kMax32) QV_CHECK(take(e.uncompressed_size));
        if (e.compressed_size == f::kMax32) QV_CHECK(take(e.compressed_size));
        if (e.local_header_offset == f::kMax32) QV_CHECK(take(e.local_header_offset));
      }
      extra = extra.subspan(4 + len);
    }
    // The saturated 16-bit value is accepted too, without looking up the disk number it defers to.
    if (disk != 0 && disk != f::kMax16) return make_error("multi-disk zip archives are not supported");
    cursor_offset += total;
    cursor_index = index + 1;
    return e;
  }

  // The file's bytes from `offset` on, for local headers met in file order.
  struct HeaderWindow {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset = 0;
  };

  // Where the entry's compressed bytes start, checked against its local header;
  // they end compressed_size later, before the central directory.
  Result<std::uint64_t> data_start(const ZipEntry& entry, HeaderWindow* headers = nullptr) const {
    const std::uint64_t limit = end.cd_offset;
    const std::uint64_t at = entry.local_header_offset;
    // The second test subtracts only after the first has shown that `at` does not exceed the
    // limit. It also ensures that the window loaded below holds at least one full header.
    if (at > limit || limit - at < f::kLocalHeaderSize) {
      return make_error("local header lies outside the file");
    }
    std::array<std::uint8_t, f::kLocalHeaderSize> local{};
    if (headers == nullptr) {
      QV_CHECK(read_exact_at(fd.get(), at, local));
    } else {
      // A hit needs all 30 bytes inside the window. An entry lying before the window, or too close
      // to its end, triggers a reload starting at that entry.
      if (at < headers->offset || at - headers->offset + f::kLocalHeaderSize > headers->bytes.size()) {
        headers->bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit - at, kHeaderWindow)));
        headers->offset = at;
        if (auto read = read_exact_at(fd.get(), at, headers->bytes); !read.ok()) {
          headers->bytes.clear();
          return std::move(read).error();
        }
      }
      std::copy_n(headers->bytes.begin() + static_cast<std::ptrdiff_t>(at - headers->offset), local.size(),
                  local.begin());
    }
    if (f::get32(local, 0) != f::kLocalHeaderSig) return make_error("invalid local header");
    // The name and extra lengths come from the local header because they may differ from those in
    // the directory. A header at 0 with an 8-byte name and no extra field puts the data at 38.
    const std::uint64_t start =
        entry.local_header_offset + f::kLocalHeaderSize + f::get16(local, 26) + f::get16(local, 28);
    if (start > limit || entry.compressed_size > limit - start) return make_error("entry data lies outside the file");
    return start;
  }

  // Makes sure that no two entries share bytes of the file. A first pass handles entries whose
  // offsets rise in directory order; at the first one that goes backwards it gives up, and a
  // second pass collects and sorts all ranges.
  Status check_entries_disjoint() {
    struct Range {
      std::uint64_t start;
      std::uint64_t end;
      std::size_t index;
    };
    const auto range_at = [this](std::size_t i, HeaderWindow* headers) -> Result<Range> {
      QV_TRY_CTX(const ZipEntry e, parse_at(i), fmt::format("read zip entry {}", i));
      QV_TRY_CTX(const std::uint64_t start, data_start(e, headers), fmt::format("read zip entry {}", i));
      // The range runs from the local header to the end of the compressed data, end excluded, so
      // it is at least 30 bytes long and one entry may start exactly where another ends.
      return Range{e.local_header_offset, start + e.compressed_size, i};
    };
    const auto overlap = [](std::size_t a, std::size_t b) {
      // The smaller index is named first, whichever order the entries have in the file.
      const auto [first, second] = std::minmax(a, b);
      return make_error(fmt::format("zip entries {} and {} overlap", first, second));
    };
    // Writers lay the entries out in directory order: then each needs only
    // checking against the one before, and nothing is kept per entry.
    bool ordered = true;
    {
      std::optional<Range> previous;
      HeaderWindow headers;
      for (std::size_t i = 0; i < end.count && ordered; ++i) {
        QV_TRY(const Range r, range_at(i, &headers));
        // An equal start is not out of order; it falls to the next branch and is reported as an
        // overlap. After ranges 0 to 100 and 100 to 250, a start of 240 overlaps, while a start of
        // 50 ends this pass.
        if (previous && r.start < previous->start) {
          ordered = false;
        } else if (previous && r.start < previous->end) {
          return overlap(previous->index, r.index);
        }
        previous = r;
      }
    }
    // The pass moved the cursor, and the second one below has to begin at record 0 again.
    cursor_index = 0;
    cursor_offset = 0;
    if (ordered) return {};
    // Out of order: sorted in memory, which the directory's bytes bound.
    std::vector<Range> ranges;
    ranges.reserve(static_cast<std::size_t>(end.count));
    for (std::size_t i = 0; i < end.count; ++i) {
      // No header window here: with offsets jumping about, each entry could cost a 64 KiB reload
      // instead of a 30-byte read.
      QV_TRY(const Range r, range_at(i, nullptr));
      ranges.push_back(r);
    }
    cursor_index = 0;
    cursor_offset = 0;
    // The index breaks ties, so the same archive gives the same message each time.
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return std::tie(a.start, a.index) < std::tie(b.start, b.index); });
    // Neighbours are enough once sorted: if each range starts at or after the end of the one
    // before, no two can meet.
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      if (ranges[i].start < ranges[i - 1].end) return overlap(ranges[i - 1].index, ranges[i].index);
    }
    return {};
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(support::UniqueFd fd, ReadOptions options) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return support::errno_error(errno);
  // The reader needs a fixed size and reads at arbitrary positions, which a pipe or a device may
  // not offer.
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  auto impl = std::make_unique<Impl>();
  // Uses `fd` before it is moved into the Impl below, so this order matters.
  QV_TRY(impl->end, find_end_record(fd.get(), static_cast<std::uint64_t>(st.st_size)));
  impl->fd = std::move(fd);
  impl->file_size = static_cast<std::uint64_t>(st.st_size);
  impl->options = options;
  return ZipReader(std::move(impl));
}

std::uint64_t ZipReader::entry_count() const { return impl_->end.count; }

std::uint64_t ZipReader::file_size() const { return impl_->file_size; }

Status ZipReader::check_entries_disjoint() { return impl_->check_entries_disjoint(); }

// Cheap when indexes rise: after entry(2) the cursor is on 3, so entry(5) decodes 3, 4 and 5.
// Asking for 5 again walks from record 0, because the cursor has already passed it. A broken
// record on the way fails the call even if the wanted one lies behind it.
Result<ZipEntry> ZipReader::entry(std::size_t index) {
  auto& s = *impl_;
  if (index >= s.end.count) return make_error("zip entry index out of range");
  if (index < s.cursor_index) {
    s.cursor_index = 0;
    s.cursor_offset = 0;
  }
  while (s.cursor_index < index) QV_CHECK(s.parse_at(s.cursor_index));
  return s.parse_at(index);
}

// Chooses the decoder before touching the file, so an unsupported entry is refused without reading
// its local header. Sizes, checksum and offset are taken from `entry`, which should come from this
// same reader.
Result<ZipEntryStream> ZipReader::open_entry(const ZipEntry& entry) {
  auto& s = *impl_;
  if ((entry.flags & (f::kFlagEncrypted | f::kFlagStrongEncryption)) != 0 || entry.method == f::kMethodAes) {
    return make_error("encrypted zip entries are not supported");
  }
  std::unique_ptr<Codec> codec;
  switch (entry.method) {
    case f::kMethodStored: codec = std::make_unique<StoredCodec>(); break;
    case f::kMethodDeflate: {
      QV_TRY(codec, DeflateCodec::create());
      break;
    }
    case f::kMethodBzip2: {
      QV_TRY(codec, Bzip2Codec::create());
      break;
    }
    case f::kMethodLzma:
    case f::kMethodXz:
      // The declared size only tells a method 14 decoder without an end marker where to stop; the
      // stream still compares it with the bytes really produced.
      codec = std::make_unique<LzmaCodec>(entry.method == f::kMethodXz, (entry.flags & f::kFlagLzmaEndMarker) != 0,
                                          entry.uncompressed_size, s.options.decoder_memory_limit);
      break;
    case f::kMethodZstd: {
      QV_TRY(codec, ZstdCodec::create());
      break;
    }
    case f::kMethodDeflate64: return make_error("unsupported compression method 9 (Deflate64)");
    case f::kMethodPpmd: return make_error("unsupported compression method 98 (PPMd)");
    default: return make_error(fmt::format("unsupported compression method {}", entry.method));
  }
  QV_TRY(const std::uint64_t data_start, s.data_start(entry));
  auto impl = std::make_unique<ZipEntryStream::Impl>();
  // Only the number is copied, so the ZipReader must stay alive while the stream is in use. Moving
  // the reader is harmless, since the Impl that owns the descriptor stays in place.
  impl->fd = s.fd.get();
  impl->codec = std::move(codec);
  impl->next_input = data_start;
  impl->input_left = entry.compressed_size;
  // An entry with compressed bytes gets a buffer of at least one byte, so each fill() makes
  // progress. With none the buffer is empty and fill() is not called.
  impl->buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(entry.compressed_size, kInputChunk)));
  impl->expected_crc = entry.crc;
  impl->expected_size = entry.uncompressed_size;
  return ZipEntryStream(std::move(impl));
}

}  // namespace quenvale::backup::archive::zip
