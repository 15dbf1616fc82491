// The S3 client against a misbehaving server (servers/fault_server.py,
// which answers without checking signatures): retries of what may pass,
// bounds on what a hostile store can make the client read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "s3/client.hpp"
#include "servers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirrowpine_manifest::tool::s3;
using test_servers::FaultServer;

// Members are destroyed from the last to the first, so the client goes before the server it talks
// to.
struct Served {
  fs::path root;
  std::unique_ptr<FaultServer> server;
  std::unique_ptr<Client> client;
};

// `body` served as s3://bucket/key, the faults applied to its path; the
// client's settings as `adjust` leaves them.
Served serve(const std::string& name, const std::string& body, const std::string& faults,
             const std::function<void(ClientSettings&)>& adjust = {}) {
  Served served;
  const fs::path work = fs::path(MIRROWPINE_TEST_WORK) / name;
  fs::remove_all(work);
  served.root = work / "root";
  fs::create_directories(served.root / "bucket");
  test_servers::write_text(served.root / "bucket" / "key", body);
  served.server = std::make_unique<FaultServer>(served.root, work / "server",
                                                "{\"/bucket/key\": " + faults + "}");
  StoreConfig config;
  config.credentials = {"AKIDTEST", "secret-never-shown", ""};
  config.region = "us-east-1";
  const std::string url = served.server->url();
  config.endpoint = url.substr(0, url.size() - 1);
  ClientSettings settings;
  settings.exchange.max_retries = 3;
  settings.exchange.backoff_base = std::chrono::milliseconds(20);
  settings.exchange.backoff_cap = std::chrono::milliseconds(3000);
  settings.exchange.stall_window = std::chrono::seconds(2);
  if (adjust) adjust(settings);
  served.client = std::make_unique<Client>(config, settings);
  return served;
}

// Empties `body`, then collects the pieces in it. On failure it may hold what arrived before the
// error, at most `max` bytes, which is 1 MiB unless the caller says otherwise.
Result<ObjectInfo> get(Served& served, std::string& body, std::uint64_t max = 1 << 20) {
  body.clear();
  return served.client->get("bucket", "key", [&](std::span<const std::uint8_t> piece) {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  }, max);
}

TEST(S3Faults, TransientFailuresAreTriedAgain) {
  Served served = serve("transient", "the body",
                        R"([{"kind": "status", "status": 503, "retry_after": 1},
                            {"kind": "drop"}, {"kind": "status", "status": 500}])");
  std::string body;
  // The clock starts once the server is up, so its start does not count towards the wait measured
  // below.
  const auto started = std::chrono::steady_clock::now();
  auto info = get(served, body);
  ASSERT_TRUE(info) << info.error().describe();
  EXPECT_EQ(body, "the body");
  // The Retry-After of the 503 was waited out.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  // Three faults, each used up by one request, and then the real body: 1 + 3 retries, with none to
  // spare.
  EXPECT_EQ(served.server->request_log().size(), 4u);
}

TEST(S3Faults, FailuresThatLastAreTypedAndTheOthersAreNotRetried) {
  struct Case {
    std::string faults;
    ErrorKind kind;
    std::size_t requests;
  };
  // A fault without `times` is spent by one request. Were a 403 retried, the second request would
  // get the real body and `ASSERT_FALSE(info)` would fail too. With `times` at -1 all four
  // attempts meet the fault.
  const std::vector<Case> cases = {
      {R"([{"kind": "status", "status": 503, "times": -1}])", ErrorKind::server_error, 4},
      {R"([{"kind": "status", "status": 429, "times": -1}])", ErrorKind::throttled, 4},
      {R"([{"kind": "status", "status": 403}])", ErrorKind::access_denied, 1},
      {R"([{"kind": "status", "status": 400}])", ErrorKind::bad_request, 1},
      // What a hostile store could make the client read without end.
      {R"([{"kind": "endless"}])", ErrorKind::bad_response, 1},
      {R"([{"kind": "huge_headers", "size": 200000}])", ErrorKind::bad_response, 1},
      {R"([{"kind": "long", "extra": 2000000}])", ErrorKind::bad_response, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].faults);
    // The index gives each case a folder, a server and a request log of its own, so the counts do
    // not add up across cases.
    Served served = serve("lasting" + std::to_string(i), "the body", cases[i].faults);
    std::string body;
    auto info = get(served, body);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, cases[i].kind) << info.error().describe();
    EXPECT_EQ(info.error().bucket, "bucket");
    EXPECT_EQ(info.error().describe().find("secret-never-shown"), std::string::npos);
    // The bound is the default `max` of `get`. The `long` case offers 2,000,000 bytes more than
    // the body, well past these 1,048,576.
    EXPECT_LE(body.size(), 1u << 20);
    // Requests, not the line an endless body adds once the client hung up.
    const auto log = served.server->request_log();
    EXPECT_EQ(std::ranges::count_if(log, [](const std::string& line) {
                return line.find("\"sent\"") == std::string::npos;
              }),
              static_cast<std::ptrdiff_t>(cases[i].requests));
  }
}

// A store that keeps sending, above any minimum rate, but never finishes
// its answer: each attempt ends at its deadline, and the request fails
// once the retries are spent.
TEST(S3Faults, AnAnswerThatNeverEndsIsCutAtTheDeadline) {
  Served served = serve("deadline", "the body", R"([{"kind": "slow_headers", "seconds": 0.05,
                                                     "times": -1}])",
                        [](ClientSettings& settings) {
                          settings.exchange.max_retries = 1;
                          settings.exchange.min_rate = 1;
                          settings.exchange.stall_window = std::chrono::seconds(60);
                          settings.exchange.attempt_timeout = std::chrono::milliseconds(700);
                        });
  std::string body;
  const auto started = std::chrono::steady_clock::now();
  auto info = get(served, body);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ErrorKind::transport) << info.error().describe();
  EXPECT_EQ(served.server->request_log().size(), 2u);
  // Far below the minute the stall window would have taken.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// A stop asked for while the client waits to try again ends the wait and
// the request, as stopped.
TEST(S3Faults, AStopEndsTheWaitForARetry) {
  std::stop_source stop;
  Served served = serve("stop", "the body",
                        R"([{"kind": "status", "status": 503, "retry_after": 30, "times": -1}])",
                        [&](ClientSettings& settings) {
                          settings.exchange.backoff_cap = std::chrono::seconds(60);
                          settings.exchange.stop = stop.get_token();
                        });
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  std::string body;
  const auto started = std::chrono::steady_clock::now();
  auto info = get(served, body);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ErrorKind::stopped) << info.error().describe();
  EXPECT_EQ(served.server->request_log().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(S3Transport, ANonListeningEndpointIsATransportError) {
  StoreConfig config;
  config.credentials = {"K", "S", ""};
  config.region = "us-east-1";
  config.endpoint = "http://127.0.0.1:1";
  ClientSettings settings;
  settings.exchange.max_retries = 1;
  settings.exchange.backoff_base = std::chrono::milliseconds(10);
  auto head = Client(config, settings).head("bucket", "key");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, ErrorKind::transport);
  // No HTTP answer arrived, so there is no status to report and it stays 0.
  EXPECT_EQ(head.error().status, 0);
}

}  // namespace
