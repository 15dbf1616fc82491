// Ed25519 through EVP_PKEY: one-shot EVP_DigestSign/EVP_DigestVerify with no
// digest (Ed25519 hashes internally), PEM through memory BIOs.
#include "trust/ed25519_key.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mirrowpine_manifest/digest.hpp>
#include <vector>

namespace mirrowpine_manifest::sign {

// Generates, loads and uses Ed25519 keys through OpenSSL, whose handles sit in smart pointers that
// free them on each return path. Loading from PEM follows one order: bound the text, parse it,
// check the key type, derive the id, and only then build the key object, so a PrivateKey or
// PublicKey starts out with an Ed25519 key and its id. Signing and verifying create a fresh digest
// context per call and leave the key object unchanged.
void detail::PkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

namespace {

using detail::PkeyPtr;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Reports an OpenSSL failure and empties OpenSSL's error queue, so that a
// stale entry never shows up in a later, unrelated failure.
std::unexpected<std::string> openssl_failure(std::string what) {
  ERR_clear_error();
  return std::unexpected(std::move(what));
}

// Refuses the password prompt OpenSSL would otherwise show for an
// encrypted private key.
int no_password(char*, int, int, void*) { return -1; }

// The BIO reads the caller's bytes without copying them, so text must outlive it. The length must
// also fit an int; from_pem limits the size before it parses.
BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Null covers a failed allocation, text that is no private key and an encrypted one, whose
// password callback returns -1. Key types other than Ed25519 still get through here;
// require_ed25519 turns them away.
PkeyPtr read_private(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr);
}

PkeyPtr read_public(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  return PkeyPtr(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, no_password, nullptr) : nullptr);
}

std::expected<void, std::string> require_ed25519(const PkeyPtr& key) {
  if (EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519) return {};
  const char* name = EVP_PKEY_get0_type_name(key.get());
  return std::unexpected(std::string("not an Ed25519 key (it is ") + (name ? name : "unknown") +
                         ")");
}

// i2d_PUBKEY encodes just the public half, even from a private key, so both halves of a pair get
// the same id: the leading bytes of the SHA-256 of that encoding.
std::expected<std::string, std::string> key_id_of(const PkeyPtr& key) {
  unsigned char* der = nullptr;
  // A null der makes OpenSSL allocate the buffer, which OPENSSL_free must release once the digest
  // is taken.
  const int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0) return openssl_failure("cannot encode the public key");
  const Sha256Digest digest = sha256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return hex_lower(std::span(digest).first(KEY_ID_CHARS / 2));
}

std::string public_pem_of(const PkeyPtr& key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before the BIO is freed on
  // return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string private_pem_of(const PkeyPtr& key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, the form read_private can load without a password.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// OpenSSL wants a valid pointer even for an empty message.
const unsigned char* message_pointer(std::span<const std::uint8_t> message) {
  static constexpr unsigned char EMPTY = 0;
  return message.empty() ? &EMPTY : message.data();
}

}  // namespace

std::expected<KeyPairPem, std::string> generate_key_pair() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return openssl_failure("cannot generate an Ed25519 key");
  KeyPairPem pair{private_pem_of(key), public_pem_of(key)};
  if (pair.private_pem.empty() || pair.public_pem.empty())
    return openssl_failure("cannot write the new key as PEM");
  return pair;
}

PrivateKey::PrivateKey(PkeyPtr key, std::string key_id)
    : key_(std::move(key)), key_id_(std::move(key_id)) {}

std::expected<PrivateKey, std::string> PrivateKey::from_pem(std::string_view pem) {
  if (pem.size() > MAX_KEY_PEM_BYTES) return std::unexpected(std::string("too long for a key"));
  PkeyPtr key = read_private(pem);
  if (!key) {
    // Clears the errors of the first attempt, then tries the text as a public key merely to give a
    // more exact message; the text is refused either way.
    ERR_clear_error();
    if (read_public(pem)) return openssl_failure("a public key where a private key is needed");
    return openssl_failure("no unencrypted PEM private key");
  }
  auto ed25519 = require_ed25519(key);
  if (!ed25519) return std::unexpected(ed25519.error());
  auto id = key_id_of(key);
  if (!id) return std::unexpected(id.error());
  return PrivateKey(std::move(key), std::move(*id));
}

// The import call fixes the key type, so require_ed25519 is not needed, and the span's type fixes
// the length at 32 bytes.
std::expected<PrivateKey, std::string> PrivateKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return openssl_failure("cannot import the Ed25519 secret");
  auto id = key_id_of(key);
  if (!id) return std::unexpected(id.error());
  return PrivateKey(std::move(key), std::move(*id));
}

std::string PrivateKey::public_pem() const { return public_pem_of(key_); }

std::expected<Ed25519Signature, std::string> PrivateKey::sign(
    std::span<const std::uint8_t> message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Ed25519Signature signature{};
  // Going in, the buffer's capacity; coming out, the bytes written, which must fill the signature
  // exactly.
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message_pointer(message),
                     message.size()) != 1 ||
      length != signature.size())
    return openssl_failure("Ed25519 signing failed");
  return signature;
}

PublicKey::PublicKey(PkeyPtr key, std::string key_id)
    : key_(std::move(key)), key_id_(std::move(key_id)) {}

std::expected<PublicKey, std::string> PublicKey::from_pem(std::string_view pem) {
  if (pem.size() > MAX_KEY_PEM_BYTES) return std::unexpected(std::string("too long for a key"));
  PkeyPtr key = read_public(pem);
  if (!key) {
    ERR_clear_error();
    // Tries the opposite kind, as PrivateKey::from_pem does, so that a swapped key is named as
    // such.
    if (read_private(pem)) return openssl_failure("a private key where a public key is needed");
    return openssl_failure("no PEM public key");
  }
  auto ed25519 = require_ed25519(key);
  if (!ed25519) return std::unexpected(ed25519.error());
  auto id = key_id_of(key);
  if (!id) return std::unexpected(id.error());
  return PublicKey(std::move(key), std::move(*id));
}

// Derives the id from the same DER form as from_pem, so a key gets one id whichever way it is
// loaded.
std::expected<PublicKey, std::string> PublicKey::from_raw(std::span<const std::uint8_t, 32> raw) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key) return openssl_failure("cannot import the Ed25519 public key");
  auto id = key_id_of(key);
  if (!id) return std::unexpected(id.error());
  return PublicKey(std::move(key), std::move(*id));
}

std::array<std::uint8_t, 32> PublicKey::raw() const {
  std::array<std::uint8_t, 32> raw{};
  std::size_t length = raw.size();
  // Cannot fail for an Ed25519 key, which every PublicKey holds.
  EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
  return raw;
}

// False covers a mismatch and an OpenSSL failure alike; the caller cannot tell them apart.
bool PublicKey::verify(std::span<const std::uint8_t> message,
                       const Ed25519Signature& signature) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool valid =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message_pointer(message),
                       message.size()) == 1;
  // A rejected signature can leave entries in the error queue, which would otherwise surface in a
  // later failure.
  ERR_clear_error();
  return valid;
}

}  // namespace mirrowpine_manifest::sign
