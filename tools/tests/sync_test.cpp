// sync against real servers: nginx serving a published distribution, and
// the fault-injecting server for what a CDN or a broken origin does.  After
// every sync, DEST verifies: as the new mirror when the sync succeeded, as
// the previous one when it failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mirrowpine_manifest/digest.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "servers.hpp"
#include "base/tool_error.hpp"
#include "tool_runner.hpp"

namespace {

using mirrowpine_manifest::tool::EXIT_BAD_INPUT;
using mirrowpine_manifest::tool::EXIT_WRITE_FAILED;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_servers::FaultServer;
using test_servers::Nginx;
using tool_test::json_number;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::write_file;
const std::string PORTAL_PAYLOAD = "a new portal payload";

// The lines of a fault server's request log for the relative URL `url`.
std::vector<std::string> requests_for(const std::vector<std::string>& log, const std::string& url) {
  std::vector<std::string> requests;
  for (const std::string& line : log)
    if (line.find("\"/" + url + "\"") != std::string::npos) requests.push_back(line);
  return requests;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SOURCE_DATE_EPOCH", "1778094000", 1);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(MIRROWPINE_TEST_WORK) / "sync" / test->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
    src_ = root_ / "src";
    fs::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, src_, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }

  void publish(const fs::path& out, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"publish", src_.string(), out.string()};
    args.insert(args.end(), options.begin(), options.end());
    const auto run = run_tool(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  // Makes a key and publishes the source tree into `out` signed with it;
  // returns the private key's path (KEY.pub beside it).
  fs::path publish_signed(const fs::path& out) {
    const fs::path key = root_ / "release";
    EXPECT_EQ(run_tool({"keygen", key.string()}).exit_code, 0);
    publish(out, {"--sign", key.string()});
    return key;
  }

  // Publishes the tree into `before` and mirrors it into `dest`, then
  // publishes the changed tree into `served`; returns the URL of the changed
  // portal object.
  std::string changed_release_over_a_mirror(const fs::path& served, const fs::path& dest) {
    const fs::path before = root_ / "before";
    publish(before);
    EXPECT_EQ(run_tool({"sync", before.string(), dest.string()}).exit_code, 0);
    change_source();
    publish(served);
    const std::string digest = mirrowpine_manifest::sha256_hex(PORTAL_PAYLOAD).substr(0, 32);
    return "shards/" + digest.substr(0, 2) + "/" + digest + ".bin";
  }

  // Changes one payload and adds a file, as a new release would.
  void change_source() {
    write_file(src_ / "vyl/portal/0x01000827", PORTAL_PAYLOAD);
    write_file(src_ / "vyl/cell/0xA9B60000", "a new cell");
  }

  void expect_verifies(const fs::path& dest) {
    const auto verify = run_tool({"verify", dest.string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.err << verify.out;
  }

  // `signal` at random moments of a sync over the previous mirror.  Publishes
  // with `options` a tree of 300 files and again with every third one changed,
  // mirrors the first, then kills syncs of the second; `check` sees DEST after
  // each kill.  A sync that completes must leave the new mirror, and no litter.
  template <class Check>
  void kill_syncs(const std::vector<std::string>& options, const Check& check,
                  int signal = SIGKILL) {
    for (int i = 0; i < 300; ++i) {
      write_file(src_ / "vyl/portal" / fmt::format("0x{:08X}", 0x02000000 + i),
                 std::string(4096 + i * 97, static_cast<char>('a' + i % 26)));
    }
    const fs::path before = root_ / "before";
    const fs::path served = root_ / "served";
    publish(before, options);
    for (int i = 0; i < 300; i += 3) {
      write_file(src_ / "vyl/portal" / fmt::format("0x{:08X}", 0x02000000 + i),
                 std::string(5000 + i, static_cast<char>('A' + i % 26)));
    }
    publish(served, options);
    Nginx nginx(served, root_ / "nginx");
    const fs::path dest = root_ / "dest";
    ASSERT_EQ(run_tool({"sync", before.string(), dest.string()}).exit_code, 0);
    // Kills fall within the time an uninterrupted sync of the change takes.
    const fs::path timed = root_ / "timed";
    fs::copy(dest, timed, fs::copy_options::recursive);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run_tool({"sync", nginx.url(), timed.string()}).exit_code, 0);
    const auto full = std::chrono::steady_clock::now() - started;

    std::mt19937 random(12345);
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(round);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl(MIRROWPINE_MANIFEST_TOOL, MIRROWPINE_MANIFEST_TOOL, "sync", nginx.url().c_str(),
                dest.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::this_thread::sleep_for(full * (random() % 1000) / 1000);
      ::kill(pid, signal);
      ::waitpid(pid, nullptr, 0);
      check(dest);
    }
    ASSERT_EQ(run_tool({"sync", nginx.url(), dest.string()}).exit_code, 0);
    const auto verified = run_tool({"verify", dest.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err << verified.out;
    EXPECT_THAT(verified.out, Not(HasSubstr("temporary files")));  // the killed syncs' litter
    EXPECT_EQ(read_file(dest / "manifest.json"), read_file(served / "manifest.json"));
  }

  fs::path root_;
  fs::path src_;
};

TEST_F(SyncTest, MirrorsFromNginxAndThenFetchesOnlyWhatChanged) {
  for (const std::string format : {"v1", "v2"}) {
    SCOPED_TRACE(format);
    const fs::path served = root_ / ("served-" + format);
    const fs::path dest = root_ / ("dest-" + format);
    fs::remove_all(src_);
    fs::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, src_, fs::copy_options::recursive);
    publish(served, {"--format", format});
    Nginx nginx(served, root_ / ("nginx-" + format));

    const auto first = run_tool({"sync", "--json", nginx.url(), dest.string()});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("\"objects_fetched\":6"));  // two files share one
    expect_verifies(dest);

    change_source();
    publish(served, {"--format", format});
    const auto diff = run_tool({"diff", "--json", dest.string(), served.string()});
    ASSERT_EQ(diff.exit_code, 0) << diff.err;
    const auto second = run_tool({"sync", "--json", nginx.url(), dest.string()});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("\"objects_fetched\":2"));
    EXPECT_THAT(diff.out, HasSubstr("\"fetch_objects\":2"));
    // sync fetched exactly what diff predicted, documents included.
    EXPECT_EQ(json_number(second.out, "bytes"), json_number(diff.out, "fetch_bytes"));
    expect_verifies(dest);
    EXPECT_EQ(read_file(dest / "manifest.json"), read_file(served / "manifest.json"));
  }
}

// Ctrl-C says what DEST holds and that the next sync resumes.
TEST_F(SyncTest, InterruptedSyncSaysWhatItKept) {
  const fs::path served = root_ / "served";
  const fs::path dest = root_ / "dest";
  const std::string portal_object = changed_release_over_a_mirror(served, dest);
  FaultServer server(served, root_ / "fault-server",
                     "{\"/" + portal_object + "\":[{\"kind\":\"stall\",\"seconds\":30}]}", 60);
  const fs::path err = root_ / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDERR_FILENO);
    ::execl(MIRROWPINE_MANIFEST_TOOL, MIRROWPINE_MANIFEST_TOOL, "sync", server.url().c_str(),
            dest.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Interrupted while the object stalls.
  for (int i = 0; i < 500 && server.request_log().size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_THAT(read_file(err), HasSubstr("holds the release it held before"));
  EXPECT_THAT(read_file(err), HasSubstr("the next sync resumes"));
  expect_verifies(dest);
}

// A pinned catalog whose bytes come out wrong is a bad copy on the way:
// fetched again past caches, as a wrong object is.
TEST_F(SyncTest, WrongBytesOfAPinnedCatalogAreFetchedAgainPastCaches) {
  const fs::path served = root_ / "served";
  const fs::path key = publish_signed(served);
  std::string catalog;
  for (const auto& entry : fs::recursive_directory_iterator(served / "catalogs"))
    if (entry.path().filename() == "vyl-portal.bin")
      catalog = fs::relative(entry.path(), served).string();
  FaultServer server(served, root_ / "fault-server",
                     "{\"/" + catalog + "\":[{\"kind\":\"wrong\",\"times\":2}]}", 60);
  const fs::path dest = root_ / "dest";
  const auto run =
      run_tool({"sync", "--trusted-key", key.string() + ".pub", server.url(), dest.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  expect_verifies(dest);
  const std::vector<std::string> asked = requests_for(server.request_log(), catalog);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_THAT(asked[1], HasSubstr("\"cache\": \"no-cache\""));
  EXPECT_THAT(asked[2], HasSubstr("\"cache\": \"no-cache\""));
}

// Further origins: objects come from any of them, documents from a mirror
// only when a trusted key pins them.
TEST_F(SyncTest, MirrorsServeWhatThePrimaryCannot) {
  const fs::path served = root_ / "served";
  const fs::path key = publish_signed(served);
  Nginx mirror(served, root_ / "nginx-mirror");
  // A primary that has the documents but not yet the objects.
  const fs::path lagging = root_ / "lagging";
  fs::copy(served, lagging, fs::copy_options::recursive);
  fs::remove_all(lagging / "shards");
  Nginx primary(lagging, root_ / "nginx-primary");
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_servers::free_port()) + "/";
  const std::string pub = key.string() + ".pub";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"objects the primary lacks come from the mirror",
       {primary.url(), "--mirror", mirror.url()}, 0},
      {"a dead primary's documents come from the mirror under a trusted key",
       {dead, "--mirror", mirror.url(), "--trusted-key", pub}, 0},
      {"without a trusted key they come from the primary alone",
       {dead, "--mirror", mirror.url(), "--retries", "0", "--give-up-after", "0"},
       EXIT_BAD_INPUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dest = root_ / "dest";
    fs::remove_all(dest);
    std::vector<std::string> args{"sync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dest.string());
    const auto run = run_tool(args);
    ASSERT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 0) expect_verifies(dest);
    else EXPECT_THAT(run.err, HasSubstr(dead + "manifest.json"));
  }
  const auto folder = run_tool({"sync", "--mirror", mirror.url(), served.string(),
                                (root_ / "dest").string()});
  EXPECT_EQ(folder.exit_code, 2) << folder.err;
}

// Each fault hits the portal object of the served distribution.  Passing
// faults end in a new mirror; the others in a clear error and the previous
// mirror, untouched.
TEST_F(SyncTest, FaultsEndInANewMirrorOrTheOldOne) {
  struct Case {
    std::string fault;  // JSON list of faults
    bool succeeds;
    std::string message;
  };
  const std::vector<Case> cases{
      {R"([{"kind":"status","status":500,"times":2}])", true, ""},
      {R"([{"kind":"status","status":429,"retry_after":1}])", true, ""},
      {R"([{"kind":"cut"}])", true, ""},
      {R"([{"kind":"drop"}])", true, ""},
      {R"([{"kind":"ignore_range"},{"kind":"cut"}])", true, ""},
      // Wrong bytes once: the file read back fails its digest, is emptied
      // and fetched again; every time: the retries run out.
      {R"([{"kind":"wrong"}])", true, ""},
      {R"([{"kind":"wrong","times":-1}])", false, "do not have the digest"},
      {R"([{"kind":"long","extra":10,"times":-1}])", false, "bytes"},
      {R"([{"kind":"status","status":404,"times":-1}])", false, "404"},
      {R"([{"kind":"redirect","location":"http://127.0.0.2:{port}/x","times":-1}])", false,
       "redirect"},
  };
  const fs::path before = root_ / "before";
  const fs::path served = root_ / "served";
  publish(before);
  change_source();
  publish(served);
  // The changed payload's object, named by its content.
  const std::string digest = mirrowpine_manifest::sha256_hex(PORTAL_PAYLOAD).substr(0, 32);
  const std::string portal_object = "/shards/" + digest.substr(0, 2) + "/" + digest + ".bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const fs::path dest = root_ / "dest";
    fs::remove_all(dest);
    ASSERT_EQ(run_tool({"sync", before.string(), dest.string()}).exit_code, 0);
    const std::string old_manifest = read_file(dest / "manifest.json");
    FaultServer server(served, root_ / "fault-server",
                       "{\"" + portal_object + "\":" + c.fault + "}", 60);
    const auto run = run_tool({"sync", "--retries", "2", "--give-up-after", "0", server.url(), dest.string()});
    if (c.succeeds) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(read_file(dest / "manifest.json"), read_file(served / "manifest.json"));
    } else {
      EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT) << run.err;
      EXPECT_THAT(run.err, HasSubstr(server.url()));
      EXPECT_THAT(run.err, HasSubstr(c.message));
      EXPECT_EQ(read_file(dest / "manifest.json"), old_manifest);
    }
    expect_verifies(dest);
  }
}

