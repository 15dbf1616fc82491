// End-to-end tests of publish's guarantees: a kill at any moment, a second
// publisher, SIGTERM, the input checks, the stat cache, the notes of verify
// and prune.  Each test publishes generated source trees into a temporary
// folder with the built tool.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tool_error.hpp"
#include "tool_runner.hpp"

namespace {

using mirrowpine_manifest::tool::EXIT_BAD_INPUT;
using mirrowpine_manifest::tool::EXIT_BUSY;
using mirrowpine_manifest::tool::EXIT_USAGE;

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::start_tool;
using tool_test::wait_tool;
using tool_test::write_file;
constexpr int KILLED = 128 + SIGKILL;
constexpr int TERMINATED = 128 + SIGTERM;

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SOURCE_DATE_EPOCH", "1778094000", 1);
    std::string pattern = (fs::temp_directory_path() / "publish_test_XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    src_ = root_ / "src";
    out_ = root_ / "out";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes `count` files over three namespaces; every `changed`-th file gets
  // content of `generation`, the others content of generation 0.
  void write_tree(int count, int generation, int changed = 1) {
    const char* namespaces[] = {"vyl/portal", "vyl/cell", "mirrowpine/core"};
    for (int i = 0; i < count; ++i) {
      const int from = i % changed == 0 ? generation : 0;
      std::mt19937 random(static_cast<unsigned>(i * 7919 + from));
      std::string bytes(1024 + random() % (48 * 1024), '\0');
      for (char& byte : bytes) byte = static_cast<char>(random());
      char name[16];
      std::snprintf(name, sizeof name, "0x%08X", i);
      write_file(src_ / namespaces[i % 3] / name, bytes);
    }
  }

  std::vector<std::string> publish_args(std::vector<std::string> options = {}) const {
    std::vector<std::string> args{"publish", src_.string(), out_.string()};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  void publish(std::vector<std::string> options = {}) {
    const auto run = run_tool(publish_args(std::move(options)));
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  tool_test::ToolRun verify() const { return run_tool({"verify", out_.string()}); }


  // Publishes generation 0 of a 300-file tree, then 25 times gives every
  // third file new bytes and kills a publish of it at a random moment; `check`
  // sees OUT after each kill.  Finally a publish completes and OUT must verify.
  template <class Check>
  void kill_publishes(const std::vector<std::string>& options, const Check& check) {
    constexpr int FILES = 300;
    constexpr int KILLS = 25;
    write_tree(FILES, 0);
    const auto started = std::chrono::steady_clock::now();
    publish(options);
    const auto full = std::chrono::steady_clock::now() - started;
    std::mt19937 random(20261215);
    for (int kill = 0; kill < KILLS; ++kill) {
      SCOPED_TRACE(kill);
      write_tree(FILES, kill + 2, 3);
      const pid_t pid = start_tool(publish_args(options));
      std::this_thread::sleep_for(full * (random() % 1000) / 1000);
      ::kill(pid, SIGKILL);
      EXPECT_THAT(wait_tool(pid), AnyOf(0, KILLED));
      check();
    }
    publish(options);
    const auto checked = verify();
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_THAT(checked.out, Not(HasSubstr("temporary files")));
    EXPECT_TRUE(fs::is_empty(out_ / ".mirrowpine/staging"));
  }

  fs::path root_;
  fs::path src_;
  fs::path out_;
};

// The invariant: whenever a publish is killed, OUT verifies as the previous
// distribution or the new one, and the next publish reclaims the litter.
TEST_F(PublishTest, KilledPublishAlwaysLeavesAVerifyingDistribution) {
  kill_publishes({}, [&] {
    const auto checked = verify();
    ASSERT_EQ(checked.exit_code, 0) << checked.err;
  });
}

// Key-named URLs replace a changed object in place, so a kill between the
// first such rename and the manifest's leaves OUT failing verify: only on
// objects of changed files (every third one), and only until the next publish.
TEST_F(PublishTest, KilledKeyNamedPublishFailsOnlyOnReplacedObjects) {
  const std::vector<std::string> key_named{"--shard-template",
                                           "shards/{namespace_slug}/{file_id_hex}.bin"};
  const std::regex problem(R"re("kind":"(size|digest)_mismatch",[^}]*"key":"[^"]*:0x([0-9A-F]{8})")re");
  kill_publishes(key_named, [&] {
    const auto checked = run_tool({"verify", "--json-lines", out_.string()});
    ASSERT_THAT(checked.exit_code, AnyOf(0, 1)) << checked.err;
    std::istringstream lines(checked.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("type":"problem")") == std::string::npos) continue;
      std::smatch found;
      ASSERT_TRUE(std::regex_search(line, found, problem)) << line;
      EXPECT_EQ(std::stoul(found[2].str(), nullptr, 16) % 3, 0u) << line;
    }
  });
}

TEST_F(PublishTest, SigtermRemovesTheTemporaryFiles) {
  write_tree(600, 1);
  publish();
  write_tree(600, 2);
  const pid_t pid = start_tool(publish_args({"--rehash"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ::kill(pid, SIGTERM);
  EXPECT_THAT(wait_tool(pid), AnyOf(0, TERMINATED));
  const auto checked = verify();
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_THAT(checked.out, Not(HasSubstr("temporary files")));
  EXPECT_TRUE(fs::is_empty(out_ / ".mirrowpine/staging"));
}

// Small files are staged under their URLs and a new folder goes into place
// whole; a file too large for that, or a folder that exists, takes one
// rename per object.  Files with equal content share one staged copy.
TEST_F(PublishTest, EveryObjectLandsHoweverItWasStaged) {
  const std::vector<std::vector<std::string>> templates{
      {}, {"--shard-template", "objects/{namespace_slug}/{file_id_hex}.bin"}};
  for (const auto& options : templates) {
    SCOPED_TRACE(options.empty() ? "default" : options[1]);
    fs::remove_all(src_);
    fs::remove_all(out_);
    write_tree(40, 0);
    write_file(src_ / "vyl/portal/0x00001000", std::string(3 << 19, 'L'));
    write_file(src_ / "vyl/cell/0x00001001", "same bytes");
    write_file(src_ / "vyl/cell/0x00001002", "same bytes");
    publish(options);
    write_tree(40, 1, 4);
    write_file(src_ / "vyl/portal/0x00001000", std::string(3 << 19, 'M'));
    for (int generation = 0; generation < 2; ++generation) {
      const auto checked = verify();
      EXPECT_EQ(checked.exit_code, 0) << checked.err;
      EXPECT_THAT(checked.out, HasSubstr("43 files"));
      EXPECT_TRUE(fs::is_empty(out_ / ".mirrowpine/staging"));
      if (generation == 0) publish(options);
    }
  }
}

// The first folder on the way to `path` (itself included) that other users
// cannot search, or nothing when they can reach it.
std::optional<fs::path> closed_to_others(const fs::path& path) {
  for (fs::path folder = path;; folder = folder.parent_path()) {
    if ((fs::status(folder).permissions() & fs::perms::others_exec) == fs::perms::none) return folder;
    if (folder == folder.parent_path()) return std::nullopt;
  }
}

// When no thread can be started, publish and verify do the work on the one
// they have instead of aborting.  Needs root, to run the tool as an
// unprivileged user whose process limit can hold it to a single thread.
// That user runs a copy of the tool in the test's folder, since the build
// folder may lie where only root can go (a clone under /root).
TEST_F(PublishTest, WithoutThreadsPublishStillWorks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  if (const auto closed = closed_to_others(root_.parent_path()))
    GTEST_SKIP() << "the unprivileged user cannot enter " << closed->string()
                 << " to reach the test's folder; set TMPDIR to a folder all users can enter";
  write_tree(30, 0);
  const fs::path tool = root_ / "mirrowpine-manifest";
  fs::copy_file(MIRROWPINE_MANIFEST_TOOL, tool);
  fs::permissions(root_, fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
  // The leak checker of sanitized builds needs a thread of its own at exit.
  const std::string single_thread =
      "env ASAN_OPTIONS=detect_leaks=0 setpriv --reuid 65534 --regid 65534 --clear-groups prlimit --nproc=1 " +
      tool.string();
  for (const std::string& command :
       {single_thread + " publish --jobs 4 " + src_.string() + " " + out_.string(),
        single_thread + " verify --jobs 4 " + out_.string()}) {
    SCOPED_TRACE(command);
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Under an address-space limit the tool reserves no heap ahead: publish and
// verify of a small tree fit in 200 MB.
TEST_F(PublishTest, UnderAnAddressSpaceLimitPublishStillWorks) {
#ifdef TOOL_UNDER_ASAN
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
  write_tree(30, 0);
  constexpr std::uint64_t LIMIT = 200'000'000;
  const auto publish = run_tool(publish_args(), LIMIT);
  EXPECT_EQ(publish.exit_code, 0) << publish.err;
  const auto verify = run_tool({"verify", out_.string()}, LIMIT);
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
}

// A second publisher fails at once naming the holder, or waits with --wait;
// with --wait, a bad SRC still fails at once.
TEST_F(PublishTest, SecondPublisherFailsAtOnceOrWaits) {
  write_tree(30, 1);
  publish();
  const int held = ::open((out_ / ".mirrowpine/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  write_file(out_ / ".mirrowpine/lock", std::to_string(::getpid()) + "\n");

  const auto refused = run_tool(publish_args());
  EXPECT_EQ(refused.exit_code, EXIT_BUSY);
  EXPECT_THAT(refused.err, HasSubstr("(pid " + std::to_string(::getpid()) + ")"));
  EXPECT_THAT(refused.err, HasSubstr("--wait"));
  EXPECT_EQ(run_tool({"prune", out_.string()}).exit_code, EXIT_BUSY);

  // A bad SRC is reported without waiting for the lock first.
  const fs::path bad_src = root_ / "bad_src";
  write_file(bad_src / "vyl/portal/not-a-file-id", "x");
  const pid_t bad = start_tool({"publish", bad_src.string(), out_.string(), "--wait"});
  int status = -1;  // not an exit status until waitpid reports one
  for (int polls = 0; polls < 200 && ::waitpid(bad, &status, WNOHANG) == 0; ++polls)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(WIFEXITED(status)) << "a publish of a bad SRC waited for the lock";
  EXPECT_EQ(WEXITSTATUS(status), EXIT_BAD_INPUT);

  // Ctrl-C ends a wait at once, leaving OUT as it was.
  const auto before = tool_test::snapshot(out_);
  const pid_t interrupted = start_tool(publish_args({"--wait"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(::waitpid(interrupted, &status, WNOHANG), 0);  // still waiting for the lock
  ::kill(interrupted, SIGINT);
  status = -1;
  for (int polls = 0; polls < 200 && ::waitpid(interrupted, &status, WNOHANG) == 0; ++polls)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(WIFEXITED(status)) << "SIGINT did not end the wait for the lock";
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_EQ(tool_test::snapshot(out_), before);

  // The wait is said once, with the holder, and ends when the holder lets
  // go: a publish's, and a prune's.
  const std::string told = (out_ / ".mirrowpine/lock").string() + " is held by pid " +
                           std::to_string(::getpid()) +
                           "; waiting until it is released (Ctrl-C stops waiting)\n";
  int holding = held;
  for (const auto& args : {publish_args({"--wait"}),
                           std::vector<std::string>{"prune", "--wait", out_.string()}}) {
    if (holding < 0) {
      holding = ::open((out_ / ".mirrowpine/lock").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(::flock(holding, LOCK_EX), 0);
      write_file(out_ / ".mirrowpine/lock", std::to_string(::getpid()) + "\n");
    }
    std::thread release([holding] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ::close(holding);
    });
    const auto waited = run_tool(args);
    release.join();
    holding = -1;
    EXPECT_EQ(waited.exit_code, 0) << waited.err;
    EXPECT_THAT(waited.err, HasSubstr(told));
    EXPECT_EQ(waited.err.find(told), waited.err.rfind(told));
  }
  EXPECT_EQ(verify().exit_code, 0);
}

TEST_F(PublishTest, RacingPublishersLeaveAVerifyingDistribution) {
  write_tree(200, 1);
  publish();
  for (int round = 2; round < 5; ++round) {
    write_tree(200, round, 2);
    const pid_t first = start_tool(publish_args());
    const pid_t second = start_tool(publish_args());
    EXPECT_THAT(wait_tool(first), AnyOf(0, EXIT_BUSY));
    EXPECT_THAT(wait_tool(second), AnyOf(0, EXIT_BUSY));
    const auto checked = verify();
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
  }
}

// Bad inputs are refused before OUT holds a distribution.
TEST_F(PublishTest, InputsAreCheckedFirst) {
  write_tree(6, 1);
  const std::string long_name(250, 'x');
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"publish", src_.string(), ""}, EXIT_USAGE, "OUT is empty"},
      {{"publish", src_.string(), (src_ / "out").string()}, EXIT_USAGE, "is inside SRC"},
      {publish_args({"--generated-at", "2026-13-45T99:99:99Z"}), EXIT_USAGE, "real date"},
      {publish_args({"--generated-at", "2025-02-29T00:00:00Z"}), EXIT_USAGE, "real date"},
      {publish_args({"--shard-template", "objects/{namespace}.bin"}), EXIT_USAGE,
       "unknown placeholder {namespace}"},
      {publish_args({"--catalog-template", "c/{file_id_hex}.bin"}), EXIT_USAGE,
       "unknown placeholder {file_id_hex}"},
      {publish_args({"--shard-template", long_name + "/{file_id_hex}.bin"}), EXIT_BAD_INPUT,
       "longer than the 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto run = run_tool(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(out_));
    EXPECT_FALSE(fs::exists(src_ / "out"));
  }
  EXPECT_EQ(run_tool(publish_args({"--generated-at", "2024-02-29T23:59:59Z"})).exit_code, 0);
}

// A distribution given as SRC is named as such, and nothing is written.
TEST_F(PublishTest, SwappedFoldersAreRefused) {
  write_tree(6, 1);
  publish();
  const auto run = run_tool({"publish", out_.string(), src_.string()});
  EXPECT_EQ(run.exit_code, EXIT_USAGE);
  EXPECT_THAT(run.err, HasSubstr("were SRC and OUT swapped?"));
  EXPECT_FALSE(fs::exists(src_ / ".mirrowpine"));
  EXPECT_EQ(verify().exit_code, 0);
}

TEST_F(PublishTest, EmptySourceNeedsAllowEmpty) {
  fs::create_directories(src_);
  write_tree(6, 1);
  publish();
  for (const auto& entry : fs::directory_iterator(src_)) fs::remove_all(entry.path());
  const auto refused = run_tool(publish_args());
  EXPECT_EQ(refused.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(refused.err, HasSubstr("--allow-empty"));
  EXPECT_THAT(verify().out, HasSubstr("6 files"));  // the previous distribution stays
  publish({"--allow-empty"});
  EXPECT_THAT(verify().out, HasSubstr("0 files"));
}

// The library speaks of its options plainly; the tool names their flags.
TEST_F(PublishTest, RefusedOptionsNameTheirFlags) {
  write_tree(3, 1);
  const fs::path covers = root_ / "covers";
  write_file(covers, "vyl/portal:0x00000000\n");
  const fs::path key = root_ / "release";
  ASSERT_EQ(run_tool({"keygen", key.string()}).exit_code, 0);
  const struct {
    std::vector<std::string> options;
    std::string flags;
  } cases[] = {
      {{"--generated-at", "2026-02-30T00:00:00Z"}, "(--generated-at)"},
      {{"--format", "v1", "--catalog-template", "c/{namespace_slug}.bin"},
       "(--catalog-template, --format)"},
      {{"--boot-covers", covers.string()}, "(--boot-covers, --format)"},
      {{"--format", "v1", "--boot-covers", covers.string()}, "(--boot-covers, --boot)"},
      {{"--sign", key.string(), "--expires", "3x"}, "(--expires)"},
  };
  for (const auto& c : cases) {
    const auto refused = run_tool(publish_args(c.options));
    EXPECT_EQ(refused.exit_code, EXIT_USAGE) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr(c.flags + "\n"));
  }
  EXPECT_FALSE(fs::exists(out_ / "manifest.json"));
}

TEST_F(PublishTest, SourceNamesInEitherCaseAndEveryBadPathReported) {
  write_file(src_ / "vyl/portal/0x0000abcd", "lowercase name");
  publish();
  const auto resolve = run_tool({"resolve", out_.string(), "vyl/portal", "0x0000ABCD"});
  EXPECT_EQ(resolve.exit_code, 0) << resolve.err;

  write_file(src_ / "vyl/portal/0x0000ABCD", "the same file id again");
  for (int i = 0; i < 25; ++i) write_file(src_ / "zz" / ("bad-" + std::to_string(i)), "x");
  // Links, to a file or a folder, and special files are neither followed nor read.
  fs::create_directories(src_ / "aa");
  fs::create_symlink(src_ / "vyl/portal/0x0000abcd", src_ / "aa/0x00000001");
  fs::create_directory_symlink(src_ / "vyl", src_ / "aa/linked");
  ASSERT_EQ(::mkfifo((src_ / "aa/0x00000002").c_str(), 0644), 0);
  const auto refused = run_tool(publish_args());
  EXPECT_EQ(refused.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(refused.err, HasSubstr("29 bad paths"));
  for (const std::string name : {"aa/0x00000001", "aa/linked", "aa/0x00000002"})
    EXPECT_THAT(refused.err, HasSubstr(name + ": neither a folder nor a regular file"));
  EXPECT_THAT(refused.err, HasSubstr("names the same file id as"));
  EXPECT_THAT(refused.err, HasSubstr("and 9 more"));
}

// A file changed in place with its size and modification time put back is
// still seen as changed; a damaged cache is as good as none.
TEST_F(PublishTest, StatCacheNeverTakesAChangedFileAsUnchanged) {
  const fs::path file = src_ / "vyl/portal/0x00000001";
  write_file(file, "first content");
  publish();
  struct stat before {};
  ::stat(file.c_str(), &before);
  write_file(file, "other content");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  publish();
  const auto resolve = run_tool({"resolve", out_.string(), "vyl/portal", "0x00000001"});
  EXPECT_EQ(read_file(resolve.out.substr(resolve.out.find("path:   ") + 8,
                                         resolve.out.find('\n', resolve.out.find("path:")) -
                                             resolve.out.find("path:   ") - 8)),
            "other content");

  for (const std::string& damage : {std::string("MWPSTAT1"), std::string(4096, '\xff')}) {
    write_file(out_ / ".mirrowpine/stat-cache", damage);
    publish({"--generated-at", "2026-01-01T00:00:00Z"});
    EXPECT_EQ(verify().exit_code, 0);
  }
}

// verify notes what no manifest accounts for; prune removes the objects and
// catalogs of manifests beyond --keep and leaves other files alone.
TEST_F(PublishTest, VerifyNotesStraysAndPruneRemovesThem) {
  write_tree(30, 1);
  publish();
  write_tree(30, 2);
  publish({"--generated-at", "2026-06-01T00:00:00Z"});
  write_file(out_ / "shards/00/.object.bin.tmp-1234", "left by a kill");
  write_file(out_ / "shards/00/stray.bin", "nobody's");
  write_file(out_ / "README", "the operator's");

  const auto noted = verify();
  EXPECT_EQ(noted.exit_code, 0) << noted.err;
  EXPECT_THAT(noted.out, HasSubstr("note: 1 temporary file left"));
  EXPECT_THAT(noted.out, HasSubstr("note: 2 files that no manifest references"));

  const auto kept = run_tool({"prune", out_.string()});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_THAT(kept.out, HasSubstr("0 history manifests, 1 files"));
  const auto pruned = run_tool({"prune", out_.string(), "--keep", "0"});
  EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_THAT(pruned.out, HasSubstr("1 history manifests, 33 files"));  // 30 objects, 3 catalogs
  const auto clean = verify();
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_THAT(clean.out, HasSubstr("no manifest references (prune removes those among objects and catalogs): README\n"));
  EXPECT_TRUE(fs::exists(out_ / "README"));
  EXPECT_FALSE(fs::exists(out_ / "manifests/00000001.json"));
}

// Among many stray files, verify names the first five by path, whatever the
// order the folder lists them in, and counts them all.
TEST_F(PublishTest, VerifyNamesTheFirstStraysByPath) {
  write_tree(10, 1);
  publish();
  for (const char* name : {"shards/zz/g", "shards/00/f", "e", "shards/00/d", "c", "shards/zz/b",
                           "a"})
    write_file(out_ / name, "nobody's");
  const auto noted = verify();
  EXPECT_EQ(noted.exit_code, 0) << noted.err;
  EXPECT_THAT(noted.out, HasSubstr("7 files that no manifest references (prune removes those "
                                   "among objects and catalogs): a c e shards/00/d shards/00/f ...\n"));
}

// prune keeps, of a history that mixes both manifest versions, every object
// and catalog that the current manifest or the last --keep earlier ones
// reference (each of them, made current in a copy, verifies whole), and
// removes every other file in their folders.
TEST_F(PublishTest, PruneKeepsWhatKeptManifestsOfEitherVersionReference) {
  const char* formats[] = {"v2", "v1", "v2", "v1"};
  for (int release = 0; release < 4; ++release) {
    write_tree(12, release + 1, 2);  // half the files change, the rest stay shared
    publish({"--format", formats[release], "--generated-at",
             "2026-0" + std::to_string(release + 1) + "-01T00:00:00Z"});
  }
  write_file(out_ / "shards/00/stray.bin", "nobody's");
  const std::string first = read_file(out_ / "manifests/00000001.json");
  const auto pruned = run_tool({"prune", out_.string(), "--keep", "2"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_FALSE(fs::exists(out_ / "manifests/00000001.json"));
  EXPECT_FALSE(fs::exists(out_ / "shards/00/stray.bin"));
  EXPECT_THAT(verify().out, Not(HasSubstr("no manifest references")));

  const fs::path copy = root_ / "copy";
  const auto verify_as_current = [&](const std::string& manifest) {
    fs::remove_all(copy);
    fs::copy(out_, copy, fs::copy_options::recursive);
    write_file(copy / "manifest.json", manifest);
    return run_tool({"verify", copy.string()}).exit_code;
  };
  for (const char* kept : {"manifests/00000002.json", "manifests/00000003.json"})
    EXPECT_EQ(verify_as_current(read_file(out_ / kept)), 0) << kept;
  EXPECT_NE(verify_as_current(first), 0);  // its own objects are gone
}

}  // namespace
