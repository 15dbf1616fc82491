// The store as an adversary, or a second writer, would have it: a push that
// stalls past its lease while another takes over, listings holding keys
// the store was never asked for, leases with absurd times, and objects
// replaced by others of the same size.  Each ends with the store serving
// one release whole, which a client with the trusted key accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "base/tool_error.hpp"
#include "s3/lease.hpp"
#include "store_fixture.hpp"
#include "store_proxy.hpp"
#include "tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace s3 = mirrowpine_manifest::tool::s3;
using mirrowpine_manifest::tool::EXIT_BUSY;
using ::testing::HasSubstr;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::write_file;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class StoreHostileTest : public store_test::StorePushTest {
 protected:
  void SetUp() override {
    StorePushTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxy_.emplace(config_.endpoint, root_ / "proxy");
    key_ = root_ / "release";
    ASSERT_EQ(run_tool({"keygen", key_.string()}).exit_code, 0);
    pub_ = key_.string() + ".pub";
    second_ = root_ / "second";
    third_ = root_ / "third";
  }
  void TearDown() override {
    proxy_.reset();
    StorePushTest::TearDown();
  }

  // A signed release of the source tree in `out`, a day after the last.
  void publish_signed(const fs::path& out) {
    publish(out, {"--sign", key_.string(), "--generated-at",
                  fmt::format("2026-07-{:02}T00:00:00Z", ++releases_)});
  }
  std::vector<std::string> push_args(const fs::path& out, const std::string& store,
                                     const std::vector<std::string>& options) const {
    std::vector<std::string> args{"sync", "--trusted-key", pub_};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {out.string(), store});
    return args;
  }
  tool_test::ToolRun push(const fs::path& out, const std::string& store,
                          const std::vector<std::string>& options = {}) {
    return run_tool(push_args(out, store, options));
  }
  // Runs `action` with the tool's requests going through `proxy`.
  template <class Action>
  auto through_proxy(const store_test::StoreProxy& proxy, Action action) {
    ::setenv("AWS_ENDPOINT_URL", proxy.endpoint().c_str(), 1);
    auto result = action();
    ::setenv("AWS_ENDPOINT_URL", config_.endpoint.c_str(), 1);
    return result;
  }
  // The store verifies under the trusted key, and a client syncing with
  // it gets the release in `out`.
  void expect_serves(const std::string& store, const fs::path& out, const std::string& client) {
    const auto verified = run_tool({"verify", "--trusted-key", pub_, store});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_EQ(sync_out_and_verify(store, client, {"--trusted-key", pub_}),
              read_file(out / "manifest.json"));
  }

  // A first release pushed, and two more published after it into
  // second_ and third_, each with a payload of its own.
  void publish_three_releases() {
    const fs::path first = root_ / "first";
    publish_signed(first);
    ASSERT_EQ(push(first, store_).exit_code, 0);
    write_file(src_ / "vyl/portal/0x01000827", "the second release's payload");
    publish_signed(second_);
    write_file(src_ / "vyl/portal/0x01000827", "the third release's payload");
    publish_signed(third_);
  }
  // `proxy` holds the first manifest PUT through it, and from then on its
  // lease requests, until the file `go` exists.
  static void stall_manifest(store_test::StoreProxy& proxy, const fs::path& go) {
    proxy.set_rules(fmt::format(
        R"({{"stall": [{{"id": "manifest", "method": "PUT", "suffix": "/releases/manifest.json",
                        "hold": ["/.mirrowpine/lease"], "until": "{}"}}]}})",
        go.string()));
  }
  // Whether `proxy` holds a stalled request, waiting up to 20 s for one.
  static bool stalled(const store_test::StoreProxy& proxy) {
    for (int i = 0; i < 400; ++i) {
      for (const std::string& line : proxy.log())
        if (line.find("\"stalled\"") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // A push of `out` started in the background, its requests through `proxy`.
  pid_t start_push(const store_test::StoreProxy& proxy, const fs::path& out,
                   const std::vector<std::string>& options) {
    return through_proxy(proxy,
                         [&] { return tool_test::start_tool(push_args(out, store_, options)); });
  }

  std::optional<store_test::StoreProxy> proxy_;
  fs::path second_, third_;
  fs::path key_;
  std::string pub_;
  int releases_ = 0;
};

// P1 stalls on its manifest PUT (its lease renewals with it) past its
// lease; P2 takes the lease over and pushes; then P1's PUT lands and fails
// its condition: P1 exits 6 and the store serves P2's release under P2's
// signature.
TEST_F(StoreHostileTest, AStalledPushThatLostItsLeaseChangesNothingClientsRead) {
  publish_three_releases();
  const fs::path go = root_ / "go";
  stall_manifest(*proxy_, go);
  const pid_t p1 = start_push(*proxy_, second_, {"--lease-time", "3"});
  ASSERT_TRUE(stalled(*proxy_)) << "P1 never reached its manifest";
  const auto p2 = push(third_, store_, {"--wait"});
  EXPECT_EQ(p2.exit_code, 0) << p2.err;
  write_file(go, "");
  EXPECT_EQ(tool_test::wait_tool(p1), EXIT_BUSY);
  expect_serves(store_, third_, "client");
}

// The other order: P1's stalled manifest lands after P2 read the store
// but before P2's own manifest, which then fails its condition.  P2 puts
// back the signature it replaced, so the store serves P1's release under
// P1's signature.
TEST_F(StoreHostileTest, APushOvertakenOnItsManifestPutsBackTheSignature) {
  publish_three_releases();
  store_test::StoreProxy other(config_.endpoint, root_ / "proxy2");
  const fs::path go1 = root_ / "go1", go2 = root_ / "go2";
  stall_manifest(*proxy_, go1);
  stall_manifest(other, go2);
  const pid_t p1 = start_push(*proxy_, second_, {"--lease-time", "3"});
  ASSERT_TRUE(stalled(*proxy_)) << "P1 never reached its manifest";
  const pid_t p2 = start_push(other, third_, {"--wait"});
  ASSERT_TRUE(stalled(other)) << "P2 never reached its manifest";
  write_file(go1, "");
  EXPECT_EQ(tool_test::wait_tool(p1), 0);
  write_file(go2, "");
  EXPECT_EQ(tool_test::wait_tool(p2), EXIT_BUSY);
  expect_serves(store_, second_, "client");
}

// A listing that holds a key of another prefix, or a key shorter than the
// prefix asked for, is refused: prune removes nothing of the other prefix,
// a push fails without an abort, and both prefixes still verify.
TEST_F(StoreHostileTest, AListingWithForeignOrShortKeysIsRefused) {
  const std::string v1 = store_ + "/v1", v2 = store_ + "/v2";
  const fs::path out = root_ / "out";
  publish_signed(out);
  ASSERT_EQ(push(out, v1).exit_code, 0);
  ASSERT_EQ(push(out, v2).exit_code, 0);
  const std::string served = read_file(out / "manifest.json");
  std::string foreign;
  ASSERT_TRUE(client_->list(bucket_, "releases/v1/", [&](std::span<const s3::ListedObject> page) {
    for (const auto& object : page)
      if (object.key.ends_with(".json") || foreign.empty()) foreign = object.key;
    return true;
  }));

  for (const std::string& key : {foreign, std::string("README"), std::string("releases/v2/a//b"),
                                 std::string("releases/v2/../v1/manifest.json")}) {
    SCOPED_TRACE(key);
    const std::string injected = fmt::format(R"("keys": [{{"key": "{}", "size": 1}}])", key);
    proxy_->set_rules(fmt::format(R"({{"inject": [{{"prefix": "releases/v2/", {0}}},
                                                 {{"prefix": "releases/v2/manifests/", {0}}}]}})",
                                  injected));
    const auto pruned =
        through_proxy(*proxy_, [&] { return run_tool({"prune", "--keep", "0", v2}); });
    EXPECT_NE(pruned.exit_code, 0) << pruned.out;
    EXPECT_LT(pruned.exit_code, 128) << pruned.err;
    EXPECT_THAT(pruned.err, HasSubstr("listing"));
    write_file(src_ / "vyl/cell/0xA9B60000", "a cell for " + key);
    publish_signed(out);
    const auto pushed = through_proxy(*proxy_, [&] { return push(out, v2); });
    EXPECT_NE(pushed.exit_code, 0) << pushed.out;
    EXPECT_LT(pushed.exit_code, 128) << pushed.err;
    EXPECT_THAT(pushed.err, HasSubstr("listing"));
    EXPECT_TRUE(client_->head(bucket_, foreign));
  }
  for (const std::string& store : {v1, v2}) {
    SCOPED_TRACE(store);
    const auto verified = run_tool({"verify", "--trusted-key", pub_, store});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_EQ(sync_out_and_verify(store, "client", {"--trusted-key", pub_}), served);
  }
}

