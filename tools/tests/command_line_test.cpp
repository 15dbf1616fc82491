// The command line as a person and a script meet it: messages that point at
// the fix, the version, exit codes a script can test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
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
using ::testing::Not;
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
  write_file(root_ / "boot.mwp", "boot archive bytes");
  write_file(root_ / "covers.txt", "vyl/portal:0x827\nvyl/portal:0x7\n");
  const std::string covers = (root_ / "covers.txt").string();
  const std::vector<Case> cases{
      {{"publish", "--format", "v1", "--boot", (root_ / "boot.mwp").string(), "--boot-covers",
        covers, MIRROWPINE_MANIFEST_EXAMPLE_SRC, (root_ / "v1").string()},
       EXIT_BAD_INPUT, covers + ": vyl/portal:0x00000827 names no file of the source tree"},
      {{"publsh"}, EXIT_USAGE, "unknown command 'publsh'; did you mean 'publish'?"},
      {{"verfy", dist}, EXIT_USAGE, "did you mean 'verify'?"},
      {{"sync", dist, "mirror", "--jbos", "2"}, EXIT_USAGE,
       "unknown option '--jbos'; did you mean '--jobs'? (see 'mirrowpine-manifest sync --help')"},
      {{"verify", "--quite", dist}, EXIT_USAGE, "did you mean '--quiet'?"},
      {{"resolve", dist, "vyl/portal", "16779303"}, EXIT_USAGE,
       "(in hex, 16779303 is 0x01000827); a file id is 0x and 1 to 8 hex digits in any case"},
      {{"resolve", dist, "vyl/portal", "0x001000827"}, EXIT_USAGE,
       "not a file id: 0x001000827; a file id is 0x and 1 to 8 hex digits"},
      {{"resolve", dist, "vyl/portal:0x"}, EXIT_USAGE, "a file id being 0x and 1 to 8 hex digits"},
      {{"resolve", dist, "vyl/portal"}, EXIT_USAGE, "give NAMESPACE:FILE_ID"},
      {{"resolve", "vyl/portal:0x01000827", dist}, EXIT_USAGE,
       "DIST vyl/portal:0x01000827 is a shard key: were DIST and KEY swapped? (resolve DIST KEY)"},
      {{"resolve", "vyl/portal", "0x01000827", dist}, EXIT_USAGE,
       "0x01000827 is a file id: was DIST given last? (resolve DIST NAMESPACE FILE_ID)"},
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

// show, probe, catalog and diff take a distribution and its history
// entries as well as a file; what does not name one is refused.
TEST_F(CommandLineTest, InspectionTakesADistributionOrAHistoryEntry) {
  fs::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, root_ / "src", fs::copy_options::recursive);
  write_file(root_ / "src/vyl/portal/0x01000827", "changed");
  ASSERT_EQ(run_tool({"publish", (root_ / "src").string(), dist_.string()}).exit_code, 0);
  const std::string dist = dist_.string();
  const std::string first = (dist_ / "manifests/00000001.json").string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // on standard output, or on standard error for a failure
  };
  const std::vector<Case> cases{
      {{"show", dist}, 0, "namespaces:     3"},
      {{"show", dist + "@1"}, 0, "namespaces:     3"},
      {{"show", first}, 0, "namespaces:     3"},
      {{"probe", dist}, 0, "2\n"},
      {{"probe", dist + "@2"}, 0, "2\n"},
      {{"catalog", dist, "vyl/portal"}, 0, "namespace vyl/portal: 3 entries"},
      {{"catalog", dist + "@1", "vyl/portal", "--json"}, 0, "\"file_id\":\"0x01000827\""},
      {{"diff", dist + "@1", dist}, 0, "0 added, 1 changed, 0 removed"},
      {{"diff", first, dist + "@2"}, 0, "0 added, 1 changed, 0 removed"},
      {{"diff", "--exit-code", dist + "@2", dist}, 0, "0 added, 0 changed, 0 removed"},
      {{"catalog", dist, "vyl/portl"}, EXIT_PROBLEMS,
       "no namespace vyl/portl in the distribution (it has: mirrowpine/core, vyl/cell, "
       "vyl/portal)"},
      {{"catalog", dist}, EXIT_USAGE, "give the namespace: catalog DIST NAMESPACE"},
      {{"catalog", dist, "vyl/portal", "--namespace", "vyl/cell"}, EXIT_USAGE,
       "NAMESPACE excludes --namespace"},
      {{"diff", dist + "@3", dist}, EXIT_BAD_INPUT, "manifests/00000003.json"},
      {{"show", dist + "@0"}, EXIT_USAGE, "no history entry 0: entries are numbered from 1"},
      {{"catalog", "ftp://host/dist", "vyl/portal"}, EXIT_USAGE,
       "only http://, https:// and s3:// URLs can be read"},
      {{"probe", "gs://bucket/dist@1"}, EXIT_USAGE, "only http://, https:// and s3:// URLs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto run = run_tool(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_THAT(c.exit_code == 0 ? run.out : run.err, HasSubstr(c.out));
  }
}

