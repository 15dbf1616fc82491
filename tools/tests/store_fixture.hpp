// The fixture of the tests that run the tool against the real object store
// the s3_store fixture starts (a RADOS Gateway on 127.0.0.1): the store's
// AWS_* settings in the environment the tool inherits, a bucket of the
// test's own, a copy of the example tree to publish, and the client road
// (sync out of an origin, then verify) as one call.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "s3/client.hpp"

namespace store_test {

// True when `program` is an executable in PATH.
bool on_path(const std::string& program);

class StorePushTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The folder of the store the test uses (scripts/object-store's): the
  // s3_store fixture's, unless a test starts one of its own.
  virtual std::filesystem::path store_folder() const { return MIRROWPINE_S3_STORE; }

  // Publishes the test's source tree into `out`, which must succeed.
  void publish(const std::filesystem::path& out, std::vector<std::string> options = {});

  // The distribution at `origin` synced into a fresh folder, which must
  // verify; its manifest.
  std::string sync_out_and_verify(const std::string& origin, const std::string& name,
                                  std::vector<std::string> options = {});

  // Whether the store holds `relative` under the test's prefix.
  bool exists(const std::string& relative);

  mirrowpine_manifest::tool::s3::StoreConfig config_;
  std::optional<mirrowpine_manifest::tool::s3::Client> client_;
  std::string bucket_;
  std::string store_;  // s3://BUCKET/releases
  std::string secret_;
  std::filesystem::path root_;
  std::filesystem::path src_;
};

}  // namespace store_test