// A lease whose times are absurd is held by someone else: pushes and
// prunes fail with exit 6 naming it, never abort; once it is removed the
// push goes through.
TEST_F(StoreHostileTest, ALeaseWithAbsurdTimesIsHeldNeverAnAbort) {
  const fs::path out = root_ / "out";
  publish_signed(out);
  ASSERT_EQ(push(out, store_).exit_code, 0);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  struct Case {
    std::int64_t since, expires;
  };
  for (const Case times : {Case{1, max}, Case{-5, 10}, Case{-max, -1}, Case{now, now + 400'000},
                           Case{now, now - 10}}) {
    SCOPED_TRACE(fmt::format("since {} expires {}", times.since, times.expires));
    const std::string lease = s3::lease_text(
        {.host = "far-host", .pid = 7, .token = "t", .since = times.since,
         .expires = times.expires});
    ASSERT_TRUE(client_->put(bucket_, "releases/.mirrowpine/lease", bytes_of(lease)));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sync", out.string(), store_},
          std::vector<std::string>{"prune", "--keep", "0", store_}}) {
      const auto run = run_tool(args);
      EXPECT_EQ(run.exit_code, EXIT_BUSY) << args[0] << ": " << run.err;
      EXPECT_THAT(run.err, HasSubstr("far-host"));
    }
  }
  ASSERT_TRUE(client_->remove(bucket_, "releases/.mirrowpine/lease"));
  write_file(src_ / "vyl/cell/0xA9B60000", "a cell after the lease went");
  publish_signed(out);
  EXPECT_EQ(push(out, store_).exit_code, 0);
  expect_serves(store_, out, "client");
}

