// Clients syncing over HTTP through a caching proxy (nginx with
// proxy_cache, configured as the README recommends) in front of the store's
// bucket, whose prefix is readable without signing.  A cache keeps the
// manifest and its signature each for their own short while, so it can
// answer with one of an earlier release beside the other of a later one:
// the client must then fetch both again past the cache, and end with one
// release whole, never a mix and never a failure called success.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "s3/digests.hpp"
#include "s3/exchange.hpp"
#include "servers.hpp"
#include "store_fixture.hpp"
#include "tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace s3 = mirrowpine_manifest::tool::s3;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::write_file;

class StoreCdnTest : public store_test::StorePushTest {
 protected:
  void SetUp() override {
    StorePushTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    allow_anonymous_reads();
    proxy_.emplace(config_.endpoint, root_ / "proxy");
    cdn_ = fmt::format("{}{}/releases/", proxy_->url(), bucket_);
    key_ = root_ / "release";
    ASSERT_EQ(run_tool({"keygen", key_.string()}).exit_code, 0);
    pub_ = key_.string() + ".pub";
  }

  void TearDown() override {
    proxy_.reset();
    StorePushTest::TearDown();
  }

  // A bucket policy that lets anyone read the objects under the prefix, as
  // a bucket behind a public cache has it.
  void allow_anonymous_reads() {
    const std::string policy = fmt::format(
        R"({{"Version": "2012-10-17", "Statement": [{{"Effect": "Allow", )"
        R"("Principal": {{"AWS": ["*"]}}, "Action": ["s3:GetObject"], )"
        R"("Resource": ["arn:aws:s3:::{}/releases/*"]}}]}})",
        bucket_);
    s3::Exchange exchange(config_, {});
    s3::Request request = s3::make_request("PUT", bucket_, {}, {{"policy", ""}});
    request.body = std::span(reinterpret_cast<const std::uint8_t*>(policy.data()), policy.size());
    request.payload_sha256 = s3::sha256_hex(policy);
    auto answer = exchange.perform(request);
    ASSERT_TRUE(answer) << answer.error().describe();
  }

  // Publishes the source tree signed into `out`, each release a day after
  // the one before (a signed release must be newer than the last).
  void publish_signed(const fs::path& out) {
    publish(out, {"--sign", key_.string(), "--generated-at",
                  fmt::format("2026-06-{:02}T00:00:00Z", ++releases_)});
  }

  // A new release published and pushed, the manifest and signature kept by
  // caches for `max_age` seconds.
  void release(const fs::path& out, int max_age) {
    publish_signed(out);
    const auto pushed = run_tool({"sync", "--trusted-key", pub_, "--manifest-max-age",
                                  std::to_string(max_age), out.string(), store_});
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  }

  std::optional<test_servers::CachingProxy> proxy_;
  std::string cdn_;  // the prefix's URL through the proxy
  fs::path key_;
  std::string pub_;
  int releases_ = 0;
};

// The count of access log lines of the proxy for `document` with `status`.
std::size_t served(const std::vector<std::string>& log, const std::string& document,
                   const std::string& status) {
  return static_cast<std::size_t>(std::ranges::count_if(log, [&](const std::string& line) {
    return line.starts_with(status + " ") && line.find("/" + document + " ") != std::string::npos;
  }));
}

// What a cache may hold while a release lands, and the client's way out:
// an old manifest (fresh for a minute) beside a new signature it has not
// held before, which signs the old manifest too while it is one release
// behind, and not two releases on; and an old pair, consistent but older
// than what the client's mirror holds.  A pair that does not match, or that
// is older, the client fetches again past the cache and ends with the new
// release, which the cache then holds for the next client.
TEST_F(StoreCdnTest, StaleDocumentsInTheCacheAreFetchedAgainPastIt) {
  const fs::path first = root_ / "first";
  release(first, 60);
  // The old pair in the cache.
  EXPECT_EQ(sync_out_and_verify(cdn_, "old-client", {"--trusted-key", pub_}),
            read_file(first / "manifest.json"));
  write_file(src_ / "vyl/cell/0xA9B60000", "a new cell");
  const fs::path second = root_ / "second";
  release(second, 60);
  const std::string fresh = read_file(second / "manifest.json");

  // A mirror of the new release (straight from the store) syncing through
  // the cache: the old pair there is older than what it holds.
  EXPECT_EQ(sync_out_and_verify(store_, "mirror", {"--trusted-key", pub_}), fresh);
  const auto again = run_tool({"sync", "--trusted-key", pub_, cdn_, (root_ / "mirror").string()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(read_file(root_ / "mirror" / "manifest.json"), fresh);
  EXPECT_EQ(run_tool({"verify", (root_ / "mirror").string()}).exit_code, 0);
  auto log = proxy_->access_log();
  EXPECT_EQ(served(log, "manifest.json", "HIT"), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(served(log, "manifest.json", "BYPASS"), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(served(log, "manifest.json.sig", "BYPASS"), 1u) << ::testing::PrintToString(log);

  // The new manifest is in the cache now; a third release lands, and only
  // its signature is asked for (as when its lifetime in a cache ran out a
  // moment before the manifest's): new signature, old manifest.  The
  // store's document signs the manifest it served until the push as well,
  // so that pair matches: a client takes the previous release, whole.
  const auto signature_only = [&](const std::string& name) {
    test_servers::ChildProcess curl({"curl", "-sf", "-o", "/dev/null", "-H",
                                     "Cache-Control: no-cache", cdn_ + "manifest.json.sig"},
                                    root_ / (name + ".out"));
    ASSERT_EQ(curl.wait(), 0) << test_servers::read_text(root_ / (name + ".out"));
  };
  write_file(src_ / "vyl/cell/0xA9B60000", "a third cell");
  release(root_ / "third", 60);
  signature_only("curl-third");
  EXPECT_EQ(sync_out_and_verify(cdn_, "previous-client", {"--trusted-key", pub_}), fresh);
  // A fourth release: its document no longer signs the manifest the cache
  // holds, and the client fetches both again past the cache.
  write_file(src_ / "vyl/cell/0xA9B60000", "a fourth cell");
  const fs::path fourth = root_ / "fourth";
  release(fourth, 60);
  signature_only("curl-fourth");
  EXPECT_EQ(sync_out_and_verify(cdn_, "new-client", {"--trusted-key", pub_}),
            read_file(fourth / "manifest.json"));
  // The next client is answered by the cache, with the new pair.
  const std::size_t hits = served(proxy_->access_log(), "manifest.json", "HIT");
  EXPECT_EQ(sync_out_and_verify(cdn_, "next-client", {"--trusted-key", pub_}),
            read_file(fourth / "manifest.json"));
  EXPECT_EQ(served(proxy_->access_log(), "manifest.json", "HIT"), hits + 1);
}

// Clients syncing through the cache over and over while a release is
// pushed, the manifest and signature kept for a second: each sync ends with
// the old release or the new one, verified, and once the push is done and
// the cache's copies ran out, with the new one.
TEST_F(StoreCdnTest, ClientsThroughTheCacheDuringAPushGetOneReleaseWhole) {
  for (int i = 0; i < 150; ++i) {
    write_file(src_ / "vyl/portal" / fmt::format("0x{:08X}", 0x02000000 + i),
               std::string(6000 + i * 17, static_cast<char>('a' + i % 26)));
  }
  const fs::path before = root_ / "before";
  release(before, 1);
  for (int i = 0; i < 150; i += 2) {
    write_file(src_ / "vyl/portal" / fmt::format("0x{:08X}", 0x02000000 + i),
               std::string(7000 + i, static_cast<char>('A' + i % 26)));
  }
  const fs::path after = root_ / "after";
  publish_signed(after);
  const std::string old_manifest = read_file(before / "manifest.json");
  const std::string new_manifest = read_file(after / "manifest.json");

  std::atomic<bool> pushed{false};
  std::vector<std::jthread> clients;
  std::atomic<int> syncs{0};
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      const fs::path dest = root_ / fmt::format("client{}", c);
      for (bool last = false; !last;) {
        last = pushed;
        const auto synced = run_tool({"sync", "--trusted-key", pub_, cdn_, dest.string()});
        ASSERT_EQ(synced.exit_code, 0) << synced.err;
        const std::string manifest = read_file(dest / "manifest.json");
        EXPECT_TRUE(manifest == old_manifest || manifest == new_manifest);
        const auto verified = run_tool({"verify", "--trusted-key", pub_, dest.string()});
        EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
        ++syncs;
      }
    });
  }
  const auto push = run_tool({"sync", "--trusted-key", pub_, "--manifest-max-age", "1",
                              after.string(), store_});
  EXPECT_EQ(push.exit_code, 0) << push.err;
  // Past the lifetime of what the cache holds: the clients' last round sees
  // the new release.  nginx counts a lifetime in whole seconds from the
  // second a copy came in, so a copy of one second may be served for
  // almost two.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  pushed = true;
  clients.clear();
  EXPECT_GE(syncs, 4);
  for (int c = 0; c < 2; ++c)
    EXPECT_EQ(read_file(root_ / fmt::format("client{}", c) / "manifest.json"), new_manifest);
}

}  // namespace
