// Trust against an attacker who controls what nginx serves: a client given a
// trusted key takes no byte that key did not pin, through the manifest, the
// catalogs it names and their objects.  Every refusal leaves the previous
// mirror byte for byte as it was, its trust state included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mirrowpine_manifest/digest.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/tool_error.hpp"
#include "trust/key_files.hpp"
#include "served_fixture.hpp"
#include "servers.hpp"
#include "trust/signature.hpp"
#include "tool_runner.hpp"

namespace {

using mirrowpine_manifest::tool::EXIT_BAD_INPUT;
using mirrowpine_manifest::tool::EXIT_OK;
using mirrowpine_manifest::tool::EXIT_PROBLEMS;
using mirrowpine_manifest::tool::EXIT_USAGE;
using mirrowpine_manifest::tool::EXIT_WRITE_FAILED;
namespace fs = std::filesystem;
namespace sign = mirrowpine_manifest::sign;
using ::testing::HasSubstr;
using test_servers::Nginx;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::snapshot;
using tool_test::write_file;

const std::vector<std::string> KEY_NAMED = {"--shard-template",
                                            "shards/{namespace_slug}/{file_id_hex}.bin"};

// The folder of a distribution's catalogs, from its manifest's template.
fs::path catalog_folder(const fs::path& dist) {
  static const std::regex template_member(R"re("catalog_url_template":"([^"]*)/\{namespace_slug\}\.bin")re");
  const std::string manifest = read_file(dist / "manifest.json");
  std::smatch found;
  return dist / (std::regex_search(manifest, found, template_member) ? found[1].str() : "manifest");
}

class TrustTest : public ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    key_ = root_ / "release";
    ASSERT_EQ(run_tool({"keygen", key_.string()}).exit_code, EXIT_OK);
  }

  // Publishes signed by the test's key, unless `signed_` is false.
  void publish(const fs::path& out, const std::string& generated_at,
               std::vector<std::string> options = {}, bool signed_ = true) {
    if (signed_) options.insert(options.end(), {"--sign", key_.string()});
    ServedFixture::publish(out, generated_at, options);
  }

  tool_test::ToolRun sync(const std::string& origin, const fs::path& dest,
                          std::vector<std::string> options = {}) {
    std::vector<std::string> args{"sync", "--trusted-key", trusted(), origin, dest.string()};
    args.insert(args.end(), options.begin(), options.end());
    return run_tool(args);
  }

  std::string trusted() const { return key_.string() + ".pub"; }

  // Expects `run` refused with `message`, and `dest` as `before` left it.
  void expect_refused(const tool_test::ToolRun& run, const std::string& message,
                      const fs::path& dest, const std::map<std::string, std::string>& before,
                      const std::string& state_before) {
    EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT) << run.err;
    EXPECT_THAT(run.err, HasSubstr(message));
    EXPECT_EQ(snapshot(dest), before);
    EXPECT_EQ(read_file(dest / ".mirrowpine/sync-state"), state_before);
  }

