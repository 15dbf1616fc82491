// The library's read calls in process, against nginx: a place is a folder,
// an origin, an entry of either's history or a file, each read alike; the
// catalog of a namespace is found through the manifest and, under a
// trusted key, checked against its pin.
#include <gtest/gtest.h>

#include <fstream>
#include <mirrowpine_manifest/distribution.hpp>
#include <string>
#include <variant>
#include <vector>

#include "served_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = mirrowpine_manifest::distribution;
namespace mm = mirrowpine_manifest;
using tool_test::read_file;
using tool_test::write_file;

// Folds a failed read into the returned text, so a comparison with an expected timestamp fails and
// prints the error message rather than reading a value that is not there.
std::string generated_at(const md::Result<mm::AnyManifest>& manifest) {
  if (!manifest) return "error: " + manifest.error().message;
  // The generic lambda serves whichever manifest version the variant holds, which requires a
  // generated_at member in each alternative.
  return std::visit([](const auto& record) { return record.generated_at; }, *manifest);
}

// A failed read gives the same empty list as a catalog without entries, so a caller that expects 3
// or 4 ids also fails on an error.
std::vector<std::uint32_t> file_ids(const md::Result<mm::NamespaceCatalog>& catalog) {
  std::vector<std::uint32_t> ids;
  if (catalog) {
    for (const mm::CatalogEntry& entry : catalog->entries) ids.push_back(entry.file_id);
  }
  return ids;
}

class ReadTest : public ServedFixture {
 protected:
  // Two releases: the second adds a file to vyl/portal.
  void publish_two() {
    // Both releases go to the same folder: the first becomes history entry 1, the second entry 2
    // and the current manifest. The fixed dates let a test tell which one was read.
    publish(served_, "2026-05-01T00:00:00Z");
    // Must come between the two publishes, so that vyl/portal has 3 files in entry 1 and 4 in
    // entry 2.
    std::ofstream(src_ / "vyl/portal/0x00000007", std::ios::binary) << "added";
    publish(served_, "2026-05-02T00:00:00Z");
  }
  // Where the current manifest has the catalog of vyl/portal.
  fs::path portal_catalog() const {
    // Needs a version 2 distribution already published in served_: std::get throws if the variant
    // holds another version. The manifest is read again on each call, so the path follows the
    // latest release.
    auto manifest = md::read_manifest(served_.string());
    return served_ / std::get<mm::ManifestV2>(*manifest).catalog_url_or_default("vyl/portal");
  }
};

