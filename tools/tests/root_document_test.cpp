// Root documents and the release threshold, in process: what a root reads
// as, what its signatures cover, which chains are followed, and how
// signatures by distinct keys are counted.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "trust/root.hpp"
#include "trust/root_chain.hpp"
#include "trust/signature.hpp"
#include "trust/signature_document.hpp"

namespace {

namespace sign = mirrowpine_manifest::sign;
using sign::RefusalKind;

// The 32 seed bytes are all the same value, so a seed number always gives the same key. Tests can
// thus name keys by small numbers, and equal numbers mean one and the same key.
sign::PrivateKey private_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return std::move(sign::PrivateKey::from_seed(bytes).value());
}

// Derived from the private key of the same seed, so public_key(n) verifies what private_key(n)
// signs.
sign::PublicKey public_key(std::uint8_t seed) {
  return std::move(sign::PublicKey::from_pem(private_key(seed).public_pem()).value());
}

sign::Instant at(const char* text) { return sign::parse_timestamp(text).value(); }

// A fixed clock keeps the results independent of the day the tests run. It lies after the manifest
// date of 2026-12-01 and before the signature expiry of 2027-06-01 and the root expiry of
// 2028-01-01.
const sign::Instant NOW = at("2027-01-01T00:00:00Z");

// A root of the keys made from `root_seeds` and `release_seeds`, signed by
// the keys made from `signers`.
sign::Root make_root(std::uint64_t version, std::vector<std::uint8_t> root_seeds, std::size_t root_k,
                     std::vector<std::uint8_t> release_seeds, std::size_t release_k,
                     std::vector<std::uint8_t> signers) {
  sign::Root root;
  root.version = version;
  root.expires = at("2028-01-01T00:00:00Z");
  for (std::uint8_t seed : root_seeds) root.root.keys.push_back(public_key(seed));
  root.root.threshold = root_k;
  for (std::uint8_t seed : release_seeds) root.release.keys.push_back(public_key(seed));
  root.release.threshold = release_k;
  // Signing comes last because the signatures cover the fields set above; a later change would
  // void them. EXPECT is used since ASSERT cannot appear in a function that returns a value.
  for (std::uint8_t seed : signers) EXPECT_TRUE(sign::add_root_signature(root, private_key(seed)));
  return root;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(RootDocument, WritesAndReadsBackWhatItSigns) {
  // Three root keys with a threshold of 2, signed by keys 1 and 3, so two signers must still count
  // after the round trip.
  const sign::Root root = make_root(3, {1, 2, 3}, 2, {4, 5}, 1, {1, 3});
  const std::string text = sign::write_root(root);
  auto read = sign::parse_root(bytes_of(text));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, 3u);
  EXPECT_EQ(read->root.threshold, 2u);
  EXPECT_EQ(sign::key_ids_text(read->release.keys), sign::key_ids_text(root.release.keys));
  EXPECT_EQ(sign::root_signers(*read, read->root).size(), 2u);
  // The signed message is rebuilt from the parsed fields, so it must come out identical or
  // signatures made before writing would no longer verify.
  EXPECT_EQ(sign::root_signed_message(*read), sign::root_signed_message(root));
  // Any field the signatures cover, changed, leaves them invalid.
  sign::Root raised = *read;
  // Each change is made on its own copy of the parsed root, so the lost signatures can be put down
  // to that one field.
  raised.release.threshold = 2;
  EXPECT_TRUE(sign::root_signers(raised, raised.root).empty());
  sign::Root later = *read;
  later.expires += std::chrono::seconds{1};
  EXPECT_TRUE(sign::root_signers(later, later.root).empty());
}

