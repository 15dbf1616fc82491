// Single files on demand through the library's FileCache, in process,
// against a distribution the built tool publishes and nginx serves: what
// a cold and a warm cache fetch, repair of a damaged copy, a new release,
// and the failures a launcher must tell apart.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mirrowpine_manifest/distribution/file_cache.hpp>
#include <stop_token>
#include <string>

#include "served_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = mirrowpine_manifest::distribution;
using mirrowpine_manifest::ShardKey;
using tool_test::run_tool;

// Reads the file as raw bytes. A path that cannot be opened gives an empty string instead of a
// failure, so an expected side that is not empty is what makes a comparison meaningful.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FileCacheTest : public ServedFixture {
 protected:
  // The base fixture goes first because `root_`, from which the key and cache paths are built, is
  // used right after it. A failed ASSERT here keeps the test body from running without a key.
  void SetUp() override {
    ServedFixture::SetUp();
    key_ = root_ / "release";
    ASSERT_EQ(run_tool({"keygen", key_.string()}).exit_code, 0);
    cache_ = root_ / "cache";
  }

  // Every call opens the same `cache_` folder, so what one cache stored is there for the next.
  // With `trusted` false no key is passed, and a signed cache has to go by the keys it recorded
  // earlier.
  md::FileCache open_cache(bool trusted = true) {
    md::FileCacheOptions options;
    options.origin = nginx_->url();
    options.cache = cache_;
    if (trusted) options.trusted_keys.push_back(key_.string() + ".pub");
    auto cache = md::FileCache::open(options);
    EXPECT_TRUE(cache) << cache.error().message;
    return std::move(*cache);
  }

  // Requests nginx answered since the last call.
  std::size_t new_requests() {
    // The log covers the whole life of the server, so the count is a difference: totals of 4, 4
    // and 5 on successive calls give 4, 0 and 1. Calling this also moves the mark, so each request
    // is counted once.
    const std::size_t total = nginx_->access_log().size();
    const std::size_t since = total - seen_;
    seen_ = total;
    return since;
  }

  fs::path key_;
  fs::path cache_;
  std::size_t seen_ = 0;
};

const ShardKey PORTAL_827{"vyl/portal", 0x01000827};
const ShardKey PORTAL_828{"vyl/portal", 0x01000828};

TEST_F(FileCacheTest, ColdCacheFetchesFourDocumentsWarmChecksTheSignature) {
  publish(served_, {"--sign", key_.string()});
  {
    auto cache = open_cache();
    auto file = cache.get(PORTAL_827);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(file->fetched);
    EXPECT_EQ(contents(file->path), contents(src_ / "vyl/portal/0x01000827"));
    EXPECT_EQ(new_requests(), 4u);  // manifest, signature, catalog, object
    // The same process again: nothing new.
    ASSERT_TRUE(cache.get(PORTAL_827));
    EXPECT_EQ(new_requests(), 0u);
  }
  auto cache = open_cache(false);  // the keys the cache recorded
  auto again = cache.get(PORTAL_827);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->fetched);
  EXPECT_EQ(new_requests(), 1u);  // the signature, unchanged: the manifest stands
  auto sibling = cache.get(PORTAL_828);
  ASSERT_TRUE(sibling) << sibling.error().message;
  EXPECT_EQ(contents(sibling->path), contents(src_ / "vyl/portal/0x01000828"));
  EXPECT_EQ(new_requests(), 1u);  // the object; the catalog is cached
}

TEST_F(FileCacheTest, UnsignedColdCacheFetchesThreeDocuments) {
  // Without a signature there is one document fewer than in the signed case: three requests
  // instead of four.
  publish(served_);
  auto cache = open_cache(false);
  auto file = cache.get(PORTAL_827);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(new_requests(), 3u);  // manifest, catalog, object
}