// A catalog streams from an HTTP origin into the reader and its staged file
// as it arrives: a body cut midway resumes with a range, or starts over when
// the origin ignores the range; one without a declared length is taken
// whole; one that declares more than the cap fails at once.  DEST verifies
// after each, as the new mirror or the previous one.
TEST_F(SyncTest, CatalogsStreamThroughFaults) {
  // Many files of one payload: a catalog of some size, one object to fetch.
  for (int i = 0; i < 2000; ++i)
    write_file(src_ / "vyl/portal" / fmt::format("0x{:08X}", 0x03000000 + i), "same");
  const fs::path before = root_ / "before";
  const fs::path served = root_ / "served";
  publish(before);
  change_source();
  publish(served);
  std::string catalog;
  for (const auto& entry : fs::recursive_directory_iterator(served / "catalogs"))
    if (entry.path().filename() == "vyl-portal.bin")
      catalog = fs::relative(entry.path(), served).string();
  ASSERT_GT(fs::file_size(served / catalog), 20'000u);
  struct Case {
    std::string fault;
    std::size_t requests;  // for the catalog
    std::size_t ranges;    // of them, with a Range header
    std::string message;   // empty: the sync succeeds
  };
  const std::vector<Case> cases{
      {R"([{"kind":"cut"}])", 2, 1, ""},
      {R"([{"kind":"cut"},{"kind":"ignore_range"}])", 2, 1, ""},
      {R"([{"kind":"long_chunked","extra":0}])", 1, 0, ""},
      {R"([{"kind":"declare","length":2000000000}])", 1, 0,
       "the origin declares 2000000000 more bytes, more than the 1073741824 allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const fs::path dest = root_ / "dest";
    fs::remove_all(dest);
    ASSERT_EQ(run_tool({"sync", before.string(), dest.string()}).exit_code, 0);
    const std::string old_manifest = read_file(dest / "manifest.json");
    FaultServer server(served, root_ / "fault-server",
                       "{\"/" + catalog + "\":" + c.fault + "}", 60);
    const auto run = run_tool({"sync", "--retries", "2", "--give-up-after", "0", server.url(), dest.string()});
    if (c.message.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(read_file(dest / "manifest.json"), read_file(served / "manifest.json"));
      EXPECT_EQ(read_file(dest / catalog), read_file(served / catalog));
    } else {
      EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT) << run.err;
      EXPECT_THAT(run.err, HasSubstr(server.url() + catalog + ": " + c.message));
      EXPECT_EQ(read_file(dest / "manifest.json"), old_manifest);
    }
    expect_verifies(dest);
    std::size_t requests = 0;
    std::size_t ranges = 0;
    for (const std::string& line : server.request_log()) {
      if (line.find("\"/" + catalog + "\"") == std::string::npos) continue;
      ++requests;
      if (line.find("\"range\": \"bytes=") != std::string::npos) ++ranges;
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(ranges, c.ranges);
  }
}

// An origin that sends slowly, a body or its head, holds each attempt no
// longer than --timeout; with --verbose each retry says why and how long it
// waits.  (Without the deadline, the trickles would outlast the server.)
TEST_F(SyncTest, TrickledBodiesAndHeadsEndAtTheDeadline) {
  const fs::path served = root_ / "served";
  const fs::path dest = root_ / "dest";
  const std::string portal_object = changed_release_over_a_mirror(served, dest);
  const std::string old_manifest = read_file(dest / "manifest.json");
  for (const auto& [path, fault] :
       {std::pair{portal_object, R"({"kind":"trickle","seconds":1,"times":-1})"},
        std::pair{std::string("manifest.json"),
                  R"({"kind":"slow_headers","seconds":1,"times":-1})"}}) {
    SCOPED_TRACE(path);
    FaultServer server(served, root_ / "fault-server",
                       "{\"/" + path + "\":[" + fault + "]}", 60);
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_tool({"--verbose", "sync", "--timeout", "3", "--retries", "1", "--give-up-after", "0",
                               server.url(), dest.string()});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT) << run.err;
    EXPECT_THAT(run.err, HasSubstr(server.url() + path + ": Operation timed out after 3"));
    EXPECT_THAT(run.err, HasSubstr("(gave up after 2 attempts)"));
    const std::regex retry_line("retrying in [0-9.]+ s: " + server.url() + path +
                                ": Operation timed out after 3[0-9]{3} milliseconds");
    EXPECT_TRUE(std::regex_search(run.err, retry_line)) << run.err;
    EXPECT_EQ(read_file(dest / "manifest.json"), old_manifest);
    expect_verifies(dest);
  }
}

// Several objects come out wrong once (a bad cache on the way): each is
// fetched again, asking caches not to answer, and the mirror verifies.
TEST_F(SyncTest, WrongBodiesAreFetchedAgainPastCaches) {
  const fs::path served = root_ / "served";
  publish(served);
  std::vector<std::string> objects;
  for (const auto& entry : fs::recursive_directory_iterator(served / "shards"))
    if (entry.is_regular_file()) objects.push_back(fs::relative(entry.path(), served).string());
  ASSERT_GE(objects.size(), 3u);
  std::string faults = "{";
  for (const std::string& object : objects)
    faults += (faults.size() > 1 ? ",\"/" : "\"/") + object + R"(":[{"kind":"wrong"}])";
  FaultServer server(served, root_ / "fault-server", faults + "}", 60);
  const fs::path dest = root_ / "dest";
  const auto run = run_tool({"sync", "--json", server.url(), dest.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(json_number(run.out, "retries"), std::to_string(objects.size()));
  expect_verifies(dest);
  const std::vector<std::string> log = server.request_log();
  for (const std::string& object : objects) {
    SCOPED_TRACE(object);
    const std::vector<std::string> requests = requests_for(log, object);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0], HasSubstr("\"cache\": null"));
    EXPECT_THAT(requests[1], HasSubstr("\"cache\": \"no-cache\""));
  }
}

