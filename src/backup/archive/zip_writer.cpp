/*
 * Writes a ZIP archive entry by entry to a seekable file descriptor, buffering output and tracking
 * the logical file position. An entry written piecemeal gets a header with zero CRC-32 and sizes,
 * its bytes pass through a block deflater, and the header is patched when the next entry starts or
 * the archive finishes. Entries deflated beforehand are copied in behind a complete header. Either
 * way a central directory record is built in memory, moved to a spill file when one was given, and
 * emitted at the end. The deflater cuts input into blocks that threads may compress out of order,
 * and sinks them in order.
 */
#include "backup/archive/zip_writer.hpp"

#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/archive/zip_format.hpp"

namespace quenvale::backup::archive::zip {

namespace f = format;
using support::make_error;

namespace {

// Serves as the threshold for writing out pending bytes, the threshold for spilling central
// directory records, and the size of the buffers that copy files back in.
constexpr std::size_t kFlushBytes = 256 * 1024;
constexpr std::size_t kDeflateChunk = 64 * 1024;
// Unix, specification version 6.3; regular files readable by everyone.
constexpr std::uint16_t kVersionMadeBy = (3U << 8U) | 63U;
// The Unix mode sits in the upper 16 bits, as the Unix host byte in the version field tells
// readers to expect.
constexpr std::uint32_t kExternalAttributes = 0100644U << 16U;
// Version needed to extract, as ten times the version number: 20 is 2.0, and 45 below is 4.5,
// which ZIP64 needs.
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint16_t kVersionZip64 = 45;

// Decides whether a name needs the UTF-8 flag. The loop variable is unsigned because a plain char
// may be signed, and then no byte would compare as 0x80 or more. An empty name counts as ASCII.
bool is_ascii(std::string_view s) {
  for (const unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  // Where the local header starts in the file; both the patches at the entry's end and the central
  // directory record rely on it.
  std::uint64_t offset = 0;
  // The local header carries a ZIP64 extra field for its sizes.
  bool zip64_sizes = false;
};

}  // namespace

// Packs a UTC time into the two 16-bit DOS fields. The year has seven bits counted from 1980,
// hence the range up to 2107; anything outside it gives a default DosTime. Seconds are stored
// halved, so odd ones round down. For example, 2024-03-15 13:45:30 gives date (44 << 9) | (3 << 5)
// | 15 = 22639 and time (13 << 11) | (45 << 5) | 15 = 28079.
DosTime dos_time_utc(support::SystemTime t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return {};
  const int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return {};
  DosTime out;
  out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  out.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return out;
}

struct ZipWriter::Impl {
  support::UniqueFd fd;
  DosTime time;
  std::uint64_t position = 0;  // file position after the bytes handed to `out`
  std::string out;             // pending bytes, written at `position - out.size()`
  // The entry being written; the central directory records of those done
  // wait in `records`, and in `spill` once that grows (when there is one).
  Entry current;
  std::uint64_t count = 0;
  bool any_zip64 = false;
  std::string records;
  support::UniqueFd spill;
  std::uint64_t spilled = 0;
  bool in_entry = false;
  bool finished = false;
  std::unique_ptr<BlockDeflater> deflater;
  std::string copy_buffer;  // what `add_deflated` reads a stream through

  // Leaves `position` alone, since `emit` already counted these bytes when they were queued.
  Status flush() {
    QV_CHECK(support::write_all_or_error(fd.get(), out));
    out.clear();
    return {};
  }

  // Advances `position` at once, even while the bytes are only pending, so an entry's offset can
  // be taken from it without flushing first.
  Status emit(std::string_view bytes) {
    out.append(bytes);
    position += bytes.size();
    if (out.size() >= kFlushBytes) return flush();
    return {};
  }

