/*
 * Checks the one-shot, incremental and file forms of SHA-256 against known digests and against
 * each other, then checks which step a file error names.
 */
#include "support/sha256.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "temp_dir.hpp"

namespace quenvale::support {
namespace {

constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")), kAbc);
  EXPECT_EQ(sha256_hex(std::string_view("")), kEmpty);
}

TEST(Sha256, IncrementalMatchesOneShotAndResets) {
  Sha256 h;
  const std::uint8_t a[] = {'a'}, bc[] = {'b', 'c'};
  h.update(a);
  h.update(bc);
  EXPECT_EQ(h.finish_hex(), kAbc);
  // Finishing resets the state, so a second call with no update in between gives the digest of
  // empty input.
  EXPECT_EQ(h.finish_hex(), kEmpty);
}

TEST(Sha256, FileAcrossSeveralBuffers) {
  test_support::TempDir dir;
  // Longer than one 64 KiB read and not a multiple of it.
  std::string content(200'000, '\0');
  // 200,000 bytes make three full reads and 3,392 bytes more. The pattern repeats every 251 bytes,
  // which does not divide 65,536, so the reads differ and a repeated or swapped buffer would
  // change the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  const auto file = dir.path() / "blob.bin";
  // The temporary stream closes at the end of the statement, so the content is on disk before
  // hashing.
  std::ofstream(file, std::ios::binary) << content;
  auto r = sha256_file_hex(file);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, sha256_hex(std::string_view(content)));

  const auto empty = dir.path() / "empty";
  std::ofstream(empty, std::ios::binary).flush();
  EXPECT_EQ(*sha256_file_hex(empty), kEmpty);
}

TEST(Sha256, FileErrorsNameTheStep) {
  test_support::TempDir dir;
  auto missing = sha256_file_hex(dir.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(missing.error().outermost(), "open " + (dir.path() / "nope").string());

  auto folder = sha256_file_hex(dir.path());  // opening works, reading fails
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().outermost(), "read " + dir.path().string());
}

}  // namespace
}  // namespace quenvale::support
