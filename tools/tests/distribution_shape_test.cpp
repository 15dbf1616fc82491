// Distributions written by hand to mislead a reader: a namespace listed
// twice, repeated file ids, catalogs shared by several namespaces, a catalog
// format that differs from the manifest's, and sizes whose sum does not fit
// 64 bits.  verify reports each as a problem, diff compares what a client
// would really find, and memory stays bounded by one catalog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mirrowpine_manifest/catalog.hpp>
#include <mirrowpine_manifest/digest.hpp>
#include <string>
#include <vector>

#include "base/tool_error.hpp"
#include "tool_runner.hpp"

namespace {

using mirrowpine_manifest::tool::EXIT_PROBLEMS;

namespace fs = std::filesystem;
namespace mm = mirrowpine_manifest;
using ::testing::HasSubstr;
using tool_test::run_tool;
using tool_test::write_file;

struct ManifestShape {
  std::vector<std::string> namespaces;
  std::string catalog_template = "manifest/{namespace_slug}.bin";
  int catalog_version = 1;
  std::string shard_template = "shards/{sha256}.bin";
};

std::string manifest_text(const ManifestShape& shape) {
  std::string namespaces;
  for (const std::string& name : shape.namespaces)
    namespaces += (namespaces.empty() ? "\"" : ",\"") + name + "\"";
  return "{\"version\":2,\"generated_at\":\"2026-05-04T19:00:00Z\",\"source\":{\"portal_dat_"
         "iteration\":0,\"cell_dat_iteration\":0,\"local_dat_iteration\":0},\"boot_pack\":{"
         "\"url\":\"\",\"size\":0,\"sha256\":\"\"},\"catalog_version\":" +
         std::to_string(shape.catalog_version) + ",\"namespaces\":[" + namespaces +
         "],\"shard_url_template\":\"" + shape.shard_template + "\",\"catalog_url_template\":\"" +
         shape.catalog_template + "\"}";
}

mm::CatalogEntry entry_for(std::uint32_t file_id, const std::string& content) {
  mm::CatalogEntry entry{file_id, {}, content.size()};
  const mm::Sha256Digest digest = mm::sha256(
      {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  std::copy_n(digest.begin(), entry.sha256_truncated.size(), entry.sha256_truncated.begin());
  return entry;
}

void write_catalog(const fs::path& path, std::vector<mm::CatalogEntry> entries) {
  mm::NamespaceCatalog catalog{"", 0, std::move(entries)};
  std::vector<std::uint8_t> bytes;
  (void)catalog.write_to(bytes);
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

// Stores `content` where "shards/{sha256}.bin" puts it.
void write_object(const fs::path& dist, const std::string& content) {
  const std::string digest = mm::sha256_hex(content).substr(0, 32);
  write_file(dist / ("shards/" + digest + ".bin"), content);
}

class DistributionShapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "shape_test_XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    dist_ = root_ / "dist";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path dist_;
};

TEST_F(DistributionShapeTest, RepeatsAreProblemsAndDiffCountsWhatAClientFinds) {
  for (const std::string content : {"one", "two", "three"}) write_object(dist_, content);
  write_file(dist_ / "manifest.json", manifest_text({.namespaces = {"a/b", "c", "a/b"}}));
  write_catalog(dist_ / "manifest/a-b.bin",
                {entry_for(1, "one"), entry_for(1, "two"), entry_for(2, "three")});
  write_catalog(dist_ / "manifest/c.bin", {entry_for(7, "one")});

  const auto verify = run_tool({"verify", dist_.string()});
  EXPECT_EQ(verify.exit_code, EXIT_PROBLEMS);
  EXPECT_THAT(verify.err, HasSubstr("namespace a/b is listed more than once"));
  EXPECT_THAT(verify.err, HasSubstr("file id 0x00000001 is listed more than once"));
  EXPECT_THAT(verify.out, HasSubstr("2 catalogs, 3 files, 3 objects read, 2 problems"));

  const auto diff = run_tool({"diff", dist_.string(), dist_.string()});
  EXPECT_EQ(diff.exit_code, 0) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr("0 added, 0 changed, 0 removed"));
  EXPECT_THAT(diff.out, HasSubstr("a client fetches 0 objects (0 bytes), 2 catalogs"));
}

TEST_F(DistributionShapeTest, CatalogFormatMustMatchTheManifest) {
  write_object(dist_, "one");
  write_file(dist_ / "manifest.json", manifest_text({.namespaces = {"a"}, .catalog_version = 2}));
  write_catalog(dist_ / "manifest/a.bin", {entry_for(1, "one")});
  const auto verify = run_tool({"verify", dist_.string()});
  EXPECT_EQ(verify.exit_code, EXIT_PROBLEMS);
  EXPECT_THAT(verify.err, HasSubstr("catalog format version 1, but the manifest says 2"));
}

TEST_F(DistributionShapeTest, ByteTotalsDoNotWrap) {
  const fs::path old_dist = root_ / "old";
  write_file(old_dist / "manifest.json", manifest_text({.namespaces = {"a"}}));
  write_catalog(old_dist / "manifest/a.bin", {});
  write_file(dist_ / "manifest.json", manifest_text({.namespaces = {"a"}}));
  const std::uint64_t half = std::uint64_t{1} << 63;
  mm::CatalogEntry first = entry_for(1, "one");
  mm::CatalogEntry second = entry_for(2, "two");
  first.size = second.size = half;
  write_catalog(dist_ / "manifest/a.bin", {first, second});

  const auto diff = run_tool({"diff", old_dist.string(), dist_.string()});
  EXPECT_EQ(diff.exit_code, 0) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr("a client fetches 2 objects (18446744073709551616 bytes)"));
}

// Many namespaces whose catalog URLs all lead to one large catalog: it is
// read once, and the sharing is a problem.
TEST_F(DistributionShapeTest, ACatalogSharedByManyNamespacesIsReadOnce) {
#ifdef TOOL_UNDER_ASAN
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
  constexpr std::uint32_t ENTRIES = 100'000;
  write_object(dist_, "same");
  std::vector<mm::CatalogEntry> entries;
  for (std::uint32_t id = 0; id < ENTRIES; ++id) entries.push_back(entry_for(id, "same"));
  write_catalog(dist_ / "manifest/all.bin", std::move(entries));
  ManifestShape shape{.namespaces = {}, .catalog_template = "manifest/all.bin"};
  for (int n = 0; n < 200; ++n) shape.namespaces.push_back("ns" + std::to_string(n));
  write_file(dist_ / "manifest.json", manifest_text(shape));

  const std::uint64_t limit = std::uint64_t{1} << 30;
  const auto verify = run_tool({"verify", dist_.string()}, limit);
  EXPECT_EQ(verify.exit_code, EXIT_PROBLEMS) << verify.err;
  EXPECT_THAT(verify.err, HasSubstr("namespaces ns0 and ns1 share the catalog URL"));
  EXPECT_THAT(verify.out, HasSubstr("1 catalog, 100000 files, 1 object read, 199 problems"));
  const auto diff = run_tool({"diff", dist_.string(), dist_.string()}, limit);
  EXPECT_EQ(diff.exit_code, 0) << diff.err;
}

}  // namespace
