#include <gtest/gtest.h>

#include <cstdio>

#include "mirrowpine_manifest/manifest.hpp"
#include "test_support.hpp"

namespace mirrowpine_manifest {
namespace {

Manifest canonical_record() {
  Manifest m;
  m.version = 1;
  m.generated_at = "2026-05-04T19:00:00Z";
  m.source = {2072, 982, 994};
  std::string boot_sha;
  for (int i = 0; i < 10; ++i) boot_sha += "abcdef";
  m.boot_pack = {"boot.mwp", 5120000, boot_sha + "abcd", {"vyl/portal:0x0E000002"}};
  m.shards["vyl/portal:0x01000827"] = {"9f10" + std::string(60, 'a'), 4129, "shards/9f10aa.bin"};
  m.shards["vyl/cell:0xA9B4FFFF"] = {[] {
                                        std::string s;
                                        for (int i = 0; i < 8; ++i) s += "deadbeef";
                                        return s;
                                      }(),
                                      8192, "shards/deadbe.bin"};
  return m;
}

const std::string kCanonicalCompact =
    R"({"version":1,"generated_at":"2026-05-04T19:00:00Z","source":{"portal_dat_iteration":2072,)"
    R"("cell_dat_iteration":982,"local_dat_iteration":994},"boot_pack":{"url":"boot.mwp",)"
    R"("size":5120000,"sha256":"abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcd",)"
    R"("covers":["vyl/portal:0x0E000002"]},"shards":{"vyl/cell:0xA9B4FFFF":{"sha256":)"
    R"("deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef","size":8192,)"
    R"("url":"shards/deadbe.bin"},"vyl/portal:0x01000827":{"sha256":)"
    R"("9f10aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":4129,)"
    R"("url":"shards/9f10aa.bin"}}})";

std::string canonical_text() { return testing::read_test_file("manifest_v1.json"); }

std::string canonical_with(std::string_view from, std::string_view to) {
  return testing::with_replaced(canonical_text(), from, to);
}

TEST(Manifest, CanonicalDocumentReadsWritesAndReadsBack) {
  const auto manifest = Manifest::from_json(canonical_text());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, canonical_record());

  const std::string compact = manifest->to_json();
  EXPECT_EQ(compact.size(), 587u);
  EXPECT_EQ(compact, kCanonicalCompact);

  const auto again = Manifest::from_json(compact);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *manifest);
  EXPECT_EQ(again->to_json(), compact);
}

TEST(Manifest, ShardForFindsOnlyCanonicalKeys) {
  Manifest m = canonical_record();
  const ShardEntry* cell = m.shard_for({"vyl/cell", 0xA9B4FFFF});
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->url, "shards/deadbe.bin");
  ASSERT_NE(m.shard_for({"vyl/portal", 0x01000827}), nullptr);
  EXPECT_EQ(m.shard_for({"vyl/portal", 0x01000827})->url, "shards/9f10aa.bin");
  EXPECT_EQ(m.shard_for({"vyl/cell", 0xDEADBEEF}), nullptr);

  const ShardKey owned{"vyl/cell", 0xA9B4FFFF};
  EXPECT_EQ(m.shard_for(owned), cell);

  m.shards = {{"vyl/cell:0xa9b4ffff", ShardEntry{}}};
  EXPECT_EQ(m.shard_for({"vyl/cell", 0xA9B4FFFF}), nullptr);
}

TEST(Manifest, BootCoversComparesCanonicalText) {
  const Manifest m = canonical_record();
  EXPECT_TRUE(m.boot_covers({"vyl/portal", 0x0E000002}));
  EXPECT_FALSE(m.boot_covers({"vyl/portal", 0x01000827}));
  EXPECT_FALSE(m.boot_covers({"vyl/portal", 0x0e000002 + 1}));
  EXPECT_FALSE(Manifest{}.boot_covers({"vyl/portal", 0x0E000002}));
}

TEST(Manifest, EmptyShardsReadAndWriteAsEmptyObject) {
  const std::string text = canonical_text();
  const auto shards_at = text.find("\"shards\"");
  const auto manifest = Manifest::from_json(text.substr(0, shards_at) + "\"shards\": {}}");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_TRUE(manifest->shards.empty());
  EXPECT_EQ(manifest->shard_for({"vyl/portal", 0x01000827}), nullptr);
  EXPECT_TRUE(manifest->to_json().ends_with(R"("shards":{}})"));
}

