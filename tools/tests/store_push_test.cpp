// sync with object storage on either side, against the real store that the
// s3_store fixture starts (a RADOS Gateway on 127.0.0.1): a push into
// s3://, a sync back out of it, the lease that keeps pushes apart, the
// store's refusals, and pushes killed part way.  The tool runs as a
// subprocess with the store's AWS_* settings in its environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <mirrowpine_manifest/distribution.hpp>

#include "base/tool_error.hpp"
#include "s3/client.hpp"
#include "s3/lease.hpp"
#include "s3/s3_location.hpp"
#include "store_fixture.hpp"
#include "tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace s3 = mirrowpine_manifest::tool::s3;
using mirrowpine_manifest::tool::EXIT_BAD_INPUT;
using mirrowpine_manifest::tool::EXIT_BUSY;
using ::testing::HasSubstr;
using ::testing::Not;
using tool_test::json_number;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::write_file;
using store_test::StorePushTest;

// The URL the distribution in `out` gives the file `id` of `ns`.
std::string object_url(const fs::path& out, const std::string& ns, const std::string& id) {
  const auto resolved = run_tool({"resolve", "--json", out.string(), ns, id});
  EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
  const std::size_t url_at = resolved.out.find("\"url\":\"") + 7;
  return resolved.out.substr(url_at, resolved.out.find('"', url_at) - url_at);
}

