// The distribution library's calls in process, against nginx: a stop at a
// random point of a sync leaves the mirror verifying as the release it
// held, and the next sync completes it; verify, resolve and generate_key
// give their findings as values and through their observers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mirrowpine_manifest/distribution.hpp>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "served_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = mirrowpine_manifest::distribution;
using tool_test::run_tool;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Asks for a stop once `after` objects have been planned for fetching.
class StopAfter final : public md::Observer {
 public:
  // Keeps a reference to the stop source, so the source has to outlive the observer; the test
  // declares it first.
  StopAfter(std::stop_source& stop, int after) : stop_(stop), after_(after) {}
  void fetching(std::string_view, std::uint64_t) override {
    // The equality holds for exactly one call, so the stop is asked for once. The atomic increment
    // hands each call its own number even if calls overlap. With `after` at 1 the first planned
    // object triggers it; a sync that plans fewer than `after` objects is never stopped.
    if (++seen_ == after_) stop_.request_stop();
  }
  void transfer(const md::TransferProgress& progress) override {
    last_done_ = progress.objects_done;
  }
  std::uint64_t last_done() const { return last_done_; }

 private:
  std::stop_source& stop_;
  int after_;
  std::atomic<int> seen_{0};
  std::atomic<std::uint64_t> last_done_{0};
};

class LibraryApiTest : public ServedFixture {
 protected:
  // Built anew on each call, so a test can spoil one field of its copy and get back to a working
  // origin and destination by calling it again.
  md::SyncOptions options() const {
    md::SyncOptions sync;
    sync.origin = nginx_->url();
    sync.dest = dest_;
    return sync;
  }
  // A second release: 300 new files beside the example tree.
  void add_files() {
    // Changes the source tree only; the mirror and the served folder see the files after the next
    // publish.
    fs::create_directories(src_ / "vyl/local");
    for (int i = 0; i < 300; ++i) {
      // The names run from 0x00000100 to 0x0000022B (256 + 299 = 555). Each takes 10 characters
      // and a terminator, which fits in 16.
      char name[16];
      std::snprintf(name, sizeof name, "0x%08X", 0x100 + i);
      // Each file has content of its own, so the 300 files need 300 separate objects. File 0 is
      // the 6 bytes "file 0"; file 299 is 8 bytes and 299 * 37 = 11063 of padding, 11071 in all.
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the next one starts.
      std::ofstream(src_ / "vyl/local" / name, std::ios::binary)
          << "file " << i << std::string(static_cast<std::size_t>(i) * 37, 'x');
    }
  }
  // Both checks are needed: the manifest's bytes tell which release the mirror holds, and verify
  // tells whether what that manifest lists is really there.
  void expect_verifies_as(const std::string& manifest) {
    EXPECT_EQ(contents(dest_ / "manifest.json"), manifest);
    const auto verified = run_tool({"verify", dest_.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  }
};

TEST_F(LibraryApiTest, AStopAtAnyPointLeavesTheMirrorVerifyingAsBefore) {
  publish(served_, "2026-05-01T00:00:00Z");
  auto first = md::sync(options());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->files, 7u);
  // Read back from the mirror before the second release is published, as the state each stopped
  // sync has to leave in place.
  const std::string before = contents(dest_ / "manifest.json");

  add_files();
  publish(served_, "2026-05-02T00:00:00Z");
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937 random(20261216);
  for (int round = 0; round < 4; ++round) {
    // A requested stop cannot be withdrawn, so each round needs a new source.
    std::stop_source stop;
    // The upper bound of 250 lies below the 300 new objects, so in the first round the stop comes
    // before all of them have been planned.
    StopAfter observer(stop, std::uniform_int_distribution<int>(1, 250)(random));
    auto stopped = md::sync(options(), &observer, stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, md::ErrorKind::stopped) << stopped.error().message;
    expect_verifies_as(before);
  }
  auto finished = md::sync(options());
  ASSERT_TRUE(finished) << finished.error().message;
  // The 7 files of the example tree and the 300 added ones.
  EXPECT_EQ(finished->files, 307u);
  EXPECT_LE(finished->objects_fetched, 300u);  // what the stopped ones kept is reused
  expect_verifies_as(contents(served_ / "manifest.json"));
}

TEST_F(LibraryApiTest, ErrorsAreValuesWithKinds) {
  publish(served_);
  md::SyncOptions sync = options();
  // An origin of an unsupported scheme is an invalid argument. The key file and the origin folder
  // below are well formed but lead to nothing, which counts as bad input.
  sync.origin = "ftp://127.0.0.1/";
  EXPECT_EQ(md::sync(sync).error().kind, md::ErrorKind::invalid_argument);
  sync = options();
  sync.trusted_keys.push_back(root_ / "no-such-key.pub");
  EXPECT_EQ(md::sync(sync).error().kind, md::ErrorKind::bad_input);
  sync = options();
  sync.origin = nginx_->url() + "missing/";
  EXPECT_EQ(md::sync(sync).error().kind, md::ErrorKind::bad_input);
  // None of the three failures may leave a manifest, since that would make the destination look
  // like a mirror.
  EXPECT_FALSE(fs::exists(dest_ / "manifest.json"));
}

// An observer of the caller's that fails by throwing, as a binding's
// callback may.
class ThrowingObserver final : public md::Observer {
 public:
  // Throws at the first object planned, before the sync can have committed anything.
  void fetching(std::string_view, std::uint64_t) override {
    throw std::runtime_error("the caller's observer gave up");
  }
};

// What the caller's observer or a dependency throws comes back as an error
// value from the library and an exit code from the tool, never an abort.
TEST_F(LibraryApiTest, ExceptionsAreErrorValuesNeverAborts) {
  publish(served_);
  ThrowingObserver observer;
  auto synced = md::sync(options(), &observer);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().kind, md::ErrorKind::bad_input);
  // The exception's own text has to survive in the error, or the caller could not tell its
  // observer's failure from bad input of another kind.
  EXPECT_NE(synced.error().message.find("the caller's observer gave up"), std::string::npos)
      << synced.error().message;
  EXPECT_FALSE(fs::exists(dest_ / "manifest.json"));
  // A configuration path the file system refuses even to look at.
  const std::string too_long = "/" + std::string(5000, 'a');
  ::setenv("AWS_CONFIG_FILE", too_long.c_str(), 1);
  // The path is 5001 characters long, above the Linux limit of 4096, so even asking whether the
  // file exists fails. The variable is cleared right after the run, before any check, so that
  // later tests do not inherit it.
  const auto pushed = run_tool({"sync", served_.string(), "s3://bucket/prefix"});
  ::unsetenv("AWS_CONFIG_FILE");
  EXPECT_EQ(pushed.exit_code, 3) << pushed.err.substr(0, 300);
  // The usual message of an uncaught C++ exception starts with "terminate", so its absence shows
  // that the exception was caught. Only 300 characters are printed because the error may repeat
  // the long path.
  EXPECT_EQ(pushed.err.find("terminate"), std::string::npos) << pushed.err.substr(0, 300);
}

