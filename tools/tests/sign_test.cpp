// Manifest signatures: Ed25519 against RFC 8032, keys in PEM, timestamps and
// durations, signing and the refusals of checking, rollback, key files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mirrowpine_manifest/digest.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "trust/duration.hpp"
#include "trust/ed25519_key.hpp"
#include "trust/key_files.hpp"
#include "trust/signature.hpp"
#include "trust/timestamp.hpp"

namespace {

using namespace mirrowpine_manifest::sign;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Instant at(std::string_view timestamp) { return parse_timestamp(timestamp).value(); }

TEST(Ed25519, Rfc8032Test1SignsAndVerifiesTheEmptyMessage) {
  const Bytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Bytes raw_public =
      from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes expected = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");

  const auto private_key = PrivateKey::from_seed(std::span<const std::uint8_t, 32>(seed));
  ASSERT_TRUE(private_key) << private_key.error();
  const auto signature = private_key->sign({});
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(Bytes(signature->begin(), signature->end()), expected);

  const auto public_key = PublicKey::from_raw(std::span<const std::uint8_t, 32>(raw_public));
  ASSERT_TRUE(public_key) << public_key.error();
  EXPECT_TRUE(public_key->verify({}, *signature));
  EXPECT_FALSE(public_key->verify(bytes_of("x"), *signature));
  // The public key derived from the secret, written as PEM, is RFC 8032's.
  const auto derived = PublicKey::from_pem(private_key->public_pem());
  ASSERT_TRUE(derived) << derived.error();
  EXPECT_EQ(derived->key_id(), public_key->key_id());
  EXPECT_EQ(public_key->key_id().size(), KEY_ID_CHARS);
}

std::string pem_of(EVP_PKEY* key, bool private_part, const EVP_CIPHER* cipher = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (private_part)
    PEM_write_bio_PrivateKey(bio, key, cipher, reinterpret_cast<const unsigned char*>("pw"),
                             cipher ? 2 : 0, nullptr, nullptr);
  else
    PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

TEST(Ed25519, GeneratedPairLoadsWithMatchingKeyIds) {
  const auto pair = generate_key_pair();
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(pair->private_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(pair->public_pem.starts_with("-----BEGIN PUBLIC KEY-----"));
  const auto private_key = PrivateKey::from_pem(pair->private_pem);
  const auto public_key = PublicKey::from_pem(pair->public_pem);
  ASSERT_TRUE(private_key && public_key);
  EXPECT_EQ(private_key->key_id(), public_key->key_id());
  const auto signature = private_key->sign(bytes_of("message"));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(public_key->verify(bytes_of("message"), *signature));
}

TEST(Ed25519, WrongKindsOfKeyAreRefusedEachWithItsReason) {
  const auto pair = generate_key_pair().value();
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(ec, nullptr);
  const std::string ec_private = pem_of(ec, true);
  const std::string ec_public = pem_of(ec, false);
  EVP_PKEY_free(ec);
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  const std::string encrypted = pem_of(ed, true, EVP_aes_128_cbc());
  EVP_PKEY_free(ed);

  EXPECT_EQ(PrivateKey::from_pem(pair.public_pem).error(), "a public key where a private key is needed");
  EXPECT_EQ(PublicKey::from_pem(pair.private_pem).error(), "a private key where a public key is needed");
  EXPECT_EQ(PrivateKey::from_pem(ec_private).error(), "not an Ed25519 key (it is EC)");
  EXPECT_EQ(PublicKey::from_pem(ec_public).error(), "not an Ed25519 key (it is EC)");
  EXPECT_EQ(PrivateKey::from_pem(encrypted).error(), "no unencrypted PEM private key");
  EXPECT_EQ(PrivateKey::from_pem("hello").error(), "no unencrypted PEM private key");
  EXPECT_EQ(PublicKey::from_pem("").error(), "no PEM public key");
  EXPECT_EQ(PublicKey::from_pem(std::string(MAX_KEY_PEM_BYTES + 1, 'A')).error(), "too long for a key");
}

TEST(Timestamp, StrictFormAndRealDatesOnly) {
  for (const char* valid : {"2026-12-15T13:55:00Z", "2024-02-29T23:59:59Z", "0000-01-01T00:00:00Z",
                            "9999-12-31T23:59:59Z", "1970-01-01T00:00:00Z"}) {
    const auto instant = parse_timestamp(valid);
    ASSERT_TRUE(instant) << valid;
    EXPECT_EQ(format_timestamp(*instant), valid);
  }
  EXPECT_EQ(parse_timestamp("1970-01-01T00:00:01Z")->time_since_epoch(), 1s);
  for (const char* invalid :
       {"2026-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-00-10T00:00:00Z", "2026-01-00T00:00:00Z", "2026-01-01T24:00:00Z",
        "2026-01-01T00:60:00Z", "2026-12-31T23:59:60Z", "2026-01-01t00:00:00Z",
        "2026-01-01T00:00:00z", "2026-01-01T00:00:00", "2026-01-01T00:00:00Z ",
        "2026-01-01 00:00:00Z", "+026-01-01T00:00:00Z", "2026-1-01T00:00:00Z",
        "2026-01-01T00:00:00.5Z", "2026-01-01T00:00:00+00:00", ""})
    EXPECT_FALSE(parse_timestamp(invalid)) << invalid;
}

TEST(Duration, UnitsAndRefusals) {
  EXPECT_EQ(parse_duration("30d").value(), std::chrono::days{30});
  EXPECT_EQ(parse_duration("12h").value(), 12h);
  EXPECT_EQ(parse_duration("90m").value(), 90min);
  EXPECT_EQ(parse_duration("3600s").value(), 3600s);
  EXPECT_EQ(parse_duration("36500d").value(), MAX_DURATION);
  for (const char* invalid : {"", "d", "30", "0d", "000s", "-1d", "+1d", "1.5h", "1w", "30D",
                              " 30d", "30d ", "36501d", "99999999999999999999999s", "1d2h"})
    EXPECT_FALSE(parse_duration(invalid)) << invalid;
}

// Two keys made once, and manifests with the given generated_at.
struct Keys {
  std::vector<PrivateKey> signing;
  std::vector<PublicKey> trusted;
};

const Keys& keys() {
  static const Keys made = [] {
    Keys k;
    for (int i = 0; i < 2; ++i) {
      const auto pair = generate_key_pair().value();
      k.signing.push_back(PrivateKey::from_pem(pair.private_pem).value());
      k.trusted.push_back(PublicKey::from_pem(pair.public_pem).value());
    }
    return k;
  }();
  return made;
}

Bytes manifest_text(std::string_view generated_at) {
  return bytes_of(R"({"format":1,"generated_at":")" + std::string(generated_at) +
                  R"(","files":[]})");
}

constexpr std::string_view GENERATED = "2026-12-01T00:00:00Z";
constexpr std::string_view EXPIRES = "2026-12-31T00:00:00Z";

std::string signed_document(const Bytes& manifest, std::string_view generated_at,
                            std::span<const PrivateKey> by, std::string_view expires = EXPIRES,
                            std::vector<CatalogPin> catalogs = {}) {
  const auto entries = sign_manifest({manifest, generated_at, at(expires), std::move(catalogs)}, by);
  EXPECT_TRUE(entries) << entries.error();
  return write_signature_document(entries.value());
}

// One check of `manifest` against `document` as a client on 2026-12-15 does it.
struct Case {
  std::string name;
  std::optional<std::string> document;
  Bytes manifest = manifest_text(GENERATED);
  std::string_view manifest_generated_at = GENERATED;
  std::span<const PublicKey> trusted = std::span(keys().trusted).first(1);
  Instant now = at("2026-12-15T00:00:00Z");
  std::uint32_t manifest_version = 1;
  std::vector<std::string> catalog_urls = {};
};

std::expected<AcceptedSignature, Refusal> run(const Case& c) {
  std::optional<std::span<const std::uint8_t>> document;
  if (c.document)
    document = std::span(reinterpret_cast<const std::uint8_t*>(c.document->data()), c.document->size());
  return check_signature({.document = document,
                          .manifest = c.manifest,
                          .manifest_generated_at = c.manifest_generated_at,
                          .manifest_version = c.manifest_version,
                          .catalog_urls = c.catalog_urls,
                          .trusted = c.trusted,
                          .now = c.now});
}

// The document with `edit` applied to its first entry, written again.
std::string edited(const std::string& document, const std::function<void(SignatureEntry&)>& edit) {
  auto entries = parse_signature_document(bytes_of(document)).value();
  edit(entries.front());
  return write_signature_document(entries);
}

TEST(SignatureCheck, SignedManifestIsAccepted) {
  const Bytes manifest = manifest_text(GENERATED);
  const std::string document = signed_document(manifest, GENERATED, std::span(keys().signing).first(1));
  const auto accepted = run({.name = "good", .document = document});
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->key_id, keys().trusted[0].key_id());
  EXPECT_EQ(accepted->manifest_sha256, mirrowpine_manifest::sha256_hex(manifest));
  EXPECT_EQ(accepted->generated_at, at(GENERATED));
  EXPECT_EQ(accepted->expires, at(EXPIRES));
  // Writing what was read gives the same text back.
  EXPECT_EQ(write_signature_document(parse_signature_document(bytes_of(document)).value()), document);
}

