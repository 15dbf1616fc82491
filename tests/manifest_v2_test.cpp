#include <gtest/gtest.h>

#include "mirrowpine_manifest/manifest_v2.hpp"
#include "mirrowpine_manifest/url_template.hpp"
#include "test_support.hpp"

namespace mirrowpine_manifest {
namespace {

ManifestV2 canonical_record() {
  ManifestV2 m;
  m.version = 2;
  m.generated_at = "2026-05-06T19:00:00Z";
  m.source = {2072, 982, 994};
  m.boot_pack = {"boot.mwp", 1861361,
                 "1dcb277bb9dd67bfbd0a3634f451ce714f1347e75b050acfd2cc3ce33febb395"};
  m.catalog_version = 1;
  m.namespaces = {"vyl/portal", "vyl/cell", "vyl/local", "mirrowpine/core"};
  m.shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  m.catalog_url_template = "manifest/{namespace_slug}.bin";
  return m;
}

std::string canonical_text() { return testing::read_test_file("manifest_v2.json"); }

std::string canonical_with(std::string_view from, std::string_view to) {
  return testing::with_replaced(canonical_text(), from, to);
}

std::string error_of(const std::string& text) {
  const auto read = ManifestV2::from_json(text);
  return read ? "(read)" : read.error().message;
}

TEST(ManifestV2, CanonicalDocumentReadsAndRoundTrips) {
  const auto manifest = ManifestV2::from_json(canonical_text());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, canonical_record());
  const auto back = ManifestV2::from_json(manifest->to_json());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *manifest);
}

TEST(ManifestV2, WritesMembersInDeclarationOrder) {
  EXPECT_EQ(canonical_record().to_json(),
            R"({"version":2,"generated_at":"2026-05-06T19:00:00Z","source":{)"
            R"("portal_dat_iteration":2072,"cell_dat_iteration":982,"local_dat_iteration":994},)"
            R"("boot_pack":{"url":"boot.mwp","size":1861361,"sha256":)"
            R"("1dcb277bb9dd67bfbd0a3634f451ce714f1347e75b050acfd2cc3ce33febb395"},)"
            R"("catalog_version":1,"namespaces":["vyl/portal","vyl/cell","vyl/local",)"
            R"("mirrowpine/core"],"shard_url_template":"shards/{sha256_prefix2}/{sha256}.bin",)"
            R"("catalog_url_template":"manifest/{namespace_slug}.bin"})");
}

TEST(ManifestV2, AbsentCatalogTemplateIsWrittenAsNull) {
  ManifestV2 m = canonical_record();
  m.catalog_url_template.reset();
  const std::string text = m.to_json();
  EXPECT_TRUE(text.ends_with(R"("catalog_url_template":null})"));
  EXPECT_EQ(ManifestV2::from_json(text).value(), m);

  const auto without = ManifestV2::from_json(
      canonical_with(",\n  \"catalog_url_template\": \"manifest/{namespace_slug}.bin\"", ""));
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(*without, m);

  const auto empty = ManifestV2::from_json(
      canonical_with("\"manifest/{namespace_slug}.bin\"", "\"\""));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->catalog_url_template, std::optional<std::string>(""));
}