  // Overwrites every catalog of `served` with the catalog of the same
  // namespace in `evil`, and adds evil's objects: what a mirror that wants
  // its own bytes for some files serves, leaving manifest and signature be.
  static void swap_catalogs(const fs::path& served, const fs::path& evil) {
    const fs::path from = catalog_folder(evil);
    const fs::path to = catalog_folder(served);
    for (const auto& entry : fs::directory_iterator(from))
      fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
    fs::copy(evil / "shards", served / "shards",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  fs::path key_;
};

// A catalog of another tree, with the objects it names, put at the URL of a
// signed catalog: refused by a fresh mirror, by one that holds the previous
// release, and by verify, in both layouts.
TEST_F(TrustTest, ASwappedCatalogIsRefusedInEveryLayout) {
  for (const auto& layout : {std::vector<std::string>{}, KEY_NAMED}) {
    SCOPED_TRACE(layout.empty() ? "content-addressed" : "key-named");
    const fs::path& served = served_;
    const fs::path evil = root_ / "evil";
    const fs::path& dest = dest_;
    for (const fs::path& folder : {served, evil, dest, root_ / "fresh"}) fs::remove_all(folder);
    fs::create_directories(served);
    fs::remove_all(src_);
    fs::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, src_, fs::copy_options::recursive);
    Nginx& nginx = *nginx_;

    publish(served, "2026-05-01T00:00:00Z", layout);
    ASSERT_EQ(sync(nginx.url(), dest).exit_code, EXIT_OK);
    const auto before = snapshot(dest);
    const std::string state = read_file(dest / ".mirrowpine/sync-state");

    write_file(src_ / "vyl/portal/0x01000827", "the next release");
    publish(served, "2026-05-02T00:00:00Z", layout);
    write_file(src_ / "vyl/portal/0x01000827", "the attacker's bytes");
    publish(evil, "2026-05-02T00:00:00Z", layout, false);
    swap_catalogs(served, evil);

    expect_refused(sync(nginx.url(), dest), "the trusted signature pins", dest, before, state);
    const auto fresh = sync(nginx.url(), root_ / "fresh");
    EXPECT_EQ(fresh.exit_code, EXIT_BAD_INPUT) << fresh.err;
    EXPECT_FALSE(fs::exists(root_ / "fresh/manifest.json"));
    const auto verified = run_tool({"verify", "--trusted-key", trusted(), served.string()});
    EXPECT_EQ(verified.exit_code, EXIT_BAD_INPUT) << verified.err << verified.out;
    EXPECT_THAT(verified.err, HasSubstr("the trusted signature pins"));
    // Without a trusted key nothing tells: the objects match the swapped catalogs.
    EXPECT_EQ(run_tool({"verify", served.string()}).exit_code, EXIT_OK);
  }
}

// What the origin may change besides whole catalogs, each on a mirror of
// the previous release; key-named catalogs keep their URLs from release to
// release, which is what mixing releases needs.
TEST_F(TrustTest, MixedTruncatedAndDowngradedDocumentsAreRefused) {
  const fs::path& served = served_;
  const fs::path& dest = dest_;
  Nginx& nginx = *nginx_;
  publish(served, "2026-05-01T00:00:00Z", KEY_NAMED);
  ASSERT_EQ(sync(nginx.url(), dest).exit_code, EXIT_OK);
  const auto before = snapshot(dest);
  const std::string state = read_file(dest / ".mirrowpine/sync-state");
  const std::string old_catalog = read_file(served / "manifest/vyl-portal.bin");
  write_file(src_ / "vyl/portal/0x01000827", "the next release");
  publish(served, "2026-05-02T00:00:00Z", KEY_NAMED);
  const fs::path pristine = root_ / "pristine";
  fs::copy(served, pristine, fs::copy_options::recursive);
  const std::string manifest = read_file(served / "manifest.json");

  // The signature the tool wrote before catalogs were pinned, by the same key.
  const auto old_form = [&] {
    const auto key = sign::load_private_key(key_).value();
    const std::vector<std::uint8_t> bytes(manifest.begin(), manifest.end());
    sign::SignatureEntry entry{1,  key.key_id(), mirrowpine_manifest::sha256_hex(bytes),
                               bytes.size(), sign::parse_timestamp("2026-05-02T00:00:00Z").value(),
                               sign::parse_timestamp("2099-01-01T00:00:00Z").value(), {}, {}};
    entry.signature = key.sign(sign::signed_message(entry)).value();
    std::string text = sign::write_signature_document(std::span(&entry, 1));
    text.replace(text.find("signature-v2"), 12, "signature-v1");
    return text;
  }();
  std::string extra_namespace = manifest;
  extra_namespace.replace(extra_namespace.find("\"namespaces\":["), 14,
                          "\"namespaces\":[\"vyl/extra\",");

  struct Case {
    std::string what;
    std::string url;
    std::string bytes;
    std::string message;
  };
  const std::string catalog = read_file(served / "manifest/vyl-portal.bin");
  const std::vector<Case> cases = {
      {"a catalog of the previous release", "manifest/vyl-portal.bin", old_catalog,
       "the trusted signature pins"},
      {"a truncated catalog", "manifest/vyl-portal.bin", catalog.substr(0, catalog.size() / 2),
       "bytes, but the trusted signature pins"},
      {"an extra namespace", "manifest.json", extra_namespace,
       "a trusted key signed a manifest of at most"},
      {"a signature of the old form", "manifest.json.sig", old_form, "downgrade"},
      {"an oversized signature document", "manifest.json.sig",
       std::string((16u << 20) + 1, ' '),
       "the signature document (manifest.json.sig) cannot be read, and a trusted key is "
       "required: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(served);
    fs::copy(pristine, served, fs::copy_options::recursive);
    write_file(served / c.url, c.bytes);
    expect_refused(sync(nginx.url(), dest), c.message, dest, before, state);
  }
}

// A catalog the mirror holds with the size and digest the signature pins is
// the one the origin would send: it is not fetched again.
TEST_F(TrustTest, PinnedCatalogsTheMirrorHoldsAreNotFetchedAgain) {
  const fs::path& served = served_;
  const fs::path& dest = dest_;
  Nginx& nginx = *nginx_;
  publish(served, "2026-05-01T00:00:00Z", KEY_NAMED);
  ASSERT_EQ(sync(nginx.url(), dest).exit_code, EXIT_OK);
  write_file(src_ / "vyl/portal/0x01000827", "the next release");
  publish(served, "2026-05-02T00:00:00Z", KEY_NAMED);
  const std::size_t requests = nginx.access_log().size();
  const auto run = sync(nginx.url(), dest, {"--json"});
  ASSERT_EQ(run.exit_code, EXIT_OK) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\"catalogs_reused\":2"));
  const std::vector<std::string> log = nginx.access_log();
  const std::vector<std::string> fetched(log.begin() + static_cast<std::ptrdiff_t>(requests),
                                         log.end());
  EXPECT_EQ(std::ranges::count_if(fetched,
                                  [](const std::string& line) {
                                    return line.find("/manifest/") != std::string::npos;
                                  }),
            1)
      << ::testing::PrintToString(fetched);
  EXPECT_EQ(run_tool({"verify", dest.string()}).exit_code, EXIT_OK);
}

