// Root documents through nlohmann::json, used only with its non-throwing
// parse and with every member's type checked before access.
#include "trust/root.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <mirrowpine_manifest/digest.hpp>

#include "trust/signature_document.hpp"

namespace mirrowpine_manifest::sign {

namespace {

using nlohmann::json;

// Turns root documents into Root values and back, and makes and counts the signatures on them.
// parse_root reads one field after another and stops at the first bad one; read_key_set ends with
// the same check_key_set that callers use on sets built in memory. Signatures cover the bytes of
// root_signed_message, not the JSON text, so write_root may lay a document out afresh without
// spoiling them. A changed version, expiry, key or threshold does leave earlier signatures
// invalid.
std::unexpected<std::string> bad(std::string_view field, std::string_view wanted) {
  return std::unexpected(fmt::format("\"{}\" is missing or is not {}", field, wanted));
}

std::expected<std::uint64_t, std::string> read_number(const json& object, const char* field,
                                                      std::uint64_t low, std::uint64_t high) {
  const auto it = object.find(field);
  // The order matters: get runs only after the type test, since nlohmann throws on a wrong type.
  // Negative numbers and fractions such as 3.0 are not unsigned integers to the parser, so they
  // are refused too.
  if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() < low ||
      it->get<std::uint64_t>() > high)
    return bad(field, fmt::format("a whole number from {} to {}", low, high));
  return it->get<std::uint64_t>();
}

std::expected<KeySet, std::string> read_key_set(const json& root, const char* keys_field,
                                                const char* threshold_field) {
  const auto list = root.find(keys_field);
  if (list == root.end() || !list->is_array() || list->empty() || list->size() > MAX_ROOT_KEYS)
    return bad(keys_field, fmt::format("an array of 1 to {} keys", MAX_ROOT_KEYS));
  KeySet set;
  for (const json& item : *list) {
    // An item that is no string, or is bad hex, leaves raw empty, and the empty error then takes
    // the place of a key, so both end in the same message as bytes that from_raw rejects.
    auto raw = item.is_string() ? bytes32_from_hex(item.get<std::string>()) : std::nullopt;
    auto key = raw ? PublicKey::from_raw(*raw) : std::unexpected(std::string());
    if (!key) return bad(keys_field, "a list of raw Ed25519 public keys, 64 hex characters each");
    set.keys.push_back(std::move(*key));
  }
  // Read after the keys because their count is the upper bound: with 3 keys, thresholds 1 to 3
  // pass and 4 is refused.
  auto threshold = read_number(root, threshold_field, 1, set.keys.size());
  if (!threshold) return std::unexpected(threshold.error());
  set.threshold = static_cast<std::size_t>(*threshold);
  if (auto sound = check_key_set(set, keys_field); !sound) return std::unexpected(sound.error());
  return set;
}

// An empty array is accepted, as a freshly made root has no signatures yet. Repeated key ids are
// kept here and counted once by root_signers.
std::expected<std::vector<RootSignature>, std::string> read_signatures(const json& root) {
  const auto list = root.find("signatures");
  if (list == root.end() || !list->is_array() || list->size() > MAX_ROOT_SIGNATURES)
    return bad("signatures", fmt::format("an array of at most {} signatures", MAX_ROOT_SIGNATURES));
  std::vector<RootSignature> signatures;
  for (const json& item : *list) {
    // An item that is not an object yields end() for both members, so the test below refuses it
    // without dereferencing either iterator.
    const auto key_id = item.is_object() ? item.find("key_id") : item.end();
    const auto text = item.is_object() ? item.find("signature") : item.end();
    if (key_id == item.end() || !key_id->is_string() ||
        !is_lower_hex(key_id->get<std::string>(), KEY_ID_CHARS) || text == item.end() ||
        !text->is_string())
      return bad("signatures", "a list of {\"key_id\", \"signature\"} objects");
    auto signature = signature_from_base64(text->get<std::string>());
    if (!signature) return bad("signatures", "a list of signatures in canonical base64");
    signatures.push_back({key_id->get<std::string>(), *signature});
  }
  return signatures;
}

json keys_json(const KeySet& set) {
  json keys = json::array();
  for (const PublicKey& key : set.keys) keys.push_back(hex_lower(key.raw()));
  return keys;
}

// The key count goes before the keys, so a key moved from the root set to the release set changes
// the message even when the sequence of keys is the same.
void append_key_set(std::vector<std::uint8_t>& message, const KeySet& set) {
  append_field(message, std::to_string(set.threshold));
  append_field(message, std::to_string(set.keys.size()));
  for (const PublicKey& key : set.keys) append_field(message, hex_lower(key.raw()));
}

}  // namespace

PublicKey copy_key(const PublicKey& key) {
  // Importing the raw form of a key that was imported before cannot fail.
  return std::move(PublicKey::from_raw(key.raw()).value());
}

KeySet::KeySet(const KeySet& other) : threshold(other.threshold) {
  for (const PublicKey& key : other.keys) keys.push_back(copy_key(key));
}

KeySet& KeySet::operator=(const KeySet& other) {
  // Copies into a temporary and then uses the defaulted move assignment, so an exception while
  // copying leaves this set as it was.
  if (this != &other) *this = KeySet(other);
  return *this;
}

// Each set needs copies of its own because keys only move. The thresholds keep the default of 1,
// so with no keys given no root can ever reach them.
Root root_of_keys(std::span<const PublicKey> keys) {
  Root root;
  root.version = 0;
  for (const PublicKey& key : keys) {
    root.root.keys.push_back(copy_key(key));
    root.release.keys.push_back(copy_key(key));
  }
  return root;
}