// With a trusted key the signature document is read first and the manifest
// under the size it pins: a manifest that never ends costs the sync no more
// memory than the signed one, where it took 1 GiB and more before.
TEST_F(SyncTest, EndlessManifestIsCutAtTheSizeItsSignaturePins) {
  const fs::path key = root_ / "release";
  ASSERT_EQ(run_tool({"keygen", key.string()}).exit_code, 0);
  const fs::path served = root_ / "served";
  publish(served, {"--sign", key.string()});
  FaultServer server(served, root_ / "fault-server",
                     R"({"/manifest.json":[{"kind":"endless","times":-1}]})", 60);
  const fs::path dest = root_ / "dest";
  const fs::path err = root_ / "sync.err";
  const std::string pub = key.string() + ".pub";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    const int errors = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(errors, STDERR_FILENO);
    ::execl(MIRROWPINE_MANIFEST_TOOL, MIRROWPINE_MANIFEST_TOOL, "sync", "--trusted-key",
            pub.c_str(), server.url().c_str(), dest.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EXIT_BAD_INPUT) << read_file(err);
  EXPECT_THAT(read_file(err), HasSubstr("a trusted key signed a manifest of at most"));
  EXPECT_LT(usage.ru_maxrss, 100 * 1024) << "peak resident KiB";
  EXPECT_FALSE(fs::exists(dest / "manifest.json"));
  // From a sound origin the same mirror syncs, and verifies under the key.
  ASSERT_EQ(run_tool({"sync", "--trusted-key", pub, served.string(), dest.string()}).exit_code, 0);
  EXPECT_EQ(run_tool({"verify", "--trusted-key", pub, dest.string()}).exit_code, 0);
}

