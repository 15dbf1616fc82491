// SHA-256 and MD5 through OpenSSL's EVP interface.
#include "s3/digests.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "io/read_buffer.hpp"

namespace mirrowpine_manifest::tool::s3 {

namespace {

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, length);
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string md5_base64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  unsigned char encoded[64];
  const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
}

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  return hex(digest, length);
}

namespace {

// A digest under way (SHA-256 unless told otherwise), in an EVP context.
class DigestContext {
 public:
  explicit DigestContext(const EVP_MD* kind = EVP_sha256())
      : kind_(kind), context_(EVP_MD_CTX_new()) {
    restart();
  }
  bool ready() const { return ready_; }
  void restart() {
    ready_ = context_ && EVP_DigestInit_ex(context_.get(), kind_, nullptr) == 1;
  }
  void update(const unsigned char* bytes, std::size_t length) {
    ready_ = ready_ && EVP_DigestUpdate(context_.get(), bytes, length) == 1;
  }
  std::string finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ready_ = ready_ && EVP_DigestFinal_ex(context_.get(), digest, &length) == 1;
    return hex(digest, length);
  }

 private:
  const EVP_MD* kind_;
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
  bool ready_ = false;
};

// Reads `length` bytes of `fd` from `offset` in pieces of at most 1 MiB,
// each to `piece`, none of them across a multiple of `boundary` bytes.
template <typename Piece>
Result<void> read_pieces(int fd, std::uint64_t offset, std::uint64_t length,
                         std::uint64_t boundary, Piece&& piece) {
  constexpr std::size_t BUFFER_BYTES = 1 << 20;
  const ReadBuffer mapped(BUFFER_BYTES);
  unsigned char* const buffer = mapped.bytes().data();
  while (length > 0) {
    const std::uint64_t to_boundary = boundary - offset % boundary;
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>({length, BUFFER_BYTES, to_boundary}));
    const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return fail(ErrorKind::local, got < 0 ? std::strerror(errno) : "the file ended early");
    }
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
    piece(buffer, static_cast<std::size_t>(got), offset);
  }
  return {};
}

Result<std::string> file_digest_hex(const EVP_MD* kind, int fd, std::uint64_t offset,
                                    std::uint64_t length) {
  DigestContext whole(kind);
  auto read = read_pieces(fd, offset, length, std::max<std::uint64_t>(length, 1),
                          [&](const unsigned char* bytes, std::size_t got, std::uint64_t) {
                            whole.update(bytes, got);
                          });
  if (!read) return std::unexpected(read.error());
  std::string digest = whole.finish_hex();
  if (!whole.ready()) return fail(ErrorKind::local, "the digest of a file failed");
  return digest;
}

}  // namespace

Result<std::string> file_sha256_hex(int fd, std::uint64_t offset, std::uint64_t length) {
  return file_digest_hex(EVP_sha256(), fd, offset, length);
}

Result<std::string> file_md5_hex(int fd, std::uint64_t offset, std::uint64_t length) {
  return file_digest_hex(EVP_md5(), fd, offset, length);
}

Result<PartDigests> file_part_sha256_hex(int fd, std::uint64_t size, std::uint64_t part_bytes) {
  DigestContext whole;
  DigestContext part;
  PartDigests digests;
  auto read = read_pieces(fd, 0, size, part_bytes,
                          [&](const unsigned char* bytes, std::size_t got, std::uint64_t end) {
                            whole.update(bytes, got);
                            part.update(bytes, got);
                            if (end % part_bytes != 0 && end != size) return;
                            digests.parts.push_back(part.finish_hex());
                            part.restart();
                          });
  if (!read) return std::unexpected(read.error());
  digests.whole = whole.finish_hex();
  if (!whole.ready() || !part.ready()) return fail(ErrorKind::local, "the SHA-256 digest failed");
  return digests;
}

}  // namespace mirrowpine_manifest::tool::s3