TEST(PlaceKind, TellsEachFormFromItsText) {
  // A colon alone does not make a URL: "a:b/c" has no "://" and stays local. An "@3" or "@2"
  // suffix does not change the kind, and a scheme that is not read is told apart from a local
  // path.
  const std::vector<std::pair<std::string, md::PlaceKind>> cases{
      {"dist", md::PlaceKind::local},          {"/srv/dist@3", md::PlaceKind::local},
      {"a:b/c", md::PlaceKind::local},         {"http://h/d/", md::PlaceKind::http},
      {"https://h/d@2", md::PlaceKind::http},  {"s3://bucket/p", md::PlaceKind::s3},
      {"gs://bucket/p", md::PlaceKind::unsupported}, {"git+ssh://h/d", md::PlaceKind::unsupported},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(md::place_kind(text), kind) << text;
}

TEST_F(ReadTest, EveryFormOfAPlaceReadsTheSameManifest) {
  publish_two();
  const std::string folder = served_.string();
  const std::string url = nginx_->url();
  const std::string entry_path = (served_ / "manifests/00000001.json").string();
  // A place without a suffix gives the newest release, while "@1" and the file
  // manifests/00000001.json both name the first. The origin's URL ends in a slash, so the suffix
  // or the relative path is appended to it directly.
  const std::vector<std::pair<std::string, std::string>> cases{
      {folder, "2026-05-02T00:00:00Z"},
      {url, "2026-05-02T00:00:00Z"},
      {(served_ / "manifest.json").string(), "2026-05-02T00:00:00Z"},
      {folder + "@1", "2026-05-01T00:00:00Z"},
      {folder + "@2", "2026-05-02T00:00:00Z"},
      {url + "@1", "2026-05-01T00:00:00Z"},
      {entry_path, "2026-05-01T00:00:00Z"},
      {url + "manifests/00000001.json", "2026-05-01T00:00:00Z"},
  };
  for (const auto& [place, expected] : cases) {
    EXPECT_EQ(generated_at(md::read_manifest(place)), expected) << place;
    // A failed read counts as version 0, which cannot pass for 2.
    EXPECT_EQ(md::read_manifest_version(place).value_or(0), 2u) << place;
  }
  // A history entry reads the catalogs of its own release.
  EXPECT_EQ(file_ids(md::read_catalog(folder + "@1", "vyl/portal")).size(), 3u);
  EXPECT_EQ(file_ids(md::read_catalog(url + "@2", "vyl/portal")).size(), 4u);
  // A catalog file named by its own path must give the same ids as the one found through the
  // origin's manifest.
  EXPECT_EQ(file_ids(md::read_catalog(url, "vyl/portal")),
            file_ids(md::read_catalog(portal_catalog().string(), "vyl/portal")));
}

TEST_F(ReadTest, RefusalsAreTypedErrors) {
  publish_two();
  const std::string folder = served_.string();
  // The version can be read from a document that has no other member, even where it is neither 1
  // nor 2.
  write_file(root_ / "v3.json", R"({"version": 3})");
  EXPECT_EQ(md::read_manifest_version((root_ / "v3.json").string()).value_or(0), 3u);
  struct Case {
    md::Result<mm::NamespaceCatalog> result;
    md::ErrorKind kind;
    std::string message;
  };
  // The reads run while the cases are being added, not in the loop below, so a file or
  // distribution that a case needs must be written before its push_back.
  std::vector<Case> cases;
  cases.push_back({md::read_catalog(folder, "vyl/nope"), md::ErrorKind::not_found,
                   "no namespace vyl/nope in the distribution (it has: mirrowpine/core, "
                   "vyl/cell, vyl/portal)"});
  // Entry 3 is a valid number but only two releases exist, so the error is about the file that
  // cannot be read. Entries 0 and 123456789 fall outside 1 to 99999999 and are refused as
  // arguments instead.
  cases.push_back({md::read_catalog(folder + "@3", "vyl/portal"), md::ErrorKind::bad_input,
                   "manifests/00000003.json"});
  cases.push_back({md::read_catalog(folder + "@0", "vyl/portal"), md::ErrorKind::invalid_argument,
                   "no history entry 0"});
  cases.push_back({md::read_catalog(folder + "@123456789", "vyl/portal"),
                   md::ErrorKind::invalid_argument, "numbered from 1 to 99999999"});
  cases.push_back({md::read_catalog("gs://bucket/p", "vyl/portal"),
                   md::ErrorKind::invalid_argument, "only http://, https:// and s3:// URLs"});
  cases.push_back({md::read_catalog((served_ / "manifest.json").string(), "vyl/portal"),
                   md::ErrorKind::bad_input, "not a catalog: it looks like a JSON document"});
  // Dropping just the last byte must be enough for the catalog to be reported as damaged.
  const std::string catalog = read_file(portal_catalog());
  write_file(root_ / "cut.bin", catalog.substr(0, catalog.size() - 1));
  cases.push_back({md::read_catalog((root_ / "cut.bin").string(), "vyl/portal"),
                   md::ErrorKind::bad_input, "cut.bin: damaged catalog"});
  // The vector type is spelled out because two string literals in bare braces could also construct
  // a std::string from a pair of pointers.
  publish(root_ / "v1", std::vector<std::string>{"--format", "v1"});
  cases.push_back({md::read_catalog((root_ / "v1").string(), "vyl/portal"),
                   md::ErrorKind::invalid_argument, "version 1 has no catalogs"});
  for (const Case& c : cases) {
    // Stops before error() is called on a read that succeeded.
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().kind, c.kind) << c.result.error().message;
    EXPECT_NE(c.result.error().message.find(c.message), std::string::npos)
        << c.result.error().message;
  }
}

TEST_F(ReadTest, UnderATrustedKeyACatalogMustMatchItsPin) {
  auto pair = md::generate_key(root_ / "release");
  ASSERT_TRUE(pair) << pair.error().message;
  publish(served_, {"--sign", pair->private_key.string()});
  md::ReadOptions trusted;
  trusted.trusted_keys = {pair->public_key};
  EXPECT_EQ(file_ids(md::read_catalog(nginx_->url(), "vyl/portal", trusted)).size(), 3u);
  // With a trusted key, a history entry and a manifest named by its file are refused as arguments,
  // although both forms are readable without a key.
  EXPECT_EQ(md::read_catalog(served_.string() + "@1", "vyl/portal", trusted).error().kind,
            md::ErrorKind::invalid_argument);
  EXPECT_EQ(md::read_manifest((served_ / "manifest.json").string(), trusted).error().kind,
            md::ErrorKind::invalid_argument);

  // Another catalog at the pinned URL: still a catalog, but not the one signed.
  const fs::path catalog = portal_catalog();
  // Read without a key, as this only fetches the bytes of another valid catalog of the same
  // release.
  const std::string cell = read_file(served_ / std::get<mm::ManifestV2>(
      *md::read_manifest(served_.string())).catalog_url_or_default("vyl/cell"));
  // The replacement is a well-formed catalog, so parsing cannot be what refuses it: the read
  // without a key still succeeds, and the one with the key fails on the pin alone.
  write_file(catalog, cell);
  EXPECT_TRUE(md::read_catalog(served_.string(), "vyl/portal"));  // unchecked without a key
  auto refused = md::read_catalog(served_.string(), "vyl/portal", trusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, md::ErrorKind::bad_input);
  EXPECT_NE(refused.error().message.find("signature pins"), std::string::npos)
      << refused.error().message;
}

}  // namespace