TEST_F(FileCacheTest, DamagedCopiesAreFetchedAgain) {
  publish(served_, {"--sign", key_.string()});
  fs::path object;
  {
    auto cache = open_cache();
    auto file = cache.get(PORTAL_827);
    ASSERT_TRUE(file) << file.error().message;
    object = file->path;
  }
  // The temporary stream closes at the end of the statement, so the damage is on disk before the
  // next cache opens. The object is overwritten, and each catalog below grows by one byte.
  std::ofstream(object, std::ios::binary | std::ios::trunc) << "not the object";
  for (const auto& entry : fs::recursive_directory_iterator(cache_ / "catalogs"))
    if (entry.is_regular_file()) std::ofstream(entry.path(), std::ios::binary | std::ios::app) << "x";
  auto cache = open_cache();
  auto file = cache.get(PORTAL_827);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_TRUE(file->fetched);
  EXPECT_EQ(contents(file->path), contents(src_ / "vyl/portal/0x01000827"));
}

TEST_F(FileCacheTest, ANewReleaseReplacesTheManifestAndItsCatalogs) {
  // The dates are given explicitly so that the second release is the newer one; in the opposite
  // order it would be refused as a rollback.
  publish(served_, "2026-05-01T00:00:00Z", {"--sign", key_.string()});
  {
    auto cache = open_cache();
    ASSERT_TRUE(cache.get(PORTAL_827));
  }
  std::ofstream(src_ / "vyl/portal/0x01000827", std::ios::binary | std::ios::trunc) << "patched";
  publish(served_, "2026-05-02T00:00:00Z", {"--sign", key_.string()});
  auto cache = open_cache();
  auto file = cache.get(PORTAL_827);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_TRUE(file->fetched);
  EXPECT_EQ(contents(file->path), "patched");
  EXPECT_EQ(contents(cache_ / "manifest.json"), contents(served_ / "manifest.json"));
}

TEST_F(FileCacheTest, FailuresHaveTheirKinds) {
  // Publishing the later date first lets the 05-01 release further down count as older than what
  // `cache_` has already seen.
  publish(served_, "2026-05-02T00:00:00Z", {"--sign", key_.string()});
  {
    auto cache = open_cache();
    EXPECT_EQ(cache.get({"vyl/nowhere", 1}).error().kind, md::ErrorKind::not_found);
    EXPECT_EQ(cache.get({"vyl/portal", 0x0badf00d}).error().kind, md::ErrorKind::not_found);
    // The stop is requested before the call, so the result does not depend on timing.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(cache.get(PORTAL_827, nullptr, stop.get_token()).error().kind,
              md::ErrorKind::stopped);
  }
  // An older release signed by the same key is a rollback.
  publish(served_, "2026-05-01T00:00:00Z", {"--sign", key_.string()});
  EXPECT_EQ(open_cache().get(PORTAL_827).error().kind, md::ErrorKind::bad_input);
  // Another key does not sign this distribution.
  const fs::path other = root_ / "other";
  ASSERT_EQ(run_tool({"keygen", other.string()}).exit_code, 0);
  // A separate cache folder has no earlier release or recorded key, so the refusal comes from the
  // signature and not from the rollback check. Opening succeeds; the mismatch shows at the first
  // `get`.
  md::FileCacheOptions options{nginx_->url(), root_ / "cache2", {other.string() + ".pub"}};
  auto cache = md::FileCache::open(options);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->get(PORTAL_827).error().kind, md::ErrorKind::bad_input);
  // An unsupported scheme is already refused by `open`, unlike the wrong key above.
  options.origin = "ftp://127.0.0.1/";
  EXPECT_EQ(md::FileCache::open(options).error().kind, md::ErrorKind::invalid_argument);
}

