// The ZIP container against real tools: what our writer makes passes
// `unzip -t` and Python's zipfile; what Python's zipfile (and the compression
// libraries) make, our reader reads; damaged and hostile containers fail with
// a clear text.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "backup/archive/zip_reader.hpp"
#include "backup/archive/zip_writer.hpp"
#include "temp_dir.hpp"
#include "zip_fixture.hpp"

namespace quenvale::backup::archive::zip {
namespace {

using test_support::RawEntry;
using test_support::RawZip;
using test_support::run_command;
using test_support::TempDir;

// Drives the writer and the reader through two helpers and compares the bytes at either end.
// write_archive creates a writer, then starts and fills one entry after another and finishes;
// read_all opens the file and reads the entries in order until the first failure. The writer's
// output is also given to unzip or Python through a shell, and the reader is given archives from
// Python or hand-built ones with chosen header fields. The block deflater is tested on its own,
// against zlib.
support::UniqueFd open_read(const std::filesystem::path& p) {
  return support::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
}

// Hands the descriptor to the reader by value, so the caller has nothing to close. The options
// matter to the test that lowers the decoder's memory limit; the others use the defaults.
Result<ZipReader> open_zip(const std::filesystem::path& p, ReadOptions options = {}) {
  return ZipReader::open(open_read(p), options);
}

// Every entry's name and bytes, in order; the first failure as its text.
struct Listing {
  // Entries that were read completely before a failure stay in the list. A test must therefore
  // check that error is empty before it trusts the contents.
  std::vector<std::pair<std::string, std::string>> entries;
  std::string error;
};

// Gathers failures from four stages: opening the archive, looking up an entry, opening its data
// and reading it. Since the first one ends the walk, one expected text per damaged archive is
// enough, whatever stage notices the damage.
Listing read_all(const std::filesystem::path& p, ReadOptions options = {}) {
  Listing out;
  auto reader = open_zip(p, options);
  if (!reader.ok()) {
    out.error = reader.error().full();
    return out;
  }
  for (std::size_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->entry(i);
    if (!entry.ok()) {
      out.error = entry.error().full();
      return out;
    }
    auto stream = reader->open_entry(*entry);
    if (!stream.ok()) {
      out.error = stream.error().full();
      return out;
    }
    std::string bytes;
    // Kept small so that entries are decoded over many calls. The 300,000 bytes of big.bin need at
    // least 300 reads, which exercises the state the stream keeps between them.
    std::vector<std::uint8_t> buf(1000);
    for (;;) {
      auto n = stream->read(buf);
      if (!n.ok()) {
        out.error = n.error().full();
        return out;
      }
      // Zero means the entry ended and its checks passed. A wrong CRC-32 or length arrives as a
      // failed read instead, which is why the loop must go on until it sees zero.
      if (*n == 0) break;
      bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    out.entries.emplace_back(entry->name, std::move(bytes));
  }
  return out;
}

// Repeatable noise that hardly compresses: the same length and seed give the same bytes on any
// machine. Each step relies on unsigned arithmetic wrapping at 32 bits and keeps the top byte.
// With seed 7 the first state is 1,025,555,898, so the first byte is 61.
std::string pseudo_random(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525U + 1013904223U;
    c = static_cast<char>(seed >> 24U);
  }
  return out;
}

// Writes the entries in the given order with one fixed time. A non-zero start makes the archive
// begin that far into the file, and a spill descriptor gives the writer a place to keep its
// central directory.
Status write_archive(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
                     off_t start = 0, support::UniqueFd spill = {}) {
  support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // Seeking past the end of the new file leaves a hole in front of the archive, so large offsets
  // can be tested without writing gigabytes.
  if (start != 0) ::lseek(fd.get(), start, SEEK_SET);
  // 2026-03-01 09:15:07 UTC
  QV_TRY(auto writer,
         ZipWriter::create(std::move(fd), dos_time_utc(support::SystemTime(std::chrono::seconds(1772356507))),
                           std::move(spill)));
  for (const auto& [name, bytes] : entries) {
    QV_CHECK(writer.start_entry(name));
    QV_CHECK(writer.write(bytes));
  }
  return writer.finish();
}

// A central directory that waits in a spill file (here several pieces of
// it) is written byte for byte as one held in memory.
TEST(ZipWriter, SpilledCentralDirectoryIsTheSame) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries;
  // Each name is 32 bytes long, so a central record takes at least 46 + 32 = 78 bytes and 6,000 of
  // them at least 468,000. That is well above the 262,144 bytes checked below.
  for (int i = 0; i < 6'000; ++i) entries.emplace_back(fmt::format("notes/inbox/a-note-item_{:05}.md", i), "x");
  ASSERT_TRUE(write_archive(dir.path() / "held.zip", entries).ok());
  const auto spill_path = dir.path() / "spill";
  // Opened for reading as well as writing, since the spilled records have to be copied back into
  // the archive when it is finished.
  support::UniqueFd spill(::open(spill_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(write_archive(dir.path() / "spilled.zip", entries, 0, std::move(spill)).ok());
  // Proves that the directory really went through the spill file. Without this the comparison
  // could pass with both archives built in memory.
  EXPECT_GT(std::filesystem::file_size(spill_path), 256U * 1024);
  EXPECT_EQ(test_support::read_file(dir.path() / "spilled.zip"), test_support::read_file(dir.path() / "held.zip"));
  const auto listing = read_all(dir.path() / "spilled.zip");
  ASSERT_EQ(listing.error, "");
  EXPECT_EQ(listing.entries, entries);
}

TEST(ZipWriter, ArchivePassesUnzipAndPythonAndReadsBack) {
  TempDir dir;
  const auto path = dir.path() / "out.zip";
  // The entries cover short text, an empty file, a name outside ASCII and data that hardly
  // compresses.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"manifest.json", "{\n  \"a\": 1\n}"},
      {"assets/.keep", ""},
      {"notes/inbox/äöü-straße-item_1.md", "---\nbody\n"},
      {"big.bin", pseudo_random(300'000, 7)},
  };
  ASSERT_TRUE(write_archive(path, entries).ok());

  const auto [unzip_rc, unzip_out] = run_command("unzip -t " + path.string());
  EXPECT_EQ(unzip_rc, 0) << unzip_out;
  EXPECT_NE(unzip_out.find("No errors detected"), std::string::npos) << unzip_out;

  // Prints what the zip module sees in each record: name, method, the UTF-8 name flag (0x800, or
  // 2048), time and length. testzip reads all the data and compares the CRC-32 values.
  const auto [py_rc, py_out] = run_command(
      "python3 -c \"import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, i.flag_bits & 0x800, i.date_time, len(z.read(i)))\" " +
      path.string());
  ASSERT_EQ(py_rc, 0) << py_out;
  // The time was given as 09:15:07 but reads back as 09:15:06, because DOS time counts seconds in
  // steps of two: 7 / 2 is stored as 3 and read as 6. The UTF-8 flag is set only for the name that
  // has letters outside ASCII.
  EXPECT_EQ(py_out,
            "manifest.json 8 0 (2026, 3, 1, 9, 15, 6) 12\n"
            "assets/.keep 8 0 (2026, 3, 1, 9, 15, 6) 0\n"
            "notes/inbox/äöü-straße-item_1.md 8 2048 (2026, 3, 1, 9, 15, 6) 9\n"
            "big.bin 8 0 (2026, 3, 1, 9, 15, 6) 300000\n");

  const auto listing = read_all(path);
  ASSERT_EQ(listing.error, "");
  EXPECT_EQ(listing.entries, entries);
}

// Raw Deflate inflated by zlib itself; the text of its failure otherwise.
std::string inflate_raw(const std::string& deflated) {
  z_stream z{};
  // Negative window bits select raw Deflate, without the zlib header and checksum. ZIP entries
  // hold this form, and the 15 stands for a 32 KiB window.
  if (inflateInit2(&z, -15) != Z_OK) return "no inflate";
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  z.avail_in = static_cast<uInt>(deflated.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // The stream must end and use up its input. Bytes left over after the final block count as
  // damage, so blocks that formed two separate streams would not pass.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "cut or damaged stream";
}

// An entry cut into blocks at any length, on one thread or several, is the
// same stream, which zlib inflates to the bytes; an entry of one block is
// what zlib alone makes of it, so archives of small entries stay as before.
TEST(ZipWriter, BlocksOfAnEntryMakeOneStreamOnAnyNumberOfThreads) {
  std::string text;
  // Numbered rows compress well without being plain repetition. The text grows to at least four
  // blocks, so all the slices taken from it below lie within it.
  for (int i = 0; text.size() < 4 * kBlockBytes; ++i) text += fmt::format("row {} of a table, {}\n", i, i * 31 % 977);
  const std::string noise = pseudo_random(3 * kBlockBytes, 11);
  struct Case {
    const char* label;
    std::string bytes;
  };
  // The lengths sit on both sides of the block boundary, where a missing, empty or doubled last
  // block would show.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"a block less one", text.substr(0, kBlockBytes - 1)},
      {"one block", text.substr(0, kBlockBytes)},
      {"a block and a byte", text.substr(0, kBlockBytes + 1)},
      {"two blocks", text.substr(0, 2 * kBlockBytes)},
      {"text past three blocks", text.substr(0, 3 * kBlockBytes + 77)},
      {"noise", noise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> streams;
    // The results are stored in this order, so streams[0] comes from one thread and serves as the
    // reference for two and four.
    for (const unsigned threads : {1U, 2U, 4U}) {
      BlockDeflater deflater(threads);
      std::string out;
      const BlockDeflater::Sink sink = [&out](std::string_view piece) -> Status {
        out.append(piece);
        return {};
      };
      // Fed in pieces that do not line up with the blocks.
      for (std::size_t at = 0; at < c.bytes.size(); at += 100'003) {
        // The last piece is cut to what remains. For the empty entry the loop does not run at all,
        // so finish has to produce a complete stream without any write before it.
        const auto piece = std::string_view(c.bytes).substr(at, 100'003);
        ASSERT_TRUE(deflater.write({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}, sink).ok());
      }
      auto done = deflater.finish(sink);
      ASSERT_TRUE(done.ok()) << done.error().full();
      EXPECT_EQ(done->uncompressed, c.bytes.size());
      EXPECT_EQ(done->compressed, out.size());
      // The CRC-32 covers the uncompressed bytes and must equal the one computed in a single pass,
      // however the entry was divided among threads.
      EXPECT_EQ(done->crc, crc32(0, reinterpret_cast<const Bytef*>(c.bytes.data()), static_cast<uInt>(c.bytes.size())));
      streams.push_back(std::move(out));
    }
    EXPECT_EQ(streams[1], streams[0]);
    EXPECT_EQ(streams[2], streams[0]);
    // Compares through a boolean so that a failure does not print whole blocks. The first 40
    // characters are enough to show the failure text from inflate_raw.
    EXPECT_TRUE(inflate_raw(streams[0]) == c.bytes) << inflate_raw(streams[0]).substr(0, 40);
    if (c.bytes.size() <= kBlockBytes) {
      z_stream z{};
      ASSERT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
      // deflateBound gives the largest size the output can reach, so a single call with Z_FINISH
      // completes the stream. The unused tail is cut off afterwards.
      std::string plain(deflateBound(&z, static_cast<uLong>(c.bytes.size())), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.bytes.data()));
      z.avail_in = static_cast<uInt>(c.bytes.size());
      z.next_out = reinterpret_cast<Bytef*>(plain.data());
      z.avail_out = static_cast<uInt>(plain.size());
      ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      plain.resize(plain.size() - z.avail_out);
      deflateEnd(&z);
      EXPECT_TRUE(streams[0] == plain);
    }
  }
  // Pieces of several blocks each, and the deflater used for a second entry.
  BlockDeflater deflater(4);
  std::string out;
  const auto collect = [&out](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  };
  const auto bytes_of = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // The text is at least four blocks long, so each write carries several blocks at once. The loop
  // further up used pieces of a fixed 100,003 bytes instead.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(deflater.write(bytes_of(text), collect).ok());
  ASSERT_TRUE(deflater.finish(collect).ok());
  EXPECT_TRUE(inflate_raw(out) == text + text + text);
  // Only the second entry's output is kept from here. It must inflate on its own, which shows that
  // finish left no window, bytes or totals behind from the first entry.
  out.clear();
  ASSERT_TRUE(deflater.write(bytes_of(noise), collect).ok());
  ASSERT_TRUE(deflater.finish(collect).ok());
  EXPECT_TRUE(inflate_raw(out) == noise);

  // A sink that fails ends the entry with its error, with blocks still on the threads.
  BlockDeflater failing(4);
  int sunk = 0;
  // Accepts the first piece and refuses the second, so the failure comes after output has begun
  // and while more input is still being supplied.
  const BlockDeflater::Sink full_disk = [&sunk](std::string_view) -> Status {
    if (++sunk == 2) return support::make_error("No space left on device");
    return {};
  };
  Status written;
  // Stops at the first failed write, because that error is the one to be compared. Each round
  // supplies at least four more blocks.
  for (int i = 0; i < 4 && written.ok(); ++i) {
    written = failing.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, full_disk);
  }
  // The failure may not have surfaced during the writes, since blocks can still be waiting for
  // their turn to be sunk. finish must then report it, and either place is accepted.
  if (written.ok()) {
    auto finished = failing.finish(full_disk);
    if (!finished.ok()) written = std::move(finished).error();
  }
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().full(), "No space left on device");
}

// Entries started with ZIP64 sizes are what Info-ZIP, Python and our reader
// read, small or past 4 GiB, where the classic fields cannot hold the sizes.
TEST(ZipWriter, EntriesWithZip64SizesHoldAnySize) {
  TempDir dir;
  const auto path = dir.path() / "sizes.zip";
  const std::string filler = pseudo_random(70'000, 3);
  // The size is 2^32 + 70,000. A reader that kept only 32 bits of it would see 70,000, so the test
  // would notice the lost part.
  constexpr std::uint64_t kBig = 4'294'967'296ULL + 70'000;
  {
    // The enclosing block ends the writer's lifetime, and with it its hold on the file, before
    // Python and the reader open the archive.
    support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto writer = ZipWriter::create(std::move(fd), DosTime{});
    ASSERT_TRUE(writer.ok());
    // ZIP64 sizes are requested when the entry starts, before its length is known. This tiny entry
    // shows that the wider fields are also readable when the size would not need them.
    ASSERT_TRUE(writer->start_entry("small.json", EntrySizes::zip64).ok());
    ASSERT_TRUE(writer->write(std::string_view("{\"a\": 1}")).ok());
    ASSERT_TRUE(writer->start_entry("big.sqlite", EntrySizes::zip64).ok());
    const std::vector<std::uint8_t> zeros(64U * 1024 * 1024);
    // Writes zeros up to exactly 4 GiB: kBig less the filler is 2^32, which takes 64 rounds of 64
    // MiB. The filler then occupies the part beyond what 32 bits can count.
    for (std::uint64_t done = 0; done + filler.size() < kBig; done += zeros.size()) {
      const auto n = std::min<std::uint64_t>(zeros.size(), kBig - filler.size() - done);
      ASSERT_TRUE(writer->write(std::span(zeros.data(), n)).ok());
    }
    ASSERT_TRUE(writer->write(filler).ok());
    // Uses the default sizes again, to show that an ordinary entry can follow a ZIP64 one and is
    // still found at the right place.
    ASSERT_TRUE(writer->start_entry("after.txt").ok());
    ASSERT_TRUE(writer->write(std::string_view("tail")).ok());
    ASSERT_TRUE(writer->finish().ok());
  }

  // Reads four bytes of the small entries and prints an empty string for the large one, whose data
  // is left to the reader below. Opening each entry still makes Python parse its local header.
  const auto [py_rc, py_out] = run_command(
      "python3 -c \"import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "    f = z.open(i)\n"
      "    print(i.filename, i.file_size, f.read(4) if i.file_size < 100 else '')\" " +
      path.string());
  ASSERT_EQ(py_rc, 0) << py_out;
  // The doubled braces are fmt's escape for single ones. The space after the large size is the
  // separator print puts before its empty third value.
  EXPECT_EQ(py_out, fmt::format("small.json 8 b'{{\"a\"'\nbig.sqlite {} \nafter.txt 4 b'tail'\n", kBig));

  auto reader = open_zip(path);
  ASSERT_TRUE(reader.ok()) << reader.error().full();
  ASSERT_EQ(reader->entry_count(), 3U);
  ASSERT_TRUE(reader->check_entries_disjoint().ok());
  auto big = reader->entry(1);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->uncompressed_size, kBig);
  auto stream = reader->open_entry(*big);
  ASSERT_TRUE(stream.ok()) << stream.error().full();
  std::vector<std::uint8_t> buf(4U * 1024 * 1024);
  std::uint64_t total = 0;
  std::string tail;
  for (;;) {
    auto n = stream->read(buf);
    ASSERT_TRUE(n.ok()) << n.error().full();  // the CRC-32 and the length are checked at the end
    if (*n == 0) break;
    total += *n;
    // Collects only what lies beyond the first 4 GiB. If a read of 4,000 bytes brings the total to
    // 3,000 past that point, from is 3,000 and the last 3,000 bytes of the buffer are kept. Later
    // reads are kept whole, because the minimum then picks *n.
    if (total > kBig - filler.size()) {
      const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(*n, total - (kBig - filler.size())));
      tail.append(reinterpret_cast<const char*>(buf.data()) + (*n - from), from);
    }
  }
  EXPECT_EQ(total, kBig);
  EXPECT_EQ(tail, filler);
  auto last = reader->entry(2);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->name, "after.txt");
}

TEST(ZipWriter, DosTimeOutsideItsRangeIsTheFirstDay) {
  // A DOS date holds the year as an offset from 1980, so 1970 cannot be stored. The result is
  // 1980-01-01: year 0, month 1 shifted left by five bits, and day 1, which makes 33.
  const auto before = dos_time_utc(support::SystemTime(std::chrono::seconds(0)));
  EXPECT_EQ(before.date, (1U << 5U) | 1U);
  EXPECT_EQ(before.time, 0U);
  // The year has seven bits and ends at 1980 + 127 = 2107. A later time also falls back to the
  // first day instead of wrapping to a wrong year.
  const auto after = dos_time_utc(support::SystemTime(std::chrono::seconds(4'400'000'000LL)));  // 2109
  EXPECT_EQ(after.date, (1U << 5U) | 1U);
}

// An archive that starts past 4 GiB (a sparse file) needs the ZIP64 records;
// both Python's zipfile and our reader must find its entries.
TEST(ZipWriter, OffsetsPastFourGibUseZip64) {
  TempDir dir;
  const auto path = dir.path() / "far.zip";
  // 1,000 bytes past 4 GiB, so even the first local header has an offset that does not fit the
  // classic 32-bit field.
  const off_t start = 4'294'967'296LL + 1000;
  const std::vector<std::pair<std::string, std::string>> entries = {{"a.txt", "alpha"}, {"b.txt", "beta"}};
  const auto written = write_archive(path, entries, start);
  // A file system may refuse a file of this length even with a hole in it. That says nothing about
  // the writer, so the test is skipped; any other failure still counts.
  if (!written.ok() && written.error().full().find("File too large") != std::string::npos) {
    GTEST_SKIP() << "the temporary file system has no room for a sparse 4 GiB file";
  }
  ASSERT_TRUE(written.ok()) << written.error().full();
  const auto [py_rc, py_out] = run_command(
      "python3 -c \"import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print([(i.filename, i.header_offset > 2**32, z.read(i).decode()) for i in z.infolist()])\" " +
      path.string());
  EXPECT_EQ(py_out, "[('a.txt', True, 'alpha'), ('b.txt', True, 'beta')]\n");
  const auto listing = read_all(path);
  ASSERT_EQ(listing.error, "");
  EXPECT_EQ(listing.entries, entries);
}

TEST(ZipReader, ReadsEveryMethodPythonWrites) {
  TempDir dir;
  const std::string text = "Quenvale reads this line.\n";
  // Compression method, then whether Python's module has it.
  for (const std::string method : {"ZIP_STORED", "ZIP_DEFLATED", "ZIP_BZIP2", "ZIP_LZMA"}) {
    SCOPED_TRACE(method);
    const auto path = dir.path() / (method + ".zip");
    // The line of text goes in as a shell argument within single quotes, so it must not contain
    // one itself. Python repeats it, which keeps the command short.
    const auto [rc, out] = run_command(
        "python3 -c \"import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile." +
        method +
        ") as z:\n"
        "    z.writestr('notes/ü.md', sys.argv[2] * 5000)\n"
        "    z.writestr('empty', b'')\" " +
        path.string() + " '" + text + "'");
    ASSERT_EQ(rc, 0) << out;
    const auto listing = read_all(path);
    ASSERT_EQ(listing.error, "");
    ASSERT_EQ(listing.entries.size(), 2U);
    EXPECT_EQ(listing.entries[0].first, "notes/ü.md");
    std::string expected;
    // Rebuilds what Python wrote: 26 bytes times 5,000, or 130,000 bytes, so the entry spans many
    // reads.
    for (int i = 0; i < 5000; ++i) expected += text;
    EXPECT_EQ(listing.entries[0].second, expected);
    EXPECT_EQ(listing.entries[1].second, "");
  }
}

// Compresses the whole input in one call into a buffer of the largest size it may need. The
// encoder advances pos to the number of bytes used, and the string is cut to that.
std::string xz_compress(const std::string& in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  std::size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

std::string zstd_compress(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  // The call returns the compressed length and runs before the resize, so it still has the full
  // buffer to write into.
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

TEST(ZipReader, ReadsXzAndZstdEntries) {
  TempDir dir;
  // Noise followed by a long run of one letter gives the decoders both data that barely shrinks
  // and data that expands greatly from a few bytes.
  const std::string content = pseudo_random(20'000, 3) + std::string(100'000, 'q');
  // stored_entry computes the CRC-32 and the size from the plain content. Only the method and the
  // stored bytes are replaced below, so the header goes on describing the decompressed data.
  RawEntry xz = test_support::stored_entry("x.bin", content);
  xz.method = 95;
  xz.stored = xz_compress(content);
  RawEntry zs = test_support::stored_entry("z.bin", content);
  zs.method = 93;
  zs.stored = zstd_compress(content);
  RawZip().add(xz).add(zs).write(dir.path() / "a.zip");
  const auto listing = read_all(dir.path() / "a.zip");
  ASSERT_EQ(listing.error, "");
  ASSERT_EQ(listing.entries.size(), 2U);
  EXPECT_EQ(listing.entries[0].second, content);
  EXPECT_EQ(listing.entries[1].second, content);
}

// Without the UTF-8 flag: the Unicode Path field Info-ZIP's zip writes when
// it still matches the header's name, else the name itself when it is valid
// UTF-8, else code page 437.
TEST(ZipReader, NamesWithoutTheUtf8FlagAreReadAsTheirWriterMeantThem) {
  struct Case {
    std::string label;
    std::string raw_name;
    std::string extra;
    std::string name;
  };
  const std::string utf8 = "notes/spaces/\xc3\xa4rger/inbox-1.md";  // "ärger"
  // In code page 437 the byte 0x82 is "é" and 0x84 is "ä", and neither is valid UTF-8 where it
  // stands here. The rows with a stale, differently versioned or malformed field must fall back to
  // that reading. The "UT" field has a 4-byte header and 5 bytes of data, and the reader must step
  // over it to reach the next one.
  const std::vector<Case> cases = {
      {"code page 437", "caf\x82.txt", "", "café.txt"},
      {"valid UTF-8", utf8, "", utf8},
      {"Unicode Path field", "notes/spaces/\x84rger/inbox-1.md",
       test_support::unicode_path_extra("notes/spaces/\x84rger/inbox-1.md", utf8), utf8},
      {"Unicode Path field after another field", "caf\x82.txt",
       std::string("UT\x05\x00\x03\x01\x02\x03\x04", 9) + test_support::unicode_path_extra("caf\x82.txt", "café!.txt"),
       "café!.txt"},
      {"stale Unicode Path field", "caf\x82.txt", test_support::unicode_path_extra("other", "wrong.txt"), "café.txt"},
      {"Unicode Path field of another version", "caf\x82.txt",
       test_support::unicode_path_extra("caf\x82.txt", "wrong.txt", 2), "café.txt"},
      {"Unicode Path field that is not UTF-8", "caf\x82.txt",
       test_support::unicode_path_extra("caf\x82.txt", "wrong\xff.txt"), "café.txt"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto entry = test_support::stored_entry(c.raw_name, "x");
    // Goes into the central record only, as the hand-built local header has no extra fields. The
    // name must therefore be settled from the directory.
    entry.central_extra = c.extra;
    RawZip().add(entry).write(dir.path() / "a.zip");
    const auto listing = read_all(dir.path() / "a.zip");
    ASSERT_EQ(listing.error, "");
    EXPECT_EQ(listing.entries[0].first, c.name);
  }
}

TEST(ZipReader, LzmaDictionaryAboveTheMemoryLimitIsRefused) {
  TempDir dir;
  const auto path = dir.path() / "lzma.zip";
  // Python's default preset has an 8 MiB dictionary.
  const auto [rc, out] = run_command(
      "python3 -c \"import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_LZMA) as z:\n"
      "    z.writestr('a', b'abc' * 100)\" " +
      path.string());
  ASSERT_EQ(rc, 0) << out;
  ReadOptions tight;
  // One MiB is below the 8 MiB dictionary the entry asks for. The same file is read again with the
  // default limit, which proves that the limit causes the refusal and not the data.
  tight.decoder_memory_limit = 1024 * 1024;
  EXPECT_EQ(read_all(path, tight).error, "LZMA decoder needs more memory than allowed");
  EXPECT_EQ(read_all(path).error, "");
}

TEST(ZipReader, DamagedAndHostileContainersFailClearly) {
  const std::string content = "hello hello hello hello";
  struct Case {
    std::string label;
    std::function<std::string()> build;
    std::string error;
  };
  // Returns a builder that starts from a correct Deflate entry and applies one change before
  // writing it. The changed fields appear in both the local header and the central record, so the
  // two agree and the damage is the only thing to report. The inner lambda copies what it uses
  // because it runs after this call has returned.
  auto with = [&](auto change) {
    return [=] {
      RawEntry e = test_support::deflated_entry("a.txt", content);
      change(e);
      return RawZip().add(e).bytes();
    };
  };
  const std::vector<Case> cases = {
      {"traditional encryption flag", with([](RawEntry& e) { e.flags = 1; }),
       "encrypted zip entries are not supported"},
      {"strong encryption flag", with([](RawEntry& e) { e.flags = 0x41; }), "encrypted zip entries are not supported"},
      {"AES method", with([](RawEntry& e) { e.method = 99; }), "encrypted zip entries are not supported"},
      {"Deflate64", with([](RawEntry& e) { e.method = 9; }), "unsupported compression method 9 (Deflate64)"},
      {"PPMd", with([](RawEntry& e) { e.method = 98; }), "unsupported compression method 98 (PPMd)"},
      {"unknown method", with([](RawEntry& e) { e.method = 42; }), "unsupported compression method 42"},
      {"bad CRC", with([](RawEntry& e) { e.crc ^= 1U; }), "CRC-32 mismatch"},
      {"declared size larger than the data", with([](RawEntry& e) { e.uncompressed_size += 1; }),
       "entry size does not match its header"},
      {"deflate data cut short", with([](RawEntry& e) { e.stored.resize(e.stored.size() / 2); }),
       "truncated compressed data"},
      {"garbage as deflate data", with([](RawEntry& e) { e.stored = std::string(40, '\xff'); }),
       "invalid deflate data: invalid block type"},
      {"invalid UTF-8 name under the UTF-8 flag", with([](RawEntry& e) {
         // With the flag set, the name is declared to be UTF-8, so an invalid byte is an error.
         // The fallback to code page 437 applies only without the flag.
         e.flags = 0x800;
         e.name = "a\xff";
       }),
       "zip entry name is not valid UTF-8"},
      {"not a zip file", [] { return std::string(5000, 'x'); },
       "not a zip archive: end of central directory not found"},
      {"empty file", [] { return std::string(); }, "not a zip archive: the file is too short"},
      {"an entry count the directory cannot hold",
       [&] { return RawZip().add(test_support::stored_entry("a", "b")).bytes(60000); },
       "central directory entry count exceeds its size"},
      {"a record running past the directory's declared end",
       [&] {
         auto bytes = RawZip().add(test_support::stored_entry("ab", content)).bytes();
         // The end record is the last 22 bytes and holds the directory's size at offset 12. The
         // single record takes 46 + 2 = 48 bytes, so lowering the size to 47 makes it run one byte
         // past the declared end.
         bytes[bytes.size() - 22 + 12] = static_cast<char>(bytes[bytes.size() - 22 + 12] - 1);  // size, low byte
         return bytes;
       },
       "truncated central directory"},
      {"file cut before its end record",
       [&] {
         auto bytes = RawZip().add(test_support::stored_entry("a", content)).bytes();
         // Removes 10 of the end record's 22 bytes. Its signature is still in the file, but the
         // record is incomplete and must not be taken for one.
         return bytes.substr(0, bytes.size() - 10);
       },
       "not a zip archive: end of central directory not found"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto path = dir.path() / "case.zip";
    // Each row overwrites the same file, and read_all closes its reader before it returns, so no
    // row sees the previous archive.
    test_support::write_file(path, c.build());
    EXPECT_EQ(read_all(path).error, c.error);
  }
}

// The central directory is read as it is walked, so its size is bounded by the
// file's alone: here 1,100 records padded with 64 KiB extra fields make 69 MiB.
TEST(ZipReader, ReadsACentralDirectoryLargerThanAnyFixedBuffer) {
  std::string padding;
  // The four bytes form a field header in little-endian order: id 0x9999 and length 0xFFFB, or
  // 65,531. With the header the field fills 65,535 bytes, the most a 16-bit length can declare.
  padding.push_back('\x99');
  padding.push_back('\x99');
  padding.push_back('\xFB');
  padding.push_back('\xFF');
  padding.resize(0xFFFF, 'p');  // one unknown extra field of 65,531 bytes
  RawZip zip;
  constexpr std::size_t kEntries = 1100;
  for (std::size_t i = 0; i < kEntries; ++i) {
    // Every hundredth entry contains its own number and the others are empty, so data read from
    // the wrong entry would show.
    RawEntry e = test_support::stored_entry("e" + std::to_string(i), i % 100 == 0 ? std::to_string(i) : "");
    e.central_extra = padding;
    zip.add(e);
  }
  TempDir dir;
  zip.write(dir.path() / "big.zip");
  // Confirms that the directory reached the intended size. A smaller one might fit into some
  // buffer, and the test would then prove nothing.
  ASSERT_GT(std::filesystem::file_size(dir.path() / "big.zip"), 68ULL * 1024 * 1024);
  auto reader = open_zip(dir.path() / "big.zip");
  ASSERT_TRUE(reader.ok()) << reader.error().full();
  ASSERT_EQ(reader->entry_count(), kEntries);
  const auto disjoint = reader->check_entries_disjoint();
  ASSERT_TRUE(disjoint.ok()) << disjoint.error().full();
  const Listing listing = read_all(dir.path() / "big.zip");
  ASSERT_EQ(listing.error, "");
  ASSERT_EQ(listing.entries.size(), kEntries);
  // Picks the first and last entries and two between them. Entries 0 and 700 have content, while 1
  // and 1,099 are empty.
  for (const std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{700}, kEntries - 1}) {
    EXPECT_EQ(listing.entries[i].first, "e" + std::to_string(i));
    EXPECT_EQ(listing.entries[i].second, i % 100 == 0 ? std::to_string(i) : "");
  }
  // Going back re-reads the directory from its start.
  auto again = reader->entry(3);
  ASSERT_TRUE(again.ok()) << again.error().full();
  EXPECT_EQ(again->name, "e3");
}

// Central records that name one local header would let a small file stand for
// many large entries; they are refused before any entry is read.
TEST(ZipReader, EntriesThatShareBytesAreRefused) {
  struct Case {
    std::string label;
    std::vector<std::optional<std::size_t>> shares;  // per entry: the earlier entry whose header it names
    std::string error;
  };
  const Case cases[] = {
      {"separate entries", {std::nullopt, std::nullopt, std::nullopt}, ""},
      {"a second record for the first entry", {std::nullopt, 0}, "zip entries 0 and 1 overlap"},
      {"the third names the first", {std::nullopt, std::nullopt, 0}, "zip entries 0 and 2 overlap"},
      {"the last names the second", {std::nullopt, std::nullopt, std::nullopt, 1}, "zip entries 1 and 3 overlap"},
      // Headers in file order are read many to a read: thousands of small
      // entries put headers across the reads' edges.
      {"thousands of separate entries", std::vector<std::optional<std::size_t>>(5000), ""},
      {"one of thousands names the one before it",
       [] {
         // Starts with 5,000 entries that each have their own header. Then 4,001 is pointed at the
         // header of 4,000, so the overlap lies deep in the file.
         std::vector<std::optional<std::size_t>> shares(5000);
         shares[4001] = 4000;
         return shares;
       }(),
       "zip entries 4000 and 4001 overlap"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawZip zip;
    for (std::size_t i = 0; i < c.shares.size(); ++i) {
      // Each entry gets its own local header and data in the file even when its central record
      // points elsewhere. The equal contents keep the sizes and CRC-32 values the same, so the
      // shared position is what gives the overlap away.
      RawEntry e = test_support::deflated_entry("e" + std::to_string(i), "shared");
      e.share_local_header_of = c.shares[i];
      zip.add(e);
    }
    zip.write(dir.path() / "o.zip");
    auto reader = open_zip(dir.path() / "o.zip");
    ASSERT_TRUE(reader.ok()) << reader.error().full();
    // Opening accepts these archives, and the overlap is found only by this separate call. Code
    // that reads entries has to make it first if it relies on them not sharing bytes.
    auto checked = reader->check_entries_disjoint();
    EXPECT_EQ(checked.ok() ? "" : checked.error().full(), c.error);
  }
}

}  // namespace
}  // namespace quenvale::backup::archive::zip
