// The command line as a person and a script meet it: messages that point at
// the fix, the version, exit codes a script can test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/tool_error.hpp"
#include "tool_runner.hpp"

namespace {

using mirrowpine_manifest::tool::EXIT_BAD_INPUT;
using mirrowpine_manifest::tool::EXIT_PROBLEMS;
using mirrowpine_manifest::tool::EXIT_USAGE;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tool_test::run_tool;
using tool_test::write_file;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SOURCE_DATE_EPOCH", "1778094000", 1);
    std::string pattern = (fs::temp_directory_path() / "command_line_test_XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    dist_ = root_ / "dist";
    const auto published = run_tool({"publish", MIRROWPINE_MANIFEST_EXAMPLE_SRC, dist_.string()});
    ASSERT_EQ(published.exit_code, 0) << published.err;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path dist_;
};

TEST_F(CommandLineTest, MessagesPointAtTheFix) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const std::string dist = dist_.string();
  const std::string manifest = (dist_ / "manifest.json").string();
  const std::vector<Case> cases{
      {{"publsh"}, EXIT_USAGE, "unknown command 'publsh'; did you mean 'publish'?"},
      {{"verfy", dist}, EXIT_USAGE, "did you mean 'verify'?"},
      {{"resolve", dist, "vyl/portal", "16779303"}, EXIT_USAGE,
       "(in hex, 16779303 is 0x01000827); a file id is 0x and eight hex digits"},
      {{"resolve", dist, "vyl/portal"}, EXIT_USAGE, "give NAMESPACE:FILE_ID"},
      {{"sync", "http://127.0.0.1:9/"}, EXIT_USAGE,
       "mirrowpine-manifest: error: DEST is required (see 'mirrowpine-manifest sync --help')"},
      {{"resolve", dist, "vyl/portl", "0x01000827"}, EXIT_PROBLEMS,
       "no namespace vyl/portl in the distribution (it has: mirrowpine/core, vyl/cell, "
       "vyl/portal)"},
      {{"catalog", manifest, "--namespace", "vyl/portal"}, EXIT_BAD_INPUT,
       "not a catalog: it looks like a JSON document (a manifest?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.message);
    const auto run = run_tool(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
}

TEST_F(CommandLineTest, ScriptsGetVersionsKeysAndExitCodes) {
  for (const std::string spelling : {"--version", "version"}) {
    const auto run = run_tool({spelling});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.out, HasSubstr("mirrowpine-manifest 0."));
  }
  // A shard key text, and a file id in lower-case hex, name the same file.
  const auto by_key = run_tool({"resolve", dist_.string(), "vyl/portal:0x01000827"});
  const auto by_parts = run_tool({"resolve", dist_.string(), "vyl/portal", "0x0100082f"});
  EXPECT_EQ(by_key.exit_code, 0) << by_key.err;
  EXPECT_EQ(by_parts.exit_code, EXIT_PROBLEMS);  // 0x0100082F is not in the distribution
  EXPECT_THAT(by_parts.err, HasSubstr("no file vyl/portal:0x0100082F"));

  const auto same = run_tool({"diff", "--exit-code", dist_.string(), dist_.string()});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  fs::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, root_ / "src", fs::copy_options::recursive);
  write_file(root_ / "src/vyl/portal/0x01000827", "changed");
  const auto republished =
      run_tool({"publish", (root_ / "src").string(), (root_ / "changed").string()});
  ASSERT_EQ(republished.exit_code, 0) << republished.err;
  const auto differ =
      run_tool({"diff", "--exit-code", dist_.string(), (root_ / "changed").string()});
  EXPECT_EQ(differ.exit_code, EXIT_PROBLEMS) << differ.err;
}

}  // namespace
