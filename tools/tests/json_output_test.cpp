// The JSON of every command that takes --json: one document, parsed by
// Python's json module as a script's reader would; with --json-lines one
// typed object per line, a summary last; and the kinds, places and keys
// that verify gives its problems and notes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/tool_error.hpp"
#include "tool_runner.hpp"

namespace {

using mirrowpine_manifest::tool::EXIT_PROBLEMS;
using mirrowpine_manifest::tool::EXIT_USAGE;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::write_file;

const std::vector<std::string> KEY_NAMED{"--shard-template",
                                         "shards/{namespace_slug}/{file_id_hex}.bin"};

// Reads standard input as the form named by its argument and fails (exit
// status 1) unless it is one JSON object ("document"), or lines that are
// each an object with a "type", the last of type "summary" ("lines").
const char* const CHECKER = R"(import json, sys
text = sys.stdin.read()
assert text.endswith('\n'), 'no newline at the end'
if sys.argv[1] == 'document':
    assert isinstance(json.loads(text), dict), 'not an object'
else:
    lines = [json.loads(line) for line in text.splitlines()]
    assert all(isinstance(line, dict) and 'type' in line for line in lines), 'a line without type'
    assert lines[-1]['type'] == 'summary', 'no summary last'
)";

// Reads standard error as a failed command's under --json: one line, one
// object {"error": {...}} whose kind and exit_code are the arguments.
const char* const ERROR_CHECKER = R"(import json, sys
text = sys.stdin.read()
assert text.endswith('\n') and text.count('\n') == 1, 'not one line'
error = json.loads(text)['error']
assert error['kind'] == sys.argv[1], error
assert error['exit_code'] == int(sys.argv[2]), error
assert error['message'] and isinstance(error['options'], list), error
)";

class JsonOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SOURCE_DATE_EPOCH", "1778094000", 1);
    std::string pattern = (fs::temp_directory_path() / "json_output_test_XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    src_ = root_ / "src";
    fs::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, src_, fs::copy_options::recursive);
    write_file(root_ / "check.py", CHECKER);
    write_file(root_ / "check_error.py", ERROR_CHECKER);
  }
  void TearDown() override { fs::remove_all(root_); }

  void publish(const fs::path& out, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"publish", src_.string(), out.string()};
    args.insert(args.end(), KEY_NAMED.begin(), KEY_NAMED.end());
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(run_tool(args).exit_code, 0);
  }

  // The checker's verdict on `text` in `form`: empty when it passes.
  std::string check(const std::string& text, const std::string& form) const {
    write_file(root_ / "output", text);
    const std::string command = std::string(MIRROWPINE_PYTHON3) + " " +
                                (root_ / "check.py").string() + " " + form + " < " +
                                (root_ / "output").string() + " 2>/dev/null";
    return std::system(command.c_str()) == 0 ? "" : "not " + form + ":\n" + text;
  }

  // The error checker's verdict on `text`: empty when it passes.
  std::string check_error(const std::string& text, const std::string& kind, int exit_code) const {
    write_file(root_ / "error", text);
    const std::string command = std::string(MIRROWPINE_PYTHON3) + " " +
                                (root_ / "check_error.py").string() + " " + kind + " " +
                                std::to_string(exit_code) + " < " + (root_ / "error").string() +
                                " 2>/dev/null";
    return std::system(command.c_str()) == 0 ? "" : "not a " + kind + " error:\n" + text;
  }

  fs::path root_;
  fs::path src_;
};

// With --json or --json-lines an error is a JSON document on standard error
// with its kind and exit code: a refused command line, a place that cannot
// be read, a missing file, a signature refused.
TEST_F(JsonOutputTest, ErrorsAreJsonToo) {
  publish(root_ / "dist");
  const std::string dist = (root_ / "dist").string();
  struct Case {
    std::vector<std::string> args;
    std::string kind;
    int exit_code;
  };
  for (const Case& c : std::vector<Case>{
           {{"verify", "--json", "--bogus", dist}, "invalid_argument", 2},
           {{"--json-lines", "frobnicate"}, "invalid_argument", 2},
           {{"verify", "--json", (root_ / "absent").string()}, "bad_input", 3},
           {{"resolve", "--json", dist, "vyl/portal", "0x0BADF00D"}, "not_found", 1},
           {{"sync", "--json-lines", "--trusted-key", (root_ / "none.pub").string(), dist,
             (root_ / "mirror").string()}, "bad_input", 3}}) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto run = run_tool(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(check_error(run.err, c.kind, c.exit_code), "");
  }
  // Without --json the same error is text.
  EXPECT_THAT(run_tool({"verify", (root_ / "absent").string()}).err,
              HasSubstr("mirrowpine-manifest: error: "));
}