TEST(Manifest, VersionIsNotJudged) {
  const auto manifest = Manifest::from_json(canonical_with("\"version\": 1", "\"version\": 2"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, 2u);
}

TEST(Manifest, MissingMembersAreNamed) {
  struct Case {
    std::string_view remove;
    std::string_view message;
  };
  const Case cases[] = {
      {"\"generated_at\": \"2026-05-04T19:00:00Z\",", "missing field `generated_at`"},
      {",\n    \"covers\": [\n      \"vyl/portal:0x0E000002\"\n    ]", "missing field `covers`"},
      {"\"size\": 4129,", "missing field `size`"},
      {"\"cell_dat_iteration\": 982,", "missing field `cell_dat_iteration`"},
  };
  for (const Case& c : cases) {
    const auto manifest = Manifest::from_json(canonical_with(c.remove, ""));
    ASSERT_FALSE(manifest) << c.message;
    EXPECT_EQ(manifest.error().message, c.message);
  }
}

TEST(Manifest, RecordsAndEmptyContainersRoundTrip) {
  Manifest m;
  m.generated_at = "quote \" backslash \\ tab \t one \x01 slash / \xc3\xa9";
  m.boot_pack.covers = {"", "a"};
  m.shards[""] = ShardEntry{"", 0, ""};
  m.shards["\x7f"] = ShardEntry{"x", ~std::uint64_t{0}, "y"};
  const std::string text = m.to_json();
  EXPECT_NE(text.find(R"("quote \" backslash \\ tab \t one \u0001 slash / )"), std::string::npos);
  const auto back = Manifest::from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(Manifest::from_json(Manifest{}.to_json()).value(), Manifest{});
}

TEST(Manifest, WriterEscapesOnlyWhatJsonRequires) {
  Manifest m;
  m.generated_at = std::string("\b\f\n\r\t\x00\x1f\x7f/\"\\\xc3\xa9", 13) + std::string(40, 'x');
  const std::string text = m.to_json();
  EXPECT_NE(text.find(R"("generated_at":"\b\f\n\r\t\u0000\u001f)" "\x7f" R"(/\"\\)" "\xc3\xa9" +
                      std::string(40, 'x') + "\","),
            std::string::npos)
      << text;
  EXPECT_EQ(Manifest::from_json(text).value(), m);
}

// The output is sized from the first shard entries; later entries that are
// far longer, or need escaping, must still be written whole.
TEST(Manifest, WriterGrowsPastItsEstimate) {
  Manifest m;
  for (int i = 0; i < 2000; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "vyl/cell:0x%08X", i);
    const bool late = i >= 100;
    m.shards[key] = ShardEntry{late ? std::string(300, 'a') : "", static_cast<std::uint64_t>(i),
                               late && i % 7 == 0 ? std::string(50, '"') : "u"};
  }
  const std::string text = m.to_json();
  const auto back = Manifest::from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(text.ends_with(R"("url":"u"}}})")) << text.substr(text.size() - 40);
}

// Long first entries make the estimate far too large; the text written keeps
// little of the room it did not use.
TEST(Manifest, WriterKeepsLittleRoomPastAnOverestimate) {
  Manifest m;
  for (int i = 0; i < 2000; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "vyl/cell:0x%08X", i);
    m.shards[key] = ShardEntry{i < 64 ? std::string(2000, 'a') : "", 1, "u"};
  }
  const std::string text = m.to_json();
  EXPECT_EQ(Manifest::from_json(text).value(), m);
  EXPECT_LE(text.capacity(), text.size() + text.size() / 8 + 4096);
}

TEST(Manifest, DiagnosticTextNamesEveryMember) {
  Manifest m;
  m.version = 1;
  m.boot_pack.covers = {"k"};
  m.shards["a"] = ShardEntry{"s", 2, "u"};
  EXPECT_EQ(m.to_string(),
            "Manifest { version: 1, generated_at: \"\", source: SourceMeta { "
            "portal_dat_iteration: 0, cell_dat_iteration: 0, local_dat_iteration: 0 }, "
            "boot_pack: BootPack { url: \"\", size: 0, sha256: \"\", covers: [\"k\"] }, "
            "shards: {\"a\": ShardEntry { sha256: \"s\", size: 2, url: \"u\" }} }");
}

}  // namespace
}  // namespace mirrowpine_manifest
