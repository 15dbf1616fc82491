#include "mirrowpine_manifest/url_template.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace mm = mirrowpine_manifest;

namespace {

const std::string D = "9f10" + std::string(60, 'a');
const mm::ShardKeyView kKey{"vyl/portal", 0x01000827};

struct SlugCase {
  std::string namespace_;
  std::string slug;
};

TEST(NamespaceSlug, MapsBothWays) {
  const std::vector<SlugCase> cases = {
      {"vyl/portal", "vyl-portal"}, {"vyl/cell", "vyl-cell"}, {"vyl/local", "vyl-local"},
      {"mirrowpine/core", "mirrowpine-core"}, {"a/b/c", "a-b-c"}, {"flat", "flat"},
      {"", ""}, {"/x//\xC3\xA9/", "-x--\xC3\xA9-"},
  };
  for (const SlugCase& c : cases) {
    EXPECT_EQ(mm::namespace_slug(c.namespace_), c.slug);
    EXPECT_EQ(mm::namespace_from_slug(c.slug), c.namespace_);
  }
}

TEST(NamespaceSlug, DashesDoNotComeBack) {
  EXPECT_EQ(mm::namespace_slug("vyl-portal"), "vyl-portal");
  EXPECT_EQ(mm::namespace_from_slug(mm::namespace_slug("vyl-portal")), "vyl/portal");
}

struct FullCase {
  std::string url_template;
  mm::ShardKeyView key;
  std::string digest;
  std::string url;
};

TEST(RenderShardUrlFull, RendersEachPlaceholder) {
  const std::vector<FullCase> cases = {
      {"shards/{sha256_prefix2}/{sha256}.bin", kKey, D, "shards/9f/" + D + ".bin"},
      {"shards/{namespace_slug}/{file_id_hex}.bin", kKey, D, "shards/vyl-portal/0x01000827.bin"},
      {"{namespace_slug}/{sha256_prefix2}/{file_id_hex}-{sha256}.bin", kKey, D,
       "vyl-portal/9f/0x01000827-" + D + ".bin"},
      {"{sha256_prefix2}{sha256}", kKey, D, "9f" + D},
      {"{namespace_slug}/{namespace_slug}", kKey, D, "vyl-portal/vyl-portal"},
      {"{file_id_hex}", {"n", 0}, D, "0x00000000"},
      {"{file_id_hex}", {"n", 0xFFFFFFFF}, D, "0xFFFFFFFF"},
      {"{file_id_hex}", {"n", 0xA9B4FFFF}, D, "0xA9B4FFFF"},
      {"[{sha256_prefix2}|{sha256}]", kKey, "7", "[7|7]"},
      {"[{sha256_prefix2}|{sha256}]", kKey, "", "[|]"},
      {"{namespace_slug}.bin", {"", 1}, D, ".bin"},
      {"plain/text.bin", kKey, D, "plain/text.bin"},
      {"", kKey, D, ""},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.url_template);
    EXPECT_EQ(mm::render_shard_url_full(c.url_template, c.key, c.digest), c.url);
  }
}

TEST(RenderShardUrlFull, CopiesUnknownBracesLiterally) {
  const std::vector<FullCase> cases = {
      {"{Sha256}/{SHA256_PREFIX2}/{unknown}", kKey, D, "{Sha256}/{SHA256_PREFIX2}/{unknown}"},
      {"{ {sha256_prefix2} }{", kKey, D, "{ 9f }{"},
      {"}{namespace_slug}{{file_id_hex}}", kKey, D, "}vyl-portal{0x01000827}"},
      {"{sha256_prefix2", kKey, D, "{sha256_prefix2"},
      {"{sha256 }", kKey, D, "{sha256 }"},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.url_template);
    EXPECT_EQ(mm::render_shard_url_full(c.url_template, c.key, c.digest), c.url);
  }
}

// Each step searches the whole output of the step before, and never its own
// inserted value: earlier values are searched by later steps, later values
// never by earlier ones.
TEST(RenderShardUrlFull, ReplacesInFixedOrderOverPreviousOutput) {
  const std::vector<FullCase> cases = {
      {"shards/{sha256}", kKey, "x{file_id_hex}y", "shards/x0x01000827y"},
      {"{sha256}", kKey, "{namespace_slug}", "vyl-portal"},
      {"{sha256}", kKey, "{sha256}", "{sha256}"},
      {"{sha256}", kKey, "{sha256_prefix2}", "{sha256_prefix2}"},
      {"{sha256_prefix2}sha256}", kKey, "{", "{"},
      {"{sha{sha256_prefix2}6}", kKey, "25ff", "25ff"},
      {"{namespace_slug}", {"a/{sha256}/{sha256_prefix2}", 1}, D, "a-{sha256}-{sha256_prefix2}"},
      {"{namespace_slug}", {"{file_id_hex}", 0x1F}, D, "0x0000001F"},
      {"{file_{namespace_slug}", {"id_hex}", 2}, D, "0x00000002"},
      {"{sha256}{namespace_slug}", {"hex}", 3}, "{file_id_", "0x00000003"},
      {"{file_id_hex}", {"{file_id_hex}", 4}, D, "0x00000004"},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.url_template + " / " + c.digest);
    EXPECT_EQ(mm::render_shard_url_full(c.url_template, c.key, c.digest), c.url);
  }
}

