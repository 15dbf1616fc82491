// Reaching the real gateway the AWS tools' way: keys from a profile's
// credential_process, the endpoint, profile and region as flags or as the
// library's StoreSettings, AWS_DEFAULT_PROFILE, virtual-host addressing
// asked for by the profile, and errors that name the host and the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mirrowpine_manifest/distribution/sync.hpp>
#include <string>

#include "s3/lease.hpp"
#include "s3/s3_location.hpp"
#include "store_fixture.hpp"
#include "tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = mirrowpine_manifest::distribution;
using ::testing::HasSubstr;
using ::testing::Not;
using store_test::StorePushTest;
using tool_test::run_tool;
using tool_test::write_file;

class StoreSettingsTest : public StorePushTest {
 protected:
  // The store's keys only through a profile's credential_process in a
  // config file of the test's own; nothing in the environment.
  void SetUp() override {
    StorePushTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    endpoint_ = config_.endpoint;
    port_ = endpoint_.substr(endpoint_.rfind(':') + 1);
    const fs::path keys = root_ / "keys.sh";
    write_file(keys, "#!/bin/sh\nprintf '{\"Version\": 1, \"AccessKeyId\": \"%s\", "
                     "\"SecretAccessKey\": \"%s\"}' \"$1\" \"$2\"\n");
    ::chmod(keys.c_str(), 0700);
    const std::string process =
        "credential_process = " + keys.string() + " " + config_.credentials.access_key_id + " '" +
        config_.credentials.secret_access_key + "'\n";
    write_file(root_ / "config", "[profile store]\n" + process + "[profile vhost]\n" + process +
                                     "s3 =\n  addressing_style = virtual\n");
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                             "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_REGION",
                             "AWS_DEFAULT_REGION", "AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) {
      ::unsetenv(name);
    }
    ::setenv("AWS_CONFIG_FILE", (root_ / "config").c_str(), 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/dev/null", 1);
  }

  std::string endpoint_;  // http://127.0.0.1:PORT
  std::string port_;
};

TEST_F(StoreSettingsTest, FlagsProfilesAndCredentialProcess) {
  const fs::path out = root_ / "out";
  publish(out);
  const auto pushed = run_tool({"sync", "--profile", "store", "--endpoint-url", endpoint_,
                                "--region", "us-east-1", out.string(), store_});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;

  // A client through AWS_DEFAULT_PROFILE, whose profile asks for virtual
  // hosts: bucket.localhost, which the gateway takes as its own name.
  ::setenv("AWS_DEFAULT_PROFILE", "vhost", 1);
  sync_out_and_verify(store_, "client", {"--endpoint-url", "http://localhost:" + port_});
  // At 127.0.0.1 the bucket's virtual host does not resolve, and the error
  // names it.
  const auto unreachable = run_tool({"sync", "--retries", "0", "--endpoint-url", endpoint_,
                                     store_, (root_ / "nowhere").string()});
  EXPECT_EQ(unreachable.exit_code, 3);
  EXPECT_THAT(unreachable.err, HasSubstr("(" + bucket_ + ".127.0.0.1:" + port_ + ")"));
  // The flag over the profile: path-style at 127.0.0.1 works.
  sync_out_and_verify(store_, "path-client",
                      {"--endpoint-url", endpoint_, "--addressing-style", "path"});
  // verify takes the same flags: the store itself checked through the profile.
  const auto verified = run_tool({"verify", "--profile", "store", "--endpoint-url", endpoint_,
                                  "--addressing-style", "path", store_});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;

  // No keys anywhere: the error names the files looked in, /dev/null among them.
  ::unsetenv("AWS_DEFAULT_PROFILE");
  const auto no_keys =
      run_tool({"sync", "--endpoint-url", endpoint_, store_, (root_ / "none").string()});
  EXPECT_EQ(no_keys.exit_code, 3);
  EXPECT_THAT(no_keys.err, HasSubstr("/dev/null"));
  EXPECT_THAT(no_keys.err, Not(HasSubstr("Operation not supported")));
}

TEST_F(StoreSettingsTest, TheLibrarysOptionsCarryTheSameSettings) {
  const fs::path out = root_ / "out";
  publish(out);
  md::SyncOptions push;
  push.origin = out.string();
  push.dest = store_;
  push.store = {.profile = "vhost", .endpoint_url = "http://localhost:" + port_};
  auto pushed = md::sync(push);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(pushed->objects_fetched, 6u);

  md::SyncOptions client;
  client.origin = store_;
  client.dest = (root_ / "client").string();
  client.store = {.profile = "store", .endpoint_url = endpoint_,
                  .addressing = md::StoreSettings::Addressing::path};
  auto synced = md::sync(client);
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_EQ(synced->files, 7u);
  // Without them the library finds no keys, and says where it looked.
  client.store = {};
  auto refused = md::sync(client);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("no S3 credentials"));
}

}  // namespace

