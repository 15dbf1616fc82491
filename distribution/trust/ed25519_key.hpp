// Ed25519 keys (RFC 8032) through OpenSSL's EVP interface: generating a key
// pair as PEM text, loading private keys (PKCS#8 PEM) and public keys
// (SubjectPublicKeyInfo PEM), key ids, signing and verifying bytes.
// No file access: keys come in and go out as text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace mirrowpine_manifest::sign {

using Ed25519Signature = std::array<std::uint8_t, 64>;

// A key id: the first 8 bytes of the SHA-256 of the public key's DER
// SubjectPublicKeyInfo, as 16 lowercase hexadecimal characters.
inline constexpr std::size_t KEY_ID_CHARS = 16;

// Longer PEM text is refused before OpenSSL sees it; an Ed25519 key in PEM
// takes about 120 bytes.
inline constexpr std::size_t MAX_KEY_PEM_BYTES = 16 * 1024;

struct KeyPairPem {
  std::string private_pem;  // PKCS#8, unencrypted
  std::string public_pem;   // SubjectPublicKeyInfo
};

// A fresh key pair from OpenSSL's random generator.
std::expected<KeyPairPem, std::string> generate_key_pair();

namespace detail {
struct PkeyFree {
  void operator()(evp_pkey_st* key) const;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;
}  // namespace detail

class PrivateKey {
 public:
  // The Ed25519 private key in `pem`.  Refuses, each with its own message: a
  // public key, a key of another algorithm, an encrypted key (no password is
  // ever asked for), text that holds no key or is longer than MAX_KEY_PEM_BYTES.
  static std::expected<PrivateKey, std::string> from_pem(std::string_view pem);
  // The private key whose 32-byte secret is `seed` (RFC 8032's form).
  static std::expected<PrivateKey, std::string> from_seed(std::span<const std::uint8_t, 32> seed);

  const std::string& key_id() const { return key_id_; }
  std::string public_pem() const;
  // The Ed25519 signature of `message` (any length).
  std::expected<Ed25519Signature, std::string> sign(std::span<const std::uint8_t> message) const;

 private:
  PrivateKey(detail::PkeyPtr key, std::string key_id);
  detail::PkeyPtr key_;
  std::string key_id_;
};

class PublicKey {
 public:
  // The Ed25519 public key in `pem`, with the same refusals as
  // PrivateKey::from_pem (a private key given here is refused too).
  static std::expected<PublicKey, std::string> from_pem(std::string_view pem);
  static std::expected<PublicKey, std::string> from_raw(std::span<const std::uint8_t, 32> raw);

  const std::string& key_id() const { return key_id_; }
  // The 32 bytes from_raw takes back.
  std::array<std::uint8_t, 32> raw() const;
  // True when `signature` is this key's signature of `message`.
  bool verify(std::span<const std::uint8_t> message, const Ed25519Signature& signature) const;

 private:
  PublicKey(detail::PkeyPtr key, std::string key_id);
  detail::PkeyPtr key_;
  std::string key_id_;
};

}  // namespace mirrowpine_manifest::sign