// A signature document that never ends is cut off at its 64 KiB cap, once:
// the sync fails without asking for it again, the origin having sent little
// more than its socket buffers hold (not the 1 GiB of the other documents).
TEST_F(SyncTest, EndlessSignatureIsCutAtItsCap) {
  const fs::path served = root_ / "served";
  const fs::path key = publish_signed(served);
  FaultServer server(served, root_ / "fault-server",
                     R"({"/manifest.json.sig":[{"kind":"endless","times":-1}]})", 60);
  const fs::path dest = root_ / "dest";
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_tool({"--verbose", "sync", "--trusted-key", key.string() + ".pub",
                             server.url(), dest.string()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("retrying")));
  // The bytes sent are logged once the server finds the tool gone, which
  // may be a moment after it ended.
  const std::regex sent_line(R"("path": "/manifest\.json\.sig", "sent": ([0-9]+))");
  std::smatch sent;
  std::string log;
  for (int tries = 0; tries < 50 && !std::regex_search(log, sent, sent_line); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = read_file(root_ / "fault-server" / "requests.log");
  }
  ASSERT_FALSE(sent.empty()) << log;
  EXPECT_LT(std::stoull(sent[1].str()), 64ull << 20);
  const std::regex request(R"("path": "/manifest\.json\.sig", "range")");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), request),
                          std::sregex_iterator()),
            1);
  EXPECT_FALSE(fs::exists(dest / "manifest.json"));
}