// The rendering written the obvious way: four whole-text replacements in order.
std::string replace_step(std::string text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

std::string render_step_by_step(const std::string& url_template, mm::ShardKeyView key,
                                const std::string& digest) {
  std::string text = replace_step(url_template, "{sha256_prefix2}", digest.substr(0, 2));
  text = replace_step(text, "{sha256}", digest);
  text = replace_step(text, "{namespace_slug}", mm::namespace_slug(key.namespace_));
  return replace_step(text, "{file_id_hex}", mm::file_id_hex(key.file_id));
}

TEST(RenderShardUrlFull, AgreesWithStepByStepReplacementOnRandomPieces) {
  const std::vector<std::string> pieces = {
      "{sha256_prefix2}", "{sha256}", "{namespace_slug}", "{file_id_hex}", "{", "}",
      "sha256", "_prefix2", "file_", "id_hex", "namespace_", "slug", "25", "/", "a",
  };
  std::mt19937 random(20240611);
  const auto joined = [&](std::size_t max_pieces) {
    std::string text;
    const std::size_t count = random() % (max_pieces + 1);
    for (std::size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    return text;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string url_template = joined(8);
    const std::string digest = joined(3);
    const std::string namespace_ = joined(3);
    const mm::ShardKeyView key{namespace_, static_cast<std::uint32_t>(random())};
    ASSERT_EQ(mm::render_shard_url_full(url_template, key, digest),
              render_step_by_step(url_template, key, digest))
        << "template " << url_template << " digest " << digest << " namespace " << namespace_;
  }
}

TEST(RenderShardUrlFull, PrefixTakesWholeCharacters) {
  EXPECT_EQ(mm::render_shard_url_full("{sha256_prefix2}", kKey, "\xC3\xA9" "9f"), "\xC3\xA9" "9");
  EXPECT_EQ(mm::render_shard_url_full("{sha256_prefix2}", kKey, "a\xE2\x82\xAC" "b"),
            "a\xE2\x82\xAC");
  EXPECT_EQ(mm::render_shard_url_full("{sha256_prefix2}", kKey, "\x80\x80\x80"), "\x80\x80\x80");
}

TEST(RenderShardUrlFull, ConventionModeIgnoresDigest) {
  for (const std::string& digest : {std::string(), D}) {
    EXPECT_EQ(mm::render_shard_url_full(mm::CONVENTION_SHARD_URL_TEMPLATE, kKey, digest),
              "shards/vyl-portal/0x01000827.bin");
  }
}

TEST(RenderShardUrlFull, AcceptsAnOwnedKey) {
  const mm::ShardKey key{"mirrowpine/core", 9};
  EXPECT_EQ(mm::render_shard_url_full("{namespace_slug}:{file_id_hex}", key, D),
            "mirrowpine-core:0x00000009");
}

TEST(RenderCatalogUrl, ReplacesOnlyNamespaceSlug) {
  EXPECT_EQ(mm::render_catalog_url("manifest/{namespace_slug}.bin", "vyl/portal"),
            "manifest/vyl-portal.bin");
  EXPECT_EQ(mm::render_catalog_url(mm::DEFAULT_CATALOG_URL_TEMPLATE, "vyl/cell"),
            "manifest/vyl-cell.bin");
  EXPECT_EQ(mm::render_catalog_url("{namespace_slug}/{namespace_slug}", "a/b/c/d/e/f/g/h/i"),
            "a-b-c-d-e-f-g-h-i/a-b-c-d-e-f-g-h-i");
  EXPECT_EQ(mm::render_catalog_url("{sha256}/{sha256_prefix2}/{file_id_hex}/{namespace_slug}",
                                   "vyl/portal"),
            "{sha256}/{sha256_prefix2}/{file_id_hex}/vyl-portal");
  EXPECT_EQ(mm::render_catalog_url("{namespace_slug}", "{namespace_slug}/x"),
            "{namespace_slug}-x");
  EXPECT_EQ(mm::render_catalog_url("no placeholders", "vyl/portal"), "no placeholders");
}

TEST(RenderShardUrl, ReplacesOnlyWholeDigest) {
  EXPECT_EQ(mm::render_shard_url("shards/{sha256}.bin", D), "shards/" + D + ".bin");
  EXPECT_EQ(mm::render_shard_url("shards/{sha256_prefix2}/{sha256}.bin", D),
            "shards/{sha256_prefix2}/" + D + ".bin");
  EXPECT_EQ(mm::render_shard_url("{sha256}{sha256}", "ab"), "abab");
  EXPECT_EQ(mm::render_shard_url("{sha256}", "{sha256}"), "{sha256}");
  EXPECT_EQ(mm::render_shard_url("{namespace_slug}/{file_id_hex}", D),
            "{namespace_slug}/{file_id_hex}");
  EXPECT_EQ(mm::render_shard_url("shards/{sha256}.bin", ""), "shards/.bin");
}

}  // namespace
