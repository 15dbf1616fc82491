// The object-store tests' fixture.
#include "store_fixture.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "s3/s3_location.hpp"
#include "tool_runner.hpp"

namespace store_test {

namespace fs = std::filesystem;
namespace s3 = mirrowpine_manifest::tool::s3;
using tool_test::read_file;
using tool_test::run_tool;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "/usr/bin:/bin" : path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    if (::access((fs::path(rest.substr(0, colon)) / program).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return false;
}

void StorePushTest::SetUp() {
  if (!on_path("radosgw") || !on_path("ceph-mon") || !on_path("ceph-osd")) {
    GTEST_SKIP() << "the Ceph binaries are not installed; scripts/install-deps installs them";
  }
  std::ifstream env(store_folder() / "env.sh");
  ASSERT_TRUE(env) << "no object store in " << store_folder()
                   << ": ctest starts it (the s3_store fixture)";
  s3::ConfigSources sources;
  for (std::string line; std::getline(env, line);) {
    if (!line.starts_with("export ")) continue;
    const std::size_t equals = line.find('=');
    const std::string name = line.substr(7, equals - 7);
    const std::string value = line.substr(equals + 1);
    sources.environment[name] = value;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  secret_ = sources.environment["AWS_SECRET_ACCESS_KEY"];
  ::setenv("SOURCE_DATE_EPOCH", "1778094000", 1);
  auto config = s3::resolve_store_config(sources);
  ASSERT_TRUE(config) << config.error().describe();
  config_ = *config;
  client_.emplace(config_);

  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::ranges::transform(name, name.begin(), [](unsigned char c) {
    return std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
  });
  bucket_ = fmt::format("p{}-{}", ::getpid(), name.substr(0, 40));
  auto created = client_->create_bucket(bucket_);
  ASSERT_TRUE(created) << created.error().describe();
  store_ = "s3://" + bucket_ + "/releases";

  root_ = fs::path(MIRROWPINE_TEST_WORK) / name;
  fs::remove_all(root_);
  fs::create_directories(root_);
  src_ = root_ / "src";
  fs::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, src_, fs::copy_options::recursive);
}

void StorePushTest::TearDown() {
  if (!root_.empty()) fs::remove_all(root_);
}

void StorePushTest::publish(const fs::path& out, std::vector<std::string> options) {
  std::vector<std::string> args{"publish", src_.string(), out.string()};
  args.insert(args.end(), options.begin(), options.end());
  const auto run = run_tool(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

std::string StorePushTest::sync_out_and_verify(const std::string& origin, const std::string& name,
                                               std::vector<std::string> options) {
  const fs::path dest = root_ / name;
  fs::remove_all(dest);
  std::vector<std::string> args{"sync"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {origin, dest.string()});
  const auto synced = run_tool(args);
  EXPECT_EQ(synced.exit_code, 0) << synced.err;
  const auto verified = run_tool({"verify", dest.string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  return synced.exit_code == 0 ? read_file(dest / "manifest.json") : std::string();
}

bool StorePushTest::exists(const std::string& relative) {
  auto head = client_->head(bucket_, "releases/" + relative);
  return head.has_value();
}

}  // namespace store_test
