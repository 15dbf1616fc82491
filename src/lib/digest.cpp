// SHA-256 over OpenSSL's libcrypto (which uses the CPU's SHA instructions where
// present) and the lowercase hexadecimal digest text.
//
// The digest algorithm is fetched once per process and each thread reuses one
// digest context, so a one-shot call costs no fetch and no new EVP_MD_CTX (the
// provider still allocates its small per-digest state on each start).
#include "mirrowpine_manifest/digest.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "lib/hex.hpp"

namespace mirrowpine_manifest {
namespace {

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

// The failures below need a broken OpenSSL installation or exhausted memory;
// no input can cause them.
[[noreturn]] void throw_unavailable() {
  throw std::runtime_error("OpenSSL could not compute SHA-256");
}

void check(int openssl_result) {
  if (openssl_result != 1) throw_unavailable();
}

// Fetched on first use and kept for the life of the process.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == nullptr) throw_unavailable();
  return algorithm;
}

ContextPtr new_context() {
  ContextPtr context(EVP_MD_CTX_new());
  if (!context) throw std::bad_alloc();
  return context;
}

void start(EVP_MD_CTX* context) { check(EVP_DigestInit_ex2(context, sha256_algorithm(), nullptr)); }

void feed(EVP_MD_CTX* context, std::span<const std::uint8_t> data) {
  check(EVP_DigestUpdate(context, data.data(), data.size()));
}

Sha256Digest conclude(EVP_MD_CTX* context) {
  Sha256Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context, digest.data(), &length));
  if (length != digest.size()) throw_unavailable();
  return digest;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  thread_local const ContextPtr context = new_context();
  start(context.get());
  feed(context.get(), data);
  return conclude(context.get());
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.size() * 2, '\0');
  char* out = text.data();
  for (const std::uint8_t byte : bytes) {
    *out++ = detail::kLowerHexDigits[byte >> 4];
    *out++ = detail::kLowerHexDigits[byte & 0xF];
  }
  return text;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_lower(sha256(data)); }

std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

struct Sha256::State {
  ContextPtr context = new_context();
};

Sha256::Sha256() : state_(std::make_unique<State>()) { start(state_->context.get()); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) { feed(state_->context.get(), data); }

Sha256Digest Sha256::finish() {
  const Sha256Digest digest = conclude(state_->context.get());
  start(state_->context.get());
  return digest;
}

}  // namespace mirrowpine_manifest