  // Overwrites bytes already emitted, without changing any length. With `position` 300 and 100
  // bytes pending, the pending part starts at 200, so a patch at 214 lands at index 14 of `out`. A
  // range not wholly pending is flushed first and then patched in the file.
  Status patch(std::uint64_t at, const std::string& bytes) {
    // A small entry's header is still pending: patched there, a note costs
    // no write of its own.
    const std::uint64_t pending_from = position - out.size();
    if (at >= pending_from && at + bytes.size() <= position) {
      out.replace(static_cast<std::size_t>(at - pending_from), bytes.size(), bytes);
      return {};
    }
    QV_CHECK(flush());
    std::size_t done = 0;
    while (done < bytes.size()) {
      // pwrite leaves the descriptor's own offset at the end of the archive, so the next flush
      // still appends there.
      const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return support::errno_error(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // The callback captures this Impl, which stays at one address when the ZipWriter holding it is
  // moved.
  BlockDeflater::Sink sink() {
    return [this](std::string_view piece) { return emit(piece); };
  }

  // Completes the entry begun by `start_entry`: drains the deflater, fills in the header fields
  // left at zero and adds the directory record. Does nothing when no entry is open, so it can be
  // called ahead of every new entry and of the finish.
  Status end_entry() {
    if (!in_entry) return {};
    in_entry = false;
    QV_TRY(const auto deflated, deflater->finish(sink()));
    current.compressed = deflated.compressed;
    current.crc = deflated.crc;
    // The writer and the deflater count the input separately; a difference means the sizes about
    // to be recorded would not describe the stream.
    if (deflated.uncompressed != current.uncompressed) return make_error("zip entry lost bytes while deflated");
    const Entry& e = current;
    std::string fields;
    f::put32(fields, e.crc);
    if (e.zip64_sizes) {
      f::put32(fields, f::kMax32);
      f::put32(fields, f::kMax32);
      // The CRC-32 lies 14 bytes into the local header, after the signature (4) and five 16-bit
      // fields (10); the compressed and uncompressed sizes follow it directly.
      QV_CHECK(patch(e.offset + 14, fields));
      std::string sizes;
      f::put64(sizes, e.uncompressed);
      f::put64(sizes, e.compressed);
      // The 4 skipped bytes are the extra field's id and length. In the extra field the
      // uncompressed size comes first, the reverse of the classic header fields.
      QV_CHECK(patch(e.offset + f::kLocalHeaderSize + e.name.size() + 4, sizes));
      return add_record(e);
    }
    // The saturated value itself is refused too, because readers take it as a pointer to a ZIP64
    // field. The compressed size needs its own test: data that does not compress grows slightly
    // when deflated.
    if (e.compressed >= f::kMax32 || e.uncompressed >= f::kMax32) {
      return make_error("zip entry is too large (4 GiB or more)");
    }
    f::put32(fields, static_cast<std::uint32_t>(e.compressed));
    f::put32(fields, static_cast<std::uint32_t>(e.uncompressed));
    QV_CHECK(patch(e.offset + 14, fields));
    return add_record(e);
  }

  // Appends one central directory record for a completed entry. ZIP64 is chosen here from the
  // actual values, not from `zip64_sizes`: a small entry with a ZIP64 local header gets a plain
  // record, while a small entry lying past 4 GiB gets an extra field for its offset alone
  // (extra_size 8, field length 12).
  Status add_record(const Entry& e) {
    // The ZIP64 extra holds, in this order, each field whose classic value
    // is saturated.
    const bool big_uncompressed = e.uncompressed >= f::kMax32;
    const bool big_compressed = e.compressed >= f::kMax32;
    const bool big_offset = e.offset >= f::kMax32;
    const auto extra_size =
        static_cast<std::uint16_t>(8 * (int{big_uncompressed} + int{big_compressed} + int{big_offset}));
    const bool zip64 = extra_size != 0;
    any_zip64 = any_zip64 || zip64;
    ++count;
    std::string& rec = records;
    f::put32(rec, f::kCentralHeaderSig);
    f::put16(rec, kVersionMadeBy);
    f::put16(rec, zip64 ? kVersionZip64 : kVersionDeflate);
    f::put16(rec, e.flags);
    f::put16(rec, f::kMethodDeflate);
    f::put16(rec, time.time);
    f::put16(rec, time.date);
    f::put32(rec, e.crc);
    f::put32(rec, big_compressed ? f::kMax32 : static_cast<std::uint32_t>(e.compressed));
    f::put32(rec, big_uncompressed ? f::kMax32 : static_cast<std::uint32_t>(e.uncompressed));
    f::put16(rec, static_cast<std::uint16_t>(e.name.size()));
    f::put16(rec, zip64 ? static_cast<std::uint16_t>(4 + extra_size) : 0);  // extra field length
    f::put16(rec, 0);                                                       // comment length
    f::put16(rec, 0);                                                       // disk number start
    f::put16(rec, 0);                                                       // internal attributes
    f::put32(rec, kExternalAttributes);
    f::put32(rec, big_offset ? f::kMax32 : static_cast<std::uint32_t>(e.offset));
    rec.append(e.name);
    if (zip64) {
      f::put16(rec, f::kZip64ExtraId);
      f::put16(rec, extra_size);
      if (big_uncompressed) f::put64(rec, e.uncompressed);
      if (big_compressed) f::put64(rec, e.compressed);
      if (big_offset) f::put64(rec, e.offset);
    }
    // Without a spill file the records simply stay in memory until the end. They are read back
    // from offset 0, so a spill file must be handed over empty and readable.
    if (!spill.valid() || records.size() < kFlushBytes) return {};
    QV_CHECK(support::write_all_or_error(spill.get(), records), "write zip central directory spill");
    spilled += records.size();
    records.clear();
    return {};
  }

  // The central directory: the spilled records, then those still held.
  Status emit_records() {
    std::string piece(kFlushBytes, '\0');
    // Reads by explicit offset, because the spill's own offset stands at its end after the writes.
    // Reaching the end of the file before `spilled` bytes is an error, as the directory would lack
    // records.
    for (std::uint64_t at = 0; at < spilled;) {
      const ssize_t n = ::pread(spill.get(), piece.data(), piece.size(), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return support::errno_error(errno).context("read zip central directory spill");
      if (n == 0) return make_error("zip central directory spill is cut short");
      QV_CHECK(emit(std::string_view(piece.data(), static_cast<std::size_t>(n))));
      at += static_cast<std::uint64_t>(n);
    }
    QV_CHECK(emit(records));
    records.clear();
    return {};
  }
};

namespace {

bool init_deflate(z_stream& z) {
  // Negative window bits select raw Deflate without the zlib header and trailer, which is what ZIP
  // stores; 15 means a 32 KiB window, matching kWindowBytes.
  return deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

constexpr std::size_t kWindowBytes = 32 * 1024;
// Caps only what `deflate_threads` suggests; a BlockDeflater takes the number it is given.
constexpr unsigned kMaxDeflateThreads = 4;

// One block of an entry and, once deflated, its part of the stream.
struct Block {
  std::string dictionary;  // the entry's bytes just before it, up to one window
  std::string input;
  bool last = false;
  std::string output;
  Status status;
  // `started` and `done` are read and written under the deflater's mutex. Between the two, the
  // block belongs to the worker alone, which fills `output` and `status` without the lock.
  bool started = false;
  bool done = false;
};

// A Deflate stream kept for the blocks one thread deflates.
class BlockStream {
 public:
  // One stream serves one thread at a time. It is not copyable, since zlib's state points back at
  // its z_stream and the destructor releases it.
  BlockStream() : ready_(init_deflate(z_)) {}
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;
  ~BlockStream() {
    if (ready_) deflateEnd(&z_);
  }

  void deflate(Block& b) {
    b.status = run(b);
    if (!b.status.ok()) b.output.clear();
  }

 private:
  Status run(Block& b) {
    if (!ready_) return make_error("initialise deflate");
    // Forgets the previous block but keeps zlib's allocations, which is the gain of holding on to
    // the stream.
    if (deflateReset(&z_) != Z_OK) return make_error("reset deflate");
    // zlib's API is not const-correct.
    const auto bytes = [](std::string& s) { return reinterpret_cast<Bytef*>(s.data()); };
    // Lets matches reach back into the preceding block, as they would in one continuous stream; an
    // inflater has those bytes in its window by then. The dictionary must be set after the reset
    // and before any input.
    if (!b.dictionary.empty() &&
        deflateSetDictionary(&z_, bytes(b.dictionary), static_cast<uInt>(b.dictionary.size())) != Z_OK) {
      return make_error("set deflate dictionary");
    }
    // Grown as needed: deflateBound for every block in flight would hold
    // more than the blocks' own bytes.
    const std::size_t step = b.input.size() / 4 + 1024;
    b.output.resize(step);
    z_.next_in = bytes(b.input);
    z_.avail_in = static_cast<uInt>(b.input.size());
    std::size_t produced = 0;
    // A sync flush ends the block's output on a byte boundary without marking the stream as final,
    // so the outputs can be joined end to end. Only the last block ends the Deflate stream.
    const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (produced == b.output.size()) b.output.resize(b.output.size() + step);
      z_.next_out = reinterpret_cast<Bytef*>(b.output.data() + produced);
      z_.avail_out = static_cast<uInt>(b.output.size() - produced);
      const int rc = ::deflate(&z_, flush);
      // Z_BUF_ERROR is let through: it only says that no progress was possible, and the test below
      // decides whether the block is complete.
      if (rc == Z_STREAM_ERROR) return make_error("deflate failed");
      produced = b.output.size() - z_.avail_out;
      // A sync flush is complete once output space is left over; a finish is complete only at
      // Z_STREAM_END. Otherwise the buffer was filled and grows by another step.
      if (b.last ? rc == Z_STREAM_END : z_.avail_out != 0) break;
    }
    b.output.resize(produced);
    return {};
  }

  // Must stay declared before `ready_`: members are initialised in this order, and `ready_`'s
  // initialiser sets up a `z_` that has to be zeroed already.
  z_stream z_{};
  bool ready_;
};

// The local header; without `known`, CRC-32 and sizes are zero until the
// entry ends and they are patched in.
std::string local_header(const Entry& e, DosTime time, const DeflatedEntry* known) {
  const DeflatedEntry d = known != nullptr ? *known : DeflatedEntry{};
  // With sizes still unknown the classic fields hold zero for now, and `end_entry` writes the
  // saturated values together with the real sizes.
  const bool saturate = e.zip64_sizes && known != nullptr;
  std::string header;
  f::put32(header, f::kLocalHeaderSig);
  f::put16(header, e.zip64_sizes ? kVersionZip64 : kVersionDeflate);
  f::put16(header, e.flags);
  f::put16(header, f::kMethodDeflate);
  f::put16(header, time.time);
  f::put16(header, time.date);
  f::put32(header, d.crc);
  f::put32(header, saturate ? f::kMax32 : static_cast<std::uint32_t>(e.zip64_sizes ? 0 : d.compressed));
  f::put32(header, saturate ? f::kMax32 : static_cast<std::uint32_t>(e.zip64_sizes ? 0 : d.uncompressed));
  f::put16(header, static_cast<std::uint16_t>(e.name.size()));
  // The extra field takes 20 bytes: id (2), length (2) and two 64-bit sizes (16). It is reserved
  // even while the sizes are unknown, so patching later moves nothing.
  f::put16(header, e.zip64_sizes ? 20 : 0);
  header.append(e.name);
  if (e.zip64_sizes) {
    f::put16(header, f::kZip64ExtraId);
    f::put16(header, 16);
    f::put64(header, d.uncompressed);
    f::put64(header, d.compressed);
  }
  return header;
}

Entry new_entry(std::string_view name, std::uint64_t offset, EntrySizes sizes) {
  Entry e;
  e.name = std::string(name);
  // The name is stored byte for byte, so a caller passing non-ASCII names must supply UTF-8.
  e.flags = is_ascii(name) ? 0 : f::kFlagUtf8;
  e.offset = offset;
  e.zip64_sizes = sizes == EntrySizes::zip64;
  return e;
}

}  // namespace

// Apart from the queue, its blocks and `stop`, the changing state belongs to the calling thread
// and needs no lock.
struct BlockDeflater::Impl {
  unsigned threads = 1;
  std::uint32_t crc = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
  std::string pending;  // bytes not yet cut into a block
  std::string window;   // the last window of bytes cut, the next block's dictionary
  BlockStream inline_stream;

  // Blocks handed to the threads, in entry order, until their output is sunk.
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::deque<std::shared_ptr<Block>> queue;
  bool stop = false;
  std::vector<std::thread> workers;

  // Workers use this object, so they are joined before its members go. Setting `stop` under the
  // lock keeps a worker from missing it between testing its condition and going to sleep. Blocks
  // not yet started are abandoned.
  ~Impl() {
    {
      const std::lock_guard lock(mutex);
      stop = true;
    }
    work.notify_all();
    for (auto& w : workers) w.join();
  }

  // Body of one worker thread: takes the oldest block not yet started, deflates it with the lock
  // released, then marks it done. Since `stop` is tested first, `next` is empty only when the
  // thread should leave.
  void serve() {
    BlockStream stream;
    std::unique_lock lock(mutex);
    for (;;) {
      std::shared_ptr<Block> next;
      work.wait(lock, [&] {
        if (stop) return true;
        for (const auto& b : queue) {
          if (!b->started) {
            next = b;
            return true;
          }
        }
        return false;
      });
      if (!next) return;
      next->started = true;
      lock.unlock();
      stream.deflate(*next);
      lock.lock();
      next->done = true;
      done.notify_all();
    }
  }

  Status sink_block(Block& b, const Sink& sink) {
    QV_CHECK(std::move(b.status));
    compressed += b.output.size();
    return sink(b.output);
  }

  // Sinks the finished blocks at the front; with `all`, waits for every one,
  // else only while more wait than the threads keep busy.
  Status drain(const Sink& sink, bool all) {
    for (;;) {
      std::shared_ptr<Block> front;
      {
        std::unique_lock lock(mutex);
        if (queue.empty()) return {};
        if (!queue.front()->done) {
          if (!all && queue.size() <= threads) return {};
          // Waits for the front block in particular, as later ones may finish sooner but must
          // follow it. Only the calling thread adds or removes blocks, so the front stays the same
          // during the wait.
          done.wait(lock, [&] { return queue.front()->done; });
        }
        front = std::move(queue.front());
        queue.pop_front();
      }
      // Sunk outside the lock, so that workers can pick up blocks while the output is being
      // written.
      QV_CHECK(sink_block(*front, sink));
    }
  }

  // Takes `size` bytes off `pending` as a block, giving it the current window as dictionary before
  // moving the window on. A block shorter than the window only extends it: 30 KiB held plus a 5
  // KiB block makes 35 KiB, of which the first 3 KiB are dropped.
  Block cut(std::size_t size, bool last) {
    Block b;
    b.dictionary = window;
    b.input.assign(pending, 0, size);
    b.last = last;
    pending.erase(0, size);
    if (b.input.size() >= kWindowBytes) {
      window.assign(b.input, b.input.size() - kWindowBytes);
    } else {
      window += b.input;
      if (window.size() > kWindowBytes) window.erase(0, window.size() - kWindowBytes);
    }
    return b;
  }

  // Hands a block to the workers, or deflates it on the calling thread. The drain that follows
  // limits memory: with 4 threads, a fifth block waiting behind an unfinished front makes the
  // caller wait, so at most 4 stay queued on success.
  Status submit(Block b, const Sink& sink) {
    // One block alone, or no threads: deflated here, as it comes.
    if (threads <= 1 || (b.last && queue.empty())) {
      QV_CHECK(drain(sink, true));
      inline_stream.deflate(b);
      return sink_block(b, sink);
    }
    // Threads start with the first block queued, so entries that fit in a single block cost none.
    if (workers.empty()) {
      for (unsigned t = 0; t < threads; ++t) workers.emplace_back([this] { serve(); });
    }
    {
      const std::lock_guard lock(mutex);
      queue.push_back(std::make_shared<Block>(std::move(b)));
    }
    work.notify_one();
    return drain(sink, false);
  }
};

BlockDeflater::BlockDeflater(unsigned threads) : impl_(std::make_unique<Impl>()) {
  impl_->threads = std::max(1U, threads);
}

BlockDeflater::~BlockDeflater() = default;

// Buffers the input and submits each block as it fills. An empty span skips both loops; this
// matters for the checksum, because zlib's crc32 answers a null pointer with its initial value,
// losing the running one.
Status BlockDeflater::write(std::span<const std::uint8_t> bytes, const Sink& sink) {
  auto& s = *impl_;
  // crc32 takes a 32-bit length; fed in pieces.
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - done, 1U << 30U);
    s.crc = static_cast<std::uint32_t>(crc32(s.crc, bytes.data() + done, static_cast<uInt>(n)));
    done += n;
  }
  s.uncompressed += bytes.size();
  for (std::size_t at = 0; at < bytes.size();) {
    // Fills `pending` to one byte past a block at most. Each pass starts with no more than
    // kBlockBytes held, so there is room for at least one byte and the loop advances.
    const std::size_t n = std::min(bytes.size() - at, kBlockBytes + 1 - std::min(kBlockBytes + 1, s.pending.size()));
    s.pending.append(reinterpret_cast<const char*>(bytes.data() + at), n);
    at += n;
    // A full block is cut once a byte follows it: only then is it known not to be the last.
    if (s.pending.size() > kBlockBytes) QV_CHECK(s.submit(s.cut(kBlockBytes, false), sink));
  }
  return {};
}

// Cuts what is left as the last block, waits for all output and resets the totals for the next
// entry. An entry without bytes still submits an empty last block, since even empty data needs a
// terminated Deflate stream (two bytes).
Result<DeflatedEntry> BlockDeflater::finish(const Sink& sink) {
  auto& s = *impl_;
  QV_CHECK(s.submit(s.cut(s.pending.size(), true), sink));
  QV_CHECK(s.drain(sink, true));
  const DeflatedEntry d{s.crc, s.compressed, s.uncompressed};
  s.crc = 0;
  s.uncompressed = 0;
  s.compressed = 0;
  // The next entry is a stream of its own and must not refer to this one's bytes. The threads and
  // their streams stay for reuse.
  s.window.clear();
  return d;
}

unsigned deflate_threads() {
  // Asked once: each asking reads a file under /sys.
  static const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, kMaxDeflateThreads);
  return threads;
}

// Deflates everything `in` yields, until it answers 0, to the descriptor `out` at its current
// offset. `seen` gets each piece before compression. The result, along with the offset where the
// output began, is what `add_deflated` takes to copy the stream into an archive.
Result<DeflatedEntry> deflate_apart(const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& in, int out,
                                    const std::function<void(std::span<const std::uint8_t>)>& seen, unsigned threads) {
  BlockDeflater deflater(threads);
  const BlockDeflater::Sink sink = [out](std::string_view piece) {
    return support::write_all_or_error(out, {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
  };
  std::vector<std::uint8_t> buf(kDeflateChunk);
  for (;;) {
    QV_TRY(const std::size_t n, in(buf));
    if (n == 0) break;
    seen({buf.data(), n});
    QV_CHECK(deflater.write({buf.data(), n}, sink));
  }
  return deflater.finish(sink);
}

struct MemoryDeflater::Impl {
  explicit Impl(unsigned threads) : deflater(threads) {}
  BlockDeflater deflater;
};

MemoryDeflater::MemoryDeflater(unsigned threads) : impl_(std::make_unique<Impl>(threads)) {}

MemoryDeflater::~MemoryDeflater() = default;

// Replaces the contents of `out`, so `bytes` must not point into it. The deflater and any threads
// it started are kept between calls.
Result<DeflatedEntry> MemoryDeflater::deflate(std::string_view bytes, std::string& out) {
  out.clear();
  const BlockDeflater::Sink sink = [&out](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  };
  QV_CHECK(impl_->deflater.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, sink));
  return impl_->deflater.finish(sink);
}

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
// Does not finish the archive: without a successful `finish`, pending bytes are dropped and no
// complete central directory is written.
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(support::UniqueFd fd, DosTime time, support::UniqueFd spill, unsigned threads) {
  auto impl = std::make_unique<Impl>();
  impl->spill = std::move(spill);
  // Entry offsets count from the start of the file, so any bytes already before the current
  // position are included. A descriptor that cannot seek, such as a pipe, fails here; the header
  // patches could not work on one.
  const off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
  if (at < 0) return support::errno_error(errno);
  impl->position = static_cast<std::uint64_t>(at);
  impl->fd = std::move(fd);
  impl->time = time;
  impl->deflater = std::make_unique<BlockDeflater>(threads);
  return ZipWriter(std::move(impl));
}

Status ZipWriter::start_entry(std::string_view name, EntrySizes sizes) {
  auto& s = *impl_;
  if (s.finished) return make_error("zip archive is already finished");
  // Must come before `position` is read for the new entry, because ending the previous one still
  // emits compressed bytes.
  QV_CHECK(s.end_entry());
  if (name.size() > f::kMax16) return make_error("zip entry name is too long");
  Entry e = new_entry(name, s.position, sizes);
  const std::string header = local_header(e, s.time, nullptr);
  s.current = std::move(e);
  s.in_entry = true;
  return s.emit(header);
}

// Copies a finished Deflate stream from `raw`, starting at `from`, without moving that
// descriptor's offset. The CRC-32 and sizes are known, so the header goes out complete and needs
// no patch. No entry is left open, so a `write` afterwards is refused.
Status ZipWriter::add_deflated(std::string_view name, EntrySizes sizes, const DeflatedEntry& deflated, int raw,
                               std::uint64_t from) {
  auto& s = *impl_;
  if (s.finished) return make_error("zip archive is already finished");
  QV_CHECK(s.end_entry());
  if (name.size() > f::kMax16) return make_error("zip entry name is too long");
  if (sizes == EntrySizes::classic && (deflated.compressed >= f::kMax32 || deflated.uncompressed >= f::kMax32)) {
    return make_error("zip entry is too large (4 GiB or more)");
  }
  Entry e = new_entry(name, s.position, sizes);
  e.crc = deflated.crc;
  e.compressed = deflated.compressed;
  e.uncompressed = deflated.uncompressed;
  QV_CHECK(s.emit(local_header(e, s.time, &deflated)));
  // Kept for every copy: a small entry would else pay for a whole buffer.
  std::string& piece = s.copy_buffer;
  piece.resize(kFlushBytes);
  for (std::uint64_t at = 0; at < deflated.compressed;) {
    // Limited to the bytes remaining, so nothing stored after this stream is copied: 600 KiB is
    // read as 256, 256 and 88 KiB when each read is full.
    const ssize_t n = ::pread(raw, piece.data(), std::min<std::uint64_t>(piece.size(), deflated.compressed - at),
                              static_cast<off_t>(from + at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::errno_error(errno).context("read deflated zip entry");
    if (n == 0) return make_error("deflated zip entry is cut short");
    QV_CHECK(s.emit(std::string_view(piece.data(), static_cast<std::size_t>(n))));
    at += static_cast<std::uint64_t>(n);
  }
  return s.add_record(e);
}

Status ZipWriter::add_deflated(std::string_view name, EntrySizes sizes, const DeflatedEntry& deflated,
                               std::string_view raw) {
  auto& s = *impl_;
  if (s.finished) return make_error("zip archive is already finished");
  QV_CHECK(s.end_entry());
  if (name.size() > f::kMax16) return make_error("zip entry name is too long");
  // The header states `deflated.compressed`, and readers go by it to find where the data ends, so
  // the bytes must match it exactly.
  if (raw.size() != deflated.compressed) return make_error("deflated zip entry has another size");
  if (sizes == EntrySizes::classic && (deflated.compressed >= f::kMax32 || deflated.uncompressed >= f::kMax32)) {
    return make_error("zip entry is too large (4 GiB or more)");
  }
  Entry e = new_entry(name, s.position, sizes);
  e.crc = deflated.crc;
  e.compressed = deflated.compressed;
  e.uncompressed = deflated.uncompressed;
  QV_CHECK(s.emit(local_header(e, s.time, &deflated)));
  QV_CHECK(s.emit(raw));
  return s.add_record(e);
}

Status ZipWriter::write(std::span<const std::uint8_t> bytes) {
  auto& s = *impl_;
  if (!s.in_entry) return make_error("no zip entry is started");
  Entry& e = s.current;
  QV_CHECK(s.deflater->write(bytes, s.sink()));
  e.uncompressed += bytes.size();
  // Stops an oversized classic entry early; the compressed size is known only in `end_entry` and
  // is tested there.
  if (!e.zip64_sizes && e.uncompressed >= f::kMax32) return make_error("zip entry is too large (4 GiB or more)");
  return {};
}

Status ZipWriter::finish() {
  auto& s = *impl_;
  if (s.finished) return make_error("zip archive is already finished");
  QV_CHECK(s.end_entry());
  // Set before the directory is written, so a finish that fails part way cannot be repeated and
  // append a second directory.
  s.finished = true;
  const std::uint64_t cd_offset = s.position;
  QV_CHECK(s.emit_records());
  const std::uint64_t cd_size = s.position - cd_offset;
  const std::uint64_t count = s.count;
  // The limits themselves count as too large, since they are the markers for ZIP64. With 70000
  // entries the classic count fields hold the marker and the ZIP64 record holds 70000.
  const bool zip64_end = s.any_zip64 || cd_offset >= f::kMax32 || cd_size >= f::kMax32 || count >= f::kMax16;
  std::string tail;
  if (zip64_end) {
    const std::uint64_t end64_offset = s.position;
    f::put32(tail, f::kZip64EndSig);
    // The record's size field leaves out the 4-byte signature and its own 8 bytes.
    f::put64(tail, f::kZip64EndSize - 12);
    f::put16(tail, kVersionMadeBy);
    f::put16(tail, kVersionZip64);
    f::put32(tail, 0);
    f::put32(tail, 0);
    // Entries on this disk, then entries in total; they are equal because the archive is a single
    // disk.
    f::put64(tail, count);
    f::put64(tail, count);
    f::put64(tail, cd_size);
    f::put64(tail, cd_offset);
    f::put32(tail, f::kZip64LocatorSig);
    f::put32(tail, 0);
    // The locator has a fixed size and sits directly before the classic end record, so a reader
    // that found the latter can step back to it and learn where the ZIP64 record starts.
    f::put64(tail, end64_offset);
    f::put32(tail, 1);
  }
  f::put32(tail, f::kEndSig);
  f::put16(tail, 0);
  f::put16(tail, 0);
  const auto count16 = zip64_end ? f::kMax16 : static_cast<std::uint16_t>(count);
  f::put16(tail, count16);
  f::put16(tail, count16);
  f::put32(tail, zip64_end && cd_size >= f::kMax32 ? f::kMax32 : static_cast<std::uint32_t>(cd_size));
  // Saturated whenever a ZIP64 record exists, even if the offset would fit, so that readers look
  // there; the directory size above keeps its real value while it fits.
  f::put32(tail, zip64_end ? f::kMax32 : static_cast<std::uint32_t>(cd_offset));
  f::put16(tail, 0);
  QV_CHECK(s.emit(tail));
  QV_CHECK(s.flush());
  // The archive is renamed into place next; its bytes must be on disk first.
  if (::fsync(s.fd.get()) != 0) return support::errno_error(errno);
  // Closed explicitly because a write error may surface only at close, where the destructor could
  // not report it.
  if (const int err = s.fd.close(); err != 0) {
    return support::errno_error(err);
  }
  return {};
}

}  // namespace quenvale::backup::archive::zip