TEST_F(CommandLineTest, ScriptsGetVersionsKeysAndExitCodes) {
  for (const std::string spelling : {"--version", "version"}) {
    const auto run = run_tool({spelling});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.out, HasSubstr("mirrowpine-manifest 0."));
  }
  // A file id of fewer than eight digits, in any case, names the same file;
  // global options go before or after the command.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"resolve", dist_.string(), "vyl/portal", "0x1000827", "-q"},
        {"-q", "resolve", dist_.string(), "vyl/portal:0X1000827"}}) {
    const auto run = run_tool(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("size:   33"));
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

// publish says what changed, prune what it removes (or would), sync a line
// per object only when asked twice.
TEST_F(CommandLineTest, VerboseSaysWhatChanges) {
  fs::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, root_ / "src", fs::copy_options::recursive);
  write_file(root_ / "src/vyl/portal/0x01000827", "changed");
  fs::remove(root_ / "src/vyl/cell/0xA9B4FFFF");
  const auto republished = run_tool({"publish", "-v", (root_ / "src").string(), dist_.string()});
  ASSERT_EQ(republished.exit_code, 0) << republished.err;
  EXPECT_THAT(republished.out, HasSubstr("changed  vyl/portal:0x01000827"));
  EXPECT_THAT(republished.out, HasSubstr("removed  vyl/cell:0xA9B4FFFF"));
  EXPECT_THAT(republished.out, HasSubstr("0 added, 1 changed, 5 unchanged, 1 removed; "));

  const fs::path history = dist_ / "manifests/00000001.json";
  const auto dry = run_tool({"prune", "--dry-run", "--keep", "0", dist_.string()});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("would remove manifests/00000001.json"));
  EXPECT_TRUE(fs::exists(history));
  const auto pruned = run_tool({"prune", "--keep", "0", dist_.string(), "--verbose"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_THAT(pruned.out, HasSubstr("removing manifests/00000001.json"));
  EXPECT_FALSE(fs::exists(history));

  const auto once = run_tool({"sync", "-v", dist_.string(), (root_ / "once").string()});
  ASSERT_EQ(once.exit_code, 0) << once.err;
  EXPECT_THAT(once.err, Not(HasSubstr("fetching ")));
  const auto twice = run_tool({"sync", "-vv", dist_.string(), (root_ / "twice").string()});
  ASSERT_EQ(twice.exit_code, 0) << twice.err;
  EXPECT_THAT(twice.err, HasSubstr("fetching "));
}

// The lines of a --help text's section, from its heading to the blank line
// that ends it.
std::vector<std::string> help_section(const std::string& help, const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream in(help.substr(std::min(help.find(heading + ":\n"), help.size())));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty()) lines.push_back(line);
  return lines;
}

// Every command's --help shows a positional by its name alone, the way its
// usage line does: "PLACE REQUIRED", never "PLACE PLACE REQUIRED" nor a
// type ("DIST DIR") that an argument taking a URL too would belie.
TEST(CommandLineHelpTest, PositionalsShowTheirNameOnce) {
  const auto help = run_tool({"--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  const std::vector<std::string> commands = help_section(help.out, "Subcommands");
  ASSERT_FALSE(commands.empty());
  for (const std::string& entry : commands) {
    const std::string command = entry.substr(2, entry.find(' ', 2) - 2);
    SCOPED_TRACE(command);
    const auto command_help = run_tool({command, "--help"});
    ASSERT_EQ(command_help.exit_code, 0) << command_help.err;
    for (const std::string& line : help_section(command_help.out, "Positionals")) {
      if (!line.starts_with("  ") || line[2] == ' ') continue;  // a description's own line
      // The name and what follows it, up to the description's column.
      std::istringstream label(line.substr(2, line.find("  ", 2) - 2));
      std::string name;
      std::string next;
      label >> name >> next;
      EXPECT_THAT(next, ::testing::AnyOf("", "REQUIRED", "Excludes:")) << line;
    }
  }
}

// help COMMAND prints what COMMAND --help prints, help alone the tool's
// --help, and a command that does not exist is a usage error.
TEST(CommandLineHelpTest, HelpCommandGivesEachCommandsHelp) {
  for (const std::string command : {"sync", "prune", "verify"}) {
    SCOPED_TRACE(command);
    const auto asked = run_tool({"help", command});
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_EQ(asked.out, run_tool({command, "--help"}).out);
  }
  EXPECT_EQ(run_tool({"help"}).out, run_tool({"--help"}).out);
  const auto unknown = run_tool({"help", "synk"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_THAT(unknown.err, ::testing::HasSubstr("no command 'synk'"));
}

}  // namespace
