#include "mirrowpine_manifest/shard_key.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mm = mirrowpine_manifest;

namespace {

struct FormatCase {
  std::string namespace_;
  std::uint32_t file_id;
  std::string key;
};

TEST(ShardKey, FormatsCanonicalTextThatParsesBack) {
  const std::vector<FormatCase> cases = {
      {"vyl/portal", 0x01000827, "vyl/portal:0x01000827"},
      {"vyl/cell", 0xA9B4FFFF, "vyl/cell:0xA9B4FFFF"},
      {"vyl/local", 1, "vyl/local:0x00000001"},
      {"vyl/portal", 0, "vyl/portal:0x00000000"},
      {"vyl/portal", 0xFFFFFFFF, "vyl/portal:0xFFFFFFFF"},
      {"", 0x10, ":0x00000010"},
      {"a:b", 2, "a:b:0x00000002"},
      {"ends-with-colon:", 3, "ends-with-colon::0x00000003"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = mm::format_shard_key(c.namespace_, c.file_id);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(key.size(), c.namespace_.size() + 11);
    const auto parsed = mm::parse_shard_key(key);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (mm::ShardKey{c.namespace_, c.file_id}));
  }
}

TEST(ShardKey, FileIdHexIsTenCharactersUppercaseZeroPadded) {
  EXPECT_EQ(mm::file_id_hex(0), "0x00000000");
  EXPECT_EQ(mm::file_id_hex(1), "0x00000001");
  EXPECT_EQ(mm::file_id_hex(0x01000827), "0x01000827");
  EXPECT_EQ(mm::file_id_hex(0xA9B4FFFF), "0xA9B4FFFF");
  EXPECT_EQ(mm::file_id_hex(0xFFFFFFFF), "0xFFFFFFFF");
}

TEST(ShardKey, RoundTripsAcrossFileIdsAndAwkwardNamespaces) {
  const std::vector<std::string> namespaces = {"", ":", "::", "a:b:c", "vyl/portal", "0x1:"};
  const std::vector<std::uint32_t> ids = {0, 1, 0xF, 0x10, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE,
                                          0xFFFFFFFF};
  for (const std::string& namespace_ : namespaces) {
    for (const std::uint32_t id : ids) {
      const auto parsed = mm::parse_shard_key(mm::format_shard_key(namespace_, id));
      ASSERT_TRUE(parsed.has_value()) << namespace_ << " " << id;
      EXPECT_EQ(parsed->namespace_, namespace_);
      EXPECT_EQ(parsed->file_id, id);
    }
  }
}

struct ParseCase {
  std::string text;
  std::optional<mm::ShardKey> expected;  // nullopt: InvalidShardKey carrying `text`
};

TEST(ShardKey, ParsesOrRejectsWholeInput) {
  const std::string thousand_zeros(1000, '0');
  const std::vector<ParseCase> cases = {
      {"vyl/portal:0x01000827", mm::ShardKey{"vyl/portal", 0x01000827}},
      {"vyl/portal:01000827", std::nullopt},
      {"no-colon", std::nullopt},
      {"", std::nullopt},
      {"vyl/cell:0xa9b4ffff", mm::ShardKey{"vyl/cell", 0xA9B4FFFF}},
      {"vyl/cell:0XA9B4FFFF", mm::ShardKey{"vyl/cell", 0xA9B4FFFF}},
      {"vyl/cell:0xA9b4FfFf", mm::ShardKey{"vyl/cell", 0xA9B4FFFF}},
      {"vyl/portal:0x1", mm::ShardKey{"vyl/portal", 1}},
      {"vyl/portal:0x000000001", mm::ShardKey{"vyl/portal", 1}},
      {"vyl/portal:0x0FFFFFFFF", mm::ShardKey{"vyl/portal", 0xFFFFFFFF}},
      {"vyl/portal:0x" + thousand_zeros + "ABC", mm::ShardKey{"vyl/portal", 0xABC}},
      {"vyl/portal:0x100000000", std::nullopt},
      {"vyl/portal:0x1000000000", std::nullopt},  // would wrap to 0 without the bound
      {"vyl/portal:0x1" + thousand_zeros, std::nullopt},
      {"vyl/portal:0x", std::nullopt},
      {"vyl/portal:0X", std::nullopt},
      {"vyl/portal:0", std::nullopt},
      {"vyl/portal:x1", std::nullopt},
      {"vyl/portal:Ox1", std::nullopt},
      {"vyl/portal: 0x1", std::nullopt},
      {"vyl/portal:0x+", std::nullopt},
      {"vyl/portal:0x-", std::nullopt},
      {"vyl/portal:0x+1", mm::ShardKey{"vyl/portal", 1}},
      {"vyl/portal:0x+FFFFFFFF", mm::ShardKey{"vyl/portal", 0xFFFFFFFF}},
      {"vyl/portal:0x++1", std::nullopt},
      {"vyl/portal:0x+-1", std::nullopt},
      {"vyl/portal:0x-1", std::nullopt},
      {"vyl/portal:0x1+", std::nullopt},
      {"vyl/portal:0x0000000G", std::nullopt},
      {"vyl/portal:0x00000001 ", std::nullopt},
      {"vyl/portal:0x 1", std::nullopt},
      {"vyl/portal:0x\xC2\xB9", std::nullopt},
      {"vyl/portal:", std::nullopt},
      {"vyl/portal:0x00000001:", std::nullopt},
      {"a:b:0x00000002", mm::ShardKey{"a:b", 2}},
      {":0x00000001", mm::ShardKey{"", 1}},
      {std::string("nul\0:0x1", 8), mm::ShardKey{std::string("nul\0", 4), 1}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto parsed = mm::parse_shard_key(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed.has_value()) << *parsed;
      EXPECT_EQ(parsed.error(), mm::ManifestError{mm::ManifestError::InvalidShardKey{c.text}});
    }
  }
}

TEST(ShardKey, AcceptedVariantsFormatToCanonicalText) {
  const auto parsed = mm::parse_shard_key("vyl/cell:0X+00a9b4ffff");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(mm::format_shard_key(parsed->namespace_, parsed->file_id), "vyl/cell:0xA9B4FFFF");
}

TEST(ShardKey, ViewsAnOwnedPair) {
  const mm::ShardKey key{"vyl/portal", 7};
  const mm::ShardKeyView view = key;
  EXPECT_EQ(view, (mm::ShardKeyView{"vyl/portal", 7}));
  EXPECT_EQ(view.namespace_.data(), key.namespace_.data());
}

TEST(ShardKey, DiagnosticTextForms) {
  EXPECT_EQ((mm::ShardKey{"vyl/portal", 0x01000827}).to_string(),
            R"(ShardKey { namespace: "vyl/portal", file_id: 16779303 })");
  EXPECT_EQ((mm::ShardKeyView{"a\"b", 0}).to_string(),
            R"(ShardKeyView { namespace: "a\"b", file_id: 0 })");
  EXPECT_EQ(mm::ManifestError{mm::ManifestError::InvalidShardKey{"no-colon"}}.to_string(),
            R"(InvalidShardKey("no-colon"))");
  EXPECT_EQ(mm::ManifestError{mm::ManifestError::InvalidShardKey{"a\\b\n"}}.to_string(),
            R"(InvalidShardKey("a\\b\n"))");
  EXPECT_EQ(mm::ManifestError{mm::ManifestError::UnsupportedVersion{3}}.to_string(),
            "UnsupportedVersion(3)");
  EXPECT_EQ(mm::ManifestError{mm::ManifestError::UnsupportedVersion{4294967295}}.to_string(),
            "UnsupportedVersion(4294967295)");
}

}  // namespace