TEST(RootDocument, MalformedDocumentsAreRefusedWhole) {
  const auto quoted = [](std::string text) {
    text.insert(text.begin(), '"');
    text.push_back('"');
    return text;
  };
  // One character short of the 64 that a 32-byte key takes in hex.
  const std::string key = quoted(std::string(63, 'a'));
  std::string hex;
  // Writes the high four bits first, so a byte 0xA7 becomes "a7".
  for (std::uint8_t b : public_key(1).raw()) {
    hex.push_back("0123456789abcdef"[b >> 4]);
    hex.push_back("0123456789abcdef"[b & 15]);
  }
  const std::string good_key = quoted(hex);
  // The arguments are pasted in as raw JSON, which lets a case supply a value of the wrong type,
  // such as a quoted version.
  const auto doc = [&](const std::string& version, const std::string& keys, const std::string& k,
                       const std::string& signatures) {
    std::string text = R"({"format":"mirrowpine-manifest-root-v1","version":)";
    text.append(version).append(R"(,"expires":"2028-01-01T00:00:00Z","root_keys":)").append(keys);
    text.append(R"(,"root_threshold":)").append(k).append(R"(,"release_keys":[)").append(good_key);
    text.append(R"(],"release_threshold":1,"signatures":)").append(signatures).append("}");
    return text;
  };
  const std::string one = std::string("[").append(good_key).append("]");
  // Shows that the template itself parses, so a refusal below comes from the part a case changes.
  // It also shows that a root without signatures parses: counting signers is a separate step from
  // reading.
  ASSERT_TRUE(sign::parse_root(bytes_of(doc("1", one, "1", "[]"))));
  // With one key, a threshold of 1 is accepted while 0 and 2 are refused. The oversized case is
  // the valid document followed by spaces, which JSON permits, so its length is what refuses it.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{"},
      {"version 0", doc("0", one, "1", "[]")},
      {"version not a number", doc("\"1\"", one, "1", "[]")},
      {"threshold above the keys", doc("1", one, "2", "[]")},
      {"threshold zero", doc("1", one, "0", "[]")},
      {"no key", doc("1", "[]", "1", "[]")},
      {"a key twice", doc("1", std::string("[").append(good_key).append(",").append(good_key).append("]"), "1", "[]")},
      {"a key of 63 hex characters", doc("1", std::string("[").append(key).append("]"), "1", "[]")},
      {"a signature out of form", doc("1", one, "1", "[{\"key_id\":\"00\",\"signature\":\"x\"}]")},
      {"too large", doc("1", one, "1", "[]").append(sign::MAX_ROOT_DOCUMENT_BYTES, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(sign::parse_root(bytes_of(c.text)));
  }
}

struct Chain {
  std::vector<std::string> served;  // served[v - 1]: roots/v.json
  // Kept apart from the served texts so that a test can list a version the origin does not have,
  // or leave one out.
  std::vector<std::uint64_t> listed;
};

std::expected<sign::Root, sign::Refusal> follow(const sign::Root& from, const Chain& chain,
                                                std::chrono::seconds grace = {}) {
  // Holds the chain by reference, so the chain must outlive the call to follow_roots below.
  const sign::RootFetch fetch = [&chain](std::uint64_t version)
      -> std::expected<std::vector<std::uint8_t>, std::string> {
    // Versions count from 1, so version 1 is served[0], and a version past the end is answered as
    // an absent file.
    if (version > chain.served.size()) return std::unexpected(std::string("404"));
    return bytes_of(chain.served[version - 1]);
  };
  return sign::follow_roots({from, chain.listed, fetch, NOW, sign::DEFAULT_CLOCK_SKEW, grace});
}

TEST(RootChain, FollowsOnlyRootsSignedByBothThresholds) {
  const sign::Root v1 = make_root(1, {1, 2, 3}, 2, {9}, 1, {1, 2});
  const std::string v1_text = sign::write_root(v1);
  // Version 2 rotates root key 3 out for 4: signed by two of version 1's
  // keys and two of its own.
  const std::string v2 = sign::write_root(make_root(2, {1, 2, 4}, 2, {9}, 1, {1, 2}));
  auto followed = follow(v1, {{v1_text, v2}, {1, 2}});
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->version, 2u);
  // Keys named one by one follow a version 1 that one of them signed.
  std::vector<sign::PublicKey> named;
  named.push_back(public_key(1));
  auto from_keys = follow(sign::root_of_keys(named), {{v1_text, v2}, {1, 2}});
  ASSERT_TRUE(from_keys) << from_keys.error().message;
  EXPECT_EQ(from_keys->version, 2u);

  // The first three cases each miss one threshold. Key 1 alone meets the new root's 1 but not
  // version 1's 2; keys 4 and 5 meet the new root's 2 but are unknown to version 1; keys 1 and 2
  // satisfy version 1 but not the new root's 3.
  const struct {
    const char* name;
    Chain chain;
    RefusalKind kind;
  } refused[] = {
      {"one of version 1's keys", {{v1_text, sign::write_root(make_root(2, {1, 4}, 1, {9}, 1, {1}))}, {1, 2}},
       RefusalKind::root_unsigned},
      {"signed by the new keys alone",
       {{v1_text, sign::write_root(make_root(2, {4, 5}, 2, {9}, 1, {4, 5}))}, {1, 2}},
       RefusalKind::root_unsigned},
      {"too few of its own keys", {{v1_text, sign::write_root(make_root(2, {1, 2, 4}, 3, {9}, 1, {1, 2}))}, {1, 2}},
       RefusalKind::root_unsigned},
      {"a version that goes back", {{v1_text, v1_text}, {1, 2}}, RefusalKind::root_version},
      {"a gap", {{v1_text, v2}, {1, 3}}, RefusalKind::root_gap},
      {"a listed root not served", {{v1_text}, {1, 2}}, RefusalKind::root_malformed},
      {"fewer roots than accepted", {{}, {}}, RefusalKind::root_rollback},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Each chain is followed from version 1 as already accepted, which is why an empty listing
    // counts as a rollback.
    auto result = follow(v1, c.chain);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
  }
}

