/*
 * Computes SHA-256 digests as hex text over libcrypto's EVP interface. Both free functions run on
 * the Sha256 class: bytes go in through update, in as many pieces as the caller likes, and
 * finish_hex closes the message and starts a new one. The file variant feeds it fixed-size blocks,
 * so memory use does not grow with the file.
 */
#include "support/sha256.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/paths.hpp"

namespace quenvale::support {
namespace {

// Writes two digits per byte, high half first: 0xaf gives "af", and a 32-byte digest gives 64
// characters.
std::string to_hex(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0x0f];
  }
  return out;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

struct Sha256::Impl {
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx;
};

// libcrypto only fails these calls when out of memory; treat that like a
// failed allocation anywhere else.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it. A moved-from object
// has no Impl and may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), digest, &n) != 1) throw std::bad_alloc();
  // Ready for another message.
  EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr);
  return to_hex(digest, n);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    // Copied at once, because building the message could change errno.
    const int err = errno;
    return make_error(errno_text(err), errno_kind(err)).context("open " + paths::display(path));
  }
  Sha256 h;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    h.update({buf.data(), n});
    // A short block means end of file or an error, and only ferror tells them apart. A file of
    // exactly 65536 bytes takes a second read that returns 0.
    if (n < buf.size()) {
      if (std::ferror(f.get())) {
        const int err = errno;
        return make_error(errno_text(err), errno_kind(err)).context("read " + paths::display(path));
      }
      break;
    }
  }
  return h.finish_hex();
}

}  // namespace quenvale::support