// Collects what verify reports.
class Findings final : public md::VerifyObserver {
 public:
  // The view is copied into a string of its own, since it need not stay valid after the call. The
  // string remains empty if no signature is reported.
  void signature(std::string_view key_id, std::string_view) override { key_id_ = key_id; }
  void problem(const md::VerifyFinding& problem) override { problems_.push_back(problem); }
  std::string key_id_;
  std::vector<md::VerifyFinding> problems_;
};

TEST_F(LibraryApiTest, VerifyResolveAndKeysInProcess) {
  auto pair = md::generate_key(root_ / "release");
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_TRUE(fs::exists(pair->public_key));
  // A second key under the same name is refused instead of replacing the first, whose loss would
  // leave nothing to sign with for those who trust it.
  EXPECT_EQ(md::generate_key(root_ / "release").error().kind, md::ErrorKind::write_failed);
  publish(served_, {"--sign", pair->private_key.string()});

  // The distribution is read through nginx and checked against the public half of the pair, while
  // publish signed with the private half.
  md::VerifyOptions options{nginx_->url(), {pair->public_key}, false, 8};
  Findings good;
  auto verified = md::verify(options, &good);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->problems, 0u);
  EXPECT_EQ(verified->files, 7u);
  EXPECT_EQ(good.key_id_, pair->key_id);

  // Resolved in the local folder rather than through nginx, so the location is a path that can be
  // opened here and overwritten further down.
  auto file = md::resolve(served_.string(), {"vyl/portal", 0x01000827});
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(contents(file->location), contents(src_ / "vyl/portal/0x01000827"));
  EXPECT_EQ(md::resolve(served_.string(), {"vyl/portal", 7}).error().kind,
            md::ErrorKind::not_found);

  // A damaged object is a problem of the distribution, not an error.
  std::ofstream(file->location, std::ios::binary | std::ios::trunc) << "damaged";
  Findings bad;
  auto damaged = md::verify(options, &bad);
  // The call still succeeds: the damage shows in the count and through the observer, and an error
  // is left for a verify that could not be carried out.
  ASSERT_TRUE(damaged) << damaged.error().message;
  EXPECT_EQ(damaged->problems, 1u);
  ASSERT_EQ(bad.problems_.size(), 1u);
  const md::VerifyFinding& problem = bad.problems_[0];
  EXPECT_EQ(problem.kind, md::FindingKind::size_mismatch) << problem.message;
  EXPECT_EQ(md::to_string(problem.kind), "size_mismatch");
  EXPECT_EQ(problem.key, "vyl/portal:0x01000827");
  // Since the distribution was read over HTTP, the finding names a URL and leaves the path empty.
  EXPECT_TRUE(problem.url.starts_with(nginx_->url())) << problem.url;
  EXPECT_TRUE(problem.path.empty()) << problem.path;

  std::stop_source stop;
  // The stop is requested before verify begins, so the result does not depend on timing.
  stop.request_stop();
  EXPECT_EQ(md::verify(options, nullptr, stop.get_token()).error().kind, md::ErrorKind::stopped);
}