// The example of docs/signatures.md, computed apart from this code (the
// signed byte string built by a script, signed by the openssl command) with
// RFC 8032's test 1 key: the same key id and signature, byte for byte.
TEST(SignatureCheck, DocumentedExampleIsReproducedExactly) {
  const Bytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::vector<PrivateKey> key;
  key.push_back(PrivateKey::from_seed(std::span<const std::uint8_t, 32>(seed)).value());
  EXPECT_EQ(key[0].key_id(), "06e3fd8fda29bb60");
  const Bytes manifest = manifest_text(GENERATED);
  ASSERT_EQ(manifest.size(), 61u);
  const std::vector<CatalogPin> pins = {
      {"manifest/zed.bin", 12, mirrowpine_manifest::sha256_hex(std::string_view("zed catalog\n"))}};
  const std::string document = signed_document(manifest, GENERATED, key, EXPIRES, pins);
  EXPECT_NE(document.find("\"signature\": \"PXcROv4KqtxqOmOTtlmTKIn3gcnEZj9ormFMtXHQjLqfGo0QlPnEs"
                          "bdanHqH04suyLMLnCY+H1ueT9hcVVWBBw==\""),
            std::string::npos)
      << document;
  EXPECT_EQ(signed_message(parse_signature_document(bytes_of(document)).value().front()).size(),
            317u);
  // The same key's signature of the earlier form, which pins no catalog,
  // still verifies for a version-1 manifest.
  const std::string old_form = R"({"format":"mirrowpine-manifest-signature-v1","signatures":[{
    "key_id":"06e3fd8fda29bb60",
    "manifest_sha256":"974714e652c7b06cdb1d022a05601992982350152cf95711fe3e63d46a863d29",
    "manifest_size":61,"generated_at":"2026-12-01T00:00:00Z","expires":"2026-12-31T00:00:00Z",
    "signature":"m/a8z7XqD17vIh73se1EQEhds/z8sgW9ceIC8/7F/mMWRPN68h2Y8u/hfHwAOgCjbxpj1uHvjiVHzQr0UlcMAw=="}]})";
  std::vector<PublicKey> trusted;
  trusted.push_back(PublicKey::from_pem(key[0].public_pem()).value());
  EXPECT_TRUE(run({.name = "old form", .document = old_form, .trusted = trusted}));
}