TEST(RootChain, AnExpiredNewestRootPassesOnlyWithinTheGrace) {
  // Made without signers because the expiry is changed next; signing before that change would
  // leave an invalid signature.
  sign::Root v1 = make_root(1, {1}, 1, {9}, 1, {});
  v1.expires = NOW - std::chrono::days{2};
  ASSERT_TRUE(sign::add_root_signature(v1, private_key(1)));
  const Chain chain{{sign::write_root(v1)}, {1}};
  // The root expired two days before NOW. No grace and a grace of one day both refuse it, and
  // three days let it pass.
  EXPECT_EQ(follow(v1, chain).error().kind, RefusalKind::root_expired);
  EXPECT_FALSE(follow(v1, chain, std::chrono::days{1}));
  EXPECT_TRUE(follow(v1, chain, std::chrono::days{3}));
}

TEST(ReleaseThreshold, CountsDistinctKeysThatPassEveryCheck) {
  const std::vector<std::uint8_t> manifest = bytes_of(
      R"({"format":1,"generated_at":"2026-12-01T00:00:00Z","files":[]})");
  // Must equal the date inside the manifest text above, since it is given both to signing and to
  // checking.
  const char* generated = "2026-12-01T00:00:00Z";
  // Signs once per seed and joins the entries, so a seed given twice yields two entries by the
  // same key, and a seed outside the trusted set can be mixed in.
  const auto entries = [&](std::vector<std::uint8_t> seeds) {
    std::vector<sign::SignatureEntry> all;
    for (std::uint8_t seed : seeds) {
      const sign::PrivateKey key = private_key(seed);
      all.push_back(sign::sign_manifest({manifest, generated, at("2027-06-01T00:00:00Z")},
                                        std::span(&key, 1)).value().front());
    }
    return sign::write_signature_document(all);
  };
  std::vector<sign::PublicKey> trusted;
  for (std::uint8_t seed : {1, 2, 3}) trusted.push_back(public_key(seed));
  const auto check = [&](const std::string& document) {
    // A named local, because the document is passed on as a span and its bytes must live until the
    // check returns.
    const std::vector<std::uint8_t> bytes = bytes_of(document);
    return sign::check_signature({.document = std::span<const std::uint8_t>(bytes),
                                  .manifest = manifest,
                                  .manifest_generated_at = generated,
                                  .trusted = trusted,
                                  .threshold = 2,
                                  .now = NOW});
  };
  auto two = check(entries({1, 3}));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->key_ids.size(), 2u);
  // Keys 2 and 2 count once, and of keys 2 and 7 only 2 is trusted, so both documents reach 1 of
  // the 2 needed. With keys 7 and 8 no signer is trusted, which is reported as a different
  // refusal.
  EXPECT_EQ(check(entries({2, 2})).error().kind, RefusalKind::too_few_signatures);
  EXPECT_EQ(check(entries({2, 7})).error().kind, RefusalKind::too_few_signatures);
  EXPECT_EQ(check(entries({7, 8})).error().kind, RefusalKind::untrusted_key);
}

}  // namespace