// The release road and the client road: publish, push, sync back out,
// verify; then a new release pushes only its new objects, keeps history
// and stores every file with its type and cache lifetime.
TEST_F(StorePushTest, PushSyncBackAndPushOnlyWhatIsNew) {
  const fs::path out = root_ / "out";
  publish(out);
  const auto first = run_tool({"sync", "--json", out.string(), store_});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(json_number(first.out, "objects_uploaded"), "6");
  EXPECT_EQ(json_number(first.out, "objects_reused"), "0");
  EXPECT_EQ(run_tool({"verify", store_}).exit_code, 0);
  EXPECT_EQ(sync_out_and_verify(store_, "client"), read_file(out / "manifest.json"));
  EXPECT_EQ(run_tool({"diff", "--exit-code", out.string(), store_}).exit_code, 0);
  EXPECT_EQ(run_tool({"show", store_}).exit_code, 0);
  const auto found = run_tool({"resolve", store_, "vyl/portal", "0x01000827"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_THAT(found.out, HasSubstr("shards/"));
  EXPECT_FALSE(exists(".mirrowpine/lease"));
  // A location the store could not hold is refused before any request.
  for (const std::string& bad :
       std::vector<std::string>{"s3://Bad_Bucket/releases", "s3://" + bucket_ + "/a/../b"}) {
    EXPECT_EQ(run_tool({"sync", out.string(), bad}).exit_code, 2) << bad;
    EXPECT_EQ(run_tool({"verify", bad}).exit_code, 2) << bad;
  }

  auto manifest = client_->head(bucket_, "releases/manifest.json");
  ASSERT_TRUE(manifest) << manifest.error().describe();
  EXPECT_EQ(manifest->content_type, "application/json");
  EXPECT_EQ(manifest->cache_control, "public, max-age=60");
  std::vector<std::string> objects;
  ASSERT_TRUE(client_->list(bucket_, "releases/shards/", [&](auto page) {
    for (const auto& object : page) objects.push_back(object.key);
    return true;
  }));
  ASSERT_FALSE(objects.empty());
  auto object = client_->head(bucket_, objects.front());
  ASSERT_TRUE(object);
  EXPECT_EQ(object->content_type, "application/octet-stream");
  EXPECT_EQ(object->cache_control, "public, max-age=31536000, immutable");

  // Nothing changed: nothing is written.
  const auto again = run_tool({"sync", "--json", out.string(), store_});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(json_number(again.out, "objects_uploaded"), "0");
  EXPECT_EQ(json_number(again.out, "documents_uploaded"), "0");

  // A new release: one payload changed, one file added.
  write_file(src_ / "vyl/portal/0x01000827", "a new portal payload");
  write_file(src_ / "vyl/cell/0xA9B60000", "a new cell");
  publish(out);
  // One new object is in the store already, as a push that stopped part
  // way leaves it: it is not sent again.
  const auto resolved = run_tool({"resolve", "--json", out.string(), "vyl/portal", "0x01000827"});
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  const std::size_t url_at = resolved.out.find("\"url\":\"") + 7;
  const std::string url = resolved.out.substr(url_at, resolved.out.find('"', url_at) - url_at);
  const std::string body = read_file(out / url);
  ASSERT_TRUE(client_->put(bucket_, "releases/" + url,
                           std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  const auto preview = run_tool({"sync", "--dry-run", out.string(), store_});
  EXPECT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_THAT(preview.out, HasSubstr("1 added, 1 changed, 0 removed"));
  const auto second = run_tool({"sync", "--json", "--manifest-max-age", "5", out.string(), store_});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(json_number(second.out, "objects_uploaded"), "1");
  EXPECT_EQ(json_number(second.out, "objects_present"), "1");
  EXPECT_EQ(json_number(second.out, "objects_reused"), "5");
  EXPECT_TRUE(exists("manifests/00000001.json"));
  EXPECT_TRUE(exists("manifests/00000002.json"));
  manifest = client_->head(bucket_, "releases/manifest.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->cache_control, "public, max-age=5");
  EXPECT_EQ(sync_out_and_verify(store_, "client"), read_file(out / "manifest.json"));
  // The store's history reads as the folder's does: an entry, its catalog,
  // and the change between two entries.
  // (PLACE stands for the store, then for the folder it was pushed from.)
  const auto at = [](std::vector<std::string> args, const std::string& place) {
    for (std::string& arg : args) {
      if (arg.starts_with("PLACE")) arg = place + arg.substr(5);
    }
    return args;
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"catalog", "PLACE@1", "vyl/portal"},
        {"catalog", "PLACE", "vyl/cell"}, {"show", "PLACE@1"}, {"diff", "PLACE@1", "PLACE@2"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto stored = run_tool(at(args, store_));
    EXPECT_EQ(stored.exit_code, 0) << stored.err;
    EXPECT_EQ(stored.out, run_tool(at(args, out.string())).out);
  }
}

// A first push into a prefix where a stopped push left objects: those are
// not sent again, and the same keys outside the prefix count for nothing.
TEST_F(StorePushTest, FirstPushFindsWhatAStoppedOneLeft) {
  const fs::path out = root_ / "out";
  publish(out);
  std::vector<std::string> urls;
  for (const auto& [relative, bytes] : tool_test::snapshot(out)) {
    if (relative.starts_with("shards/") && fs::is_regular_file(out / relative))
      urls.push_back(relative);
  }
  ASSERT_GE(urls.size(), 2u);
  const auto put = [&](const std::string& key, const std::string& body) {
    ASSERT_TRUE(client_->put(bucket_, key,
                             std::span(reinterpret_cast<const std::uint8_t*>(body.data()),
                                       body.size())));
  };
  put("releases/" + urls[0], read_file(out / urls[0]));
  put("elsewhere/releases/" + urls[1], read_file(out / urls[1]));

  const auto pushed = run_tool({"sync", "--json", out.string(), store_});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_EQ(json_number(pushed.out, "objects_present"), "1");
  EXPECT_EQ(json_number(pushed.out, "objects_uploaded"), std::to_string(urls.size() - 1));
  EXPECT_EQ(sync_out_and_verify(store_, "client"), read_file(out / "manifest.json"));
}

// The store's history gains one entry per release: the entry a push left
// when it stopped before the manifest is not written twice as that release
// is pushed again, and the next release follows it.
TEST_F(StorePushTest, HistoryGainsOneEntryPerRelease) {
  const fs::path out = root_ / "out";
  publish(out);
  ASSERT_EQ(run_tool({"sync", out.string(), store_}).exit_code, 0);
  write_file(src_ / "vyl/cell/0xA9B60000", "a second release");
  publish(out);
  const std::string second = read_file(out / "manifest.json");
  ASSERT_TRUE(client_->put(bucket_, "releases/manifests/00000002.json",
                           std::span(reinterpret_cast<const std::uint8_t*>(second.data()),
                                     second.size())));
  const auto again = run_tool({"sync", out.string(), store_});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_FALSE(exists("manifests/00000003.json"));
  EXPECT_EQ(sync_out_and_verify(store_, "client"), second);

  write_file(src_ / "vyl/cell/0xA9B60000", "a third release");
  publish(out);
  const auto third = run_tool({"sync", out.string(), store_});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_TRUE(exists("manifests/00000003.json"));
  EXPECT_FALSE(exists("manifests/00000004.json"));
  EXPECT_EQ(sync_out_and_verify(store_, "client"), read_file(out / "manifest.json"));
}

// Bytes of another size under an object's digest URL (an upload another
// tool cut short, a damaged copy) are replaced, whether the first push's
// listing finds them or a push over a served release meets them in its
// conditional create; the client road verifies after each.
TEST_F(StorePushTest, WrongBytesUnderADigestAreReplaced) {
  namespace md = mirrowpine_manifest::distribution;
  const fs::path out = root_ / "out";
  md::SyncOptions options;
  options.origin = out.string();
  options.dest = store_;
  const auto damage = [&](const std::string& url) {
    const std::string body = read_file(out / url);
    const std::string cut = body.substr(0, body.size() / 2);
    ASSERT_TRUE(client_->put(bucket_, "releases/" + url,
                             std::span(reinterpret_cast<const std::uint8_t*>(cut.data()),
                                       cut.size())));
  };
  for (const std::string payload : {"the first portal payload", "the second portal payload"}) {
    SCOPED_TRACE(payload);
    write_file(src_ / "vyl/portal/0x01000827", payload);
    publish(out);
    damage(object_url(out, "vyl/portal", "0x01000827"));
    auto pushed = md::sync(options);
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_EQ(pushed->objects_repaired, 1u);
    EXPECT_EQ(pushed->objects_present, 0u);
    EXPECT_EQ(sync_out_and_verify(store_, "client"), read_file(out / "manifest.json"));
  }
}

// Objects go up from the origin folder as they lie, no copy made: one
// whose bytes are not those its catalog names, or that is a link out of
// the folder, fails the push before the store takes it, and the store
// still serves the release before.
TEST_F(StorePushTest, AFolderObjectThatIsNotItsCatalogsIsNotPushed) {
  const fs::path out = root_ / "out";
  publish(out);
  ASSERT_EQ(run_tool({"sync", out.string(), store_}).exit_code, 0);
  const std::string served = read_file(out / "manifest.json");
  const fs::path outside = root_ / "outside";
  write_file(outside, "bytes outside the folder");
  const auto flip_last = [](const fs::path& path) {
    std::string body = read_file(path);
    body.back() = static_cast<char>(body.back() ^ 0x20);
    write_file(path, body);
  };
  struct Damage {
    std::string what;
    std::size_t size;  // of the payload; from the multipart threshold on it goes in parts
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Damage> damages = {
      {"other bytes of its size", 64, flip_last},
      {"shorter", 64, [](const fs::path& path) { write_file(path, read_file(path).substr(1)); }},
      {"a link out of the folder", 64,
       [&](const fs::path& path) {
         fs::remove(path);
         fs::create_symlink(outside, path);
       }},
      {"other bytes of its size, in parts", s3::MULTIPART_THRESHOLD + 4096, flip_last}};
  for (const auto& [what, size, damage] : damages) {
    SCOPED_TRACE(what);
    std::string payload = "a portal payload: " + what;
    payload.resize(size, '.');
    write_file(src_ / "vyl/portal/0x01000827", payload);
    publish(out);
    const std::string url = object_url(out, "vyl/portal", "0x01000827");
    damage(out / url);
    const auto pushed = run_tool({"sync", out.string(), store_});
    EXPECT_NE(pushed.exit_code, 0);
    EXPECT_THAT(pushed.err, HasSubstr(url));
    EXPECT_FALSE(exists(url));
    EXPECT_EQ(sync_out_and_verify(store_, "client"), served);
    fs::remove(out / url);
  }
}

// A file from the multipart threshold on has an ETag that is no MD5 of its
// bytes: the SHA-256 stored with each upload is what tells the push that
// the store holds it already.  A push that finds every file of a release
// in place (the first one stopped before its manifest) uploads none again,
// the large key-named object and the key-named catalogs included.
TEST_F(StorePushTest, FilesInPlaceAreNotSentAgainWhateverTheirSize) {
  std::mt19937 random(11);
  std::string large(s3::MULTIPART_THRESHOLD + 4096, '\0');
  for (char& c : large) c = static_cast<char>(random());
  write_file(src_ / "vyl/portal/0x03000000", large);
  large.clear();
  const fs::path out = root_ / "out";
  publish(out, {"--shard-template", "shards/{namespace_slug}/{file_id_hex}.bin"});
  const auto first = run_tool({"sync", "--json", out.string(), store_});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(json_number(first.out, "objects_uploaded"), "8");
  ASSERT_TRUE(client_->remove(bucket_, "releases/manifest.json"));

  const auto again = run_tool({"sync", "--json", out.string(), store_});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(json_number(again.out, "objects_uploaded"), "0");
  EXPECT_EQ(json_number(again.out, "objects_present"), "8");
  EXPECT_EQ(json_number(again.out, "catalogs_uploaded"), "0");
  EXPECT_EQ(sync_out_and_verify(store_, "client"), read_file(out / "manifest.json"));
}

// verify of a store names an object it does not hold as missing, by its
// URL, with the key of the file that uses it.
TEST_F(StorePushTest, VerifyNamesAnObjectTheStoreLacks) {
  const fs::path out = root_ / "out";
  publish(out);
  ASSERT_EQ(run_tool({"sync", out.string(), store_}).exit_code, 0);
  const auto resolved = run_tool({"resolve", "--json", out.string(), "vyl/portal:0x01000828"});
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  const std::size_t at = resolved.out.find("\"url\":\"") + 7;
  const std::string url = resolved.out.substr(at, resolved.out.find('"', at) - at);
  ASSERT_TRUE(client_->remove(bucket_, "releases/" + url));
  const auto run = run_tool({"verify", "--json-lines", store_});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr("{\"type\":\"problem\",\"kind\":\"missing\",\"url\":\"" + store_ +
                                 "/" + url + "\",\"key\":\"vyl/portal:0x01000828\","));
}

// prune of a store keeps the current release and the last --keep earlier
// ones whole, and removes the rest.
TEST_F(StorePushTest, PruneKeepsTheLastReleases) {
  const fs::path out = root_ / "out";
  for (int release = 1; release <= 4; ++release) {
    write_file(src_ / "vyl/cell/0xA9B60000", fmt::format("release {}", release));
    publish(out);
    ASSERT_EQ(run_tool({"sync", out.string(), store_}).exit_code, 0);
    // A client of the release before the current one.
    if (release == 3) sync_out_and_verify(store_, "client3");
  }
  const auto pruned = run_tool({"prune", store_, "--keep", "1"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "pruned " + store_ + ": 2 history manifests and 8 files removed\n");
  EXPECT_FALSE(exists("manifests/00000001.json"));
  EXPECT_FALSE(exists("manifests/00000002.json"));
  EXPECT_TRUE(exists("manifests/00000003.json"));
  EXPECT_EQ(run_tool({"verify", store_}).exit_code, 0);
  // Every catalog and object of the kept earlier release is still there.
  for (const auto& [relative, bytes] : tool_test::snapshot(root_ / "client3")) {
    if (fs::is_regular_file(root_ / "client3" / relative) &&
        (relative.starts_with("shards/") || relative.starts_with("catalogs/"))) {
      EXPECT_TRUE(exists(relative)) << relative;
    }
  }
  EXPECT_FALSE(exists(".mirrowpine/lease"));
  EXPECT_EQ(run_tool({"prune", store_, "--keep", "1"}).out,
            "pruned " + store_ + ": 0 history manifests and 0 files removed\n");
}

// The same roads through the library in process: sync() into the store
// tells each upload, plan_sync() then finds nothing to fetch, prune() prunes
// it, and a held lease is a busy error naming the store, its message free of
// command-line advice.
TEST_F(StorePushTest, TheLibraryPushesPlansAndPrunesTheStore) {
  namespace md = mirrowpine_manifest::distribution;
  struct Uploads final : md::Observer {
    void uploading(std::string_view url, std::uint64_t) override { urls.emplace_back(url); }
    std::vector<std::string> urls;
  };
  const fs::path out = root_ / "out";
  publish(out);
  md::SyncOptions options;
  options.origin = out.string();
  options.dest = store_;
  Uploads uploads;
  auto pushed = md::sync(options, &uploads);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(pushed->objects_fetched, 6u);
  EXPECT_EQ(uploads.urls.size(), 6u);
  EXPECT_GE(pushed->documents_uploaded, 2u);  // a catalog, the history entry, the manifest
  auto plan = md::plan_sync(options);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->objects_fetched, 0u);
  EXPECT_EQ(plan->objects_kept, 6u);

  write_file(src_ / "vyl/cell/0xA9B60000", "a new cell");
  publish(out);
  ASSERT_TRUE(md::sync(options));
  auto pruned = md::prune({store_, 0, false});
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(pruned->manifests, 1u);
  EXPECT_GE(pruned->files, 1u);
  EXPECT_EQ(run_tool({"verify", store_}).exit_code, 0);

  auto location = s3::parse_location(store_);
  ASSERT_TRUE(location);
  auto held = s3::Lease::acquire(config_, {}, *location, {.lifetime = std::chrono::seconds(60)});
  ASSERT_TRUE(held) << held.error().message;
  for (const auto& error : {md::sync(options).error(), md::prune({store_, 0, false}).error()}) {
    EXPECT_EQ(error.kind, md::ErrorKind::busy) << error.message;
    EXPECT_EQ(error.subject, store_);
    EXPECT_THAT(error.message, HasSubstr(fmt::format("pid {}", ::getpid())));
    EXPECT_THAT(error.message, Not(HasSubstr("--")));
  }
  options.reset_trust_state = true;
  EXPECT_EQ(md::sync(options).error().kind, md::ErrorKind::invalid_argument);
}

// A release under a root is pushed with the chain of roots its signature
// lists, so that a client pinned to the first root follows the store's.
TEST_F(StorePushTest, TheChainOfRootsGoesWithTheSignature) {
  const fs::path key = root_ / "release";
  const fs::path root1 = root_ / "root-1.json";
  const fs::path root2 = root_ / "root-2.json";
  ASSERT_EQ(run_tool({"keygen", key.string()}).exit_code, 0);
  const std::string pub = key.string() + ".pub";
  ASSERT_EQ(run_tool({"root", "init", root1.string(), "--root-key", pub, "--release-key", pub}).exit_code, 0);
  ASSERT_EQ(run_tool({"root", "sign", root1.string(), "--key", key.string()}).exit_code, 0);
  ASSERT_EQ(run_tool({"root", "next", root1.string(), root2.string()}).exit_code, 0);
  ASSERT_EQ(run_tool({"root", "sign", root2.string(), "--key", key.string()}).exit_code, 0);
  const fs::path out = root_ / "out";
  publish(out, {"--sign", key.string(), "--root", root1.string()});
  publish(out, {"--sign", key.string(), "--root", root2.string()});
  const auto pushed = run_tool({"sync", "--trusted-root", root1.string(), out.string(), store_});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_TRUE(exists("roots/1.json"));
  EXPECT_TRUE(exists("roots/2.json"));
  EXPECT_EQ(sync_out_and_verify(store_, "client", {"--trusted-root", root1.string()}),
            read_file(out / "manifest.json"));
}

// A signed release is pushed with its signature, which a client checks; an
// older signed release is refused unless --allow-rollback; an unsigned one
// removes the signature before its manifest arrives.
TEST_F(StorePushTest, SignaturesAndRollback) {
  const fs::path key = root_ / "release";
  ASSERT_EQ(run_tool({"keygen", key.string()}).exit_code, 0);
  const std::string pub = key.string() + ".pub";
  const fs::path older = root_ / "older";
  publish(older, {"--sign", key.string(), "--generated-at", "2026-05-01T00:00:00Z"});
  write_file(src_ / "vyl/cell/0xA9B60000", "a new cell");
  const fs::path out = root_ / "out";
  publish(out, {"--sign", key.string(), "--generated-at", "2026-05-02T00:00:00Z"});
  const auto pushed = run_tool({"sync", "--trusted-key", pub, out.string(), store_});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_TRUE(exists("manifest.json.sig"));
  sync_out_and_verify(store_, "client", {"--trusted-key", pub});

  const auto replayed = run_tool({"sync", "--trusted-key", pub, older.string(), store_});
  EXPECT_EQ(replayed.exit_code, EXIT_BAD_INPUT) << replayed.err;
  EXPECT_THAT(replayed.err, HasSubstr("rollback refused"));
  EXPECT_EQ(sync_out_and_verify(store_, "client", {"--trusted-key", pub}),
            read_file(out / "manifest.json"));
  const auto allowed =
      run_tool({"sync", "--trusted-key", pub, "--allow-rollback", older.string(), store_});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(sync_out_and_verify(store_, "client", {"--trusted-key", pub}),
            read_file(older / "manifest.json"));

  publish(out, {"--unsigned"});
  ASSERT_EQ(run_tool({"sync", out.string(), store_}).exit_code, 0);
  EXPECT_FALSE(exists("manifest.json.sig"));
  EXPECT_EQ(sync_out_and_verify(store_, "unsigned-client"), read_file(out / "manifest.json"));
}

// The store's refusals, as DEST and as ORIGIN: exit 3, naming the bucket
// and the store's code, never the secret.
TEST_F(StorePushTest, StoreRefusalsAreNamed) {
  const fs::path out = root_ / "out";
  publish(out);
  ASSERT_EQ(run_tool({"sync", out.string(), store_}).exit_code, 0);
  const std::string missing = "s3://" + bucket_ + "-none/releases";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"wrong secret", {{"AWS_SECRET_ACCESS_KEY", "not-the-" + secret_}}, store_,
       "SignatureDoesNotMatch"},
      {"unknown key", {{"AWS_ACCESS_KEY_ID", "NOSUCHKEY0000000000X"}}, store_, "InvalidAccessKeyId"},
      {"missing bucket", {}, missing, "NoSuchBucket"},
      {"no credentials",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"HOME", root_.string()}},
       store_, "credentials"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    std::vector<std::pair<std::string, std::string>> saved;
    for (const auto& [name, value] : test.environment) {
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old == nullptr ? "" : old);
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    const auto push = run_tool({"--verbose", "sync", out.string(), test.url});
    const auto pull = run_tool({"--verbose", "sync", test.url, (root_ / "client").string()});
    const auto verify = run_tool({"verify", test.url});
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    for (const auto* run : {&push, &pull, &verify}) {
      EXPECT_EQ(run->exit_code, EXIT_BAD_INPUT) << run->err;
      EXPECT_THAT(run->err, HasSubstr(test.expected));
      EXPECT_THAT(run->err, HasSubstr(bucket_));
      EXPECT_THAT(run->err + run->out, Not(HasSubstr(secret_)));
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "client" / "manifest.json"));
  EXPECT_EQ(run_tool({"verify", store_}).exit_code, 0);
}

// One writer per prefix: a push finding another's live lease fails with
// exit 6 naming it, or waits for it with --wait; an expired one is taken
// over.
TEST_F(StorePushTest, LeaseKeepsPushesApart) {
  const fs::path out = root_ / "out";
  publish(out);
  auto location = s3::parse_location(store_);
  ASSERT_TRUE(location);
  {
    auto held = s3::Lease::acquire(config_, {}, *location, {.lifetime = std::chrono::seconds(60)});
    ASSERT_TRUE(held) << held.error().message;
    const auto busy = run_tool({"sync", out.string(), store_});
    EXPECT_EQ(busy.exit_code, EXIT_BUSY) << busy.err;
    EXPECT_THAT(busy.err, HasSubstr(fmt::format("pid {}", ::getpid())));
    EXPECT_THAT(busy.err, HasSubstr("--wait"));
    EXPECT_FALSE(exists("manifest.json"));
  }
  EXPECT_FALSE(exists(".mirrowpine/lease"));

  // A lease whose holder died: taken over once expired.
  s3::LeaseHolder dead{.host = "gone-host", .pid = 4242, .token = "t", .since = 1, .expires = 2};
  const std::string text = s3::lease_text(dead);
  ASSERT_TRUE(client_->put(bucket_, "releases/.mirrowpine/lease",
                           std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  const auto taken = run_tool({"sync", out.string(), store_});
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_FALSE(exists(".mirrowpine/lease"));

  // --wait outlasts a live lease that its holder lets go.
  write_file(src_ / "vyl/cell/0xA9B60000", "a new cell");
  publish(out);
  auto held = s3::Lease::acquire(config_, {}, *location, {.lifetime = std::chrono::seconds(60)});
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (*held)->release();
  });
  const auto waited = run_tool({"sync", "--wait", out.string(), store_});
  releaser.join();
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  // Said once: the lease, its holder, and how to stop waiting.
  const std::string told = store_ + "/.mirrowpine/lease is held by host ";
  EXPECT_THAT(waited.err, HasSubstr(told));
  EXPECT_THAT(waited.err, HasSubstr("; waiting until it is released (Ctrl-C stops waiting)"));
  EXPECT_EQ(waited.err.find(told), waited.err.rfind(told)) << waited.err;
  EXPECT_EQ(sync_out_and_verify(store_, "client"), read_file(out / "manifest.json"));
}

// Two pushes started together: one holds the lease, the other fails with
// exit 6 or, if the first was done by then, pushes nothing new; the store
// verifies either way.
TEST_F(StorePushTest, ConcurrentPushers) {
  for (int i = 0; i < 200; ++i) {
    write_file(src_ / "vyl/portal" / fmt::format("0x{:08X}", 0x02000000 + i),
               std::string(20000 + i, static_cast<char>('a' + i % 26)));
  }
  const fs::path out = root_ / "out";
  publish(out);
  const pid_t first = tool_test::start_tool({"sync", out.string(), store_});
  const pid_t second = tool_test::start_tool({"sync", out.string(), store_});
  const int a = tool_test::wait_tool(first);
  const int b = tool_test::wait_tool(second);
  EXPECT_TRUE((a == 0 && (b == 0 || b == EXIT_BUSY)) || (b == 0 && a == EXIT_BUSY))
      << a << " " << b;
  EXPECT_EQ(sync_out_and_verify(store_, "client"), read_file(out / "manifest.json"));
}

// Pushes of a new release killed at random moments leave the store serving
// the previous release or the new one, never a broken one; a later push
// takes over the dead push's lease once it expires and completes.
TEST_F(StorePushTest, KilledPushesLeaveAVerifyingStore) {
  for (int i = 0; i < 150; ++i) {
    write_file(src_ / "vyl/portal" / fmt::format("0x{:08X}", 0x02000000 + i),
               std::string(8000 + i * 31, static_cast<char>('a' + i % 26)));
  }
  const fs::path before = root_ / "before";
  publish(before);
  ASSERT_EQ(run_tool({"sync", before.string(), store_}).exit_code, 0);
  for (int i = 0; i < 150; i += 2) {
    write_file(src_ / "vyl/portal" / fmt::format("0x{:08X}", 0x02000000 + i),
               std::string(9000 + i, static_cast<char>('A' + i % 26)));
  }
  const fs::path after = root_ / "after";
  publish(after);
  const std::string old_manifest = read_file(before / "manifest.json");
  const std::string new_manifest = read_file(after / "manifest.json");

  // Kills fall within the time a whole push of the change takes.
  const fs::path probe_bucket_src = after;
  const auto started = std::chrono::steady_clock::now();
  {
    // Timed against a prefix of its own, so the store under test keeps
    // the previous release.
    const auto timed = run_tool({"sync", after.string(), "s3://" + bucket_ + "/timed"});
    ASSERT_EQ(timed.exit_code, 0) << timed.err;
  }
  const auto full = std::chrono::steady_clock::now() - started;

  std::mt19937 random(2026);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = tool_test::start_tool(
        {"sync", "--lease-time", "3", "--wait", after.string(), store_});
    std::this_thread::sleep_for(full * (random() % 1000) / 1000);
    ::kill(pid, SIGKILL);
    tool_test::wait_tool(pid);
    const std::string served = sync_out_and_verify(store_, "client");
    EXPECT_TRUE(served == old_manifest || served == new_manifest);
  }
  const auto finished = run_tool({"sync", "--wait", after.string(), store_});
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(sync_out_and_verify(store_, "client"), new_manifest);
  EXPECT_FALSE(exists(".mirrowpine/lease"));
}

}  // namespace