TEST(SignatureCheck, EachRefusalHasItsKind) {
  const auto& k = keys();
  const Bytes manifest = manifest_text(GENERATED);
  const std::string good = signed_document(manifest, GENERATED, std::span(k.signing).first(1));
  Bytes flipped_manifest = manifest;
  flipped_manifest[3] ^= 0x01;
  const Bytes newer_manifest = manifest_text("2026-12-02T00:00:00Z");

  const std::vector<std::pair<Case, RefusalKind>> table = {
      {{.name = "unsigned", .document = std::nullopt}, RefusalKind::missing},
      {{.name = "untrusted key", .document = good, .trusted = std::span(k.trusted).last(1)},
       RefusalKind::untrusted_key},
      {{.name = "no trusted key at all", .document = good, .trusted = {}}, RefusalKind::untrusted_key},
      {{.name = "flipped bit in the manifest", .document = good, .manifest = flipped_manifest},
       RefusalKind::manifest_changed},
      {{.name = "flipped bit in the signature",
        .document = edited(good, [](SignatureEntry& e) { e.signature[17] ^= 0x20; })},
       RefusalKind::bad_signature},
      {{.name = "expiry extended by the mirror",
        .document = edited(good, [](SignatureEntry& e) { e.expires += std::chrono::days{365}; })},
       RefusalKind::bad_signature},
      {{.name = "key id swapped for another trusted key",
        .document = edited(good, [&](SignatureEntry& e) { e.key_id = k.trusted[1].key_id(); }),
        .trusted = k.trusted},
       RefusalKind::bad_signature},
      {{.name = "mismatched pair: signature of the next manifest",
        .document = signed_document(newer_manifest, "2026-12-02T00:00:00Z", std::span(k.signing).first(1))},
       RefusalKind::manifest_changed},
      {{.name = "generated_at other than the manifest's", .document = good,
        .manifest_generated_at = "2026-12-01T00:00:01Z"},
       RefusalKind::wrong_generated_at},
      {{.name = "expired beyond the clock skew", .document = good,
        .now = at(EXPIRES) + DEFAULT_CLOCK_SKEW + 1s},
       RefusalKind::expired},
  };
  for (const auto& [c, kind] : table) {
    const auto result = run(c);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, kind) << c.name << ": " << result.error().message;
    EXPECT_FALSE(result.error().message.empty());
  }
  EXPECT_TRUE(run({.name = "expired within the skew", .document = good,
                   .now = at(EXPIRES) + DEFAULT_CLOCK_SKEW}));
}