namespace {

// prune --dry-run of a store lists what a prune would remove, counts it,
// and removes nothing; the prune after it removes exactly that.
TEST_F(StorePushTest, PruneDryRunOfAStoreListsAndKeeps) {
  const fs::path out = root_ / "out";
  for (int release = 1; release <= 3; ++release) {
    write_file(src_ / "vyl/cell/0xA9B60000", "release " + std::to_string(release));
    publish(out);
    ASSERT_EQ(run_tool({"sync", out.string(), store_}).exit_code, 0);
  }
  const auto dry = run_tool({"prune", "--dry-run", store_, "--keep", "0"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("would remove manifests/00000001.json\n"));
  EXPECT_THAT(dry.out, HasSubstr("prune of " + store_ +
                                 " would remove 2 history manifests and 8 files\n"));
  EXPECT_TRUE(exists("manifests/00000001.json"));
  EXPECT_FALSE(exists(".mirrowpine/lease"));
  const auto pruned = run_tool({"prune", store_, "--keep", "0"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "pruned " + store_ + ": 2 history manifests and 8 files removed\n");
  EXPECT_FALSE(exists("manifests/00000001.json"));
  EXPECT_EQ(run_tool({"verify", store_}).exit_code, 0);
}

}  // namespace

namespace {

// The HTTP status curl gets for `url`, anonymously or signed with the
// store's keys; with `body`, a PUT of that file.
std::string curl_status(const std::string& url, const std::string& keys = {},
                        const std::string& body = {}) {
  std::string command = "curl -s -o /dev/null -w '%{http_code}'";
  if (!keys.empty()) {
    command += " --aws-sigv4 aws:amz:us-east-1:s3 -u '" + keys + "'";
    command += " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD'";
  }
  if (!body.empty()) command += " -X PUT --data-binary @'" + body + "'";
  command += " '" + url + "'";
  std::string status;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char text[16] = {};
    if (std::fgets(text, sizeof text, pipe) != nullptr) status = text;
    ::pclose(pipe);
  }
  return status;
}

// The bucket policy examples/object-store gives for a public distribution:
// anyone reads the distribution, nobody but the publisher its state folder
// (the lease names the host and pid of a push), and pushes go on.
TEST_F(StorePushTest, PublicReadPolicyHidesTheState) {
  const fs::path out = root_ / "out";
  publish(out);
  ASSERT_EQ(run_tool({"sync", out.string(), store_}).exit_code, 0);
  std::ifstream in(fs::path(MIRROWPINE_MANIFEST_EXAMPLE_SRC).parent_path() / "object-store" /
                   "public-read-policy.json");
  std::string policy{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(policy.empty());
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"BUCKET", bucket_}, {"PREFIX", "releases"},
           {"PUBLISHER_ARN", "arn:aws:iam:::user/mirrowpine-test"}}) {
    for (std::size_t at; (at = policy.find(from)) != std::string::npos;)
      policy.replace(at, from.size(), to);
  }
  write_file(root_ / "policy.json", policy);
  const std::string keys = config_.credentials.access_key_id + ":" + secret_;
  const std::string bucket_url = config_.endpoint + "/" + bucket_;
  ASSERT_EQ(curl_status(bucket_url + "?policy=", keys, (root_ / "policy.json").string()), "204");

  auto location = mirrowpine_manifest::tool::s3::parse_location(store_);
  ASSERT_TRUE(location);
  auto held = mirrowpine_manifest::tool::s3::Lease::acquire(
      config_, {}, *location, {.lifetime = std::chrono::seconds(60)});
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(curl_status(bucket_url + "/releases/manifest.json"), "200");
  EXPECT_EQ(curl_status(bucket_url + "/releases/.mirrowpine/lease"), "403");
  EXPECT_EQ(curl_status(bucket_url + "/releases/.mirrowpine/lease", keys), "200");
  ASSERT_TRUE((*held)->release());

  write_file(src_ / "vyl/cell/0xA9B60000", "a release under the policy");
  publish(out);
  const auto pushed = run_tool({"sync", out.string(), store_});
  EXPECT_EQ(pushed.exit_code, 0) << pushed.err;
  // A client reads it without keys, as through a public CDN.
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  sync_out_and_verify(bucket_url + "/releases/", "anonymous");

  // History entries are never rewritten: stored as immutable.
  auto entry = client_->head(bucket_, "releases/manifests/00000002.json");
  ASSERT_TRUE(entry);
  EXPECT_THAT(entry->cache_control, HasSubstr("immutable"));
}

}  // namespace