// A document may not name the files the tool keeps for itself: a mirror's
// trust state overwritten through an object URL would freeze it for good.
TEST_F(TrustTest, UrlsNamingTheToolsOwnFilesAreRefused) {
  const fs::path& served = served_;
  const fs::path& dest = dest_;
  Nginx& nginx = *nginx_;
  publish(served, "2026-05-01T00:00:00Z", {"--format", "v1"});
  ASSERT_EQ(sync(nginx.url(), dest).exit_code, EXIT_OK);
  const auto before = snapshot(dest);
  const std::string state = read_file(dest / ".mirrowpine/sync-state");
  const fs::path pristine = root_ / "pristine";
  fs::copy(served, pristine, fs::copy_options::recursive);
  static const std::regex first_url(R"re("url":"(shards/[^"]*)")re");
  const std::string manifest = read_file(served / "manifest.json");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(manifest, found, first_url));
  const std::string object = read_file(served / found[1].str());

  for (const std::string& url : std::vector<std::string>{".mirrowpine/sync-state", ".mirrowpine/lock", "manifest.json.sig",
                                "manifests/00000001.json", "shards/.a.bin.tmp-1234-5"}) {
    SCOPED_TRACE(url);
    fs::remove_all(served);
    fs::copy(pristine, served, fs::copy_options::recursive);
    const std::string altered = std::regex_replace(manifest, first_url, "\"url\":\"" + url + "\"",
                                                   std::regex_constants::format_first_only);
    write_file(served / "manifest.json", altered);
    fs::remove(served / "manifest.json.sig");
    const auto verified = run_tool({"verify", served.string()});
    EXPECT_EQ(verified.exit_code, EXIT_PROBLEMS) << verified.err;
    EXPECT_THAT(verified.err, HasSubstr("refused URL " + url));
    EXPECT_EQ(run_tool({"diff", dest.string(), served.string()}).exit_code, EXIT_BAD_INPUT);
    EXPECT_EQ(run_tool({"resolve", served.string(), "mirrowpine/core:0x00000001"}).exit_code,
              EXIT_BAD_INPUT);

    write_file(served / url, object);
    const auto synced = run_tool({"sync", "--reset-trust-state", nginx.url(), dest.string()});
    EXPECT_EQ(synced.exit_code, EXIT_BAD_INPUT) << synced.err;
    EXPECT_THAT(synced.err, HasSubstr("refused URL " + url));
    EXPECT_EQ(snapshot(dest), before);
    EXPECT_EQ(read_file(dest / ".mirrowpine/sync-state"), state);
  }
  const auto published = run_tool({"publish", src_.string(), (root_ / "out").string(),
                                    "--shard-template", ".mirrowpine/{sha256}.bin"});
  EXPECT_EQ(published.exit_code, EXIT_BAD_INPUT) << published.err;
  EXPECT_THAT(published.err, HasSubstr("which the tool keeps for itself"));
}

// The mirror remembers the keys it trusts, and its state fails closed.
TEST_F(TrustTest, TrustIsRememberedAndItsStateFailsClosed) {
  const fs::path& served = served_;
  const fs::path& dest = dest_;
  Nginx& nginx = *nginx_;
  publish(served, "2026-05-01T00:00:00Z");
  ASSERT_EQ(sync(nginx.url(), dest).exit_code, EXIT_OK);

  const auto unflagged = run_tool({"sync", nginx.url(), dest.string()});
  EXPECT_EQ(unflagged.exit_code, EXIT_OK) << unflagged.err;
  EXPECT_THAT(unflagged.err, HasSubstr("trusting 1 key that"));
  const auto verified = run_tool({"verify", dest.string()});
  EXPECT_EQ(verified.exit_code, EXIT_OK) << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("signature: good"));

  // The signature stripped: a mirror that trusts refuses without being told.
  const auto before = snapshot(dest);
  const std::string state = read_file(dest / ".mirrowpine/sync-state");
  const std::string signature = read_file(served / "manifest.json.sig");
  fs::remove(served / "manifest.json.sig");
  expect_refused(run_tool({"sync", nginx.url(), dest.string()}), "has no signature", dest, before,
                 state);

  // A damaged state is an error with the way out, with or without keys named.
  for (const std::string& damaged : {std::string("garbage\n"), std::string(),
                                    state.substr(0, state.size() - 10) + "\n"}) {
    write_file(dest / ".mirrowpine/sync-state", damaged);
    for (const auto& run : {run_tool({"sync", nginx.url(), dest.string()}), sync(nginx.url(), dest),
                            run_tool({"verify", dest.string()})}) {
      EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT) << run.err;
      EXPECT_THAT(run.err, HasSubstr("sync-state"));
      EXPECT_THAT(run.err, HasSubstr("--reset-trust-state"));
    }
    EXPECT_EQ(snapshot(dest), before);
  }
  // A state of the earlier form recorded trust but not the keys.
  write_file(dest / ".mirrowpine/sync-state", state.substr(state.find("accepted ") + 9,
                                                           state.find("\nkey") - state.find("accepted ") - 9) + "\n");
  const auto keys_unknown = run_tool({"sync", nginx.url(), dest.string()});
  EXPECT_EQ(keys_unknown.exit_code, EXIT_BAD_INPUT) << keys_unknown.err;
  EXPECT_THAT(keys_unknown.err, HasSubstr("does not record which"));
  // Resetting while naming a key trusts that key at once: the stripped
  // signature is still missing.
  EXPECT_EQ(sync(nginx.url(), dest, {"--reset-trust-state"}).exit_code, EXIT_BAD_INPUT);

  // Going back to unsigned is said on purpose, and forgets the keys.
  const auto reset = run_tool({"sync", "--reset-trust-state", nginx.url(), dest.string()});
  EXPECT_EQ(reset.exit_code, EXIT_OK) << reset.err;
  EXPECT_FALSE(fs::exists(dest / ".mirrowpine/sync-state"));
  EXPECT_EQ(run_tool({"verify", dest.string()}).exit_code, EXIT_OK);
  write_file(served / "manifest.json.sig", signature);

  // A file of two keys is refused: which one is trusted would be a guess.
  const fs::path both = root_ / "both.pub";
  write_file(both, read_file(trusted()) + read_file(trusted()));
  const auto two = run_tool({"sync", "--trusted-key", both.string(), nginx.url(), dest.string()});
  EXPECT_EQ(two.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(two.err, HasSubstr("more than one key"));
}

