// Reading distributions over HTTP with the commands that read folders
// (diff, verify, resolve, show), and sync --dry-run, against a real nginx
// serving a published distribution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "served_fixture.hpp"
#include "servers.hpp"
#include "tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_servers::Nginx;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::ToolRun;
using tool_test::write_file;

// Every entry under `folder`, the tool's state folder included, with the
// bytes of each file.
std::vector<std::string> every_entry(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string line = fs::relative(entry.path(), folder).string();
    if (entry.is_regular_file()) line.append("=").append(read_file(entry.path()));
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// `text` with every `from` replaced by `to`.
std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
  std::string result;
  std::size_t done = 0;
  for (std::size_t at; (at = text.find(from, done)) != std::string::npos; done = at + from.size())
    result += text.substr(done, at - done) + to;
  return result + text.substr(done);
}

class RemoteTest : public ServedFixture {
 protected:
  // Changes one payload and adds a file, as a new release would.
  void change_source() {
    write_file(src_ / "vyl/portal/0x01000827", "a new portal payload");
    write_file(src_ / "vyl/cell/0xA9B60000", "a new cell");
  }
};

TEST_F(RemoteTest, DryRunPrintsWhatDiffPrintsAndWritesNothing) {
  const fs::path& served = served_;
  const fs::path& dest = dest_;
  publish(served);
  ASSERT_EQ(run_tool({"sync", served.string(), dest.string()}).exit_code, 0);
  change_source();
  publish(served);
  Nginx& nginx = *nginx_;
  const auto before = every_entry(dest);

  for (const auto& format : std::vector<std::vector<std::string>>{{}, {"--json"}, {"--json-lines"}}) {
    std::vector<std::string> dry{"sync", "--dry-run", nginx.url(), dest.string()};
    std::vector<std::string> diff{"diff", dest.string(), nginx.url()};
    dry.insert(dry.end(), format.begin(), format.end());
    diff.insert(diff.end(), format.begin(), format.end());
    const auto planned = run_tool(dry);
    const auto expected = run_tool(diff);
    ASSERT_EQ(planned.exit_code, 0) << planned.err;
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    EXPECT_EQ(planned.out, expected.out);
    EXPECT_THAT(planned.out, HasSubstr("vyl/cell:0xA9B60000"));
  }
  EXPECT_EQ(every_entry(dest), before);

  // A DEST that does not exist is planned against nothing, and not made.
  const fs::path missing = root_ / "missing" / "dest";
  const auto fresh = run_tool({"sync", "--dry-run", "--json", nginx.url(), missing.string()});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_THAT(fresh.out, HasSubstr("\"added\":8,\"changed\":0,\"removed\":0"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// The dry run admits what sync admits: the keys of the command line or of
// DEST's state, the signature and the catalog pins.
TEST_F(RemoteTest, DryRunChecksTrustAsSyncDoes) {
  const fs::path key = root_ / "release";
  const fs::path other = root_ / "other";
  ASSERT_EQ(run_tool({"keygen", key.string()}).exit_code, 0);
  ASSERT_EQ(run_tool({"keygen", other.string()}).exit_code, 0);
  const fs::path& served = served_;
  const fs::path& dest = dest_;
  publish(served, {"--sign", key.string(), "--generated-at", "2026-05-01T00:00:00Z"});
  Nginx& nginx = *nginx_;
  ASSERT_EQ(run_tool({"sync", "--trusted-key", key.string() + ".pub", nginx.url(), dest.string()})
                .exit_code,
            0);
  change_source();
  publish(served, {"--sign", other.string(), "--generated-at", "2026-05-02T00:00:00Z"});
  const auto before = every_entry(dest);

  struct Case {
    std::vector<std::string> options;
    int exit_code;
  };
  const std::vector<Case> cases{
      {{}, 3},                                          // the key DEST's state records
      {{"--trusted-key", key.string() + ".pub"}, 3},    // the key named
      {{"--trusted-key", other.string() + ".pub"}, 0},  // the key that signed
      {{"--reset-trust-state"}, 0},                     // no key at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args{"sync", "--dry-run", nginx.url(), dest.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto run = run_tool(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code != 0) {
      EXPECT_THAT(run.err, HasSubstr("manifest.json.sig"));
    }
  }

  // A catalog that is not the one the signature pins is refused.
  for (const auto& entry : fs::recursive_directory_iterator(served / "catalogs"))
    if (entry.is_regular_file()) write_file(entry.path(), read_file(entry.path()) + "x");
  const auto swapped = run_tool(
      {"sync", "--dry-run", "--trusted-key", other.string() + ".pub", nginx.url(), dest.string()});
  EXPECT_EQ(swapped.exit_code, 3) << swapped.out;
  EXPECT_THAT(swapped.err, HasSubstr("pins"));
  EXPECT_EQ(every_entry(dest), before);
}

// diff, verify, resolve and show of the origin say what they say of the
// folder it serves, with the URL in place of the folder's path.
TEST_F(RemoteTest, OriginsReadAsTheFoldersTheyServe) {
  for (const std::string format : {"v1", "v2"}) {
    SCOPED_TRACE(format);
    const fs::path old_dist = root_ / ("old-" + format);
    const fs::path served = root_ / ("served-" + format);
    fs::remove_all(src_);
    fs::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, src_, fs::copy_options::recursive);
    publish(old_dist, {"--format", format});
    change_source();
    publish(served, {"--format", format});
    Nginx nginx(served, root_ / ("nginx-" + format));
    const std::string folder = served.string();
    const std::string url = nginx.url();

    // Each command with DIST for where the distribution goes.
    const std::vector<std::vector<std::string>> commands{
        {"diff", old_dist.string(), "DIST"},
        {"diff", "--json", "DIST", old_dist.string()},
        {"verify", "DIST"},
        {"verify", "--json", "DIST"},
        {"verify", "--documents-only", "DIST"},
        {"resolve", "DIST", "vyl/portal:0x01000827"},
        {"resolve", "--json", "DIST", "vyl/cell", "0xa9b60000"},
        {"resolve", "DIST", "vyl/portal:0x0badf00d"},
        {"show", "DIST"},
        {"show", "--json", "DIST"},
        {"probe", "DIST"},
        {"catalog", "DIST", "vyl/portal"},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(::testing::PrintToString(command));
      std::vector<std::string> of_folder = command;
      std::vector<std::string> of_origin = command;
      for (std::size_t i = 0; i < command.size(); ++i) {
        if (command[i] != "DIST") continue;
        of_folder[i] = command[0] == "show" ? (served / "manifest.json").string() : folder;
        of_origin[i] = url;
      }
      const ToolRun local = run_tool(of_folder);
      const ToolRun remote = run_tool(of_origin);
      EXPECT_EQ(remote.exit_code, local.exit_code) << remote.err;
      EXPECT_EQ(remote.out, replaced(local.out, folder + "/", url));
    }
  }
}

TEST_F(RemoteTest, VerifyOfAnOriginReportsEachBadObject) {
  const fs::path& served = served_;
  publish(served);
  Nginx& nginx = *nginx_;
  const auto portal = run_tool({"resolve", "--json", served.string(), "vyl/portal:0x01000827"});
  const auto core = run_tool({"resolve", "--json", served.string(), "mirrowpine/core:0x00000001"});
  ASSERT_EQ(portal.exit_code, 0);
  ASSERT_EQ(core.exit_code, 0);
  const auto url_of = [](const std::string& line) {
    const std::size_t at = line.find("\"url\":\"") + 7;
    return line.substr(at, line.find('"', at) - at);
  };
  const std::string corrupted = url_of(portal.out);
  const std::string removed = url_of(core.out);
  // Other bytes of the same size; and an object gone (the origin answers
  // 404), which two files share.
  std::string bytes = read_file(served / corrupted);
  bytes[0] ^= 1;
  write_file(served / corrupted, bytes);
  fs::remove(served / removed);

  // Each problem names its kind, the object's URL and the file's key.
  const auto run = run_tool({"verify", "--json", nginx.url()});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr("{\"kind\":\"digest_mismatch\",\"url\":\"" + nginx.url() +
                                 corrupted + "\",\"key\":\"vyl/portal:0x01000827\",\"message\":"));
  EXPECT_THAT(run.out, HasSubstr("{\"kind\":\"missing\",\"url\":\"" + nginx.url() + removed +
                                 "\",\"key\":\"mirrowpine/core:0x00000001\",\"message\":"));
  EXPECT_THAT(run.out, HasSubstr("404"));
  EXPECT_THAT(run.out, HasSubstr("],\"notes\":[],"));
  EXPECT_THAT(run.out, HasSubstr("\"objects_read\":5}"));
  const auto lines = run_tool({"verify", "--json-lines", nginx.url()});
  EXPECT_THAT(lines.out, HasSubstr("\"objects_read\":5,\"problems\":3,\"notes\":0}"));

  // --documents-only asks nginx for no object.
  const std::size_t requests = nginx.access_log().size();
  const auto documents = run_tool({"verify", "--json", "--documents-only", nginx.url()});
  EXPECT_EQ(documents.exit_code, 0) << documents.err;
  EXPECT_THAT(documents.out, HasSubstr("{\"problems\":[],\"notes\":[],"));
  EXPECT_THAT(documents.out, HasSubstr("\"objects_read\":0}"));
  const auto log = nginx.access_log();
  ASSERT_GT(log.size(), requests);
  for (std::size_t i = requests; i < log.size(); ++i)
    EXPECT_THAT(log[i], Not(HasSubstr("shards/")));
}

// A URL of a scheme the tool does not read is never taken as a folder.
TEST_F(RemoteTest, OtherSchemesAreRefused) {
  const fs::path& served = served_;
  publish(served);
  const std::string dest = dest_.string();
  const std::vector<std::vector<std::string>> commands{
      {"sync", "gs://bucket/p", dest},
      {"sync", served.string(), "ftp://host/p"},
      {"sync", served.string(), "http://127.0.0.1:1/p"},
      {"sync", "--dry-run", "gs://bucket/p", dest},
      {"sync", "--dry-run", served.string(), "sftp://host/p"},
      {"diff", served.string(), "ftp://host/dist"},
      {"verify", "git+ssh://host/dist"},
      {"resolve", "gs://bucket/p", "vyl/portal:0x01000827"},
      {"show", "gs://bucket/p/manifest.json"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(::testing::PrintToString(command));
    const auto run = run_tool(command);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.err, HasSubstr("URL"));
  }
  EXPECT_FALSE(fs::exists(dest));
  for (const char* scheme : {"gs:", "ftp:", "sftp:", "http:"}) EXPECT_FALSE(fs::exists(scheme));
}

}  // namespace