TEST(SignatureCheck, HostileDocumentsAreMalformed) {
  const Bytes manifest = manifest_text(GENERATED);
  const std::string good = signed_document(manifest, GENERATED, std::span(keys().signing).first(1));
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string entry = good.substr(good.find("    {"), good.find("    }") + 5 - good.find("    {"));
  std::string seventeen = R"({"format":"mirrowpine-manifest-signature-v1","signatures":[)";
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + entry;
  seventeen += "]}";
  std::string padded = good;
  padded.insert(1, MAX_SIGNATURE_DOCUMENT_BYTES, ' ');
  const std::string signature = good.substr(good.find("\"signature\": \"") + 14, 88);
  // The last character before "==" carries 4 unused bits, zero in the
  // canonical form: the next character of the alphabet sets one of them.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string noncanonical = signature;
  noncanonical[85] = alphabet[alphabet.find(signature[85]) + 1];

  const std::vector<std::pair<std::string, std::string>> table = {
      {"empty", ""},
      {"not JSON", "signature"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"an array", "[]"},
      {"other format", replaced("signature-v2", "signature-v3")},
      {"catalogs missing", replaced("\"catalogs\"", "\"pins\"")},
      {"catalogs not an array", replaced("\"catalogs\": []", "\"catalogs\": {}")},
      {"catalog without a digest",
       replaced("\"catalogs\": []", R"("catalogs": [{"url": "c.bin", "size": 1}])")},
      {"catalog with an empty URL",
       replaced("\"catalogs\": []", R"("catalogs": [{"url": "", "size": 1, "sha256": ")" +
                                        std::string(64, 'a') + "\"}]")},
      {"catalogs out of order",
       replaced("\"catalogs\": []", R"("catalogs": [{"url": "b", "size": 1, "sha256": ")" +
                                        std::string(64, 'a') +
                                        R"("}, {"url": "a", "size": 1, "sha256": ")" +
                                        std::string(64, 'a') + "\"}]")},
      {"no signatures", R"({"format":"mirrowpine-manifest-signature-v1"})"},
      {"empty signatures", R"({"format":"mirrowpine-manifest-signature-v1","signatures":[]})"},
      {"signatures not an array", R"({"format":"mirrowpine-manifest-signature-v1","signatures":{}})"},
      {"entry not an object", R"({"format":"mirrowpine-manifest-signature-v1","signatures":[1]})"},
      {"too many signatures", seventeen},
      {"larger than the cap", padded},
      {"nested deeply", std::string(30000, '[') + std::string(30000, ']')},
      {"key id in capitals", replaced("\"key_id\": \"", "\"key_id\": \"A")},
      {"key id missing", replaced("\"key_id\"", "\"key\"")},
      {"digest too short", replaced("\"manifest_sha256\": \"", "\"manifest_sha256\": \"0")},
      {"negative size", replaced("\"manifest_size\": ", "\"manifest_size\": -")},
      {"size as text", replaced("\"manifest_size\": ", "\"manifest_size\": \"1\", \"x\": ")},
      {"size with a fraction", replaced(",\n      \"generated_at\"", ".5,\n      \"generated_at\"")},
      {"size beyond 64 bits", replaced("\"manifest_size\": ", "\"manifest_size\": 99999999999999999999")},
      {"date that does not exist", replaced(std::string(GENERATED), "2026-11-31T00:00:00Z")},
      {"expiry not a timestamp", replaced(std::string(EXPIRES), "tomorrow")},
      {"signature short", replaced(signature, signature.substr(4))},
      {"signature not canonical", replaced(signature, noncanonical)},
      {"signature as a number", replaced("\"" + signature + "\"", "7")},
      {"invalid UTF-8", replaced("\"format\"", "\"\xff\xfe\"")},
  };
  for (const auto& [name, document] : table) {
    const auto result = run({.name = name, .document = document});
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, RefusalKind::malformed) << name << ": " << result.error().message;
  }
}

