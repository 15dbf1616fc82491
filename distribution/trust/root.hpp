// The root of trust: a signed document naming the keys that may sign the
// next root (root keys) and the keys that may sign releases (release keys),
// each set with its threshold, a version and an expiry.  Version 1 is
// valid when a threshold of its own root keys sign it; version N+1 when a
// threshold of its own root keys and a threshold of version N's root keys
// sign it.  Documents come from origins, so reading caps sizes and counts
// and checks every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trust/ed25519_key.hpp"
#include "trust/timestamp.hpp"

namespace mirrowpine_manifest::sign {

inline constexpr std::string_view ROOT_FORMAT = "mirrowpine-manifest-root-v1";
inline constexpr std::size_t MAX_ROOT_DOCUMENT_BYTES = 32 * 1024;
inline constexpr std::size_t MAX_ROOT_KEYS = 16;     // in each of the two sets
inline constexpr std::size_t MAX_ROOT_SIGNATURES = 2 * MAX_ROOT_KEYS;
inline constexpr std::uint64_t MAX_ROOT_VERSION = 1'000'000'000;

// Keys with the number of them that must sign.  Copies hold keys of their own.
struct KeySet {
  std::vector<PublicKey> keys;  // distinct
  std::size_t threshold = 1;    // 1 to keys.size()

  KeySet() = default;
  KeySet(std::vector<PublicKey> keys_, std::size_t threshold_)
      : keys(std::move(keys_)), threshold(threshold_) {}
  KeySet(const KeySet& other);
  KeySet& operator=(const KeySet& other);
  KeySet(KeySet&&) noexcept = default;
  KeySet& operator=(KeySet&&) noexcept = default;
};

struct RootSignature {
  std::string key_id;
  Ed25519Signature signature{};
};

struct Root {
  std::uint64_t version = 1;  // 0 only for root_of_keys
  Instant expires = Instant::max();
  KeySet root;
  KeySet release;
  std::vector<RootSignature> signatures;
};

// A copy of `key` (keys hold an OpenSSL handle and only move).
PublicKey copy_key(const PublicKey& key);

// Keys given one by one, as trusted keys were before roots: version 0,
// never expiring, the keys both as root and as release keys, threshold one.
// A root version 1 signed by one of them is followed from it.
Root root_of_keys(std::span<const PublicKey> keys);

// The root in `document`, or why it is malformed (the message names the
// field, never echoes its value).  Its signatures are not checked here.
std::expected<Root, std::string> parse_root(std::span<const std::uint8_t> document);

// The JSON text of `root`, ending in a newline.
std::string write_root(const Root& root);

// The bytes every signature of the root covers: the length-prefixed fields
//   ROOT_FORMAT, version, expires, root threshold, number of root keys,
//   each root key (64 hex characters of its raw form), release threshold,
//   number of release keys, each release key
// (lengths and numbers as decimal text).
std::vector<std::uint8_t> root_signed_message(const Root& root);

// Whether a set's threshold and keys are sound: 1 <= threshold <= keys,
// at most MAX_ROOT_KEYS, no key twice.
std::expected<void, std::string> check_key_set(const KeySet& set, std::string_view name);

// Adds `key`'s signature to `root`, replacing one it made before.
std::expected<void, std::string> add_root_signature(Root& root, const PrivateKey& key);

// The key ids of `signers` that made a valid signature on `root`, each once.
std::vector<std::string> root_signers(const Root& root, const KeySet& signers);

// The key ids of `keys`, comma separated.
std::string key_ids_text(std::span<const PublicKey> keys);

}  // namespace mirrowpine_manifest::sign