// sync --wait waits for whoever holds DEST's lock and names their pid;
// without it, sync fails at once with exit code 6.
TEST_F(SyncTest, WaitWaitsForTheHolderOfTheLock) {
  const fs::path served = root_ / "served";
  publish(served);
  const fs::path dest = root_ / "dest";
  ASSERT_EQ(run_tool({"sync", served.string(), dest.string()}).exit_code, 0);
  const fs::path lock_path = dest / ".mirrowpine" / "lock";
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  write_file(lock_path, std::to_string(::getpid()) + "\n");

  const auto busy = run_tool({"sync", served.string(), dest.string()});
  EXPECT_EQ(busy.exit_code, 6) << busy.err;
  EXPECT_THAT(busy.err, HasSubstr("--wait waits for it"));

  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::close(held);
  });
  const auto waited = run_tool({"sync", "--wait", served.string(), dest.string()});
  release.join();
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_THAT(waited.err, HasSubstr(lock_path.string() + " is held by pid " +
                                    std::to_string(::getpid()) +
                                    "; waiting until it is released (Ctrl-C stops waiting)"));
  expect_verifies(dest);
  const auto quiet = run_tool({"--quiet", "sync", "--wait", served.string(), dest.string()});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(SyncTest, DocumentsCannotSendTheClientOutsideTheOrigin) {
  const fs::path served = root_ / "served";
  publish(served);
  std::string manifest = read_file(served / "manifest.json");
  const std::string from = "\"shard_url_template\":\"shards/";
  manifest.replace(manifest.find(from), from.size(), "\"shard_url_template\":\"../shards/");
  write_file(served / "manifest.json", manifest);
  Nginx nginx(served, root_ / "nginx");
  const fs::path dest = root_ / "dest";
  const auto run = run_tool({"sync", nginx.url(), dest.string()});
  EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(run.err, HasSubstr("\"..\" segment"));
  EXPECT_FALSE(fs::exists(dest / "manifest.json"));
}