// The state moves before the manifest: a sync that cannot record the newer
// manifest does not place it, so no older one becomes acceptable again.
TEST_F(TrustTest, AStateThatCannotBeWrittenKeepsThePreviousManifest) {
  const fs::path& served = served_;
  const fs::path& dest = dest_;
  Nginx& nginx = *nginx_;
  publish(served, "2026-05-01T00:00:00Z");
  ASSERT_EQ(sync(nginx.url(), dest).exit_code, EXIT_OK);
  const auto before = snapshot(dest);
  const std::string state = read_file(dest / ".mirrowpine/sync-state");
  write_file(src_ / "vyl/portal/0x01000827", "the next release");
  publish(served, "2026-05-02T00:00:00Z");
  const std::string state_folder = (dest / ".mirrowpine").string();
  if (std::system(("chattr +i " + state_folder + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system takes no immutable flag";
  const auto run = sync(nginx.url(), dest);
  ASSERT_EQ(std::system(("chattr -i " + state_folder).c_str()), 0);
  EXPECT_EQ(run.exit_code, EXIT_WRITE_FAILED) << run.err;
  EXPECT_EQ(read_file(dest / "manifest.json"), before.at("manifest.json"));
  EXPECT_EQ(read_file(dest / ".mirrowpine/sync-state"), state);
  const auto again = sync(nginx.url(), dest);
  EXPECT_EQ(again.exit_code, EXIT_OK) << again.err;
  EXPECT_EQ(read_file(dest / "manifest.json"), read_file(served / "manifest.json"));
}

// A publish without --sign into a signed OUT would leave the previous
// signature beside a manifest it does not sign.
TEST_F(TrustTest, AnUnsignedPublishIntoASignedOutSaysSo) {
  const fs::path out = root_ / "out";
  publish(out, "2026-05-01T00:00:00Z");
  const auto before = snapshot(out);
  write_file(src_ / "vyl/portal/0x01000827", "the next release");
  const std::vector<std::string> args{"publish", src_.string(), out.string(), "--generated-at",
                                      "2026-05-02T00:00:00Z"};
  const auto refused = run_tool(args);
  EXPECT_EQ(refused.exit_code, EXIT_USAGE);
  EXPECT_THAT(refused.err, HasSubstr("--unsigned"));
  EXPECT_EQ(snapshot(out), before);

  auto with_sign = args;
  with_sign.insert(with_sign.end(), {"--unsigned", "--sign", key_.string()});
  EXPECT_EQ(run_tool(with_sign).exit_code, EXIT_USAGE);

  auto unsigned_ = args;
  unsigned_.push_back("--unsigned");
  ASSERT_EQ(run_tool(unsigned_).exit_code, EXIT_OK);
  EXPECT_FALSE(fs::exists(out / "manifest.json.sig"));
  EXPECT_EQ(run_tool({"verify", out.string()}).exit_code, EXIT_OK);
  const auto trusting = run_tool({"verify", "--trusted-key", trusted(), out.string()});
  EXPECT_EQ(trusting.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(trusting.err, HasSubstr("has no signature"));
  // The key given where the private one belongs: said for what it is.
  auto public_key = args;
  public_key.insert(public_key.end(), {"--sign", trusted()});
  const auto wrong_key = run_tool(public_key);
  EXPECT_EQ(wrong_key.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(wrong_key.err, HasSubstr("a public key where a private key is needed"));
}

}  // namespace
