// The transfer library against real servers: nginx for the normal paths and
// the fault server for everything an origin can do wrong.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mirrowpine_manifest/digest.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "transfer/fetcher.hpp"
#include "transfer/origin_url.hpp"
#include "transfer/response_headers.hpp"
#include "transfer/retry_policy.hpp"
#include "base/text.hpp"
#include "servers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirrowpine_manifest::tool;
using namespace mirrowpine_manifest::tool::transfer;
using test_servers::FaultServer;
using test_servers::Nginx;

fs::path work_dir(const std::string& name) { return fs::path(MIRROWPINE_TEST_WORK) / name; }

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Keeps the body in memory and checks size and SHA-256 at the end, as the
// sync command's sinks check objects.
class CheckedSink final : public BodySink {
 public:
  explicit CheckedSink(const std::string& expected)
      : size_(expected.size()), digest_(mirrowpine_manifest::sha256_hex(expected)) {}

  Result<void> restart() override {
    body_.clear();
    ++restarts_;
    return {};
  }
  Result<void> write(std::span<const std::uint8_t> piece) override {
    body_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }
  std::uint64_t bytes_held() const override { return body_.size(); }
  Result<void> finish() override {
    if (body_.size() != size_) return fail(EXIT_BAD_INPUT, "wrong size");
    if (mirrowpine_manifest::sha256_hex(body_) != digest_) {
      return fail(EXIT_BAD_INPUT, "digest mismatch");
    }
    return {};
  }

  const std::string& body() const { return body_; }
  std::string& held() { return body_; }
  int restarts() const { return restarts_; }

 private:
  std::uint64_t size_;
  std::string digest_;
  std::string body_;
  int restarts_ = 0;
};

FetchSettings quick_settings() {
  FetchSettings settings;
  settings.jobs = 4;
  settings.max_retries = 3;
  settings.backoff_base = std::chrono::milliseconds(20);
  settings.backoff_cap = std::chrono::milliseconds(2000);
  settings.stall_timeout = std::chrono::seconds(1);
  settings.connect_timeout = std::chrono::milliseconds(2000);
  settings.attempt_timeout = std::chrono::seconds(2);
  settings.min_rate_window = std::chrono::seconds(1);
  return settings;
}

OriginUrl origin_of(const std::string& url) {
  auto origin = OriginUrl::parse(url);
  EXPECT_TRUE(origin.has_value()) << url;
  return *origin;
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
  return std::ranges::count_if(lines, [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  });
}

bool has_control_characters(const std::string& text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// ---------------------------------------------------------------------------
// Origin URLs.

TEST(OriginUrl, ParsesHttpOriginsAndRefusesTheRest) {
  auto origin = OriginUrl::parse("HTTP://Example.COM/dist");
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->text(), "http://example.com:80/dist/");
  EXPECT_EQ(OriginUrl::parse("https://[::1]:8443/")->text(), "https://[::1]:8443/");
  for (const char* refused : {"ftp://example.com/", "http://user@example.com/",
                              "http://example.com/?q=1", "http://example.com/#f", "/local/dir",
                              "http://exa mple.com/", ""}) {
    auto parsed = OriginUrl::parse(refused);
    ASSERT_FALSE(parsed.has_value()) << refused;
    EXPECT_EQ(parsed.error().exit_code, EXIT_USAGE);
  }
}

TEST(OriginUrl, ResolvesCheckedRelativeUrlsPercentEncoded) {
  const OriginUrl origin = origin_of("http://127.0.0.1:8080/base");
  EXPECT_EQ(*origin.resolve("objects/ab/cd"), "http://127.0.0.1:8080/base/objects/ab/cd");
  EXPECT_EQ(*origin.resolve("a b/c?d#e%f\x01"),
            "http://127.0.0.1:8080/base/a%20b/c%3Fd%23e%25f%01");
  for (const char* refused : {"../x", "/etc/passwd", "a//b", "a/./b", ""}) {
    auto resolved = origin.resolve(refused);
    ASSERT_FALSE(resolved.has_value()) << refused;
    EXPECT_EQ(resolved.error().exit_code, EXIT_BAD_INPUT);
  }
  EXPECT_TRUE(origin.same_origin("http://127.0.0.1:8080/elsewhere"));
  EXPECT_TRUE(origin.same_origin("http://127.0.0.1/x") == false);
  EXPECT_FALSE(origin.same_origin("https://127.0.0.1:8080/x"));
  EXPECT_FALSE(origin.same_origin("http://localhost:8080/x"));
  EXPECT_FALSE(origin.same_origin("http://evil@127.0.0.1:8080/x"));
  EXPECT_EQ(resolve_location("http://h:1/a/b", "../c"), "http://h:1/c");
  EXPECT_EQ(resolve_location("http://h:1/a/b", "//other:2/x"), "http://other:2/x");
}