// A document of the earlier form: one entry by `key`, pinning no catalog.
std::string old_form_document(const Bytes& manifest, const PrivateKey& key) {
  SignatureEntry entry{1, key.key_id(), mirrowpine_manifest::sha256_hex(manifest), manifest.size(),
                       at(GENERATED), at(EXPIRES), {}, {}};
  entry.signature = key.sign(signed_message(entry)).value();
  std::string text = write_signature_document(std::span(&entry, 1));
  text.replace(text.find("signature-v2"), 12, "signature-v1");
  text.replace(text.find("\"catalogs\": [],"), 15, "");
  return text;
}

TEST(SignatureCheck, Version2ManifestsNeedTheirCatalogsPinned) {
  const auto& k = keys();
  const Bytes manifest = manifest_text(GENERATED);
  const std::string digest(64, 'c');
  const std::vector<CatalogPin> pins = {{"catalogs/b.bin", 20, digest}, {"catalogs/a.bin", 10, digest}};
  const std::string good =
      signed_document(manifest, GENERATED, std::span(k.signing).first(1), EXPIRES, pins);
  const std::vector<std::string> named = {"catalogs/a.bin", "catalogs/b.bin"};
  const auto accepted = run({.name = "pinned", .document = good, .manifest_version = 2,
                             .catalog_urls = named});
  ASSERT_TRUE(accepted) << accepted.error().message;
  ASSERT_EQ(accepted->catalogs.size(), 2u);
  EXPECT_EQ(accepted->catalogs[0], pins[1]);  // ascending by URL

  const std::string old_form = old_form_document(manifest, k.signing[0]);
  const std::vector<std::pair<Case, RefusalKind>> table = {
      {{.name = "old form on version 2", .document = old_form, .manifest_version = 2,
        .catalog_urls = named},
       RefusalKind::downgrade},
      {{.name = "an extra namespace", .document = good, .manifest_version = 2,
        .catalog_urls = {"catalogs/a.bin", "catalogs/b.bin", "catalogs/c.bin"}},
       RefusalKind::catalogs_unpinned},
      {{.name = "a catalog dropped", .document = good, .manifest_version = 2,
        .catalog_urls = {"catalogs/a.bin"}},
       RefusalKind::catalogs_unpinned},
      {{.name = "pins on a version-1 manifest", .document = good}, RefusalKind::catalogs_unpinned},
      {{.name = "a pin's digest swapped",
        .document = edited(good, [](SignatureEntry& e) { e.catalogs[0].sha256[0] = 'd'; }),
        .manifest_version = 2, .catalog_urls = named},
       RefusalKind::bad_signature},
      {{.name = "a pin's size changed",
        .document = edited(good, [](SignatureEntry& e) { e.catalogs[1].size = 21; }),
        .manifest_version = 2, .catalog_urls = named},
       RefusalKind::bad_signature},
  };
  for (const auto& [c, kind] : table) {
    const auto result = run(c);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, kind) << c.name << ": " << result.error().message;
  }
  // The old form stays good for version 1, whose manifest pins every object.
  EXPECT_TRUE(run({.name = "old form on version 1", .document = old_form}));
  // Only form-2 entries are carried over into a form-2 document.
  EXPECT_TRUE(entries_to_carry_over(bytes_of(old_form), manifest, manifest_text("2026-12-02T00:00:00Z"))
                  .empty());
  // Pins that cannot be signed.
  const auto one = std::span(k.signing).first(1);
  EXPECT_FALSE(sign_manifest({manifest, GENERATED, at(EXPIRES), {pins[0], pins[0]}}, one));
  EXPECT_FALSE(sign_manifest({manifest, GENERATED, at(EXPIRES), {{"", 1, digest}}}, one));
  EXPECT_FALSE(sign_manifest({manifest, GENERATED, at(EXPIRES), {{"c\xff.bin", 1, digest}}}, one));
}

TEST(SignatureCheck, KeyRotationAnyTrustedSignerSuffices) {
  const auto& k = keys();
  const Bytes manifest = manifest_text(GENERATED);
  const std::string both = signed_document(manifest, GENERATED, k.signing);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto accepted = run({.name = "rotation", .document = both,
                               .trusted = std::span(k.trusted).subspan(i, 1)});
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->key_id, k.trusted[i].key_id());
  }
  // An entry by a trusted key that fails does not hide a good one.
  const std::string first_broken = edited(both, [](SignatureEntry& e) { e.signature[0] ^= 1; });
  EXPECT_TRUE(run({.name = "one broken", .document = first_broken, .trusted = k.trusted}));
}

