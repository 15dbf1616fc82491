// The swap of a signed manifest killed at its one dangerous instant: after
// the signature document was renamed into place and before the manifest
// was.  strace's fault injection kills the tool at the manifest's rename
// itself, so the kill is certain, not a matter of timing.  Whatever made the
// new release (a publish into the folder, a sync from a folder published
// afresh, a sync over HTTP from an origin several releases ahead), the
// place must then verify under the key as the previous release, and a
// client that trusts the key must accept it.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "servers.hpp"
#include "tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
using test_servers::Nginx;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::write_file;

// Runs `strace OPTIONS... TOOL ARGS...`, its own output to `log`: the exit
// status of strace (which ends as its tracee does).
int run_traced(const std::vector<std::string>& options, const std::vector<std::string>& args) {
  std::vector<std::string> words{"strace", "-f", "-qq"};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(MIRROWPINE_MANIFEST_TOOL);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // LeakSanitizer (in the asan build) cannot work under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = (asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    ::execvp("strace", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Which renameat call of its thread renames the manifest into place, as
// strace's log of a run shows it (1 for the first); none when none does.
// A call another thread interrupts is logged "<unfinished ...>", its result
// on a line of its own.
std::optional<int> manifest_rename(const fs::path& log) {
  // "TID renameat(...", the thread id padded to the widest one logged.
  const std::regex call(R"(^(\d+) +renameat\((.*))");
  std::map<std::string, int> counts;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    std::smatch found;
    if (!std::regex_search(line, found, call)) continue;
    const int count = ++counts[found[1].str()];
    if (found[2].str().find(", \"manifest.json\"") != std::string::npos) return count;
  }
  return std::nullopt;
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(MIRROWPINE_TEST_WORK) / test->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (::system("strace -V >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "strace is not installed; scripts/install-deps --tests installs it";
    src_ = root_ / "src";
    fs::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, src_, fs::copy_options::recursive);
    key_ = root_ / "release";
    ASSERT_EQ(run_tool({"keygen", key_.string()}).exit_code, 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Release `n` of the source (a payload that says so), published signed
  // into `out` as generated on day `n`.
  void publish(int n, const fs::path& out) {
    write_file(src_ / "vyl/portal/0x01000827", fmt::format("release {}", n));
    const auto run = run_tool({"publish", "--sign", key_.string(), "--generated-at",
                               fmt::format("2026-12-{:02}T00:00:00Z", n), src_.string(),
                               out.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  // Runs the tool with `args` on a copy of `place` to find the manifest's
  // rename, then with `args` on `place` itself, killed at that rename.
  // `args` name the place by `{}`.
  void kill_at_manifest_rename(const fs::path& place, const std::vector<std::string>& args) {
    const fs::path trial = root_ / "trial";
    fs::remove_all(trial);
    if (fs::exists(place)) fs::copy(place, trial, fs::copy_options::recursive);
    const fs::path log = root_ / "renames.log";
    ASSERT_EQ(run_traced({"-o", log.string(), "-e", "trace=renameat"}, with_place(args, trial)),
              0);
    const auto rename = manifest_rename(log);
    ASSERT_TRUE(rename) << read_file(log);
    const int status = run_traced(
        {"-o", "/dev/null", "-e", "trace=renameat", "-e",
         fmt::format("inject=renameat:error=EIO:signal=SIGKILL:when={}", *rename)},
        with_place(args, place));
    EXPECT_NE(status, 0) << "the run was not killed";
  }

  // `place` verifies under the key with `manifest` in place, and a client
  // that trusts the key syncs it.
  void expect_trusted(const fs::path& place, const std::string& manifest) {
    EXPECT_EQ(read_file(place / "manifest.json"), manifest);
    const std::string pub = key_.string() + ".pub";
    const auto verified = run_tool({"verify", "--trusted-key", pub, place.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err << verified.out;
    const fs::path client = root_ / "client";
    fs::remove_all(client);
    const auto synced = run_tool({"sync", "--trusted-key", pub, place.string(), client.string()});
    EXPECT_EQ(synced.exit_code, 0) << synced.err;
  }

  // How many entries the signature document in `place` holds.
  static std::size_t signature_entries(const fs::path& place) {
    const std::string text = read_file(place / "manifest.json.sig");
    std::size_t count = 0;
    for (std::size_t at = text.find("\"key_id\""); at != std::string::npos;
         at = text.find("\"key_id\"", at + 1))
      ++count;
    return count;
  }

  static std::vector<std::string> with_place(std::vector<std::string> args, const fs::path& place) {
    for (std::string& arg : args) {
      if (arg == "{}") arg = place.string();
    }
    return args;
  }

  fs::path root_;
  fs::path src_;
  fs::path key_;
};

TEST_F(SwapTest, APublishKilledBetweenTheRenamesLeavesAPairThatVerifies) {
  const fs::path out = root_ / "out";
  publish(1, out);
  const std::string first = read_file(out / "manifest.json");
  write_file(src_ / "vyl/portal/0x01000827", "release 2");
  kill_at_manifest_rename(out, {"publish", "--sign", key_.string(), "--generated-at",
                                "2026-12-02T00:00:00Z", src_.string(), "{}"});
  expect_trusted(out, first);
  // The next publish completes the swap; the one after it drops the
  // entries of the manifest it no longer replaces.
  publish(2, out);
  expect_trusted(out, read_file(out / "manifest.json"));
  publish(3, out);
  EXPECT_EQ(signature_entries(out), 2u);
}

// The origin's signature document signs its own manifests only: the mirror's
// manifest is another (published into a fresh folder, or a release the
// origin has long replaced).  The mirror's own entries must go with it.
TEST_F(SwapTest, ASyncKilledBetweenTheRenamesLeavesAPairThatVerifies) {
  struct Case {
    std::string what;
    bool over_http;
    int releases_ahead;
  };
  const std::vector<Case> cases = {
      {"a folder origin published afresh", false, 1},
      {"an HTTP origin three releases ahead", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path origin = root_ / "origin";
    const fs::path dest = root_ / "dest";
    fs::remove_all(origin);
    fs::remove_all(dest);
    publish(1, origin);
    ASSERT_EQ(run_tool({"sync", origin.string(), dest.string()}).exit_code, 0);
    const std::string first = read_file(dest / "manifest.json");
    if (!c.over_http) fs::remove_all(origin);
    for (int n = 2; n <= 1 + c.releases_ahead; ++n) publish(n, origin);
    std::optional<Nginx> nginx;
    if (c.over_http) nginx.emplace(origin, root_ / "nginx");
    const std::string from = nginx ? nginx->url() : origin.string();
    const std::string pub = key_.string() + ".pub";
    kill_at_manifest_rename(dest, {"sync", "--trusted-key", pub, from, "{}"});
    expect_trusted(dest, first);
    // The sync run again completes the mirror; once the mirror's manifest
    // is the origin's, its document is the origin's again.
    ASSERT_EQ(run_tool({"sync", "--trusted-key", pub, from, dest.string()}).exit_code, 0);
    expect_trusted(dest, read_file(origin / "manifest.json"));
    ASSERT_EQ(run_tool({"sync", "--trusted-key", pub, from, dest.string()}).exit_code, 0);
    EXPECT_EQ(read_file(dest / "manifest.json.sig"), read_file(origin / "manifest.json.sig"));
  }
}

}  // namespace