TEST_F(JsonOutputTest, EveryCommandPrintsOneDocumentOrTypedLines) {
  const fs::path old_dist = root_ / "old";
  const fs::path dist = root_ / "dist";
  publish(old_dist);
  publish(dist);
  write_file(src_ / "vyl/portal/0x01000827", "the next release");
  fs::remove(src_ / "vyl/cell/0xA9B4FFFF");
  publish(dist);
  // A copy with a problem and a note, so that both lists have elements.
  const fs::path bad = root_ / "bad";
  fs::copy(dist, bad, fs::copy_options::recursive);
  fs::remove(bad / "shards/vyl-portal/0x01000828.bin");
  write_file(bad / "stray.bin", "stray");

  struct Case {
    std::vector<std::string> args;
    bool lines;  // the command takes --json-lines too
  };
  const std::string manifest = (dist / "manifest.json").string();
  const std::vector<Case> cases{
      {{"publish", src_.string(), (root_ / "fresh").string()}, true},
      {{"probe", manifest}, false},
      {{"show", manifest}, false},
      {{"catalog", dist.string(), "vyl/portal"}, true},
      {{"catalog", (dist / "manifest/vyl-portal.bin").string(), "--namespace", "vyl/portal"}, true},
      {{"resolve", dist.string(), "vyl/portal:0x01000827"}, false},
      {{"verify", dist.string()}, true},
      {{"verify", bad.string()}, true},
      {{"diff", old_dist.string(), dist.string()}, true},
      {{"diff", dist.string() + "@1", dist.string()}, true},
      {{"sync", "--dry-run", dist.string(), (root_ / "mirror").string()}, true},
      {{"sync", dist.string(), (root_ / "mirror").string()}, true},
      {{"prune", "--dry-run", "--keep", "0", dist.string()}, true},
      {{"prune", "--keep", "0", dist.string()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, "--json");
    const auto document = run_tool(args);
    EXPECT_TRUE(document.exit_code == 0 || document.exit_code == EXIT_PROBLEMS) << document.err;
    EXPECT_EQ(check(document.out, "document"), "");
    if (!c.lines) continue;
    args.insert(args.begin() + 1, "--json-lines");
    EXPECT_EQ(run_tool(args).exit_code, EXIT_USAGE);  // one form or the other
    args.erase(args.begin() + 2);
    const auto lines = run_tool(args);
    EXPECT_TRUE(lines.exit_code == 0 || lines.exit_code == EXIT_PROBLEMS) << lines.err;
    EXPECT_EQ(check(lines.out, "lines"), "");
  }
}

// A list is written an element a line, between the document's other members;
// with --json-lines each element is a line of its own type and the summary
// counts the list.
TEST_F(JsonOutputTest, ListsAreArraysOfTheDocumentOrLinesOfTheirType) {
  const fs::path dist = root_ / "dist";
  const std::string key = (root_ / "release").string();
  ASSERT_EQ(run_tool({"keygen", key}).exit_code, 0);
  publish(dist, {"--sign", key});
  const std::string catalog = (dist / "manifest/vyl-portal.bin").string();
  const auto document = run_tool({"catalog", "--json", catalog, "--namespace", "vyl/portal"});
  ASSERT_EQ(document.exit_code, 0) << document.err;
  EXPECT_THAT(document.out, testing::MatchesRegex(R"(\{"namespace":"vyl/portal","entries":\[)"
                                                  R"((
  \{"file_id":"0x[0-9A-F]{8}","sha256_truncated":"[0-9a-f]{32}","size":[0-9]+\},?){3})"
                                                  "\n\\]\\}\n"));
  const auto lines = run_tool({"catalog", "--json-lines", catalog, "--namespace", "vyl/portal"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  EXPECT_THAT(lines.out, HasSubstr("{\"type\":\"entry\",\"file_id\":\"0x01000827\","));
  EXPECT_TRUE(lines.out.ends_with("{\"type\":\"summary\",\"namespace\":\"vyl/portal\","
                                  "\"entries\":3}\n"))
      << lines.out;

  // Lists with no element are empty arrays, not left out; the signature is
  // an object member before them, or a line of its own.
  const auto verified = run_tool({"verify", "--json", "--trusted-key", key + ".pub", dist.string()});
  ASSERT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_THAT(verified.out, testing::MatchesRegex(R"(\{"signature":\{"key_id":"[0-9a-f]{16}",)"
                                                  R"("expires":"[-0-9T:]+Z"\},"problems":\[\],)"
                                                  R"("notes":\[\],"manifest":.*\})" "\n"));
  const auto signed_lines =
      run_tool({"verify", "--json-lines", "--trusted-key", key + ".pub", dist.string()});
  EXPECT_TRUE(signed_lines.out.starts_with("{\"type\":\"signature\",\"key_id\":\""))
      << signed_lines.out;
}

// Each problem and note names its kind, the file in the folder and, for an
// object, the key of the file that uses it.
TEST_F(JsonOutputTest, VerifyGivesEachProblemItsKindPathAndKey) {
  const fs::path dist = root_ / "dist";
  publish(dist);
  const std::string portal = "shards/vyl-portal/0x01000827.bin";
  std::string flipped = read_file(dist / portal);
  flipped[0] ^= 0x01;
  write_file(dist / portal, flipped);
  write_file(dist / "shards/mirrowpine-core/0x00000001.bin", "longer than the original payload");
  fs::remove(dist / "shards/mirrowpine-core/0x00000002.bin");
  fs::remove(dist / "shards/vyl-cell/0xA9B5FFFF.bin");
  fs::create_directory(dist / "shards/vyl-cell/0xA9B5FFFF.bin");  // there, but no file to read
  write_file(dist / "shards/.a.bin.tmp-1234-5", "left by a kill");

  struct Expected {
    std::string list;
    std::string kind;
    std::string path;  // relative to the folder; empty for the folder itself
    std::string key;
  };
  const std::vector<Expected> expected{
      {"problem", "size_mismatch", "shards/mirrowpine-core/0x00000001.bin",
       "mirrowpine/core:0x00000001"},
      {"problem", "missing", "shards/mirrowpine-core/0x00000002.bin", "mirrowpine/core:0x00000002"},
      {"problem", "unreadable", "shards/vyl-cell/0xA9B5FFFF.bin", "vyl/cell:0xA9B5FFFF"},
      {"problem", "digest_mismatch", portal, "vyl/portal:0x01000827"},
      {"note", "temporary_files", "", ""},
  };
  const auto expect_findings = [&](const std::vector<Expected>& findings, const std::string& end) {
    const auto run = run_tool({"verify", "--json-lines", dist.string()});
    EXPECT_EQ(run.exit_code, EXIT_PROBLEMS) << run.err;
    for (const Expected& e : findings) {
      SCOPED_TRACE(e.kind + " " + e.path);
      const std::string path = e.path.empty() ? dist.string() : (dist / e.path).string();
      std::string members = "{\"type\":\"" + e.list + "\",\"kind\":\"" + e.kind +
                            "\",\"path\":\"" + path + "\"";
      if (!e.key.empty()) members += ",\"key\":\"" + e.key + "\"";
      // A problem's message begins with its path; a note's names the files.
      members += ",\"message\":\"";
      EXPECT_THAT(run.out, HasSubstr(e.list == "problem" ? members + path : members));
    }
    EXPECT_TRUE(run.out.ends_with(end)) << run.out;
  };
  expect_findings(expected, ",\"problems\":4,\"notes\":1}\n");
  // A catalog gone and one damaged: their namespaces' files go unchecked,
  // and the folder's references are unknown, so nothing is noted as stray.
  fs::remove(dist / "manifest/vyl-portal.bin");
  std::string catalog = read_file(dist / "manifest/vyl-cell.bin");
  catalog[20] ^= 0x01;
  write_file(dist / "manifest/vyl-cell.bin", catalog);
  expect_findings({{"problem", "missing", "manifest/vyl-portal.bin", ""},
                   {"problem", "bad_catalog", "manifest/vyl-cell.bin", ""}},
                  ",\"problems\":4,\"notes\":0}\n");
}

}  // namespace
