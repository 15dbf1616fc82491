// A mirror over time, synced from nginx: repaired when damaged, kept to the
// last few releases, and never given a path its own listing cannot walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mirrowpine_manifest/digest.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "base/tool_error.hpp"
#include "served_fixture.hpp"
#include "tool_runner.hpp"

namespace {

using mirrowpine_manifest::tool::EXIT_BAD_INPUT;
using mirrowpine_manifest::tool::EXIT_OK;
using mirrowpine_manifest::tool::EXIT_PROBLEMS;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::write_file;

// Where the default layout keeps the object of `payload`.
std::string object_url(const std::string& payload) {
  const std::string digest = mirrowpine_manifest::sha256_hex(payload).substr(0, 32);
  return "shards/" + digest.substr(0, 2) + "/" + digest + ".bin";
}

class MirrorTest : public ServedFixture {
 protected:
  tool_test::ToolRun sync(std::vector<std::string> options = {}) {
    std::vector<std::string> args{"sync", nginx_->url(), dest_.string()};
    args.insert(args.end(), options.begin(), options.end());
    return run_tool(args);
  }
};

// Objects deleted, truncated or replaced and a catalog deleted: the next
// sync puts back what it can see without reading every object, and
// --verify-held what only the digest shows.
TEST_F(MirrorTest, ADamagedMirrorIsRepaired) {
  publish(served_, "2026-05-01T00:00:00Z");
  ASSERT_EQ(sync().exit_code, EXIT_OK);
  const std::vector<std::string> payloads = {
      read_file(src_ / "vyl/portal/0x01000827"), read_file(src_ / "vyl/portal/0x01000828"),
      read_file(src_ / "vyl/cell/0xA9B4FFFF"), read_file(src_ / "mirrowpine/core/0x00000002")};
  fs::remove(dest_ / object_url(payloads[0]));
  fs::remove(dest_ / object_url(payloads[1]));
  write_file(dest_ / object_url(payloads[2]), "short");
  std::string replaced = payloads[3];
  replaced[0] ^= 0x20;
  write_file(dest_ / object_url(payloads[3]), replaced);
  static const std::regex catalog_template(R"re("catalog_url_template":"([^"]*)\{namespace_slug\}\.bin")re");
  std::smatch found;
  const std::string manifest = read_file(dest_ / "manifest.json");
  ASSERT_TRUE(std::regex_search(manifest, found, catalog_template));
  fs::remove(dest_ / (found[1].str() + "vyl-cell.bin"));

  const auto repaired = sync({"--json"});
  ASSERT_EQ(repaired.exit_code, EXIT_OK) << repaired.err;
  EXPECT_THAT(repaired.out, HasSubstr("\"objects_repaired\":2"));  // vyl-cell's were planned anew
  const auto left = run_tool({"verify", dest_.string()});
  EXPECT_EQ(left.exit_code, EXIT_PROBLEMS);
  EXPECT_THAT(left.err, HasSubstr(object_url(payloads[3])));
  EXPECT_THAT(left.out, HasSubstr("1 problem"));

  const auto rehashed = sync({"--json", "--verify-held"});
  ASSERT_EQ(rehashed.exit_code, EXIT_OK) << rehashed.err;
  EXPECT_THAT(rehashed.out, HasSubstr("\"objects_repaired\":1"));
  EXPECT_EQ(run_tool({"verify", dest_.string()}).exit_code, EXIT_OK);
}

// The mirror keeps the manifests of the last releases and their objects,
// for clients in the middle of an update, and removes the rest.
TEST_F(MirrorTest, TheMirrorKeepsTheLastReleasesAndPrunesTheRest) {
  std::vector<std::string> releases;
  for (int release = 1; release <= 4; ++release) {
    releases.push_back("release " + std::to_string(release));
    write_file(src_ / "vyl/portal/0x01000827", releases.back());
    publish(served_, "2026-05-0" + std::to_string(release) + "T00:00:00Z");
    const auto run = sync({"--keep", "1"});
    ASSERT_EQ(run.exit_code, EXIT_OK) << run.err;
    ASSERT_EQ(run_tool({"verify", dest_.string()}).exit_code, EXIT_OK);
    for (std::size_t i = 0; i < releases.size(); ++i) {
      const bool kept = i + 2 >= releases.size();  // this release and the one before
      EXPECT_EQ(fs::exists(dest_ / object_url(releases[i])), kept)
          << "after release " << release << ", object of release " << i + 1;
    }
  }
  EXPECT_EQ(read_file(dest_ / "manifests/00000004.json"), read_file(dest_ / "manifest.json"));
  EXPECT_TRUE(fs::exists(dest_ / "manifests/00000003.json"));
  EXPECT_FALSE(fs::exists(dest_ / "manifests/00000002.json"));

  // A mirror made before mirrors kept a history: its manifest is kept first.
  fs::remove_all(dest_ / "manifests");
  const std::string previous = read_file(dest_ / "manifest.json");
  write_file(src_ / "vyl/portal/0x01000827", "release 5");
  publish(served_, "2026-05-05T00:00:00Z");
  ASSERT_EQ(sync({"--keep", "all"}).exit_code, EXIT_OK);
  EXPECT_EQ(read_file(dest_ / "manifests/00000001.json"), previous);
  EXPECT_TRUE(fs::exists(dest_ / object_url(releases.back())));
  EXPECT_EQ(sync({"--keep", "some"}).exit_code, mirrowpine_manifest::tool::EXIT_USAGE);
}

// Objects checked before a sync is killed or stopped stay at their URLs, so
// the next sync fetches only the rest: across both runs, every object is
// requested about once.
TEST_F(MirrorTest, AStoppedSyncKeepsWhatItChecked) {
  constexpr int FILES = 400;
  std::mt19937 random(7);
  std::string payload(256 * 1024, '\0');
  for (int i = 0; i < FILES; ++i) {
    for (char& c : payload) c = static_cast<char>(random());
    write_file(src_ / "vyl/local" / ("0x" + std::to_string(10000000 + i)), payload);
  }
  publish(served_, "2026-05-01T00:00:00Z");
  const auto object_requests = [&] {
    std::size_t count = 0;
    for (const std::string& line : nginx_->access_log())
      count += line.find("GET /shards/") != std::string::npos ? 1 : 0;
    return count;
  };
  for (const int signal : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(signal);
    fs::remove_all(dest_);
    const std::size_t before = object_requests();
    const pid_t pid = tool_test::start_tool({"sync", "--jobs", "2", nginx_->url(), dest_.string()});
    // Stops it once a quarter of the objects are in place.
    const auto placed = [&] {
      std::size_t count = 0;
      if (fs::exists(dest_ / "shards"))
        for (const auto& entry : fs::recursive_directory_iterator(dest_ / "shards"))
          count += entry.is_regular_file() && entry.path().filename().string()[0] != '.';
      return count;
    };
    for (int wait = 0; wait < 2000 && placed() < FILES / 4; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, signal);
    const int stopped = tool_test::wait_tool(pid);
    ASSERT_NE(stopped, EXIT_OK) << "the sync ended before it was stopped";
    const std::size_t kept = placed();
    EXPECT_GE(kept, static_cast<std::size_t>(FILES / 4));
    const auto resumed = sync();
    ASSERT_EQ(resumed.exit_code, EXIT_OK) << resumed.err;
    EXPECT_EQ(run_tool({"verify", dest_.string()}).exit_code, EXIT_OK);
    const std::size_t requests = object_requests() - before;
    const std::size_t objects = FILES + 6;  // and the example tree's
    EXPECT_LE(requests * 10, objects * 11) << requests << " requests for " << objects;
  }
}

// A URL nested deeper than a listing of the mirror walks would sync once
// and then fail every later sync: it is refused when received.
TEST_F(MirrorTest, UrlsNestedTooDeepAreRefusedWhenReceived) {
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "d/";
  const auto published = run_tool({"publish", src_.string(), (root_ / "out").string(),
                                    "--shard-template", deep + "{sha256}.bin"});
  EXPECT_EQ(published.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(published.err, HasSubstr("nested in more than"));

  publish(served_, "2026-05-01T00:00:00Z", {"--format", "v1"});
  const std::string manifest = read_file(served_ / "manifest.json");
  static const std::regex first_url(R"re("url":"(shards/[^"]*)")re");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(manifest, found, first_url));
  write_file(served_ / (deep + "x.bin"), read_file(served_ / found[1].str()));
  write_file(served_ / "manifest.json",
             std::regex_replace(manifest, first_url, "\"url\":\"" + deep + "x.bin\"",
                                std::regex_constants::format_first_only));
  const auto run = sync();
  EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT) << run.err;
  EXPECT_THAT(run.err, HasSubstr("nested in more than"));
  EXPECT_FALSE(fs::exists(dest_ / "d"));
}

}  // namespace
