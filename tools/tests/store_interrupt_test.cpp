// Pushes and prunes of object storage cut short: SIGINT while a large
// object goes up in parts, SIGINT while a prune holds the lease, and the
// store itself going away in the middle of a push.  Each ends with a clear
// exit, the store keeps serving the previous release whole, and no lease or
// unfinished upload stays behind where the tool could remove it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/tool_error.hpp"
#include "s3/client.hpp"
#include "s3/lease.hpp"
#include "servers.hpp"
#include "store_fixture.hpp"
#include "tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace s3 = mirrowpine_manifest::tool::s3;
using mirrowpine_manifest::tool::EXIT_BAD_INPUT;
using mirrowpine_manifest::tool::EXIT_STOPPED;
using ::testing::HasSubstr;
using store_test::StorePushTest;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::write_file;
using namespace std::chrono_literals;

// Polls `ready` every few milliseconds for up to a minute.
template <class Ready>
bool poll_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Whether the child `pid` has ended (a zombie not yet waited for counts).
bool ended(pid_t pid) {
  const std::string stat = test_servers::read_text(fmt::format("/proc/{}/stat", pid));
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

using StoreInterruptTest = StorePushTest;

// SIGINT while the parts of an object above the multipart threshold are
// going up: the push aborts the upload, releases the lease and exits as
// stopped; the store still serves the previous release.
TEST_F(StoreInterruptTest, SigintDuringAMultipartUploadAbortsIt) {
  const fs::path before = root_ / "before";
  publish(before);
  ASSERT_EQ(run_tool({"sync", before.string(), store_}).exit_code, 0);
  std::mt19937 random(7);
  std::string large(s3::MULTIPART_THRESHOLD + 4096, '\0');
  for (char& c : large) c = static_cast<char>(random());
  write_file(src_ / "vyl/portal/0x03000000", large);
  large.clear();
  const fs::path after = root_ / "after";
  publish(after);
  const auto resolved = run_tool({"resolve", "--json", after.string(), "vyl/portal", "0x03000000"});
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  const std::size_t url_at = resolved.out.find("\"url\":\"") + 7;
  const std::string key =
      "releases/" + resolved.out.substr(url_at, resolved.out.find('"', url_at) - url_at);

  const pid_t push = tool_test::start_tool({"sync", after.string(), store_});
  const bool uploading = poll_until([&] {
    auto open = client_->open_uploads(bucket_, key);
    return (open && !open->empty()) || ended(push);
  }) && !ended(push);
  ::kill(push, SIGINT);
  EXPECT_EQ(tool_test::wait_tool(push), EXIT_STOPPED);
  ASSERT_TRUE(uploading) << "the push started no multipart upload of " << key;
  auto open = client_->open_uploads(bucket_, key);
  ASSERT_TRUE(open) << open.error().describe();
  EXPECT_TRUE(open->empty());
  EXPECT_FALSE(client_->head(bucket_, key));
  EXPECT_FALSE(exists(".mirrowpine/lease"));
  EXPECT_EQ(sync_out_and_verify(store_, "client"), read_file(before / "manifest.json"));
}

// SIGINT while a prune holds the lease: it ends, stopped or done, and lets
// the lease go, so the next prune starts at once instead of finding it held.
TEST_F(StoreInterruptTest, SigintDuringAPruneReleasesTheLease) {
  const fs::path out = root_ / "out";
  for (int release = 1; release <= 3; ++release) {
    write_file(src_ / "vyl/cell/0xA9B60000", fmt::format("release {}", release));
    publish(out);
    ASSERT_EQ(run_tool({"sync", out.string(), store_}).exit_code, 0);
  }
  const std::string lease_key = "releases/" + std::string(s3::LEASE_NAME);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const pid_t prune = tool_test::start_tool({"prune", store_, "--keep", "0"});
    // Interrupted once the lease names it, while it holds the lease.
    poll_until([&] {
      std::string text;
      auto got = client_->get(bucket_, lease_key, [&](std::span<const std::uint8_t> piece) {
        text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
      }, s3::MAX_LEASE_BYTES);
      auto holder = got ? s3::parse_lease(text) : std::nullopt;
      return (holder && holder->pid == prune) || ended(prune);
    });
    ::kill(prune, SIGINT);
    const int status = tool_test::wait_tool(prune);
    EXPECT_TRUE(status == 0 || status == EXIT_STOPPED) << status;
    EXPECT_FALSE(exists(".mirrowpine/lease"));
  }
  const auto next = run_tool({"prune", store_, "--keep", "0"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(run_tool({"verify", store_}).exit_code, 0);
}

// A push killed after its signature document went up and before its
// manifest did, held there by a proxy that stalls the manifest's PUT: the
// store serves the previous manifest beside a document that signs it as
// well as the new one, though the new release was published into a fresh
// folder whose document signs only its own manifest.
TEST_F(StoreInterruptTest, APushKilledBeforeItsManifestLeavesAPairThatVerifies) {
  const fs::path key = root_ / "release";
  ASSERT_EQ(run_tool({"keygen", key.string()}).exit_code, 0);
  const std::string pub = key.string() + ".pub";
  const fs::path before = root_ / "before";
  publish(before, {"--sign", key.string()});
  ASSERT_EQ(run_tool({"sync", before.string(), store_}).exit_code, 0);
  write_file(src_ / "vyl/cell/0xA9B60000", "the next release");
  const fs::path after = root_ / "after";
  publish(after, {"--sign", key.string(), "--generated-at", "2026-06-01T00:00:00Z"});

  const fs::path proxy_work = root_ / "proxy";
  fs::create_directories(proxy_work);
  const std::string upstream = config_.endpoint.substr(config_.endpoint.find("://") + 3);
  test_servers::ChildProcess proxy(
      {MIRROWPINE_PYTHON3, MIRROWPINE_STALL_PROXY, "--upstream", upstream, "--stall",
       fmt::format("PUT /{}/releases/manifest.json ", bucket_), "--stalled-file",
       (proxy_work / "stalled").string(), "--port-file", (proxy_work / "port").string(),
       "--max-seconds", "120"},
      proxy_work / "proxy.out");
  ASSERT_TRUE(poll_until([&] { return fs::exists(proxy_work / "port"); }));
  const std::string proxy_url =
      "http://127.0.0.1:" + test_servers::read_text(proxy_work / "port");
  // The push alone goes through the proxy (the first endpoint setting the
  // tool looks at); the checks after it go to the store directly.
  const char* direct = std::getenv("AWS_ENDPOINT_URL_S3");
  const std::optional<std::string> saved = direct ? std::optional<std::string>(direct) : std::nullopt;
  ::setenv("AWS_ENDPOINT_URL_S3", proxy_url.c_str(), 1);
  const pid_t push = tool_test::start_tool(
      {"sync", "--trusted-key", pub, "--lease-time", "3", after.string(), store_});
  if (saved) {
    ::setenv("AWS_ENDPOINT_URL_S3", saved->c_str(), 1);
  } else {
    ::unsetenv("AWS_ENDPOINT_URL_S3");
  }
  ASSERT_TRUE(poll_until([&] { return fs::exists(proxy_work / "stalled") || ended(push); }));
  ::kill(push, SIGKILL);
  tool_test::wait_tool(push);
  ASSERT_TRUE(fs::exists(proxy_work / "stalled")) << "the push ended before its manifest";

  const auto verified = run_tool({"verify", "--trusted-key", pub, store_});
  EXPECT_EQ(verified.exit_code, 0) << verified.err << verified.out;
  EXPECT_EQ(sync_out_and_verify(store_, "client", {"--trusted-key", pub}),
            read_file(before / "manifest.json"));
  // The push run again completes the store.
  const auto finished = run_tool({"sync", "--trusted-key", pub, "--wait", after.string(), store_});
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(sync_out_and_verify(store_, "client", {"--trusted-key", pub}),
            read_file(after / "manifest.json"));
}

// A store of the test's own, whose gateway the test stops and starts again.
class StoreGoneTest : public StorePushTest {
 protected:
  void SetUp() override {
    if (!store_test::on_path("radosgw")) GTEST_SKIP() << "the Ceph binaries are not installed";
    own_store_ = fs::path(MIRROWPINE_TEST_WORK) / fmt::format("store-{}", ::getpid());
    fs::create_directories(own_store_);
    test_servers::ChildProcess start({MIRROWPINE_OBJECT_STORE, "start", own_store_.string()},
                                     fs::path(MIRROWPINE_TEST_WORK) / "store-start.out");
    ASSERT_EQ(start.wait(), 0) << test_servers::read_text(fs::path(MIRROWPINE_TEST_WORK) /
                                                          "store-start.out");
    StorePushTest::SetUp();
  }
  void TearDown() override {
    StorePushTest::TearDown();
    if (own_store_.empty()) return;
    test_servers::ChildProcess stop({MIRROWPINE_OBJECT_STORE, "stop", own_store_.string()},
                                    fs::path(MIRROWPINE_TEST_WORK) / "store-stop.out");
    stop.wait();
    fs::remove_all(own_store_);
  }
  fs::path store_folder() const override { return own_store_; }

  // Stops the gateway by its pid and waits until it is gone.
  void stop_gateway() {
    const pid_t pid = std::stoi(test_servers::read_text(own_store_ / "run/client.rgw.pid"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(poll_until([&] { return ::kill(pid, 0) != 0; }));
  }
  // Starts the gateway again, on its port, over the same data.
  void start_gateway() {
    test_servers::ChildProcess gateway(
        {"radosgw", "-c", (own_store_ / "ceph.conf").string(), "-n", "client.rgw"},
        own_store_ / "log/radosgw-again.out");
    ASSERT_EQ(gateway.wait(), 0);
    ASSERT_TRUE(poll_until([&] { return client_->head(bucket_, "releases/manifest.json").has_value(); }));
  }

  fs::path own_store_;
};

// The gateway stops while a push uploads objects: the push tries again,
// then fails naming the store; once the gateway is back, the store serves
// the previous release whole, and a later push completes once the dead
// push's lease expired.
TEST_F(StoreGoneTest, AStoreStoppedMidPushFailsThePushAndKeepsThePreviousRelease) {
  const fs::path before = root_ / "before";
  publish(before);
  ASSERT_EQ(run_tool({"sync", before.string(), store_}).exit_code, 0);
  for (int i = 0; i < 300; ++i) {
    write_file(src_ / "vyl/portal" / fmt::format("0x{:08X}", 0x02000000 + i),
               std::string(4000 + i, static_cast<char>('a' + i % 26)));
  }
  const fs::path after = root_ / "after";
  publish(after);
  const auto count_objects = [&] {
    std::size_t count = 0;
    (void)client_->list(bucket_, "releases/shards/", [&](auto page) {
      count += page.size();
      return true;
    });
    return count;
  };
  const std::size_t held = count_objects();

  std::optional<tool_test::ToolRun> push;
  std::thread pusher([&] {
    push = run_tool({"sync", "--retries", "2", "--lease-time", "3", after.string(), store_});
  });
  ASSERT_TRUE(poll_until([&] { return count_objects() > held; }));
  stop_gateway();
  pusher.join();
  ASSERT_TRUE(push);
  EXPECT_EQ(push->exit_code, EXIT_BAD_INPUT) << push->err;
  EXPECT_THAT(push->err, HasSubstr("object store"));
  EXPECT_THAT(push->err, HasSubstr("s3://" + bucket_ + "/releases/"));

  start_gateway();
  EXPECT_EQ(sync_out_and_verify(store_, "client"), read_file(before / "manifest.json"));
  const auto again = run_tool({"sync", "--wait", after.string(), store_});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(sync_out_and_verify(store_, "client"), read_file(after / "manifest.json"));
}

}  // namespace