TEST(SignatureCheck, SigningRefusesBadRequests) {
  const auto& k = keys();
  const Bytes manifest = manifest_text(GENERATED);
  const std::span<const PrivateKey> one = std::span(k.signing).first(1);
  EXPECT_FALSE(sign_manifest({manifest, GENERATED, at(EXPIRES)}, {}));
  EXPECT_FALSE(sign_manifest({manifest, "2026-12-01", at(EXPIRES)}, one));
  EXPECT_FALSE(sign_manifest({manifest, GENERATED, at(GENERATED)}, one));
  // The same key twice.
  const auto pair = generate_key_pair().value();
  std::vector<PrivateKey> same;
  same.push_back(PrivateKey::from_pem(pair.private_pem).value());
  same.push_back(PrivateKey::from_pem(pair.private_pem).value());
  EXPECT_FALSE(sign_manifest({manifest, GENERATED, at(EXPIRES)}, same));
}

TEST(SignatureCheck, CarriedOverEntriesKeepBothManifestsVerifiableDuringTheSwap) {
  const auto& k = keys();
  const std::span<const PrivateKey> one = std::span(k.signing).first(1);
  const Bytes live = manifest_text(GENERATED);
  const std::string live_document = signed_document(live, GENERATED, one);
  const Bytes next = manifest_text("2026-12-02T00:00:00Z");
  auto entries = sign_manifest({next, "2026-12-02T00:00:00Z", at(EXPIRES)}, one).value();
  const auto carried = entries_to_carry_over(bytes_of(live_document), live, next);
  ASSERT_EQ(carried.size(), 1u);
  entries.insert(entries.end(), carried.begin(), carried.end());
  const std::string swap_document = write_signature_document(entries);

  EXPECT_TRUE(run({.name = "old manifest", .document = swap_document, .manifest = live}));
  EXPECT_TRUE(run({.name = "new manifest", .document = swap_document, .manifest = next,
                   .manifest_generated_at = "2026-12-02T00:00:00Z"}));
  // The next publish carries over only the entries of the manifest it replaces.
  EXPECT_EQ(entries_to_carry_over(bytes_of(swap_document), next, manifest_text("2026-12-03T00:00:00Z")).size(), 1u);
  EXPECT_TRUE(entries_to_carry_over(bytes_of(live_document), live, live).empty());
  EXPECT_TRUE(entries_to_carry_over(bytes_of("garbage"), live, next).empty());
}