// A client that trusts a key takes only what that key signed, and never an
// older manifest than the one it accepted last.
TEST_F(SyncTest, TrustedKeysAdmitOnlyWhatTheySigned) {
  const fs::path key = root_ / "release";
  const fs::path other = root_ / "other";
  ASSERT_EQ(run_tool({"keygen", key.string()}).exit_code, 0);
  ASSERT_EQ(run_tool({"keygen", other.string()}).exit_code, 0);
  const std::string trusted = key.string() + ".pub";
  const fs::path served = root_ / "served";
  publish(served, {"--sign", key.string(), "--generated-at", "2026-05-01T00:00:00Z"});
  const std::string old_manifest = read_file(served / "manifest.json");
  const std::string old_signature = read_file(served / "manifest.json.sig");
  Nginx nginx(served, root_ / "nginx");

  const fs::path dest = root_ / "dest";
  const auto first = run_tool({"sync", "--trusted-key", trusted, nginx.url(), dest.string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(run_tool({"verify", "--trusted-key", trusted, dest.string()}).exit_code, 0);

  // A newer release, then the older one replayed by the mirror.
  change_source();
  publish(served, {"--sign", key.string(), "--generated-at", "2026-05-02T00:00:00Z"});
  ASSERT_EQ(run_tool({"sync", "--trusted-key", trusted, nginx.url(), dest.string()}).exit_code, 0);
  const std::string new_manifest = read_file(served / "manifest.json");
  const std::string new_signature = read_file(served / "manifest.json.sig");
  write_file(served / "manifest.json", old_manifest);
  write_file(served / "manifest.json.sig", old_signature);
  const auto replayed = run_tool({"sync", "--trusted-key", trusted, nginx.url(), dest.string()});
  EXPECT_EQ(replayed.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(replayed.err, HasSubstr("rollback refused"));
  EXPECT_EQ(read_file(dest / "manifest.json"), new_manifest);
  EXPECT_EQ(run_tool({"sync", "--allow-rollback", "--trusted-key", trusted, nginx.url(),
                      dest.string()})
                .exit_code,
            0);

  struct Case {
    std::string what;
    std::string manifest;
    std::string signature;  // "" removes the signature document
    std::string key;
    std::string message;
  };
  // The first publish's document holds one entry; flip a digit of it.
  std::string flipped = old_signature;
  char& digit = flipped[flipped.find("\"signature\": \"") + 14];
  digit = digit == 'A' ? 'B' : 'A';
  std::string swapped = new_manifest;
  swapped.replace(swapped.find("\"portal_dat_iteration\":0"), 24, "\"portal_dat_iteration\":7");
  const std::vector<Case> cases{
      {"unsigned", new_manifest, "", trusted, "the manifest has no signature"},
      {"untrusted key", new_manifest, new_signature, other.string() + ".pub",
       "signed only by keys that are not trusted"},
      {"bad signature", old_manifest, flipped, trusted, "does not verify"},
      {"manifest swapped", swapped, new_signature, trusted, "signed another manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(served / "manifest.json", c.manifest);
    fs::remove(served / "manifest.json.sig");
    if (!c.signature.empty()) write_file(served / "manifest.json.sig", c.signature);
    const fs::path fresh = root_ / "fresh";
    fs::remove_all(fresh);
    const auto run = run_tool({"sync", "--trusted-key", c.key, nginx.url(), fresh.string()});
    EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(fresh / "manifest.json"));
  }
}

// An object's temporary file is open only while its body streams in, so a
// sync fetches more objects than the process may open files.
TEST_F(SyncTest, FetchesMoreObjectsThanItMayOpenFiles) {
  for (int i = 0; i < 200; ++i)
    write_file(src_ / "vyl/local" / fmt::format("0x{:08X}", 0x02000000 + i), fmt::format("{}", i));
  const fs::path served = root_ / "served";
  publish(served);
  Nginx nginx(served, root_ / "nginx");
  const fs::path dest = root_ / "dest";

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto run = run_tool({"sync", nginx.url(), dest.string()});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  expect_verifies(dest);
}

// A link planted in DEST where the mirror needs a folder: nothing is
// written where it leads.
// What stands where a file or folder of the mirror belongs (a link, a
// folder, a FIFO, a file) is removed and replaced, never followed: nothing
// outside DEST is touched, and the repaired mirror verifies under its key.
TEST_F(SyncTest, WhatIsInTheWayIsReplacedNeverFollowed) {
  const fs::path key = root_ / "release";
  ASSERT_EQ(run_tool({"keygen", key.string()}).exit_code, 0);
  const fs::path served = root_ / "served";
  publish(served, {"--sign", key.string()});
  const fs::path victim = root_ / "victim";
  fs::create_directories(victim);
  write_file(victim / "kept", "outside DEST");
  const fs::path object = served / "shards/75/75ee7c1daf698e778fa35b3c36ff31cb.bin";
  ASSERT_TRUE(fs::exists(object));
  const std::string catalog =
      fs::relative(*fs::directory_iterator(served / "catalogs"), served).string() +
      "/vyl-cell.bin";
  struct Case {
    std::string what;
    std::function<void(const fs::path& dest)> put_in_the_way;
  };
  const std::vector<Case> cases = {
      {"a link to a folder outside as the shards' folder",
       [&](const fs::path& dest) { fs::create_directory_symlink(victim, dest / "shards"); }},
      {"a link to a folder outside as one shard folder",
       [&](const fs::path& dest) {
         fs::remove_all(dest / "shards/75");
         fs::create_directory_symlink(victim, dest / "shards/75");
       }},
      {"a file as a shard folder",
       [&](const fs::path& dest) {
         fs::remove_all(dest / "shards/75");
         write_file(dest / "shards/75", "x");
       }},
      {"a folder with files as an object",
       [&](const fs::path& dest) {
         const fs::path at = dest / fs::relative(object, served);
         fs::remove(at);
         fs::create_directories(at / "deeper");
         write_file(at / "deeper/f", "x");
         fs::create_directory_symlink(victim, at / "link");
       }},
      {"a FIFO as a catalog",
       [&](const fs::path& dest) {
         fs::remove(dest / catalog);
         ASSERT_EQ(::mkfifo((dest / catalog).c_str(), 0644), 0);
       }},
      {"a link to a file outside as the manifest's history",
       [&](const fs::path& dest) {
         fs::remove_all(dest / "manifests");
         fs::create_directory_symlink(victim, dest / "manifests");
       }},
  };
  const fs::path dest = root_ / "dest";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    const bool fresh = c.what.find("shards' folder") != std::string::npos;
    if (fresh) {
      fs::create_directories(dest);
    } else {
      ASSERT_EQ(run_tool({"sync", served.string(), dest.string()}).exit_code, 0);
    }
    c.put_in_the_way(dest);
    const auto run = run_tool({"sync", "--trusted-key", key.string() + ".pub", served.string(),
                               dest.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
    EXPECT_EQ(read_file(victim / "kept"), "outside DEST");
    const auto verify = run_tool({"verify", "--trusted-key", key.string() + ".pub", dest.string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.err << verify.out;
  }
}

// With content-addressed URLs, DEST always verifies, as one mirror or the
// other, and under the key the two releases were signed with (each
// published into a folder of its own, whose document signs its manifest
// alone).
TEST_F(SyncTest, AKilledSyncLeavesAMirrorThatVerifies) {
  const fs::path key = root_ / "release";
  ASSERT_EQ(run_tool({"keygen", key.string()}).exit_code, 0);
  kill_syncs({"--sign", key.string()}, [&](const fs::path& dest) {
    const auto verify = run_tool({"verify", "--trusted-key", key.string() + ".pub", dest.string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.err << verify.out;
  });
}

// SIGTERM (and SIGINT) stop a sync as cleanly as a failure: DEST verifies and
// holds none of the files the sync had staged.
TEST_F(SyncTest, ATerminatedSyncLeavesNoTemporaryFiles) {
  kill_syncs(
      {},
      [&](const fs::path& dest) {
        const auto verified = run_tool({"verify", dest.string()});
        EXPECT_EQ(verified.exit_code, 0) << verified.err << verified.out;
        EXPECT_THAT(verified.out, Not(HasSubstr("temporary files")));
      },
      SIGTERM);
}

// Key-named URLs replace a changed object in place: a kill after the first
// such rename leaves DEST failing verify, but only on the changed objects.
TEST_F(SyncTest, AKilledKeyNamedSyncFailsOnlyOnReplacedObjects) {
  const std::regex problem(R"re("kind":"(size|digest)_mismatch",[^}]*"key":"[^"]*:0x([0-9A-F]{8})")re");
  kill_syncs({"--shard-template", "shards/{namespace_slug}/{file_id_hex}.bin"},
             [&](const fs::path& dest) {
               const auto checked = run_tool({"verify", "--json-lines", dest.string()});
               ASSERT_TRUE(checked.exit_code == 0 || checked.exit_code == 1) << checked.err;
               std::istringstream lines(checked.out);
               for (std::string line; std::getline(lines, line);) {
                 if (line.find(R"("type":"problem")") == std::string::npos) continue;
                 std::smatch found;
                 ASSERT_TRUE(std::regex_search(line, found, problem)) << line;
                 EXPECT_EQ((std::stoul(found[2].str(), nullptr, 16) - 0x02000000) % 3, 0u) << line;
               }
             });
}

}  // namespace