TEST_F(LibraryApiTest, PruneKeepsWhatTheKeptManifestsUse) {
  publish(served_, "2026-05-01T00:00:00Z");
  // The location has to be taken now: once the second release is published, the same key resolves
  // to a different object.
  auto first = md::resolve(served_.string(), {"vyl/portal", 0x01000827});
  ASSERT_TRUE(first) << first.error().message;
  std::ofstream(src_ / "vyl/portal/0x01000827", std::ios::binary | std::ios::trunc) << "second";
  publish(served_, "2026-05-02T00:00:00Z");
  // With 0 here the first release's manifest goes and the current one stays. What only the first
  // release used goes with it, while objects shared by both remain, as the verify below confirms.
  auto pruned = md::prune({served_, 0, false});
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_GE(pruned->manifests, 1u);
  EXPECT_GE(pruned->files, 2u);  // the first release's object and its catalog
  EXPECT_FALSE(fs::exists(first->location));
  auto verified = md::verify({served_.string(), {}, false, 8});
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->problems, 0u);
  EXPECT_EQ(md::prune({root_ / "missing", 0, false}).error().kind, md::ErrorKind::bad_input);
}

// Collects the changes and the objects a plan names.
class PlanLog final : public md::DiffObserver {
 public:
  void change(const md::FileChange& change) override { changes_.push_back(change); }
  // A multiset keeps repeats, so an object reported twice raises the size and fails the comparison
  // with the plan's count; a set would hide it.
  void fetching(std::string_view url, std::uint64_t) override { objects_.emplace(url); }
  std::vector<md::FileChange> changes_;
  std::multiset<std::string> objects_;
};

TEST_F(LibraryApiTest, DiffAndPlanSyncGiveThePlanSyncCarriesOut) {
  publish(served_, "2026-05-01T00:00:00Z");
  ASSERT_TRUE(md::sync(options()));
  // An empty starting side means a client that holds nothing, so this counts all objects of the
  // first release. It has to run before the second one is published over it.
  const auto first_objects = md::diff({"", served_.string()})->objects_fetched;
  add_files();
  publish(served_, "2026-05-02T00:00:00Z");
  const std::string held = contents(dest_ / "manifest.json");

  PlanLog diffed;
  auto plan = md::diff({dest_.string(), nginx_->url()}, &diffed);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->files, 307u);
  EXPECT_EQ(plan->added, 300u);
  EXPECT_EQ(plan->changed + plan->removed, 0u);
  EXPECT_EQ(diffed.changes_.size(), 300u);
  EXPECT_EQ(diffed.changes_[0].kind, md::FileChange::Kind::added);
  EXPECT_EQ(plan->objects_fetched, diffed.objects_.size());  // each object told once
  EXPECT_EQ(plan->objects_kept, first_objects);  // the new files share none of them
  EXPECT_EQ(plan->manifest.url, "manifest.json");
  EXPECT_FALSE(plan->catalogs.empty());

  PlanLog planned;
  // Has the same origin and destination as the diff above, so it must name the same objects with
  // the same byte counts, and must leave the mirror at the first release for the real sync that
  // follows.
  auto dry = md::plan_sync(options(), &planned);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_EQ(planned.objects_, diffed.objects_);
  EXPECT_TRUE(dry->object_bytes == plan->object_bytes && dry->kept_bytes == plan->kept_bytes);
  EXPECT_EQ(contents(dest_ / "manifest.json"), held);  // nothing written

  auto synced = md::sync(options());
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_EQ(synced->objects_fetched, plan->objects_fetched);
  EXPECT_TRUE(synced->object_bytes == plan->object_bytes);
  // The documents a sync fetches are the catalogs and the manifest, which the plan counts
  // separately.
  EXPECT_TRUE(synced->document_bytes == plan->catalog_bytes + plan->manifest.size);

  // A client holding nothing fetches every object.
  auto fresh = md::diff({"", served_.string()});
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->added, 307u);
  EXPECT_EQ(fresh->objects_kept, 0u);
  // After the sync, both sides hold the same release.
  EXPECT_EQ(md::diff({dest_.string(), served_.string()})->differ(), false);
}