// The document a sync or push writes before the manifest: the origin's, with
// the place's own entries for the manifest it serves, within the cap.
TEST(SignatureCheck, AnOverlappingDocumentSignsTheLiveAndTheNewManifest) {
  std::vector<PrivateKey> eight;
  for (std::size_t i = 0; i < MAX_SIGNING_KEYS; ++i)
    eight.push_back(PrivateKey::from_pem(generate_key_pair().value().private_pem).value());
  const Bytes live = manifest_text(GENERATED);
  const Bytes older = manifest_text("2026-11-01T00:00:00Z");
  const Bytes next = manifest_text("2026-12-02T00:00:00Z");
  const auto entries_of = [](const Bytes& manifest, std::string_view generated_at,
                             std::span<const PrivateKey> by) {
    return sign_manifest({manifest, generated_at, at(EXPIRES)}, by).value();
  };
  const auto text_of = [](const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  const auto one = std::span<const PrivateKey>(keys().signing).first(1);
  const std::string live_document = signed_document(live, GENERATED, one);
  const std::string next_document = signed_document(next, "2026-12-02T00:00:00Z", one);
  const std::string merged = text_of(
      overlapping_document(bytes_of(next_document), bytes_of(live_document), live, next));
  EXPECT_TRUE(run({.name = "live", .document = merged, .manifest = live}));
  EXPECT_TRUE(run({.name = "next", .document = merged, .manifest = next,
                   .manifest_generated_at = "2026-12-02T00:00:00Z"}));
  // The new document's own bytes when it has nothing to take.
  const std::string old_form = old_form_document(next, keys().signing[0]);
  for (const auto& [what, document, live_bytes] : std::vector<std::tuple<std::string, std::string, Bytes>>{
           {"the same manifest", next_document, next},
           {"the entries there already", merged, live},
           {"a form-1 document", old_form, live}}) {
    EXPECT_EQ(text_of(overlapping_document(bytes_of(document), bytes_of(live_document),
                                           live_bytes, next)),
              document)
        << what;
  }
  EXPECT_EQ(text_of(overlapping_document(bytes_of(next_document), bytes_of("garbage"), live, next)),
            next_document);
  // The roots the new document lists stay listed beside the carried entries.
  const std::string next_with_roots = write_signature_document(
      parse_signature_document(bytes_of(next_document)).value(), std::vector<std::uint64_t>{1, 2});
  const auto merged_with_roots =
      overlapping_document(bytes_of(next_with_roots), bytes_of(live_document), live, next);
  EXPECT_EQ(parse_root_listing(merged_with_roots).value(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(parse_signature_document(merged_with_roots).value().size(), 2u);
  // Full documents: the new manifest's entries and the live one's stay, the
  // new document's entries for an older manifest go.
  auto crowded = entries_of(next, "2026-12-02T00:00:00Z", eight);
  for (auto& entry : entries_of(older, "2026-11-01T00:00:00Z", eight)) crowded.push_back(entry);
  const std::string live_eight = write_signature_document(entries_of(live, GENERATED, eight));
  const auto kept = parse_signature_document(overlapping_document(
                                                 bytes_of(write_signature_document(crowded)),
                                                 bytes_of(live_eight), live, next))
                        .value();
  ASSERT_EQ(kept.size(), MAX_SIGNATURES);
  EXPECT_EQ(std::ranges::count(kept, mirrowpine_manifest::sha256_hex(next), &SignatureEntry::manifest_sha256), 8);
  EXPECT_EQ(std::ranges::count(kept, mirrowpine_manifest::sha256_hex(live), &SignatureEntry::manifest_sha256), 8);
}

// The cap a client reads the manifest under, once it has the document: set
// by genuine entries of trusted keys only.
TEST(SignatureCheck, OnlyAGenuineTrustedEntryPinsTheManifestSize) {
  const auto& k = keys();
  const Bytes manifest = manifest_text(GENERATED);
  const std::string good = signed_document(manifest, GENERATED, std::span(k.signing).first(1));
  const auto pinned = [&](const std::string& document) {
    return pinned_manifest_size(std::span<const std::uint8_t>(bytes_of(document)),
                                std::span(k.trusted).first(1));
  };
  EXPECT_EQ(pinned(good).value(), manifest.size());
  const std::string forged = edited(good, [](SignatureEntry& e) { e.manifest_size = 1u << 30; });
  EXPECT_EQ(pinned(forged).error().kind, RefusalKind::bad_signature);
  auto both = parse_signature_document(bytes_of(good)).value();
  both.push_back(parse_signature_document(bytes_of(forged)).value().front());
  EXPECT_EQ(pinned(write_signature_document(both)).value(), manifest.size());
  const std::string by_other = signed_document(manifest, GENERATED, std::span(k.signing).subspan(1, 1));
  EXPECT_EQ(pinned(by_other).error().kind, RefusalKind::untrusted_key);
  EXPECT_EQ(pinned_manifest_size(std::nullopt, k.trusted).error().kind, RefusalKind::missing);
}

TEST(Rollback, OlderOrSameTimeWithOtherContentIsRefused) {
  const ManifestVersion last{at("2026-12-10T00:00:00Z"), std::string(64, 'a')};
  EXPECT_TRUE(check_rollback(std::nullopt, last));
  EXPECT_TRUE(check_rollback(last, last));
  EXPECT_TRUE(check_rollback(last, {at("2026-12-10T00:00:01Z"), std::string(64, 'b')}));
  const auto older = check_rollback(last, {at("2026-12-09T23:59:59Z"), std::string(64, 'b')});
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind, RefusalKind::rollback);
  const auto same_time = check_rollback(last, {at("2026-12-10T00:00:00Z"), std::string(64, 'b')});
  ASSERT_FALSE(same_time);
  EXPECT_EQ(same_time.error().kind, RefusalKind::rollback);
}

TEST(Rollback, ReplayedOlderSignedManifestPassesTheSignatureButNotTheRollbackCheck) {
  const std::span<const PrivateKey> one = std::span(keys().signing).first(1);
  const Bytes old_manifest = manifest_text(GENERATED);
  const std::string old_document = signed_document(old_manifest, GENERATED, one);
  const Bytes new_manifest = manifest_text("2026-12-05T00:00:00Z");
  const std::string new_document = signed_document(new_manifest, "2026-12-05T00:00:00Z", one);

  const auto accepted_new = run({.name = "new", .document = new_document, .manifest = new_manifest,
                                 .manifest_generated_at = "2026-12-05T00:00:00Z"});
  ASSERT_TRUE(accepted_new);
  const auto replayed = run({.name = "replay", .document = old_document, .manifest = old_manifest});
  ASSERT_TRUE(replayed);
  const auto refused = check_rollback(ManifestVersion{accepted_new->generated_at, accepted_new->manifest_sha256},
                                      {replayed->generated_at, replayed->manifest_sha256});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RefusalKind::rollback);
}

// A fresh folder, removed at the end of the test.
class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "sign_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::filesystem::remove_all(folder_);
  }
  static std::string content(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
  }
  std::filesystem::path folder_;
  mode_t old_umask_ = 0;
};

