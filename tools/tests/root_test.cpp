// Roots of trust against an origin an attacker controls, served by nginx: a
// client pinned to a root follows the newer roots the origin lists, each
// signed by the thresholds it needs, and takes a release only with its
// release threshold of distinct keys of the newest root.  Every refusal has
// its own message and leaves the mirror byte for byte as it was, its trust
// state included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/tool_error.hpp"
#include "served_fixture.hpp"
#include "tool_runner.hpp"
#include "trust/key_files.hpp"
#include "trust/root.hpp"
#include "trust/signature.hpp"
#include "trust/signature_document.hpp"

namespace {

using mirrowpine_manifest::tool::EXIT_BAD_INPUT;
using mirrowpine_manifest::tool::EXIT_OK;
namespace fs = std::filesystem;
namespace sign = mirrowpine_manifest::sign;
using ::testing::HasSubstr;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::snapshot;
using tool_test::write_file;

sign::Instant now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

class RootTest : public ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    for (const char* name : {"r1", "r2", "r3", "k1", "k2", "k3", "other-root", "other-release"})
      ASSERT_EQ(run_tool({"keygen", key(name)}).exit_code, EXIT_OK);
    // Version 1: 2 of 3 root keys, 2 of 3 release keys.
    make_root({"root", "init", path("root1.json"), "--root-key", pub("r1"), "--root-key", pub("r2"),
               "--root-key", pub("r3"), "--root-threshold", "2", "--release-key", pub("k1"),
               "--release-key", pub("k2"), "--release-key", pub("k3"), "--release-threshold", "2"},
              {"r1", "r2"});
  }

  std::string key(const std::string& name) const { return (root_ / name).string(); }
  std::string pub(const std::string& name) const { return key(name) + ".pub"; }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

  // Runs `root init` or `root next` with `args`, then signs the new root
  // (the last path among the args) with each of `signers`.
  void make_root(const std::vector<std::string>& args, const std::vector<std::string>& signers) {
    const auto made = run_tool(args);
    ASSERT_EQ(made.exit_code, EXIT_OK) << made.err;
    const std::string file = args[1] == "init" ? args[2] : args[3];
    for (const std::string& signer : signers) {
      const auto signed_ = run_tool({"root", "sign", file, "--key", key(signer)});
      ASSERT_EQ(signed_.exit_code, EXIT_OK) << signed_.err;
    }
  }

  // Root 2: root 1's keys but release key k1, signed by r1 and r2.
  void make_root2() {
    make_root({"root", "next", path("root1.json"), path("root2.json"), "--release-key", pub("k2"),
               "--release-key", pub("k3")},
              {"r1", "r2"});
  }

  void publish_under(const std::string& root, const std::vector<std::string>& keys,
                     const std::string& generated_at, std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--format", "v1", "--root", path(root)});
    for (const std::string& name : keys) options.insert(options.end(), {"--sign", key(name)});
    ServedFixture::publish(served_, generated_at, options);
  }

  // Replaces the served signature document with entries by `keys` (a key
  // named twice signs twice) listing roots `listed`, expiring at `expires`.
  void write_signatures(const std::vector<std::string>& keys, const std::vector<std::uint64_t>& listed,
                        sign::Instant expires = now() + std::chrono::days{30}) {
    const std::string manifest = read_file(served_ / "manifest.json");
    std::smatch generated_at;
    ASSERT_TRUE(std::regex_search(manifest, generated_at, std::regex(R"re("generated_at":"([^"]+)")re")));
    const std::vector<std::uint8_t> bytes = bytes_of(manifest);
    std::vector<sign::SignatureEntry> entries;
    for (const std::string& name : keys) {
      auto private_key = sign::load_private_key(key(name));
      ASSERT_TRUE(private_key) << private_key.error();
      auto signed_ = sign::sign_manifest({bytes, generated_at[1].str(), expires}, std::span(&*private_key, 1));
      ASSERT_TRUE(signed_) << signed_.error();
      entries.push_back(signed_->front());
    }
    write_file(served_ / "manifest.json.sig", sign::write_signature_document(entries, listed));
  }

  // Rewrites the root file `name` to expire at `expires`, signed by `signers`.
  void reissue_root(const std::string& name, sign::Instant expires,
                    const std::vector<std::string>& signers) {
    auto root = sign::parse_root(bytes_of(read_file(path(name))));
    ASSERT_TRUE(root) << root.error();
    root->expires = expires;
    root->signatures.clear();
    for (const std::string& signer : signers)
      ASSERT_TRUE(sign::add_root_signature(*root, sign::load_private_key(key(signer)).value()));
    write_file(path(name), sign::write_root(*root));
  }

  tool_test::ToolRun sync(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"sync", nginx_->url(), dest_.string()};
    args.insert(args.begin() + 1, options.begin(), options.end());
    return run_tool(args);
  }

  // A mirror of root 1's first release, then what it looked like.
  void mirror_root1() {
    publish_under("root1.json", {"k1", "k2"}, "2026-05-01T00:00:00Z");
    const auto first = sync({"--trusted-root", path("root1.json")});
    ASSERT_EQ(first.exit_code, EXIT_OK) << first.err;
    remember();
  }

  void remember() {
    before_ = snapshot(dest_);
    state_ = read_file(dest_ / ".mirrowpine/sync-state");
  }

  void expect_refused(const tool_test::ToolRun& run, const std::string& message) {
    EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT) << run.err;
    EXPECT_THAT(run.err, HasSubstr(message));
    EXPECT_EQ(snapshot(dest_), before_);
    EXPECT_EQ(read_file(dest_ / ".mirrowpine/sync-state"), state_);
  }

  std::map<std::string, std::string> before_;
  std::string state_;
};

// The rotation road: a mirror pinned to root 1 follows root 2 (signed by two
// of root 1's keys) with no flag, remembers it, and from then on refuses what
// root 2 no longer allows.
TEST_F(RootTest, AMirrorFollowsARotationAndRefusesTheRevokedKey) {
  mirror_root1();
  EXPECT_EQ(run_tool({"verify", dest_.string()}).exit_code, EXIT_OK);
  make_root2();
  publish_under("root2.json", {"k2", "k3"}, "2026-05-02T00:00:00Z");
  const auto followed = sync();
  ASSERT_EQ(followed.exit_code, EXIT_OK) << followed.err;
  EXPECT_THAT(followed.err, HasSubstr("trusting root 1 that"));
  EXPECT_EQ(read_file(dest_ / "roots/2.json"), read_file(served_ / "roots/2.json"));
  const auto verified = run_tool({"verify", dest_.string()});
  EXPECT_EQ(verified.exit_code, EXIT_OK) << verified.err;
  EXPECT_THAT(verified.err, HasSubstr("trusting root 2 that"));
  const auto diffed = run_tool({"diff", "--trusted-root", path("root1.json"), dest_.string(), nginx_->url()});
  EXPECT_EQ(diffed.exit_code, EXIT_OK) << diffed.err;
  remember();

  // The revoked key and a current one: one distinct key of root 2.
  write_signatures({"k1", "k2"}, {1, 2});
  expect_refused(sync(), "signed by 1 distinct release key (");
  const auto diffed_revoked =
      run_tool({"diff", "--trusted-root", path("root1.json"), dest_.string(), nginx_->url()});
  EXPECT_EQ(diffed_revoked.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(diffed_revoked.err, HasSubstr("signed by 1 distinct release key ("));
  // Naming root 1 again does not take the mirror back past root 2.
  expect_refused(sync({"--trusted-root", path("root1.json")}), "signed by 1 distinct release key (");
  // A mirror of the mirror follows the chain it serves.
  publish_under("root2.json", {"k2", "k3"}, "2026-05-03T00:00:00Z");
  ASSERT_EQ(sync().exit_code, EXIT_OK);
  const auto downstream = run_tool({"sync", "--trusted-root", path("root1.json"), dest_.string(),
                                    (root_ / "downstream").string()});
  EXPECT_EQ(downstream.exit_code, EXIT_OK) << downstream.err;
}

// Releases a root does not admit, and chains that do not hold: each refused
// with its own message, the mirror left as it was.
TEST_F(RootTest, ReleasesAndChainsThatDoNotHoldAreRefused) {
  mirror_root1();
  make_root2();
  // Root 2 is served for the cases that list it.
  fs::create_directories(served_ / "roots");
  fs::copy_file(path("root2.json"), served_ / "roots/2.json");
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::uint64_t> listed;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one signature where two are needed", {"k2"}, {1}, "signed by 1 distinct release key ("},
      {"the same key twice", {"k2", "k2"}, {1}, "signed by 1 distinct release key ("},
      {"a key of no root", {"other-release"}, {1}, "signed only by keys that are not trusted"},
      {"a gap in the listed chain", {"k2", "k3"}, {1, 3}, "the chain of roots has a gap"},
      {"a chain that ends before root 1", {"k1", "k2"}, {}, "root rollback refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_signatures(c.keys, c.listed);
    expect_refused(sync(), c.message);
  }
}

// Roots that do not follow from the one the mirror accepted.
TEST_F(RootTest, RootsWithoutTheirThresholdsAreNotFollowed) {
  mirror_root1();
  const auto serve_root2 = [&](const std::vector<std::string>& signers) {
    fs::remove(path("root2.json"));
    make_root({"root", "next", path("root1.json"), path("root2.json"), "--release-key", pub("k2"),
               "--release-key", pub("k3")},
              signers);
    fs::create_directories(served_ / "roots");
    fs::copy_file(path("root2.json"), served_ / "roots/2.json", fs::copy_options::overwrite_existing);
    write_signatures({"k2", "k3"}, {1, 2});
  };
  serve_root2({"r1"});
  expect_refused(sync(), "root 2 is signed by 1 of its own root keys");
  // A root from another chain: its own keys sign it, root 1's do not.
  fs::remove(path("root2.json"));
  make_root({"root", "init", path("root2.json"), "--root-key", pub("other-root"), "--release-key",
             pub("k2"), "--release-key", pub("k3")},
            {"other-root"});
  auto other = sign::parse_root(bytes_of(read_file(path("root2.json")))).value();
  other.version = 2;
  other.signatures.clear();
  ASSERT_TRUE(sign::add_root_signature(other, sign::load_private_key(key("other-root")).value()));
  write_file(served_ / "roots/2.json", sign::write_root(other));
  expect_refused(sync(), "root 2 is signed by 0 of the root keys of root 1");
  // roots/2.json holding root 1.
  fs::copy_file(path("root1.json"), served_ / "roots/2.json", fs::copy_options::overwrite_existing);
  expect_refused(sync(), "holds root version 1, not 2");

  // Root 3 signed by one root key is not followed from a mirror at root 2.
  serve_root2({"r1", "r2"});
  publish_under("root2.json", {"k2", "k3"}, "2026-05-02T00:00:00Z");
  ASSERT_EQ(sync().exit_code, EXIT_OK);
  remember();
  make_root({"root", "next", path("root2.json"), path("root3.json")}, {"r3"});
  fs::copy_file(path("root3.json"), served_ / "roots/3.json");
  write_signatures({"k2", "k3"}, {1, 2, 3});
  expect_refused(sync(), "root 3 is signed by 1 of its own root keys");
  // Nor is a root given by hand that its own keys did not sign enough.
  const auto by_hand = run_tool({"verify", "--trusted-root", path("root3.json"), served_.string()});
  EXPECT_EQ(by_hand.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(by_hand.err, HasSubstr("root 3 is signed by 1 of its root keys, but 2 are needed"));
}

// An origin that serves only the older chain after the mirror saw a newer
// root: the listing ends before the root the mirror accepted.
TEST_F(RootTest, AnOlderChainAfterANewerRootIsARootRollback) {
  mirror_root1();
  const fs::path older = root_ / "older";
  fs::copy(served_, older, fs::copy_options::recursive);
  make_root2();
  publish_under("root2.json", {"k2", "k3"}, "2026-05-02T00:00:00Z");
  ASSERT_EQ(sync().exit_code, EXIT_OK);
  remember();
  fs::remove_all(served_);
  fs::copy(older, served_, fs::copy_options::recursive);
  // Root 1's release is older too: the root is refused before the manifest.
  expect_refused(sync({"--allow-rollback"}),
                 "lists roots up to version 1, but root 2 was accepted before: root rollback");
}

// Expiry: a root past its expiry with no newer one, a release past its
// expiry, the grace on both sides of its bound, and the warning ahead.
TEST_F(RootTest, ExpiryIsRefusedUnlessWithinTheGraceGiven) {
  mirror_root1();
  make_root2();
  reissue_root("root2.json", now() - std::chrono::days{1}, {"r1", "r2"});
  fs::create_directories(served_ / "roots");
  fs::copy_file(path("root2.json"), served_ / "roots/2.json");
  write_signatures({"k2", "k3"}, {1, 2});
  expect_refused(sync(), "root 2 expired at");
  expect_refused(sync({"--accept-expired", "12h"}), "root 2 expired at");

  write_signatures({"k1", "k2"}, {1}, now() - std::chrono::days{3});
  expect_refused(sync(), "expired at");
  expect_refused(sync({"--accept-expired", "2d"}), "past the grace accepted for expired signatures");
  const auto within = sync({"--accept-expired", "7d"});
  ASSERT_EQ(within.exit_code, EXIT_OK) << within.err;
  EXPECT_THAT(within.err, HasSubstr("accepted only within the grace"));
  const std::string state = read_file(dest_ / ".mirrowpine/sync-state");
  EXPECT_THAT(state, HasSubstr("policy accept-expired 604800\npast-expiry\n"));

  write_signatures({"k1", "k2"}, {1}, now() + std::chrono::days{2});
  const auto soon = sync();
  ASSERT_EQ(soon.exit_code, EXIT_OK) << soon.err;
  EXPECT_THAT(soon.err, HasSubstr("the release signature expires at"));
  EXPECT_THAT(read_file(dest_ / ".mirrowpine/sync-state"), HasSubstr("policy strict\n"));
}

// Signatures made on different machines: publish signs with one key, sign
// adds the second, and only then does the release pass.
TEST_F(RootTest, SignaturesMadeApartAreMerged) {
  publish_under("root1.json", {"k1"}, "2026-05-01T00:00:00Z");
  const auto one = run_tool({"verify", "--trusted-root", path("root1.json"), served_.string()});
  EXPECT_EQ(one.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(one.err, HasSubstr("but 2 are needed"));
  const auto added = run_tool({"sign", served_.string(), "--key", key("k3")});
  ASSERT_EQ(added.exit_code, EXIT_OK) << added.err;
  EXPECT_EQ(run_tool({"verify", "--trusted-root", path("root1.json"), served_.string()}).exit_code,
            EXIT_OK);
  // Keys that no root names are refused before they sign.
  const auto stranger = run_tool({"sign", served_.string(), "--key", key("other-release")});
  EXPECT_NE(stranger.exit_code, EXIT_OK);
  EXPECT_THAT(stranger.err, HasSubstr("is not a release key of root 1"));
  const auto unsigned_root = run_tool({"root", "init", path("fresh.json"), "--root-key", pub("r1"),
                                       "--release-key", pub("k1")});
  ASSERT_EQ(unsigned_root.exit_code, EXIT_OK);
  const auto refused = run_tool({"publish", "--format", "v1", "--root", path("fresh.json"), "--sign",
                                 key("k1"), src_.string(), (root_ / "out").string()});
  EXPECT_NE(refused.exit_code, EXIT_OK);
  EXPECT_THAT(refused.err, HasSubstr("signed by 0 of its root keys"));
}

}  // namespace