TEST_F(LibraryApiTest, DiffErrorsNameTheirSubject) {
  publish(served_);
  const std::string missing = (root_ / "missing").string();
  // The subject is the side at fault as the caller wrote it. The missing folder is tried on either
  // side, so an implementation that always named the same side would fail.
  struct Case {
    md::DiffOptions options;
    md::ErrorKind kind;
    std::string subject;
  } cases[] = {
      {{"ftp://127.0.0.1/d", served_.string()}, md::ErrorKind::invalid_argument,
       "ftp://127.0.0.1/d"},
      {{served_.string(), missing}, md::ErrorKind::bad_input, missing},
      {{missing, served_.string()}, md::ErrorKind::bad_input, missing},
      {{served_.string(), nginx_->url() + "gone/"}, md::ErrorKind::bad_input,
       nginx_->url() + "gone/"},
  };
  for (const Case& c : cases) {
    auto plan = md::diff(c.options);
    ASSERT_FALSE(plan) << c.options.from << " " << c.options.to;
    EXPECT_EQ(plan.error().kind, c.kind) << plan.error().message;
    EXPECT_EQ(plan.error().subject, c.subject) << plan.error().message;
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(md::diff({"", served_.string()}, nullptr, stop.get_token()).error().kind,
            md::ErrorKind::stopped);
  md::SyncOptions sync = options();
  sync.dest = "sftp://host/p";
  EXPECT_EQ(md::plan_sync(sync).error().kind, md::ErrorKind::invalid_argument);
  // Neither a diff nor a refused plan may create the destination.
  EXPECT_FALSE(fs::exists(dest_));
}

// Asks for a stop after `after` items of publish's stages.
class StopInStage final : public md::PublishObserver {
 public:
  StopInStage(std::stop_source& stop, int after) : stop_(stop), after_(after) {}
  void stage_advance() override {
    // Counts items over all stages together, so the stop can fall in any stage the count reaches.
    if (++seen_ == after_) stop_.request_stop();
  }

 private:
  std::stop_source& stop_;
  int after_;
  std::atomic<int> seen_{0};
};

TEST_F(LibraryApiTest, AStoppedPublishLeavesThePreviousDistribution) {
  md::PublishOptions publishing;
  publishing.source = src_;
  publishing.out = served_;
  publishing.generated_at = "2026-05-01T00:00:00Z";
  auto first = md::publish(publishing);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->files, 7u);
  const std::string before = contents(served_ / "manifest.json");

  add_files();
  publishing.generated_at = "2026-05-02T00:00:00Z";
  std::mt19937 random(1216);
  for (int round = 0; round < 3; ++round) {
    std::stop_source stop;
    // The range is wider than the 307 files because a publish may advance more than once for a
    // file.
    StopInStage observer(stop, std::uniform_int_distribution<int>(1, 500)(random));
    auto stopped = md::publish(publishing, &observer, stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, md::ErrorKind::stopped) << stopped.error().message;
    // The manifest must keep its old bytes, the release it names must still verify, and verify
    // must have no note to give.
    EXPECT_EQ(contents(served_ / "manifest.json"), before);
    const auto verified = run_tool({"verify", served_.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.out.find("note:"), std::string::npos) << verified.out;  // no leftovers
  }
  // Uses the same options and output folder as the stopped rounds, so it also shows that they do
  // not hinder a later publish.
  auto second = md::publish(publishing);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->files, 307u);
  publishing.source = root_ / "missing";
  EXPECT_EQ(md::publish(publishing).error().kind, md::ErrorKind::bad_input);
}

