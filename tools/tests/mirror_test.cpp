// A mirror over time, synced from nginx: repaired when damaged, kept to the
// last few releases, and never given a path its own listing cannot walk.
#include <fmt/format.h>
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
using ::testing::Not;
using tool_test::json_number;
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

// A large object's body cut short stays in the mirror's state folder and
// the next sync asks the origin for the rest only.  An origin that ignores
// the range, refuses it or answers with the rest of another body, and a
// kept start that is not the object's, end in the whole body fetched again.
// DEST verifies after each, and keeps no partial body.
TEST_F(MirrorTest, ALargeBodyCutShortIsResumedByTheNextSync) {
  std::mt19937 random(11);
  std::string payload(24 << 20, '\0');
  for (char& c : payload) c = static_cast<char>(random());
  write_file(src_ / "vyl/local/0x10000000", payload);
  publish(served_, "2026-05-01T00:00:00Z");
  const std::string object = fmt::format("/{}", object_url(payload));
  const fs::path partial =
      dest_ / ".mirrowpine/partial" /
      fmt::format("{}-{}", mirrowpine_manifest::sha256_hex(payload).substr(0, 32), payload.size());
  struct Case {
    std::string what;
    std::string faults;  // of the second sync
    bool damage_start;   // a byte of the kept start changed
    std::size_t requests;  // for the object, the first one for the rest
    bool resumed;          // the rest was all it took
  };
  const std::vector<Case> cases{
      {"resumed", "[]", false, 1, true},
      {"range ignored", R"([{"kind":"ignore_range"}])", false, 1, false},
      {"range refused", R"([{"kind":"status","status":416}])", false, 2, false},
      {"rest of another body", R"([{"kind":"wrong_total"}])", false, 2, false},
      {"wrong bytes kept", "[]", true, 2, false},
  };
  // The cut ends the first sync while some of the small objects may still be
  // on their way, so the second one may fetch them as well: at most this many
  // bytes beside the large object's.
  std::uint64_t small_objects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src_))
    if (entry.is_regular_file()) small_objects += entry.file_size();
  small_objects -= payload.size();
  const std::regex range(R"("range": (null|"[^"]*"))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest_);
    {
      test_servers::FaultServer cut(served_, root_ / "cut",
                                    "{\"" + object + "\":[{\"kind\":\"cut\"}]}");
      const auto run = run_tool({"sync", "--retries", "0", "--give-up-after", "0", cut.url(), dest_.string()});
      ASSERT_EQ(run.exit_code, EXIT_BAD_INPUT) << run.err;
    }
    ASSERT_TRUE(fs::is_regular_file(partial));
    const std::uint64_t kept = fs::file_size(partial);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, payload.size());
    if (c.damage_start) {
      std::string start = read_file(partial);
      start[100] ^= 1;
      write_file(partial, start);
    }
    test_servers::FaultServer server(served_, root_ / "server",
                                     "{\"" + object + "\":" + c.faults + "}");
    const auto run = run_tool({"sync", "--json", server.url(), dest_.string()});
    ASSERT_EQ(run.exit_code, EXIT_OK) << run.err;
    EXPECT_EQ(run_tool({"verify", dest_.string()}).exit_code, EXIT_OK);
    EXPECT_TRUE(fs::is_empty(partial.parent_path()));
    std::vector<std::string> ranges;
    for (const std::string& line : server.request_log()) {
      std::smatch found;
      if (line.find("\"path\": \"" + object + "\"") != std::string::npos &&
          std::regex_search(line, found, range))
        ranges.push_back(found[1].str());
    }
    ASSERT_EQ(ranges.size(), c.requests);
    EXPECT_EQ(ranges[0], fmt::format("\"bytes={}-\"", kept));
    if (c.requests > 1) {
      EXPECT_EQ(ranges[1], "null");
    }
    const std::uint64_t fetched = std::stoull(json_number(run.out, "object_bytes"));
    if (c.resumed) {
      EXPECT_GE(fetched, payload.size() - kept);
      EXPECT_LE(fetched, payload.size() - kept + small_objects);
    } else {
      EXPECT_GE(fetched, payload.size());
    }
  }

  // A body kept whole (a kill between its last byte and its check) is
  // checked where it is, without a request.
  fs::remove_all(dest_);
  fs::create_directories(partial.parent_path());
  write_file(partial, payload);
  {
    test_servers::FaultServer server(served_, root_ / "whole", "{}");
    const auto run = run_tool({"sync", "--json", server.url(), dest_.string()});
    ASSERT_EQ(run.exit_code, EXIT_OK) << run.err;
    for (const std::string& line : server.request_log())
      EXPECT_EQ(line.find("\"path\": \"" + object + "\""), std::string::npos) << line;
    EXPECT_EQ(run_tool({"verify", dest_.string()}).exit_code, EXIT_OK);
  }

  // A link in the partial body's place is neither written through nor
  // removed, nor is a file of another name: the body goes to a temporary
  // file instead.
  fs::remove_all(dest_);
  fs::create_directories(partial.parent_path());
  write_file(root_ / "victim", "victim");
  fs::create_symlink(root_ / "victim", partial);
  write_file(partial.parent_path() / "notes", "notes");
  const auto run = sync();
  ASSERT_EQ(run.exit_code, EXIT_OK) << run.err;
  EXPECT_EQ(run_tool({"verify", dest_.string()}).exit_code, EXIT_OK);
  EXPECT_EQ(read_file(root_ / "victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(partial));
  EXPECT_EQ(read_file(partial.parent_path() / "notes"), "notes");
}

// A large object at a key-named URL that replaces the previous mirror's
// moves from its partial body to the verified folder once checked, and a
// sync that fails on another object leaves it there for the next one.
TEST_F(MirrorTest, ALargeKeyNamedObjectOutlivesAFailedSync) {
  const std::vector<std::string> key_named{"--shard-template",
                                           "shards/{namespace_slug}/{file_id_hex}.bin"};
  std::mt19937 random(13);
  std::string payload(24 << 20, '\0');
  for (char& c : payload) c = static_cast<char>(random());
  write_file(src_ / "vyl/local/0x10000000", payload);
  publish(root_ / "before", "2026-05-01T00:00:00Z", key_named);
  for (char& c : payload) c = static_cast<char>(random());
  write_file(src_ / "vyl/local/0x10000000", payload);
  write_file(src_ / "vyl/portal/0x01000827", "a new portal payload");
  publish(served_, "2026-05-02T00:00:00Z", key_named);
  ASSERT_EQ(run_tool({"sync", (root_ / "before").string(), dest_.string()}).exit_code, EXIT_OK);
  std::string large;
  std::string portal;
  for (const auto& entry : fs::recursive_directory_iterator(served_ / "shards")) {
    const std::string name = entry.path().filename().string();
    const std::string path = fmt::format("/{}", fs::relative(entry.path(), served_).string());
    if (name == "0x10000000.bin") large = path;
    if (name == "0x01000827.bin") portal = path;
  }
  ASSERT_FALSE(large.empty());
  ASSERT_FALSE(portal.empty());
  const fs::path verified =
      dest_ / ".mirrowpine/verified" /
      fmt::format("{}-{}", mirrowpine_manifest::sha256_hex(payload).substr(0, 32), payload.size());
  {
    test_servers::FaultServer failing(
        served_, root_ / "failing",
        fmt::format(R"({{"{}":[{{"kind":"status","status":500,"times":-1}}]}})", portal));
    const auto run = run_tool({"sync", "--retries", "3", "--give-up-after", "0", failing.url(), dest_.string()});
    ASSERT_EQ(run.exit_code, EXIT_BAD_INPUT) << run.err;
  }
  EXPECT_EQ(run_tool({"verify", dest_.string()}).exit_code, EXIT_OK);  // the previous mirror
  ASSERT_TRUE(fs::is_regular_file(verified));
  EXPECT_EQ(read_file(verified), payload);
  EXPECT_TRUE(fs::is_empty(dest_ / ".mirrowpine/partial"));
  test_servers::FaultServer server(served_, root_ / "server", "{}");
  const auto run = run_tool({"sync", server.url(), dest_.string()});
  ASSERT_EQ(run.exit_code, EXIT_OK) << run.err;
  EXPECT_EQ(run_tool({"verify", dest_.string()}).exit_code, EXIT_OK);
  for (const std::string& line : server.request_log())
    EXPECT_THAT(line, Not(HasSubstr(fmt::format("\"path\": \"{}\"", large))));
  EXPECT_FALSE(fs::exists(verified));
}

// Objects at key-named URLs that replace the previous mirror's wait for the
// commit; once checked they are kept in the state folder, so after a kill
// or a stop the next sync takes them from there instead of fetching them.
TEST_F(MirrorTest, AStoppedSyncKeepsTheKeyNamedObjectsItChecked) {
  constexpr std::size_t FILES = 400;
  const std::vector<std::string> key_named{"--shard-template",
                                           "shards/{namespace_slug}/{file_id_hex}.bin"};
  std::mt19937 random(5);
  const auto write_payloads = [&] {
    std::string payload(256 * 1024, '\0');
    for (std::size_t i = 0; i < FILES; ++i) {
      for (char& c : payload) c = static_cast<char>(random());
      write_file(src_ / "vyl/local" / ("0x" + std::to_string(10000000 + i)), payload);
    }
  };
  write_payloads();
  const fs::path before = root_ / "before";
  publish(before, "2026-05-01T00:00:00Z", key_named);
  write_payloads();  // every one of them changes, at the same URL
  publish(served_, "2026-05-02T00:00:00Z", key_named);
  const fs::path previous = root_ / "previous";
  ASSERT_EQ(run_tool({"sync", before.string(), previous.string()}).exit_code, EXIT_OK);
  const auto object_requests = [&] {
    std::size_t count = 0;
    for (const std::string& line : nginx_->access_log())
      count += line.find("GET /shards/") != std::string::npos ? 1 : 0;
    return count;
  };
  const fs::path verified = dest_ / ".mirrowpine/verified";
  const auto kept = [&] {
    std::size_t count = 0;
    if (fs::exists(verified))
      for (const auto& entry : fs::directory_iterator(verified)) count += entry.is_regular_file();
    return count;
  };
  for (const int signal : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(signal);
    fs::remove_all(dest_);
    fs::copy(previous, dest_, fs::copy_options::recursive);
    const std::size_t start = object_requests();
    const pid_t pid = tool_test::start_tool({"sync", "--jobs", "2", nginx_->url(), dest_.string()});
    for (int wait = 0; wait < 2000 && kept() < FILES / 4; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, signal);
    ASSERT_NE(tool_test::wait_tool(pid), EXIT_OK) << "the sync ended before it was stopped";
    const std::size_t held = kept();
    EXPECT_GE(held, FILES / 4);
    const std::size_t stopped = object_requests();
    const auto resumed = sync();
    ASSERT_EQ(resumed.exit_code, EXIT_OK) << resumed.err;
    EXPECT_EQ(run_tool({"verify", dest_.string()}).exit_code, EXIT_OK);
    EXPECT_EQ(object_requests() - stopped, FILES - held) << (stopped - start) << " before";
    EXPECT_TRUE(fs::is_empty(verified));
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