TEST_F(KeyFiles, KeygenWritesAPairThatSignsAndVerifies) {
  const auto key = folder_ / "release";
  const auto key_id = create_key_files(key);
  ASSERT_TRUE(key_id) << key_id.error();
  EXPECT_EQ(mode(key), 0600u);
  EXPECT_EQ(mode(public_key_path(key)), 0644u);
  const auto private_key = load_private_key(key);
  const auto public_key = load_public_key(public_key_path(key));
  ASSERT_TRUE(private_key && public_key);
  EXPECT_EQ(private_key->key_id(), *key_id);
  EXPECT_EQ(public_key->key_id(), *key_id);
  const Bytes manifest = manifest_text(GENERATED);
  const std::string document =
      write_signature_document(sign_manifest({manifest, GENERATED, at(EXPIRES)},
                                             std::span(&*private_key, 1)).value());
  const auto accepted = run({.name = "files", .document = document, .trusted = std::span(&*public_key, 1)});
  EXPECT_TRUE(accepted);
  // Each loader refuses the other's file, naming it.
  EXPECT_TRUE(load_private_key(public_key_path(key)).error().starts_with(public_key_path(key).string()));
  EXPECT_FALSE(load_public_key(key));
}

TEST_F(KeyFiles, KeygenNeverReplacesAnExistingFile) {
  const auto key = folder_ / "release";
  ASSERT_TRUE(write_key_pair(key, generate_key_pair().value()));
  const std::string first = content(key);
  EXPECT_FALSE(write_key_pair(key, generate_key_pair().value()));
  EXPECT_EQ(content(key), first);

  // Only KEY.pub exists: nothing is written, KEY is not left behind.
  const auto other = folder_ / "other";
  std::ofstream(public_key_path(other)) << "kept";
  EXPECT_FALSE(write_key_pair(other, generate_key_pair().value()));
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_EQ(content(public_key_path(other)), "kept");

  // A symbolic link is not followed, even to a missing target.
  const auto link = folder_ / "link";
  std::filesystem::create_symlink(folder_ / "target", link);
  EXPECT_FALSE(write_key_pair(link, generate_key_pair().value()));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "target"));
}

TEST_F(KeyFiles, LoadingRefusesExposedPrivateKeysAndOversizedFiles) {
  const auto key = folder_ / "release";
  ASSERT_TRUE(create_key_files(key));
  std::filesystem::permissions(key, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_FALSE(load_private_key(key));
  EXPECT_TRUE(load_public_key(public_key_path(key)));

  const auto big = folder_ / "big.pub";
  std::ofstream(big) << std::string(MAX_KEY_PEM_BYTES + 1, 'A');
  EXPECT_FALSE(load_public_key(big));
  EXPECT_FALSE(load_public_key(folder_));
  EXPECT_FALSE(load_public_key(folder_ / "missing"));
}

TEST_F(KeyFiles, AFileOfTwoKeysAndAPublicKeyGivenToSignAreNamedForWhatTheyAre) {
  const auto first = folder_ / "first";
  const auto second = folder_ / "second";
  ASSERT_TRUE(create_key_files(first));
  ASSERT_TRUE(create_key_files(second));
  const auto both = folder_ / "both.pub";
  {
    std::ofstream out(both);
    out << std::ifstream(public_key_path(first)).rdbuf();
  }
  {
    std::ofstream out(both, std::ios::app);
    out << std::ifstream(public_key_path(second)).rdbuf();
  }
  const auto two = load_public_key(both);
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().find("more than one key"), std::string::npos) << two.error();
  // A public key given where the private one belongs is called a public key,
  // whatever its mode (0644 here).
  const auto public_as_private = load_private_key(public_key_path(first));
  ASSERT_FALSE(public_as_private);
  EXPECT_NE(public_as_private.error().find("a public key where a private key is needed"),
            std::string::npos)
      << public_as_private.error();
}

}  // namespace