// A second writer replaces an object with bytes of the same size: the
// store no longer verifies.  A push of a release that brings the object
// anew judges it by its stored SHA-256 and replaces it; a push of the
// same release with --verify-held reads back what the store holds and
// replaces what differs, whether or not the bytes carry the right
// SHA-256 metadata.
TEST_F(StoreHostileTest, AnObjectReplacedBySameSizedBytesIsFoundAndRepaired) {
  const fs::path out = root_ / "out";
  write_file(src_ / "vyl/portal/0x01000827", "the payload a second writer will replace");
  publish_signed(out);
  ASSERT_EQ(push(out, store_).exit_code, 0);
  const auto resolved = run_tool({"resolve", "--json", out.string(), "vyl/portal", "0x01000827"});
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  const std::size_t url_at = resolved.out.find("\"url\":\"") + 7;
  const std::string url = resolved.out.substr(url_at, resolved.out.find('"', url_at) - url_at);
  const std::string body = read_file(out / url);
  auto held = client_->head(bucket_, "releases/" + url);
  ASSERT_TRUE(held);
  const std::string zeros(body.size(), '\0');
  const auto replace = [&](const std::string& sha256) {
    ASSERT_TRUE(client_->put(bucket_, "releases/" + url, bytes_of(zeros), {.sha256 = sha256}));
  };

  for (const std::string& stored_sha256 : {std::string(), held->sha256}) {
    SCOPED_TRACE(stored_sha256.empty() ? "no stored SHA-256" : "the right SHA-256 kept");
    replace(stored_sha256);
    EXPECT_NE(run_tool({"verify", store_}).exit_code, 0);
    const auto plain = push(out, store_, {"--json"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    const auto verified = push(out, store_, {"--verify-held", "--json"});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(tool_test::json_number(verified.out, "objects_repaired"), "1") << verified.out;
    expect_serves(store_, out, "client");
  }

  // Pushed by a release that brings the object anew (its earlier release
  // did not hold it), the object is judged by what is stored with it.
  write_file(src_ / "vyl/portal/0x01000827", "another payload");
  publish_signed(out);
  ASSERT_EQ(push(out, store_).exit_code, 0);
  write_file(src_ / "vyl/portal/0x01000827", "the payload a second writer will replace");
  publish_signed(out);
  replace("");
  const auto renewed = push(out, store_, {"--json"});
  EXPECT_EQ(renewed.exit_code, 0) << renewed.err;
  EXPECT_EQ(tool_test::json_number(renewed.out, "objects_repaired"), "1") << renewed.out;
  expect_serves(store_, out, "client");
}

}  // namespace