TEST(ManifestV2, UnknownAndVersionOneMembersAreSkipped) {
  const auto manifest = ManifestV2::from_json(canonical_with(
      "\"url\": \"boot.mwp\",", "\"url\": \"boot.mwp\", \"covers\": [\"x\"], \"anything\": {},"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, canonical_record());
  EXPECT_EQ(manifest->to_json().find("anything"), std::string::npos);

  const auto reordered = ManifestV2::from_json(
      R"({"catalog_url_template":null,"shard_url_template":"t","namespaces":[],"catalog_version":7,)"
      R"("boot_pack":["u",1,"s"],"source":[1,2,3],"generated_at":"g","version":99,"shards":{}})");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(reordered->version, 99u);
  EXPECT_EQ(reordered->catalog_version, 7u);
  EXPECT_TRUE(reordered->namespaces.empty());
  EXPECT_NE(reordered->to_json().find(R"("namespaces":[],)"), std::string::npos);
}

TEST(ManifestV2, FailuresNameTheMember) {
  const std::string v1 = testing::read_test_file("manifest_v1.json");
  EXPECT_EQ(error_of(v1), "missing field `catalog_version`");
  EXPECT_EQ(error_of(canonical_with("\"catalog_version\": 1,",
                                    "\"catalog_version\": 1, \"namespaces\": [],")),
            "duplicate field `namespaces`");
  EXPECT_EQ(error_of(canonical_with("\"catalog_url_template\": \"manifest/{namespace_slug}.bin\"",
                                    "\"catalog_url_template\": null, \"catalog_url_template\": \"x\"")),
            "duplicate field `catalog_url_template`");
  EXPECT_EQ(error_of(canonical_with(
                ",\n    \"sha256\": \"1dcb277bb9dd67bfbd0a3634f451ce714f1347e75b050acfd2cc3ce33febb395\"",
                "")),
            "missing field `sha256`");
  EXPECT_EQ(error_of(R"({"version":2,"generated_at":"g","source":[1,2,3],"boot_pack":["u",1,"s"],)"
                     R"("catalog_version":1})"),
            "missing field `namespaces`");
  EXPECT_EQ(error_of(R"([2,"g",[1,2,3],["u",1,"s"],1,[],"t"])"),
            "invalid length 7, expected struct ManifestV2 with 8 elements");
  EXPECT_EQ(error_of(R"([2,"g",[1,2,3],["u",1],1,[],"t",null])"),
            "invalid length 2, expected struct BootPackV2 with 3 elements");
  EXPECT_EQ(error_of("true"), "invalid type: boolean `true`, expected struct ManifestV2");
  EXPECT_EQ(error_of(canonical_with("\"boot_pack\": {", "\"boot_pack\": 5, \"x\": {")),
            "invalid type: integer `5`, expected struct BootPackV2");
  EXPECT_EQ(error_of(canonical_with("\"manifest/{namespace_slug}.bin\"", "7")),
            "invalid type: integer `7`, expected a string");
}

TEST(ManifestV2, SizesUseTheFullUnsigned64BitRange) {
  const auto max = ManifestV2::from_json(canonical_with("1861361", "18446744073709551615"));
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->boot_pack.size, ~std::uint64_t{0});
  EXPECT_EQ(error_of(canonical_with("1861361", "-1")), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(canonical_with("1861361", "18446744073709551616")),
            "invalid type: floating point `18446744073709551616.0`, expected u64");
}

TEST(ManifestV2, EqualityKeepsNamespaceOrder) {
  ManifestV2 swapped = canonical_record();
  std::swap(swapped.namespaces[0], swapped.namespaces[1]);
  EXPECT_NE(swapped, canonical_record());
  ManifestV2 absent = canonical_record();
  absent.catalog_url_template.reset();
  EXPECT_NE(absent, canonical_record());
}

TEST(ManifestV2, CatalogUrls) {
  ManifestV2 m = canonical_record();
  EXPECT_EQ(m.catalog_url("vyl/portal"), std::optional<std::string>("manifest/vyl-portal.bin"));
  m.catalog_url_template.reset();
  EXPECT_EQ(m.catalog_url("vyl/portal"), std::nullopt);
  EXPECT_EQ(m.catalog_url_or_default("vyl/cell"), "manifest/vyl-cell.bin");
  m.catalog_url_template = "c/{namespace_slug}";
  EXPECT_EQ(m.catalog_url_or_default("a/b"), "c/a-b");
}

TEST(ManifestV2, ConventionUrlMode) {
  ManifestV2 m = canonical_record();
  EXPECT_FALSE(m.uses_convention_urls());
  m.use_convention_urls();
  EXPECT_TRUE(m.uses_convention_urls());
  EXPECT_EQ(m.shard_url_template, CONVENTION_SHARD_URL_TEMPLATE);
  EXPECT_EQ(m.catalog_url_template, std::nullopt);
  const std::string digest = "9f10" + std::string(60, 'a');
  for (const std::string& d : {std::string(), digest}) {
    EXPECT_EQ(render_shard_url_full(m.shard_url_template, {"vyl/portal", 0x01000827}, d),
              "shards/vyl-portal/0x01000827.bin");
  }
}

TEST(ManifestV2, DiagnosticText) {
  BootPackV2 boot{"u", 1, "s"};
  EXPECT_EQ(boot.to_string(), "BootPackV2 { url: \"u\", size: 1, sha256: \"s\" }");
  ManifestV2 m;
  EXPECT_NE(m.to_string().find("catalog_url_template: None }"), std::string::npos);
  m.catalog_url_template = "x";
  EXPECT_NE(m.to_string().find("catalog_url_template: Some(\"x\") }"), std::string::npos);
}

}  // namespace
}  // namespace mirrowpine_manifest