// With trusted keys the cache reads the signature document first and the
// manifest under the size it pins: an endless manifest is refused at once,
// peak memory staying far below the 1 GiB a document may otherwise take.
TEST_F(FileCacheTest, AnEndlessManifestCostsNoMoreThanTheSignedOne) {
  publish(served_, {"--sign", key_.string()});
  test_servers::FaultServer server(served_, root_ / "fault-server",
                                   R"({"/manifest.json":[{"kind":"endless","times":-1}]})", 60);
  // In a child, whose peak resident size the kernel reports on its own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    md::FileCacheOptions options{server.url(), cache_, {key_.string() + ".pub"}};
    auto cache = md::FileCache::open(options);
    if (!cache) ::_exit(2);
    auto file = cache->get(PORTAL_827);
    const bool refused = !file && file.error().kind == md::ErrorKind::bad_input &&
                         file.error().message.find("at most") != std::string::npos;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(usage.ru_maxrss, 100 * 1024) << "peak resident KiB";
  EXPECT_FALSE(fs::exists(cache_ / "manifest.json"));
}

}  // namespace

namespace {

// A cache given a root's bytes takes a release only with the root's release
// threshold of signatures: one more made apart (sign) lets it through.
TEST_F(FileCacheTest, ARootTrustedByItsBytesNeedsItsThreshold) {
  const fs::path second = root_ / "second";
  const fs::path root = root_ / "root.json";
  ASSERT_EQ(run_tool({"keygen", second.string()}).exit_code, 0);
  ASSERT_EQ(run_tool({"root", "init", root.string(), "--root-key", key_.string() + ".pub",
                      "--release-key", key_.string() + ".pub", "--release-key",
                      second.string() + ".pub", "--release-threshold", "2"})
                .exit_code,
            0);
  ASSERT_EQ(run_tool({"root", "sign", root.string(), "--key", key_.string()}).exit_code, 0);
  publish(served_, {"--root", root.string(), "--sign", key_.string()});
  md::FileCacheOptions options;
  options.origin = nginx_->url();
  options.cache = cache_;
  const std::string text = contents(root);
  options.trusted_root.assign(text.begin(), text.end());
  auto one = md::FileCache::open(options).value().get(PORTAL_827);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind, md::ErrorKind::bad_input);
  EXPECT_NE(one.error().message.find("but 2 are needed"), std::string::npos) << one.error().message;
  ASSERT_EQ(run_tool({"sign", served_.string(), "--key", second.string()}).exit_code, 0);
  auto both = md::FileCache::open(options).value().get(PORTAL_827);
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(contents(both->path), contents(src_ / "vyl/portal/0x01000827"));
}

// A launcher offline: what the cache verified serves with no request, and
// get() falls back on it when no origin answers at all.
TEST_F(FileCacheTest, OfflineTheCacheServesWhatItVerified) {
  publish(served_, {"--sign", key_.string()});
  {
    auto cache = open_cache();
    ASSERT_TRUE(cache.get(PORTAL_827));
  }
  auto cache = open_cache(false);  // the keys the cache recorded
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_servers::free_port()) + "/";
  nginx_.reset();
  md::FileCacheOptions options;
  options.origin = dead;
  options.mirrors = {"http://127.0.0.1:" + std::to_string(test_servers::free_port()) + "/"};
  options.cache = cache_;
  options.retries = 0;
  auto offline = md::FileCache::open(options);
  ASSERT_TRUE(offline) << offline.error().message;
  auto held = offline->cached(PORTAL_827);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(contents(held->path), contents(src_ / "vyl/portal/0x01000827"));
  auto got = offline->get(PORTAL_827);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->fetched);
  // Not held: "unreachable" from get(), "not in the cache" from cached().
  EXPECT_EQ(offline->get(PORTAL_828).error().kind, md::ErrorKind::unreachable);
  EXPECT_EQ(offline->cached(PORTAL_828).error().kind, md::ErrorKind::not_found);
  // A damaged copy is never served.
  std::ofstream(held->path, std::ios::binary | std::ios::trunc) << "damaged";
  EXPECT_EQ(offline->cached(PORTAL_827).error().kind, md::ErrorKind::not_found);
}

