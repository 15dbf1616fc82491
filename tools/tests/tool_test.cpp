// End-to-end tests of mirrowpine-manifest: each test publishes the example
// source tree into a temporary folder and runs the tool's commands on it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mirrowpine_manifest/digest.hpp>
#include <string>
#include <vector>

#include "base/tool_error.hpp"
#include "tool_runner.hpp"

namespace {

using mirrowpine_manifest::tool::EXIT_BAD_INPUT;
using mirrowpine_manifest::tool::EXIT_OUTPUT_FAILED;
using mirrowpine_manifest::tool::EXIT_PROBLEMS;
using mirrowpine_manifest::tool::EXIT_WRITE_FAILED;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::snapshot;
using tool_test::write_file;

const std::string PORTAL_FILE = "vyl/portal/0x01000827";
// Key-named URLs, where a test needs to find an object by its file.
const std::vector<std::string> KEY_NAMED{"--shard-template",
                                         "shards/{namespace_slug}/{file_id_hex}.bin"};
const std::string PORTAL_OBJECT = "shards/vyl-portal/0x01000827.bin";
const std::string PORTAL_CATALOG = "manifest/vyl-portal.bin";

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SOURCE_DATE_EPOCH", "1778094000", 1);
    std::string pattern = (fs::temp_directory_path() / "tool_test_XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    src_ = root_ / "src";
    fs::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, src_, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Publishes `src` into `out` and expects success.
  void publish(const fs::path& src, const fs::path& out, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"publish", src.string(), out.string()};
    args.insert(args.end(), options.begin(), options.end());
    const auto run = run_tool(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  // The distribution's files, without the tool's own state in .mirrowpine/.
  static std::map<std::string, std::string> distribution_files(const fs::path& folder) {
    auto files = snapshot(folder);
    std::erase_if(files, [](const auto& file) { return file.first.starts_with(".mirrowpine"); });
    return files;
  }

  std::string payload_digest(const std::string& file) const {
    return mirrowpine_manifest::sha256_hex(read_file(src_ / file));
  }

  fs::path root_;
  fs::path src_;
};

// The default: objects named by the digest text of the catalog's 16 bytes,
// catalogs in a folder named by their own digest.
TEST_F(ToolTest, PublishedVersion2DistributionVerifiesAndResolves) {
  const fs::path dist = root_ / "dist";
  publish(src_, dist);
  const auto verify = run_tool({"verify", dist.string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  // Two namespaces share one object: catalogs are checked one at a time, so
  // it is read once for each.
  EXPECT_THAT(verify.out, HasSubstr("7 files, 7 objects read, 0 problems"));

  const std::string digest = payload_digest(PORTAL_FILE).substr(0, 32);
  const std::string object = "shards/" + digest.substr(0, 2) + "/" + digest + ".bin";
  const auto resolve = run_tool({"resolve", dist.string(), "vyl/portal", "0x01000827"});
  ASSERT_EQ(resolve.exit_code, 0) << resolve.err;
  EXPECT_THAT(resolve.out, HasSubstr("url:    " + object + "\n"));
  EXPECT_THAT(resolve.out,
              HasSubstr("size:   " + std::to_string(fs::file_size(src_ / PORTAL_FILE))));
  EXPECT_EQ(read_file(dist / object), read_file(src_ / PORTAL_FILE));
  EXPECT_EQ(read_file(dist / "manifests/00000001.json"), read_file(dist / "manifest.json"));

  // A catalog entry holds the first 16 bytes of the object's SHA-256 digest.
  const std::string manifest = read_file(dist / "manifest.json");
  EXPECT_THAT(manifest, HasSubstr("\"shard_url_template\":\"shards/{sha256_prefix2}/{sha256}.bin\""));
  const std::size_t at = manifest.find("\"catalogs/") + 1;
  const std::string catalog_folder = manifest.substr(at, manifest.find('/', at + 9) - at);
  const auto catalog = run_tool({"catalog", (dist / catalog_folder / "vyl-portal.bin").string(),
                                 "--namespace", "vyl/portal", "--json"});
  ASSERT_EQ(catalog.exit_code, 0) << catalog.err;
  EXPECT_THAT(catalog.out, HasSubstr("{\"file_id\":\"0x01000827\",\"sha256_truncated\":\"" +
                                     digest + "\""));
}

TEST_F(ToolTest, PublishedVersion1DistributionVerifiesAndResolves) {
  const fs::path dist = root_ / "dist";
  write_file(root_ / "boot.mwp", "boot archive bytes");
  write_file(root_ / "covers.txt", "vyl/portal:0x0e000002\n\nvyl/cell:0xA9B4FFFF\r\n");
  // Content-addressed URLs: the two example payloads with equal bytes share one object.
  publish(src_, dist,
          {"--format", "v1", "--shard-template", "objects/{sha256}.bin", "--boot",
           (root_ / "boot.mwp").string(), "--boot-covers", (root_ / "covers.txt").string()});
  const auto verify = run_tool({"verify", dist.string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("7 files, 7 objects read, 0 problems"));  // 6 shared + boot
  EXPECT_THAT(read_file(dist / "manifest.json"),
              HasSubstr("\"covers\":[\"vyl/portal:0x0E000002\",\"vyl/cell:0xA9B4FFFF\"]"));

  const auto resolve = run_tool({"resolve", dist.string(), "vyl/portal", "0x0E000002"});
  ASSERT_EQ(resolve.exit_code, 0) << resolve.err;
  const std::string digest = payload_digest("vyl/portal/0x0E000002");
  EXPECT_THAT(resolve.out, HasSubstr("url:    objects/" + digest + ".bin\n"));
  EXPECT_THAT(resolve.out, HasSubstr("sha256: " + digest + "\n"));
  EXPECT_THAT(resolve.out, HasSubstr("in boot archive: yes"));
}

TEST_F(ToolTest, RepublishingIsByteIdenticalAndRewritesNothing) {
  const fs::path first = root_ / "first";
  const fs::path second = root_ / "second";
  publish(src_, first, KEY_NAMED);
  publish(src_, second, KEY_NAMED);
  EXPECT_EQ(distribution_files(first), distribution_files(second));

  // Age every file, publish again into the same folder: nothing is touched.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(first)) {
    ::utimensat(AT_FDCWD, entry.path().c_str(), old_times, 0);
  }
  const auto before = distribution_files(first);
  std::vector<std::string> args{"publish", src_.string(), first.string()};
  args.insert(args.end(), KEY_NAMED.begin(), KEY_NAMED.end());
  const auto again = run_tool(args);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("0 added, 0 changed, 7 unchanged, 0 removed; 0 bytes written"));
  EXPECT_EQ(distribution_files(first), before);
  struct stat info {};
  ASSERT_EQ(::stat((first / PORTAL_OBJECT).c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
}

TEST_F(ToolTest, VerifyReportsEveryDamagedObject) {
  const fs::path dist = root_ / "dist";
  publish(src_, dist, KEY_NAMED);
  std::string flipped = read_file(dist / PORTAL_OBJECT);
  flipped[0] ^= 0x01;
  write_file(dist / PORTAL_OBJECT, flipped);
  write_file(dist / "shards/vyl-cell/0xA9B4FFFF.bin", "a payload longer than the original one");
  fs::remove(dist / "shards/mirrowpine-core/0x00000002.bin");

  const auto verify = run_tool({"verify", dist.string()});
  EXPECT_EQ(verify.exit_code, EXIT_PROBLEMS);
  EXPECT_THAT(verify.err, HasSubstr((dist / PORTAL_OBJECT).string() + ": sha256 "));
  EXPECT_THAT(verify.err,
              HasSubstr((dist / "shards/vyl-cell/0xA9B4FFFF.bin").string() + ": 38 bytes but"));
  EXPECT_THAT(verify.err, HasSubstr((dist / "shards/mirrowpine-core/0x00000002.bin").string() +
                                    ": cannot open"));
  EXPECT_THAT(verify.out, HasSubstr("3 problems"));
}

TEST_F(ToolTest, DamagedCatalogIsReportedByEveryCommandThatReadsIt) {
  const fs::path dist = root_ / "dist";
  publish(src_, dist, KEY_NAMED);
  const fs::path catalog = dist / PORTAL_CATALOG;
  std::string bytes = read_file(catalog);
  bytes[20] ^= 0xFF;
  write_file(catalog, bytes);

  const auto verify = run_tool({"verify", dist.string()});
  EXPECT_EQ(verify.exit_code, EXIT_PROBLEMS);
  EXPECT_THAT(verify.err, HasSubstr(catalog.string() +
                                    ": damaged catalog of namespace vyl/portal: CrcMismatch"));
  const auto listing = run_tool({"catalog", catalog.string(), "--namespace", "vyl/portal"});
  EXPECT_EQ(listing.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(listing.err, HasSubstr(catalog.string() + ": damaged catalog: CrcMismatch"));
  const auto resolve = run_tool({"resolve", dist.string(), "vyl/portal", "0x01000827"});
  EXPECT_EQ(resolve.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(resolve.err, HasSubstr("CrcMismatch"));
}

// Manifests whose URLs try to leave the distribution folder.  A copy of the
// object waits where each escaping URL points, so following the URL would
// make verify and resolve succeed.
TEST_F(ToolTest, UrlsThatLeaveTheFolderAreRefused) {
  struct Case {
    std::string from;  // text of the published manifest ...
    std::string to;    // ... replaced by this
    std::string reason;
  };
  const std::vector<Case> cases{
      {"\"shard_url_template\":\"shards/", "\"shard_url_template\":\"../shards/", "\"..\" segment"},
      {"\"shard_url_template\":\"shards/",
       "\"shard_url_template\":\"" + root_.string() + "/dist/shards/", "absolute path"},
      {"\"shard_url_template\":\"shards/", "\"shard_url_template\":\"shards\\\\..\\\\..\\\\shards/",
       "backslash"},
      {"\"shard_url_template\":\"shards/", "\"shard_url_template\":\"shards//",
       "empty path segment"},
      {"\"shard_url_template\":\"shards/", "\"shard_url_template\":\"shards/\\u0000/", "NUL"},
      {"\"catalog_url_template\":null",
       "\"catalog_url_template\":\"../dist/manifest/{namespace_slug}.bin\"", "\"..\" segment"},
  };
  publish(src_, root_ / "dist", KEY_NAMED);
  fs::copy(root_ / "dist/shards", root_ / "shards", fs::copy_options::recursive);
  const std::string manifest = read_file(root_ / "dist/manifest.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const fs::path dist = root_ / "hostile";
    fs::remove_all(dist);
    fs::copy(root_ / "dist", dist, fs::copy_options::recursive);
    std::string text = manifest;
    text.replace(text.find(c.from), c.from.size(), c.to);
    write_file(dist / "manifest.json", text);

    const auto verify = run_tool({"verify", dist.string()});
    EXPECT_EQ(verify.exit_code, EXIT_PROBLEMS);
    EXPECT_THAT(verify.err, HasSubstr((dist / "manifest.json").string() + ": refused URL "));
    EXPECT_THAT(verify.err, HasSubstr(c.reason));
    const auto resolve = run_tool({"resolve", dist.string(), "vyl/portal", "0x01000827"});
    EXPECT_EQ(resolve.exit_code, EXIT_BAD_INPUT);
    EXPECT_THAT(resolve.err, HasSubstr(c.reason));
  }
}

TEST_F(ToolTest, Version1ObjectUrlThatLeavesTheFolderIsRefused) {
  const fs::path dist = root_ / "dist";
  publish(src_, dist, {"--format", "v1", KEY_NAMED[0], KEY_NAMED[1]});
  std::string text = read_file(dist / "manifest.json");
  const std::string url = "\"url\":\"" + PORTAL_OBJECT + "\"";
  text.replace(text.find(url), url.size(), "\"url\":\"../outside.bin\"");
  write_file(dist / "manifest.json", text);
  write_file(root_ / "outside.bin", read_file(src_ / PORTAL_FILE));

  const auto resolve = run_tool({"resolve", dist.string(), "vyl/portal", "0x01000827"});
  EXPECT_EQ(resolve.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(resolve.err, HasSubstr("refused URL ../outside.bin: it has a \"..\" segment"));
  EXPECT_EQ(run_tool({"verify", dist.string()}).exit_code, EXIT_PROBLEMS);
}

TEST_F(ToolTest, PublishRefusesTemplatesThatLeaveTheFolderOrCollide) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--shard-template", "../{namespace_slug}-{file_id_hex}.bin"}, "it has a \"..\" segment"},
      {{"--shard-template", "/tmp/{file_id_hex}.bin"}, "it is an absolute path"},
      {{"--catalog-template", "../{namespace_slug}.bin"}, "it has a \"..\" segment"},
      {{"--shard-template", "all.bin"}, "would both be written at all.bin with different content"},
      {{"--shard-template", "manifest.json/{file_id_hex}"},
       "the manifest would be written at manifest.json, which"},
  };
  for (const auto& [options, reason] : cases) {
    SCOPED_TRACE(options.back());
    std::vector<std::string> args{"publish", src_.string(), (root_ / "out").string()};
    args.insert(args.end(), options.begin(), options.end());
    const auto run = run_tool(args);
    EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT);
    EXPECT_THAT(run.err, HasSubstr(reason));
    EXPECT_FALSE(fs::exists(root_ / "out/manifest.json"));
    EXPECT_EQ(snapshot(root_).count("vyl-portal-0x01000827.bin"), 0u);
  }
}

// A publish that fails part-way, because something in OUT is in the way of a
// folder it needs, leaves the previous distribution exactly as it was.
TEST_F(ToolTest, InterruptedPublishLeavesThePreviousDistribution) {
  const std::string catalog_template = "catalogs/{namespace_slug}/index.bin";
  const std::vector<std::string> blocked_folders{"shards/new", "catalogs/new"};
  write_file(src_ / PORTAL_FILE, "changed payload");
  write_file(src_ / "new/0x00000001", "a new namespace");
  for (const std::string& blocked : blocked_folders) {
    SCOPED_TRACE(blocked);
    const fs::path dist = root_ / "dist";
    fs::remove_all(dist);
    publish(MIRROWPINE_MANIFEST_EXAMPLE_SRC, dist,
            {KEY_NAMED[0], KEY_NAMED[1], "--catalog-template", catalog_template});
    write_file(dist / blocked, "in the way");
    const auto before = distribution_files(dist);

    const auto run = run_tool({"publish", src_.string(), dist.string(), KEY_NAMED[0], KEY_NAMED[1],
                               "--catalog-template", catalog_template});
    EXPECT_EQ(run.exit_code, EXIT_WRITE_FAILED);
    EXPECT_THAT(run.err, HasSubstr((dist / blocked).string() + ": in the way: not a folder"));
    EXPECT_EQ(distribution_files(dist), before);
    EXPECT_TRUE(fs::is_empty(dist / ".mirrowpine/staging"));
    EXPECT_EQ(run_tool({"verify", dist.string()}).exit_code, 0);
  }
}

// The format's example templates: version-2 objects are named by the text of
// the catalog's 16 digest bytes, version-1 objects by the whole digest.
TEST_F(ToolTest, DigestTemplatesResolveInBothVersions) {
  const std::string digest = payload_digest(PORTAL_FILE);
  const struct {
    std::vector<std::string> options;
    std::string url;
  } cases[] = {
      {{"--shard-template", "shards/{sha256_prefix2}/{sha256}.bin", "--catalog-template",
        "manifest/{namespace_slug}.bin"},
       "shards/" + digest.substr(0, 2) + "/" + digest.substr(0, 32) + ".bin"},
      {{"--format", "v1"}, "shards/" + digest.substr(0, 2) + "/" + digest + ".bin"},
      {{"--shard-template", "shards/{sha256_prefix2}/{file_id_hex}.bin"},
       "shards/" + digest.substr(0, 2) + "/0x01000827.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const fs::path dist = root_ / "dist";
    fs::remove_all(dist);
    publish(src_, dist, c.options);
    const auto resolve = run_tool({"resolve", dist.string(), "vyl/portal", "0x01000827"});
    EXPECT_THAT(resolve.out, HasSubstr("url:    " + c.url + "\n")) << resolve.err;
    const auto verify = run_tool({"verify", dist.string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_THAT(verify.out, HasSubstr("0 problems"));
  }
}

TEST_F(ToolTest, ErrorsNameTheFileAndTheJsonPosition) {
  const fs::path dist = root_ / "dist";
  publish(src_, dist);
  write_file(dist / "manifest.json", "{\"version\": 2,\n  \"generated_at\": }");
  for (const char* command : {"probe", "show"}) {
    const auto run = run_tool({command, (dist / "manifest.json").string()});
    EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT);
    EXPECT_THAT(run.err, HasSubstr((dist / "manifest.json").string() + ": "));
    EXPECT_THAT(run.err, HasSubstr(" at line 2 column 19"));
  }
  write_file(src_ / "vyl/portal/notes.txt", "not a payload");
  const auto publish_run = run_tool({"publish", src_.string(), (root_ / "out").string()});
  EXPECT_EQ(publish_run.exit_code, EXIT_BAD_INPUT);
  EXPECT_THAT(publish_run.err, HasSubstr((src_ / "vyl/portal/notes.txt").string() + ": "));
}

TEST_F(ToolTest, DiffListsChangesAndTheBytesToFetch) {
  const fs::path old_dist = root_ / "old";
  const fs::path new_dist = root_ / "new";
  publish(src_, old_dist, KEY_NAMED);
  write_file(src_ / PORTAL_FILE, "changed payload");    // 15 bytes
  write_file(src_ / "vyl/portal/0x01000900", "added");  // 5 bytes
  fs::remove(src_ / "vyl/cell/0xA9B5FFFF");
  publish(src_, new_dist, KEY_NAMED);

  const auto diff = run_tool({"diff", old_dist.string(), new_dist.string()});
  ASSERT_EQ(diff.exit_code, 0) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr("changed  vyl/portal:0x01000827"));
  EXPECT_THAT(diff.out, HasSubstr("added    vyl/portal:0x01000900  5 bytes"));
  EXPECT_THAT(diff.out, HasSubstr("removed  vyl/cell:0xA9B5FFFF"));
  EXPECT_THAT(diff.out, HasSubstr("1 added, 1 changed, 1 removed"));
  EXPECT_THAT(diff.out, HasSubstr("a client fetches 2 objects (20 bytes), 3 catalogs"));
}

TEST_F(ToolTest, HelpDocumentsTheExitCodes) {
  const auto help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("Exit codes:"));
  EXPECT_EQ(run_tool({"resolve", "only-one-argument"}).exit_code, 2);
}

// Symbolic links planted in a distribution: one that leads outside is refused
// and nothing of its target (size, digest, text) reaches the output; one that
// stays inside is followed.  A secret file outside is the target.
TEST_F(ToolTest, LinksThatLeaveTheDistributionAreRefused) {
  struct Case {
    std::string link;    // path inside the distribution replaced by a link ...
    std::string target;  // ... to this
    int exit_code;
    std::string message;
  };
  const std::string secret = read_file(src_ / PORTAL_FILE) + " but longer";
  write_file(root_ / "secret.bin", secret);
  write_file(root_ / "other.json", "{\"version\": 1, \"leaked\": SECRET-TEXT}");
  // The message names the path the link makes the tool leave.
  const std::vector<Case> cases{
      {PORTAL_OBJECT, (root_ / "secret.bin").string(), EXIT_PROBLEMS,
       ": refused: a symbolic link leads outside the folder"},
      {PORTAL_OBJECT, "../../../secret.bin", EXIT_PROBLEMS,
       ": refused: a symbolic link leads outside the folder"},
      {"shards/vyl-portal", root_ / "outside-shards", EXIT_PROBLEMS,
       ": refused: a symbolic link leads outside the folder"},
      {"manifest.json", (root_ / "other.json").string(), EXIT_BAD_INPUT,
       ": refused: a symbolic link leads outside the folder"},
      {PORTAL_OBJECT, "../../inside-copy.bin", 0, ""},
  };
  publish(src_, root_ / "published", {"--format", "v1", KEY_NAMED[0], KEY_NAMED[1]});
  fs::copy(root_ / "published/shards/vyl-portal", root_ / "outside-shards");
  write_file(root_ / "published/inside-copy.bin", read_file(src_ / PORTAL_FILE));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    const fs::path dist = root_ / "dist";
    fs::remove_all(dist);
    fs::copy(root_ / "published", dist, fs::copy_options::recursive);
    fs::remove_all(dist / c.link);
    fs::create_symlink(c.target, dist / c.link);

    const auto verify = run_tool({"verify", dist.string()});
    EXPECT_EQ(verify.exit_code, c.exit_code) << verify.err;
    if (!c.message.empty()) {
      EXPECT_THAT(verify.err, HasSubstr((dist / c.link).string()));
      EXPECT_THAT(verify.err, HasSubstr(c.message));
    }
    EXPECT_THAT(verify.err, Not(HasSubstr(std::to_string(secret.size()) + " bytes")));
    EXPECT_THAT(verify.err, Not(HasSubstr(mirrowpine_manifest::sha256_hex(secret))));
    EXPECT_THAT(verify.err, Not(HasSubstr("SECRET-TEXT")));
  }
}

// Links planted in OUT: publish refuses to write through them, writes nothing
// outside, and leaves OUT as it was.
TEST_F(ToolTest, PublishNeverWritesThroughLinksInOut) {
  write_file(src_ / PORTAL_FILE, "changed payload");
  for (const std::string linked : {"manifest", "shards/vyl-portal"}) {
    SCOPED_TRACE(linked);
    const fs::path dist = root_ / "dist";
    const fs::path victim = root_ / "victim";
    fs::remove_all(dist);
    fs::remove_all(victim);
    publish(MIRROWPINE_MANIFEST_EXAMPLE_SRC, dist, KEY_NAMED);
    fs::create_directories(victim);
    fs::remove_all(dist / linked);
    fs::create_symlink(victim, dist / linked);
    const auto before = snapshot(dist);

    const auto run =
        run_tool({"publish", src_.string(), dist.string(), KEY_NAMED[0], KEY_NAMED[1]});
    EXPECT_EQ(run.exit_code, EXIT_WRITE_FAILED);
    EXPECT_THAT(run.err, HasSubstr((dist / linked).string() +
                                   ": in the way: a symbolic link, not a folder"));
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_EQ(snapshot(dist), before);
  }
}

// Objects that must not be read: a FIFO (opening it would block for ever) and
// a 32 GiB sparse file where the catalog declares a few bytes (reading it
// would take minutes).  Both are reported without reading.
TEST_F(ToolTest, VerifyReportsWithoutReadingWhatItNeedNotRead) {
  const fs::path dist = root_ / "dist";
  publish(src_, dist, KEY_NAMED);
  const std::string fifo_object = "shards/vyl-cell/0xA9B4FFFF.bin";
  fs::remove(dist / fifo_object);
  ASSERT_EQ(::mkfifo((dist / fifo_object).c_str(), 0644), 0);
  fs::resize_file(dist / PORTAL_OBJECT, std::uint64_t{32} << 30);

  const auto verify = run_tool({"verify", dist.string()});
  EXPECT_EQ(verify.exit_code, EXIT_PROBLEMS);
  EXPECT_THAT(verify.err, HasSubstr((dist / fifo_object).string() + ": not a regular file"));
  EXPECT_THAT(verify.err, HasSubstr((dist / PORTAL_OBJECT).string() +
                                    ": 34359738368 bytes but vyl/portal:0x01000827 expects " +
                                    std::to_string(fs::file_size(src_ / PORTAL_FILE))));
}

TEST_F(ToolTest, DocumentsAboveTheCapAreRefusedNamingIt) {
  const fs::path dist = root_ / "dist";
  publish(src_, dist);
  fs::resize_file(dist / "manifest.json", (std::uint64_t{1} << 30) + 1);
  for (const std::string& arg : {dist.string(), (dist / "manifest.json").string()}) {
    const auto run = run_tool({arg == dist.string() ? "verify" : "probe", arg});
    EXPECT_EQ(run.exit_code, EXIT_BAD_INPUT);
    EXPECT_THAT(run.err, HasSubstr("manifest.json: more than the 1 GiB a document may hold"));
  }
  // A catalog, which verify reads in pieces, meets the same cap.
  const fs::path keyed = root_ / "keyed";
  publish(src_, keyed, KEY_NAMED);
  fs::resize_file(keyed / PORTAL_CATALOG, (std::uint64_t{1} << 30) + 1);
  const auto verify = run_tool({"verify", keyed.string()});
  EXPECT_NE(verify.exit_code, 0);
  EXPECT_THAT(verify.err, HasSubstr((keyed / PORTAL_CATALOG).string() +
                                    ": more than the 1 GiB a document may hold"));
}

// Control characters in a document reach no terminal raw: each line of
// output stays one line and shows them escaped.
TEST_F(ToolTest, ControlCharactersFromDocumentsAreEscaped) {
  const fs::path dist = root_ / "dist";
  publish(src_, dist, {"--format", "v1", KEY_NAMED[0], KEY_NAMED[1]});
  std::string text = read_file(dist / "manifest.json");
  const std::string url = "\"url\":\"" + PORTAL_OBJECT + "\"";
  text.replace(text.find(url), url.size(), "\"url\":\"shards/\\u001b]0;title\\u0007.bin\"");
  const std::string key = "\"vyl/cell:0xA9B4FFFF\"";
  text.replace(text.find(key), key.size(), "\"vyl/cell\\nproblem: forged:0xA9B4FFFF\"");
  write_file(dist / "manifest.json", text);
  fs::remove(dist / "shards/vyl-cell/0xA9B4FFFF.bin");

  const auto verify = run_tool({"verify", dist.string()});
  const auto resolve = run_tool({"resolve", dist.string(), "vyl/portal", "0x01000827"});
  const auto show = run_tool({"show", (dist / "manifest.json").string()});
  EXPECT_EQ(verify.exit_code, EXIT_PROBLEMS);
  EXPECT_THAT(verify.err, HasSubstr("shards/\\x1b]0;title\\x07.bin: cannot open"));
  EXPECT_THAT(verify.err, HasSubstr("vyl/cell\\x0aproblem: forged:0xA9B4FFFF"));
  EXPECT_THAT(resolve.out,
              HasSubstr("path:   " + dist.string() + "/shards/\\x1b]0;title\\x07.bin\n"));
  EXPECT_THAT(show.out, HasSubstr("vyl/cell\\x0aproblem: forged"));
  for (const std::string& output : {verify.err, verify.out, resolve.out, show.out}) {
    EXPECT_EQ(output.find_first_of("\x1b\x07"), std::string::npos);
  }
  EXPECT_THAT(verify.err, Not(HasSubstr("\nproblem: forged")));

  // The command line is quoted escaped too, in a usage error.
  const auto usage = run_tool({"verify", dist.string(), "extra\x1b]0;title\x07"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_THAT(usage.err, HasSubstr("extra\\x1b]0;title\\x07"));
}

// A write to standard output or standard error that fails gives exit code 5
// (never 0, never an abort); a closed pipe does so quietly.
TEST_F(ToolTest, FailedOutputIsNeverSuccess) {
  const fs::path dist = root_ / "dist";
  publish(src_, dist, KEY_NAMED);
  const std::string manifest = (dist / "manifest.json").string();
  const std::string catalog = (dist / "manifest/vyl-portal.bin").string();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"show", "--json", manifest},
           {"catalog", catalog, "--namespace", "vyl/portal", "--json"},
           {"--help"}}) {
    SCOPED_TRACE(args.front());
    const auto run = run_tool(args, {.out_path = "/dev/full"});
    EXPECT_EQ(run.exit_code, EXIT_OUTPUT_FAILED);
    if (args.front() != "--help") {
      EXPECT_THAT(run.err, HasSubstr("cannot write to standard output"));
    }
  }
  fs::remove(dist / PORTAL_OBJECT);
  EXPECT_EQ(run_tool({"verify", dist.string()}, {.err_path = "/dev/full"}).exit_code,
            EXIT_OUTPUT_FAILED);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  const auto closed = run_tool({"show", "--json", manifest}, {.out_fd = pipe_fds[1]});
  ::close(pipe_fds[1]);
  EXPECT_EQ(closed.exit_code, EXIT_OUTPUT_FAILED);
  EXPECT_EQ(closed.err, "");
}

}  // namespace