TEST(RetryTiming, RetryAfterAndBackoffStayWithinTheirBounds) {
  const auto now = std::chrono::system_clock::from_time_t(1445412475);  // 07:27:55 GMT
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT", now), std::chrono::seconds(5));
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:20:00 GMT", now), std::chrono::seconds(0));
  EXPECT_EQ(parse_retry_after(" 120 ", now), std::chrono::seconds(120));
  EXPECT_EQ(parse_retry_after("99999999999999999999", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("soon", now), std::nullopt);

  FetchSettings settings;
  settings.backoff_base = std::chrono::milliseconds(100);
  settings.backoff_cap = std::chrono::milliseconds(1000);
  std::mt19937_64 random(1);
  for (int i = 0; i < 50; ++i) {
    const auto first = backoff_delay(settings, 1, std::nullopt, random);
    EXPECT_GE(first.count(), 50);
    EXPECT_LE(first.count(), 100);
    EXPECT_LE(backoff_delay(settings, 40, std::nullopt, random).count(), 1000);
    EXPECT_EQ(backoff_delay(settings, 1, std::chrono::seconds(60), random).count(), 1000);
  }
}

// ---------------------------------------------------------------------------
// Faults: each either ends with the right bytes or a clear error naming the URL.

struct FaultCase {
  const char* name;
  std::string faults;          // for /obj/a.bin
  const char* error = nullptr;  // part of the message, or success when null
  int range_requests = -1;     // requests carrying a Range header, when it matters
  int requests = -1;           // requests made in all, when it matters
  int uncached = -1;           // requests asking caches not to answer, when it matters
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EndVerifiedOrWithAClearError) {
  const FaultCase& c = GetParam();
  const fs::path root = work_dir(std::string("fault_root_") + c.name);
  fs::create_directories(root / "obj");
  const std::string payload = random_bytes(200'000, 7);
  test_servers::write_text(root / "obj" / "a.bin", payload);
  FaultServer server(root, work_dir(std::string("fault_") + c.name),
                     "{\"/obj/a.bin\": " + c.faults + "}");

  CheckedSink sink(payload);
  const Transfer transfer{"obj/a.bin", payload.size(), &sink};
  auto fetched = Fetcher(quick_settings()).fetch_all(origin_of(server.url()), {&transfer, 1});

  const std::vector<std::string> log = server.request_log();
  if (c.error == nullptr) {
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_TRUE(sink.body() == payload);
    EXPECT_EQ(fetched->transfers, 1u);
  } else {
    ASSERT_FALSE(fetched.has_value());
    // Messages carry the server's text as it came; the output escapes it
    // where it is printed.
    const std::string message = mirrowpine_manifest::tool::escaped(fetched.error().message);
    EXPECT_EQ(fetched.error().exit_code, EXIT_BAD_INPUT);
    EXPECT_NE(message.find(server.url() + "obj/a.bin"), std::string::npos) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_FALSE(has_control_characters(message)) << message;
  }
  if (c.range_requests >= 0) {
    EXPECT_EQ(count_containing(log, "\"range\": \"bytes="), std::size_t(c.range_requests));
  }
  if (c.requests >= 0) {
    EXPECT_EQ(log.size(), std::size_t(c.requests));
  }
  if (c.uncached >= 0) {
    EXPECT_EQ(count_containing(log, "\"cache\": \"no-cache\""), std::size_t(c.uncached));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Origin, Faults,
    testing::Values(
        FaultCase{"status_500_twice", R"([{"kind": "status", "status": 500, "times": 2}])",
                  nullptr, 0, 3},
        FaultCase{"status_503_always", R"([{"kind": "status", "status": 503, "times": -1}])",
                  "HTTP 503", 0, 4},
        FaultCase{"cut_then_resumed", R"([{"kind": "cut"}])", nullptr, 1, 2},
        FaultCase{"cut_range_ignored", R"([{"kind": "cut"}, {"kind": "ignore_range"}])",
                  nullptr, 1, 2},
        FaultCase{"dropped_connection", R"([{"kind": "drop", "times": 2}])", nullptr, 0, 3},
        FaultCase{"stalled_then_resumed", R"([{"kind": "stall", "seconds": 4}])", nullptr, 1,
                  2},
        // A wrong body is fetched again past the caches until the retries run out.
        FaultCase{"wrong_bytes_once", R"([{"kind": "wrong"}])", nullptr, 0, 2, 1},
        FaultCase{"wrong_bytes_always", R"([{"kind": "wrong", "times": -1}])",
                  "digest mismatch (gave up after 4 attempts)", 0, 4, 3},
        FaultCase{"longer_once", R"([{"kind": "long"}])", nullptr, 0, 2, 1},
        FaultCase{"longer_always", R"([{"kind": "long", "times": -1}])", "more than the", 0, 4},
        FaultCase{"longer_chunked", R"([{"kind": "long_chunked", "times": -1}])",
                  "longer than the 200000 bytes expected", 0, 4},
        // Bytes that keep coming slowly: the attempt's deadline, then a
        // resumed attempt; a body below the minimum rate, every attempt.
        FaultCase{"trickled_past_the_deadline",
                  R"([{"kind": "trickle", "bytes": 4000, "seconds": 0.2}])", nullptr, 1, 2, 0},
        FaultCase{"trickled_below_the_rate",
                  R"([{"kind": "trickle", "seconds": 0.2, "times": -1}])", "too slow", -1, 4},
        FaultCase{"headers_trickled",
                  R"([{"kind": "slow_headers", "seconds": 0.2, "times": -1}])", "too slow", -1, 4},
        FaultCase{"head_too_long", R"([{"kind": "huge_headers", "size": 70000}])",
                  "the response head is longer than 65536 bytes", 0, 1},
        FaultCase{"not_found", R"([{"kind": "status", "status": 404}])", "HTTP 404", 0, 1},
        FaultCase{"hostile_reason",
                  R"([{"kind": "status", "status": 410, "reason": "Gone\u001b[2J\r\nX: y"}])",
                  "\\x1b[2J", 0, 1},
        FaultCase{"redirect_within_origin",
                  R"([{"kind": "redirect", "location": "http://127.0.0.1:{port}/obj/a.bin"}])",
                  nullptr, 0, 2},
        FaultCase{"redirect_relative", R"([{"kind": "redirect", "location": "a.bin"}])",
                  nullptr, 0, 2},
        FaultCase{"redirect_other_port",
                  R"([{"kind": "redirect", "location": "http://127.0.0.1:1/obj/a.bin"}])",
                  "leaves the origin", 0, 1},
        FaultCase{"redirect_other_host",
                  R"([{"kind": "redirect", "location": "http://localhost:{port}/obj/a.bin"}])",
                  "leaves the origin", 0, 1},
        FaultCase{"redirect_loop",
                  R"([{"kind": "redirect", "location": "/obj/a.bin", "times": -1}])",
                  "more than 5 redirects", 0, 6}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(FaultsOverTime, RetryAfterIsHonoured) {
  const fs::path root = work_dir("retry_after_root");
  fs::create_directories(root);
  test_servers::write_text(root / "doc", "document");
  FaultServer server(root, work_dir("retry_after"),
                     R"({"/doc": [{"kind": "status", "status": 429, "retry_after": 1}]})");
  auto fetched =
      Fetcher(quick_settings()).fetch_document(origin_of(server.url()), "doc", 1000);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(std::string(fetched->begin(), fetched->end()), "document");
  const std::vector<std::string> log = server.request_log();
  ASSERT_EQ(log.size(), 2u);
  const auto time_of = [](const std::string& line) { return std::stod(line.substr(6)); };
  EXPECT_GE(time_of(log[1]) - time_of(log[0]), 0.9);
}

// A document past its cap, declared or not, fails at once: it is cut off as
// it arrives (an endless body too) and never asked for again.
TEST(FaultsOverTime, DocumentLongerThanItsCapFailsWithoutRetry) {
  const fs::path root = work_dir("cap_root");
  fs::create_directories(root);
  test_servers::write_text(root / "manifest.json", std::string(5000, 'm'));
  test_servers::write_text(root / "endless", "");
  FaultServer server(root, work_dir("cap"), R"({"/endless": [{"kind": "endless"}]})");
  for (const auto& [url, message] :
       {std::pair{"manifest.json",
                  "the origin declares 5000 more bytes, more than the 4096 allowed"},
        std::pair{"endless", "the body is longer than the 4096 bytes allowed"}}) {
    auto fetched = Fetcher(quick_settings()).fetch_document(origin_of(server.url()), url, 4096);
    ASSERT_FALSE(fetched.has_value()) << url;
    EXPECT_EQ(fetched.error().message, server.url() + url + ": " + message);
  }
  const std::vector<std::string> log = server.request_log();
  EXPECT_EQ(count_containing(log, "\"fault\""), 2u);
}

// ---------------------------------------------------------------------------
// nginx.

class NginxOrigin : public testing::Test {
 protected:
  void SetUp() override { start(false); }

  void start(bool tls) {
    // ctest runs tests at once: each one has its own folders.
    const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = work_dir("nginx_root_" + test);
    fs::remove_all(root_);
    for (int i = 0; i < 300; ++i) {
      const std::string name = "objects/" + std::to_string(i % 16) + "/" + std::to_string(i);
      payloads_.emplace_back(name, random_bytes(static_cast<std::size_t>(i * 97 % 20'000), i));
      fs::create_directories((root_ / name).parent_path());
      test_servers::write_text(root_ / name, payloads_.back().second);
    }
    nginx_ = std::make_unique<Nginx>(root_, work_dir("nginx_" + test), tls);
  }

  // Fetches every payload at jobs=8 and checks bodies, report and progress;
  // returns the connections nginx saw.
  std::set<std::string> fetch_everything(const FetchSettings& settings) {
    std::vector<std::unique_ptr<CheckedSink>> sinks;
    std::vector<Transfer> transfers;
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : payloads_) {
      sinks.push_back(std::make_unique<CheckedSink>(bytes));
      transfers.push_back(Transfer{name, bytes.size(), sinks.back().get()});
      total += bytes.size();
    }
    FetchProgress last;
    auto fetched = Fetcher(settings).fetch_all(origin_of(nginx_->url()), transfers,
                                               [&](const FetchProgress& p) { last = p; });
    EXPECT_TRUE(fetched.has_value()) << fetched.error().message;
    if (!fetched) return {};
    EXPECT_EQ(fetched->transfers, payloads_.size());
    EXPECT_EQ(fetched->bytes_fetched, total);
    EXPECT_EQ(fetched->retries, 0u);
    for (std::size_t i = 0; i < payloads_.size(); ++i) {
      EXPECT_TRUE(sinks[i]->body() == payloads_[i].second) << payloads_[i].first;
    }
    EXPECT_EQ(last.transfers_done, payloads_.size());
    EXPECT_EQ(last.bytes_done, total);
    EXPECT_EQ(last.bytes_total, total);

    std::set<std::string> connections;
    for (const std::string& line : nginx_->access_log()) {
      connections.insert(line.substr(0, line.find(' ')));
    }
    return connections;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::string>> payloads_;
  std::unique_ptr<Nginx> nginx_;
};

class NginxTlsOrigin : public NginxOrigin {
 protected:
  void SetUp() override { start(true); }
};

TEST_F(NginxOrigin, ManyTransfersOverFewReusedConnections) {
  FetchSettings settings = quick_settings();
  settings.jobs = 8;
  EXPECT_LE(fetch_everything(settings).size(), 8u);
}

TEST_F(NginxTlsOrigin, HttpsOriginIsMultiplexedOverHttp2) {
  FetchSettings settings = quick_settings();
  settings.jobs = 8;
  settings.ca_file = nginx_->certificate().string();
  EXPECT_EQ(fetch_everything(settings).size(), 1u);
  EXPECT_EQ(count_containing(nginx_->access_log(), "HTTP/2.0\""), payloads_.size());
}

TEST_F(NginxTlsOrigin, UntrustedCertificateIsRefused) {
  CheckedSink sink(payloads_[1].second);
  const Transfer transfer{payloads_[1].first, payloads_[1].second.size(), &sink};
  auto fetched = Fetcher(quick_settings()).fetch_all(origin_of(nginx_->url()), {&transfer, 1});
  ASSERT_FALSE(fetched.has_value());
  EXPECT_NE(fetched.error().message.find(nginx_->url() + payloads_[1].first), std::string::npos)
      << fetched.error().message;
}

TEST_F(NginxOrigin, PartialBodyResumesWithARange) {
  const auto& [name, bytes] = payloads_[250];
  CheckedSink sink(bytes);
  sink.held() = bytes.substr(0, bytes.size() / 3);
  const Transfer transfer{name, bytes.size(), &sink};
  auto fetched = Fetcher(quick_settings()).fetch_all(origin_of(nginx_->url()), {&transfer, 1});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_TRUE(sink.body() == bytes);
  EXPECT_EQ(sink.restarts(), 0);
  EXPECT_EQ(fetched->resumed, 1u);
  EXPECT_EQ(fetched->bytes_fetched, bytes.size() - bytes.size() / 3);
  const std::vector<std::string> log = nginx_->access_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" 206 "), std::string::npos) << log[0];
}

TEST_F(NginxOrigin, MissingObjectFailsAtOnceAndCancelsTheRest) {
  std::vector<std::unique_ptr<CheckedSink>> sinks;
  std::vector<Transfer> transfers;
  for (const auto& [name, bytes] : payloads_) {
    sinks.push_back(std::make_unique<CheckedSink>(bytes));
    transfers.push_back(Transfer{name, bytes.size(), sinks.back().get()});
  }
  transfers[3].relative_url = "objects/none";
  auto fetched = Fetcher(quick_settings()).fetch_all(origin_of(nginx_->url()), transfers);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_NE(fetched.error().message.find(nginx_->url() + "objects/none: HTTP 404"),
            std::string::npos)
      << fetched.error().message;
  EXPECT_LT(nginx_->access_log().size(), payloads_.size());
}

TEST_F(NginxOrigin, LocalSinkFailureEndsTheFetchWithoutRetry) {
  // A sink whose disk is full.
  class FullDisk final : public BodySink {
    Result<void> restart() override { return {}; }
    Result<void> write(std::span<const std::uint8_t>) override {
      return fail(EXIT_WRITE_FAILED, "dest/.tmp-object: No space left on device");
    }
    std::uint64_t bytes_held() const override { return 0; }
    Result<void> finish() override { return {}; }
  } sink;
  const auto& [name, bytes] = payloads_[200];
  const Transfer transfer{name, bytes.size(), &sink};
  auto fetched = Fetcher(quick_settings()).fetch_all(origin_of(nginx_->url()), {&transfer, 1});
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().exit_code, EXIT_WRITE_FAILED);
  EXPECT_EQ(fetched.error().message, "dest/.tmp-object: No space left on device");
}

TEST(Transfers, RefusedRelativeUrlFailsBeforeAnyRequest) {
  CheckedSink sink("x");
  const Transfer transfer{"../outside", 1, &sink};
  auto fetched = Fetcher(quick_settings()).fetch_all(origin_of("http://127.0.0.1:1/"),
                                                     {&transfer, 1});
  ASSERT_FALSE(fetched.has_value());
  EXPECT_NE(fetched.error().message.find("\"..\" segment"), std::string::npos);
}

TEST(Transfers, UnreachableOriginFailsAfterTheLastRetry) {
  CheckedSink sink("x");
  const Transfer transfer{"doc", 1, &sink};
  const std::string origin = "http://127.0.0.1:" + std::to_string(test_servers::free_port()) + "/";
  auto fetched = Fetcher(quick_settings()).fetch_all(origin_of(origin), {&transfer, 1});
  ASSERT_FALSE(fetched.has_value());
  EXPECT_NE(fetched.error().message.find(origin + "doc: "), std::string::npos);
  EXPECT_NE(fetched.error().message.find("gave up after 4 attempts"), std::string::npos)
      << fetched.error().message;
}

// ---------------------------------------------------------------------------
// Several origins: a primary that is down, failing or lacking an object, and
// mirrors behind it.

OriginPool pool_of(const std::vector<std::string>& urls) {
  std::vector<OriginUrl> origins;
  for (const std::string& url : urls) origins.push_back(origin_of(url));
  return OriginPool(std::move(origins));
}

std::string dead_origin() {
  return "http://127.0.0.1:" + std::to_string(test_servers::free_port()) + "/";
}

class Mirrors : public NginxOrigin {
 protected:
  struct Fetched {
    Result<FetchReport> report;
    std::vector<std::unique_ptr<CheckedSink>> sinks;
  };

  Fetched fetch_from(OriginPool& pool, const FetchSettings& settings) {
    Fetched fetched{FetchReport{}, {}};
    std::vector<Transfer> transfers;
    for (const auto& [name, bytes] : payloads_) {
      fetched.sinks.push_back(std::make_unique<CheckedSink>(bytes));
      transfers.push_back(Transfer{name, bytes.size(), fetched.sinks.back().get()});
    }
    fetched.report = Fetcher(settings).fetch_all(pool, transfers);
    return fetched;
  }

  void expect_all_fetched(const Fetched& fetched) {
    ASSERT_TRUE(fetched.report.has_value()) << fetched.report.error().message;
    EXPECT_EQ(fetched.report->transfers, payloads_.size());
    for (std::size_t i = 0; i < payloads_.size(); ++i)
      EXPECT_TRUE(fetched.sinks[i]->body() == payloads_[i].second) << payloads_[i].first;
  }
};

TEST_F(Mirrors, ADeadPrimaryIsLeftForTheMirrorAfterItsFirstFailures) {
  FetchSettings settings = quick_settings();
  settings.jobs = 8;
  OriginPool pool = pool_of({dead_origin(), nginx_->url()});
  const Fetched fetched = fetch_from(pool, settings);
  expect_all_fetched(fetched);
  // The requests under way when the primary was found down, and a probe
  // now and then: not one failure per object.
  EXPECT_LE(fetched.report->retries, 12u);
  EXPECT_EQ(nginx_->access_log().size(), payloads_.size());
}

TEST_F(Mirrors, AFailingPrimaryHandsItsFailuresToTheMirror) {
  // Every other object answers 503 for good at the primary, and one is
  // missing there: each comes from the mirror, with no backoff.
  std::string faults = "{";
  for (std::size_t i = 0; i < payloads_.size(); i += 2) {
    faults += fmt::format("{}\"/{}\": [{{\"kind\": \"status\", \"status\": 503, \"times\": -1}}]",
                          i == 0 ? "" : ", ", payloads_[i].first);
  }
  faults += "}";
  const fs::path primary_root = work_dir("mirrors_failing_root");
  fs::remove_all(primary_root);
  fs::copy(root_, primary_root, fs::copy_options::recursive);
  fs::remove(primary_root / payloads_[1].first);
  FaultServer primary(primary_root, work_dir("mirrors_failing"), faults);
  FetchSettings settings = quick_settings();
  settings.backoff_base = std::chrono::seconds(10);  // a wait would show as a timeout
  settings.max_retries = 1;
  OriginPool pool = pool_of({primary.url(), nginx_->url()});
  const Fetched fetched = fetch_from(pool, settings);
  expect_all_fetched(fetched);
}

TEST_F(Mirrors, AnObjectNoOriginHasFailsWithTheLastAnswer) {
  FaultServer primary(root_, work_dir("mirrors_none"), "{}");
  OriginPool pool = pool_of({primary.url(), nginx_->url()});
  CheckedSink sink("x");
  const Transfer transfer{"objects/none", 1, &sink};
  auto fetched = Fetcher(quick_settings()).fetch_all(pool, {&transfer, 1});
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().missing);
  EXPECT_FALSE(fetched.error().unreachable);
  EXPECT_NE(fetched.error().message.find(nginx_->url() + "objects/none: HTTP 404"),
            std::string::npos)
      << fetched.error().message;
  EXPECT_EQ(primary.request_log().size(), 1u);
}

TEST_F(Mirrors, AnOriginThatAnsweredMakesTheFailureReachable) {
  OriginPool pool = pool_of({dead_origin(), nginx_->url()});
  CheckedSink sink("x");
  const Transfer transfer{"objects/none", 1, &sink};
  auto fetched = Fetcher(quick_settings()).fetch_all(pool, {&transfer, 1});
  ASSERT_FALSE(fetched.has_value());
  EXPECT_FALSE(fetched.error().unreachable) << fetched.error().message;
}

TEST_F(Mirrors, DocumentsKeptToTheFirstOriginDoNotGoToTheMirror) {
  OriginPool pool = pool_of({dead_origin(), nginx_->url()});
  auto fetched = Fetcher(quick_settings()).fetch_document(pool, payloads_[5].first, 1 << 20, 1);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().unreachable);
  EXPECT_TRUE(nginx_->access_log().empty());
  auto anywhere = Fetcher(quick_settings()).fetch_document(pool, payloads_[5].first, 1 << 20);
  ASSERT_TRUE(anywhere.has_value()) << anywhere.error().message;
}

// Retries follow progress: a transfer whose retries are spent goes on while
// the fetch is within give_up_after of its last success.
struct ProgressRuleCase {
  const char* name;
  int faults;                        // 503s in a row for the object
  std::chrono::milliseconds give_up_after;
  bool succeeds;
};

void PrintTo(const ProgressRuleCase& c, std::ostream* out) { *out << c.name; }

class ProgressRule : public testing::TestWithParam<ProgressRuleCase> {};

TEST_P(ProgressRule, SpentRetriesGoOnWithinTheWindow) {
  const ProgressRuleCase& c = GetParam();
  const fs::path root = work_dir(std::string("progress_root_") + c.name);
  fs::create_directories(root);
  const std::string payload = random_bytes(1000, 3);
  test_servers::write_text(root / "a.bin", payload);
  FaultServer server(root, work_dir(std::string("progress_") + c.name),
                     fmt::format("{{\"/a.bin\": [{{\"kind\": \"status\", \"status\": 503, "
                                 "\"times\": {}}}]}}",
                                 c.faults));
  FetchSettings settings = quick_settings();
  settings.max_retries = 2;
  settings.backoff_cap = std::chrono::milliseconds(100);
  settings.give_up_after = c.give_up_after;
  CheckedSink sink(payload);
  const Transfer transfer{"a.bin", payload.size(), &sink};
  auto fetched = Fetcher(settings).fetch_all(origin_of(server.url()), {&transfer, 1});
  EXPECT_EQ(fetched.has_value(), c.succeeds);
  if (!fetched) {
    EXPECT_NE(fetched.error().message.find("HTTP 503"), std::string::npos);
    EXPECT_FALSE(fetched.error().unreachable);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, ProgressRule,
    testing::Values(ProgressRuleCase{"spent_retries_fail_without_a_window", 6,
                                     std::chrono::milliseconds(0), false},
                    ProgressRuleCase{"spent_retries_go_on_within_the_window", 6,
                                     std::chrono::milliseconds(5000), true},
                    ProgressRuleCase{"a_fault_that_lasts_past_the_window_fails", -1,
                                     std::chrono::milliseconds(500), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Transfers, EveryOriginDownIsUnreachable) {
  OriginPool pool = pool_of({dead_origin(), dead_origin()});
  CheckedSink sink("x");
  const Transfer transfer{"doc", 1, &sink};
  FetchSettings settings = quick_settings();
  settings.max_retries = 1;
  auto fetched = Fetcher(settings).fetch_all(pool, {&transfer, 1});
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().unreachable) << fetched.error().message;
}

// A pause holds every body where it is; resumed, the fetch goes on from
// there and ends verified.
TEST_F(NginxOrigin, APauseHoldsTheBodiesAndAResumeGoesOn) {
  const std::string payload = random_bytes(3 << 20, 11);
  test_servers::write_text(root_ / "large.bin", payload);
  auto control = std::make_shared<mirrowpine_manifest::distribution::TransferControl>();
  control->set_rate_limit(1 << 20);
  FetchSettings settings = quick_settings();
  settings.control = control;
  CheckedSink sink(payload);
  const Transfer transfer{"large.bin", payload.size(), &sink};
  std::atomic<std::uint64_t> done{0};
  Result<FetchReport> fetched = FetchReport{};
  std::thread fetch([&] {
    fetched = Fetcher(settings).fetch_all(origin_of(nginx_->url()), {&transfer, 1},
                                          [&](const FetchProgress& p) { done = p.bytes_done; });
  });
  while (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  control->pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t held = done;
  // Past the stall timeout and the attempt's deadline: a pause is neither.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_LE(done - held, 256u * 1024);  // at most what was in buffers
  EXPECT_LT(done, payload.size());
  control->set_rate_limit(0);
  control->resume();
  fetch.join();
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_TRUE(sink.body() == payload);
  // A resume asks for the rest: at most what was in flight comes again.
  EXPECT_LE(fetched->bytes_fetched, payload.size() + (1u << 20));
}

}  // namespace
