// A test's own work folder with a copy of the example source tree, a
// folder `served_` that nginx serves, a mirror folder `dest_`, and
// publishing: the start of every test that serves a distribution to the
// built tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "servers.hpp"
#include "tool_runner.hpp"

class ServedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SOURCE_DATE_EPOCH", "1778094000", 1);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::path(MIRROWPINE_TEST_WORK) / test->test_suite_name() / test->name();
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    src_ = root_ / "src";
    std::filesystem::copy(MIRROWPINE_MANIFEST_EXAMPLE_SRC, src_,
                          std::filesystem::copy_options::recursive);
    served_ = root_ / "served";
    dest_ = root_ / "dest";
    std::filesystem::create_directories(served_);
    nginx_.emplace(served_, root_ / "nginx");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Publishes the source tree into `out`.
  void publish(const std::filesystem::path& out, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"publish", src_.string(), out.string()};
    args.insert(args.end(), options.begin(), options.end());
    const auto run = tool_test::run_tool(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  // The same as of `generated_at`.
  void publish(const std::filesystem::path& out, const std::string& generated_at,
               std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--generated-at", generated_at});
    publish(out, options);
  }

  std::filesystem::path root_;
  std::filesystem::path src_;
  std::filesystem::path served_;
  std::filesystem::path dest_;
  std::optional<test_servers::Nginx> nginx_;
};