// Each change a publish reports, as "kind key old_size new_size".
class ChangeList final : public md::PublishObserver {
 public:
  void change(const md::FileChange& change) override {
    // Indexed by the numeric value of the kind, so the names have to stay in the order of the
    // enumerators.
    static constexpr const char* KINDS[] = {"added", "changed", "removed"};
    lines.push_back(std::string(KINDS[static_cast<int>(change.kind)]) + " " + change.key + " " +
                    std::to_string(change.old_size) + " " + std::to_string(change.new_size));
  }
  std::vector<std::string> lines;
};

// The counts are taken against the release OUT held, whatever the version
// of either release and wherever its catalogs are (in place, they are
// replaced, so they are read before): a namespace gone, one new, a file
// changed.
TEST_F(LibraryApiTest, APublishCountsWhatChangedAgainstTheReleaseItReplaces) {
  struct Case {
    int before;
    int after;
    std::optional<std::string> catalogs;  // a template: catalogs replaced in place
  };
  // Covers both formats kept as they are, format 2 with catalogs replaced in place, and a change
  // of format in either direction.
  const std::vector<Case> cases{{2, 2, std::nullopt}, {2, 2, "lists/{namespace_slug}.bin"},
                                {1, 1, std::nullopt}, {1, 2, std::nullopt},
                                {2, 1, std::nullopt}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const fs::path src = root_ / ("changes-src-" + std::to_string(i));
    // Each case edits a copy with an output folder of its own. The shared tree stays untouched, so
    // the old sizes can still be read from it below.
    fs::copy(src_, src, fs::copy_options::recursive);
    md::PublishOptions publishing;
    publishing.source = src;
    publishing.out = root_ / ("changes-out-" + std::to_string(i));
    publishing.format = c.before;
    if (c.before == 2) publishing.catalog_url_template = c.catalogs;
    ChangeList first;
    auto published = md::publish(publishing, &first);
    ASSERT_TRUE(published) << published.error().message;
    // Nothing was published here before, so all files count as added.
    EXPECT_EQ(published->files_added, 7u);
    EXPECT_EQ(first.lines.size(), 7u);

    // Opening the stream empties the old file, so its size becomes the 13 bytes of the new text.
    std::ofstream(src / "vyl/portal/0x01000827", std::ios::binary) << "a new payload";
    fs::remove_all(src / "mirrowpine");
    fs::create_directories(src / "vyl/local");
    std::ofstream(src / "vyl/local/0x00000100", std::ios::binary) << "new";
    publishing.format = c.after;
    // The template is cleared when the second release is in format 1, since the options object is
    // reused from the first publish.
    publishing.catalog_url_template = c.after == 2 ? c.catalogs : std::nullopt;
    ChangeList second;
    published = md::publish(publishing, &second);
    ASSERT_TRUE(published) << published.error().message;
    // Of the 7 files, 2 are removed with their namespace and 1 is changed, which leaves 4
    // unchanged; the new namespace adds 1.
    EXPECT_EQ(published->files_added, 1u);
    EXPECT_EQ(published->files_changed, 1u);
    EXPECT_EQ(published->files_unchanged, 4u);
    EXPECT_EQ(published->files_removed, 2u);
    // The order is by key and not by kind: both removals come first because their namespace sorts
    // first. A removed file has 0 as its new size, an added one 0 as its old size.
    const std::vector<std::string> expected{
        "removed mirrowpine/core:0x00000001 " + std::to_string(fs::file_size(src_ / "mirrowpine/core/0x00000001")) + " 0",
        "removed mirrowpine/core:0x00000002 " + std::to_string(fs::file_size(src_ / "mirrowpine/core/0x00000002")) + " 0",
        "added vyl/local:0x00000100 0 3",
        "changed vyl/portal:0x01000827 " + std::to_string(fs::file_size(src_ / "vyl/portal/0x01000827")) + " 13"};
    EXPECT_EQ(second.lines, expected);
  }
}

}  // namespace