TEST_F(FileCacheTest, AColdCacheOfflineHasNothingToServe) {
  md::FileCacheOptions options;
  options.origin = "http://127.0.0.1:" + std::to_string(test_servers::free_port()) + "/";
  options.cache = cache_;
  options.retries = 0;
  auto cache = md::FileCache::open(options);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->cached(PORTAL_827).error().kind, md::ErrorKind::not_found);
  EXPECT_EQ(cache->get(PORTAL_827).error().kind, md::ErrorKind::unreachable);
}

// Keys as bytes, a User-Agent and extra headers on every request, and
// mirrors for the object.
TEST_F(FileCacheTest, KeyBytesAgentHeadersAndMirrors) {
  publish(served_, {"--sign", key_.string()});
  test_servers::FaultServer primary(served_, root_ / "primary", "{}");
  md::FileCacheOptions options;
  options.origin = primary.url();
  options.mirrors = {nginx_->url()};
  options.cache = cache_;
  options.trusted_key_pems = {contents(key_.string() + ".pub")};
  options.http.user_agent = "launcher/2.1";
  options.http.headers = {"X-Api-Key: secret"};
  auto cache = md::FileCache::open(options);
  ASSERT_TRUE(cache) << cache.error().message;
  auto file = cache->get(PORTAL_827);
  ASSERT_TRUE(file) << file.error().message;
  const auto log = primary.request_log();
  ASSERT_FALSE(log.empty());
  for (const std::string& line : log) {
    EXPECT_NE(line.find("\"agent\": \"launcher/2.1\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"X-Api-Key\": \"secret\""), std::string::npos) << line;
  }

  // A key that is no key, and header lines that would break a request.
  options.trusted_key_pems = {"not a key"};
  EXPECT_EQ(md::FileCache::open(options).error().kind, md::ErrorKind::invalid_argument);
  options.trusted_key_pems.clear();
  for (const char* header : {"X-A: b\r\nEvil: 1", "Range: bytes=0-", "no colon", ": empty"}) {
    options.http.headers = {header};
    EXPECT_EQ(md::FileCache::open(options).error().kind, md::ErrorKind::invalid_argument)
        << header;
  }
}

// A warm refresh that finds no change is one small answer: with trusted
// keys the signature document (read first, the same as the cache's, still
// accepting its manifest); without, the manifest asked conditionally, a 304
// without a body.  A changed one comes whole.
TEST_F(FileCacheTest, AWarmRefreshThatFindsNoChangeIsOneSmallAnswer) {
  publish(served_, "2026-05-01T00:00:00Z", {"--sign", key_.string()});
  // Validators are trusted once the file is older than a second or two.
  const auto settled = fs::file_time_type::clock::now() - std::chrono::seconds(30);
  fs::last_write_time(served_ / "manifest.json", settled);
  md::FileCacheOptions unsigned_options{nginx_->url(), root_ / "unsigned-cache", {}};
  {
    auto cache = open_cache();
    ASSERT_TRUE(cache.get(PORTAL_827));
    ASSERT_TRUE(md::FileCache::open(unsigned_options).value().get(PORTAL_827));
  }
  new_requests();
  {
    auto cache = open_cache();
    auto file = cache.get(PORTAL_827);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_FALSE(file->fetched);
    const auto log = nginx_->access_log();
    ASSERT_EQ(new_requests(), 1u);
    EXPECT_NE(log.back().find(" 200 \"GET /manifest.json.sig"), std::string::npos) << log.back();
  }
  {
    auto file = md::FileCache::open(unsigned_options).value().get(PORTAL_827);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_FALSE(file->fetched);
    const auto log = nginx_->access_log();
    ASSERT_EQ(new_requests(), 1u);
    EXPECT_NE(log.back().find(" 304 \"GET /manifest.json "), std::string::npos) << log.back();
  }
  std::ofstream(src_ / "vyl/portal/0x01000827", std::ios::binary | std::ios::trunc) << "patched";
  publish(served_, "2026-05-02T00:00:00Z", {"--sign", key_.string()});
  auto cache = open_cache();
  auto file = cache.get(PORTAL_827);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(contents(file->path), "patched");
}

}  // namespace