std::expected<void, std::string> check_key_set(const KeySet& set, std::string_view name) {
  if (set.keys.empty() || set.keys.size() > MAX_ROOT_KEYS)
    return std::unexpected(fmt::format("{}: 1 to {} keys are needed", name, MAX_ROOT_KEYS));
  if (set.threshold < 1 || set.threshold > set.keys.size())
    return std::unexpected(fmt::format("{}: the threshold {} is not between 1 and the {} keys", name,
                                       set.threshold, set.keys.size()));
  // Compares each key with those before it, at most 120 pairs for 16 keys. A key named twice would
  // make a threshold of 2 over it unreachable, since root_signers counts an id once.
  for (std::size_t i = 0; i < set.keys.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (set.keys[i].key_id() == set.keys[j].key_id())
        return std::unexpected(fmt::format("{}: key {} is named twice", name, set.keys[i].key_id()));
  return {};
}

std::expected<Root, std::string> parse_root(std::span<const std::uint8_t> document) {
  if (document.size() > MAX_ROOT_DOCUMENT_BYTES)
    return std::unexpected(fmt::format("larger than {} bytes", MAX_ROOT_DOCUMENT_BYTES));
  const json object = json::parse(document.begin(), document.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object())
    return std::unexpected(std::string("not a JSON object"));
  const auto format = object.find("format");
  if (format == object.end() || !format->is_string() || format->get<std::string>() != ROOT_FORMAT)
    return bad("format", fmt::format("\"{}\"", ROOT_FORMAT));
  Root root;
  auto version = read_number(object, "version", 1, MAX_ROOT_VERSION);
  if (!version) return std::unexpected(version.error());
  root.version = *version;
  const auto expires = object.find("expires");
  auto instant = expires != object.end() && expires->is_string()
                     ? parse_timestamp(expires->get<std::string>())
                     : std::unexpected(std::string());
  if (!instant) return bad("expires", "a timestamp YYYY-MM-DDTHH:MM:SSZ");
  root.expires = *instant;
  auto root_keys = read_key_set(object, "root_keys", "root_threshold");
  if (!root_keys) return std::unexpected(root_keys.error());
  root.root = std::move(*root_keys);
  auto release_keys = read_key_set(object, "release_keys", "release_threshold");
  if (!release_keys) return std::unexpected(release_keys.error());
  root.release = std::move(*release_keys);
  auto signatures = read_signatures(object);
  if (!signatures) return std::unexpected(signatures.error());
  root.signatures = std::move(*signatures);
  return root;
}

std::string write_root(const Root& root) {
  json signatures = json::array();
  for (const RootSignature& signature : root.signatures)
    signatures.push_back({{"key_id", signature.key_id}, {"signature", base64_of(signature.signature)}});
  nlohmann::ordered_json document = {
      {"format", std::string(ROOT_FORMAT)},
      {"version", root.version},
      {"expires", format_timestamp(root.expires)},
      {"root_keys", keys_json(root.root)},
      {"root_threshold", root.root.threshold},
      {"release_keys", keys_json(root.release)},
      {"release_threshold", root.release.threshold},
      {"signatures", signatures},
  };
  return document.dump(2) + "\n";
}

// Sets one field order for signing and verifying alike: reordering or adding a field invalidates
// signatures already made. root.signatures stays out, so a signer can add to a root without
// affecting the others.
std::vector<std::uint8_t> root_signed_message(const Root& root) {
  std::vector<std::uint8_t> message;
  append_field(message, ROOT_FORMAT);
  append_field(message, std::to_string(root.version));
  append_field(message, format_timestamp(root.expires));
  append_key_set(message, root.root);
  append_key_set(message, root.release);
  return message;
}

std::expected<void, std::string> add_root_signature(Root& root, const PrivateKey& key) {
  auto signature = key.sign(root_signed_message(root));
  if (!signature) return std::unexpected(signature.error());
  // Comes after signing, so a failed sign keeps the old signature, and before the limit test, so a
  // key can sign again on a root that holds 32: its old one goes, 31 remain and the new one fits.
  std::erase_if(root.signatures, [&](const RootSignature& s) { return s.key_id == key.key_id(); });
  if (root.signatures.size() == MAX_ROOT_SIGNATURES)
    return std::unexpected(fmt::format("the root already holds {} signatures", MAX_ROOT_SIGNATURES));
  root.signatures.push_back({key.key_id(), *signature});
  return {};
}

std::vector<std::string> root_signers(const Root& root, const KeySet& signers) {
  const std::vector<std::uint8_t> message = root_signed_message(root);
  std::vector<std::string> valid;
  for (const RootSignature& signature : root.signatures) {
    // Only ids with a verified signature are skipped, so a bad signature does not block a later
    // good one under the same id, and two good ones still count once.
    if (std::ranges::find(valid, signature.key_id) != valid.end()) continue;
    const auto key = std::ranges::find(signers.keys, signature.key_id, &PublicKey::key_id);
    if (key != signers.keys.end() && key->verify(message, signature.signature))
      valid.push_back(signature.key_id);
  }
  return valid;
}

std::string key_ids_text(std::span<const PublicKey> keys) {
  std::vector<std::string> ids;
  for (const PublicKey& key : keys) ids.push_back(key.key_id());
  return join_ids(ids);
}

}  // namespace mirrowpine_manifest::sign
