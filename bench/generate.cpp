// Deterministic benchmark inputs; see generate.hpp.
#include "generate.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

namespace mirrowpine_bench {
namespace mm = mirrowpine_manifest;

namespace {

// splitmix64: fixed output for a fixed seed on every platform, unlike the
// standard distributions.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, bound) for inputs; bound > 0.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_;
};

template <class T>
void shuffle(std::vector<T>& items, Rng& rng) {
  for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[rng.below(i)]);
}

std::string random_hex(Rng& rng, std::size_t length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(length, '0');
  for (std::size_t i = 0; i < length; i += 16) {
    std::uint64_t bits = rng.next();
    for (std::size_t j = i; j < std::min(length, i + 16); ++j, bits >>= 4) text[j] = DIGITS[bits & 15];
  }
  return text;
}

// Gives `text` the NUL and the padding that TEXT_PADDING promises.
std::string padded(std::string text) {
  const std::size_t length = text.size();
  text.resize(length + TEXT_PADDING, '\0');
  text.resize(length);
  return text;
}

void append_uint(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// --- texts: one description of each document, two layouts -------------------

// Where a text is written and how it is laid out.  Compact (no Rng): members
// in the order given, no whitespace.  Indented (with an Rng): the members of
// every record object shuffled, one member or element per line, two spaces a
// level.
struct Text {
  std::string out;
  Rng* shuffle_with = nullptr;

  bool indented() const { return shuffle_with != nullptr; }
  // Starts a line `depth` levels deep; nothing in a compact text.
  void new_line(int depth) {
    if (!indented()) return;
    out += '\n';
    out.append(2 * static_cast<std::size_t>(depth), ' ');
  }
};

using ValueWriter = std::function<void(Text& text, int depth)>;
struct Member {
  std::string_view name;
  ValueWriter value;
};

// Writes `count` items between `open` and `close`, comma-separated, each on a
// line of its own one level deeper; an empty container stays on one line.
void write_container(Text& text, int depth, char open, char close, std::size_t count,
                     const std::function<void(std::size_t index)>& write_item) {
  text.out += open;
  if (count == 0) {
    text.out += close;
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text.out += ',';
    text.new_line(depth + 1);
    write_item(i);
  }
  text.new_line(depth);
  text.out += close;
}

// Writes the members in the order given.
void write_object(Text& text, int depth, const std::vector<Member>& members) {
  write_container(text, depth, '{', '}', members.size(), [&](std::size_t i) {
    append_json_string(text.out, members[i].name);
    text.out += text.indented() ? ": " : ":";
    members[i].value(text, depth + 1);
  });
}

// Writes the members of a record object: shuffled in an indented text, in
// declaration order in a compact one.
void write_record(Text& text, int depth, std::vector<Member> members) {
  if (text.indented()) shuffle(members, *text.shuffle_with);
  write_object(text, depth, members);
}

ValueWriter uint_value(std::uint64_t value) {
  return [value](Text& text, int) { append_uint(text.out, value); };
}
ValueWriter string_value(std::string_view value) {
  return [value](Text& text, int) { append_json_string(text.out, value); };
}
ValueWriter optional_string_value(const std::optional<std::string>& value) {
  return [&value](Text& text, int) {
    if (value) append_json_string(text.out, *value);
    else text.out += "null";
  };
}
ValueWriter record_value(std::vector<Member> members) {
  return [members = std::move(members)](Text& text, int depth) { write_record(text, depth, members); };
}

ValueWriter string_list_value(const std::vector<std::string>& texts) {
  return [&texts](Text& text, int depth) {
    write_container(text, depth, '[', ']', texts.size(),
                    [&](std::size_t i) { append_json_string(text.out, texts[i]); });
  };
}

// The shard map with its keys in `order`; each entry is a record object,
// whose members are only listed when it is written, to keep large maps small.
ValueWriter shards_value(const std::vector<ParsedShard>& order) {
  return [&order](Text& text, int depth) {
    std::vector<Member> entries;
    entries.reserve(order.size());
    for (const ParsedShard& shard : order) {
      entries.push_back({shard.key, [&shard](Text& entry_text, int entry_depth) {
                           write_record(entry_text, entry_depth,
                                        {{"sha256", string_value(shard.sha256)},
                                         {"size", uint_value(shard.size)},
                                         {"url", string_value(shard.url)}});
                         }});
    }
    write_object(text, depth, entries);
  };
}

// version, generated_at and source: the members both versions open with.
template <class AnyManifest>
std::vector<Member> head_members(const AnyManifest& manifest) {
  const mm::SourceMeta& source = manifest.source;
  return {{"version", uint_value(manifest.version)},
          {"generated_at", string_value(manifest.generated_at)},
          {"source", record_value({{"portal_dat_iteration", uint_value(source.portal_dat_iteration)},
                                   {"cell_dat_iteration", uint_value(source.cell_dat_iteration)},
                                   {"local_dat_iteration", uint_value(source.local_dat_iteration)}})}};
}

// url, size and sha256: the members the boot pack of either version has.
template <class AnyBootPack>
std::vector<Member> boot_pack_members(const AnyBootPack& pack) {
  return {{"url", string_value(pack.url)}, {"size", uint_value(pack.size)}, {"sha256", string_value(pack.sha256)}};
}

// The text of a whole document; an indented one ends with a newline.
std::string document_text(std::vector<Member> members, Rng* shuffle_with) {
  Text text{.out = {}, .shuffle_with = shuffle_with};
  write_record(text, 0, std::move(members));
  if (text.indented()) text.out += '\n';
  return std::move(text.out);
}

// The version-1 text with the shard keys in `shard_order`; compact without
// an Rng, indented with one.
std::string manifest_text(const mm::Manifest& manifest, const std::vector<ParsedShard>& shard_order,
                          Rng* shuffle_with) {
  std::vector<Member> boot_pack = boot_pack_members(manifest.boot_pack);
  boot_pack.push_back({"covers", string_list_value(manifest.boot_pack.covers)});
  std::vector<Member> members = head_members(manifest);
  members.push_back({"boot_pack", record_value(std::move(boot_pack))});
  members.push_back({"shards", shards_value(shard_order)});
  return document_text(std::move(members), shuffle_with);
}

std::string compact_manifest_v2(const mm::ManifestV2& manifest) {
  std::vector<Member> members = head_members(manifest);
  members.push_back({"boot_pack", record_value(boot_pack_members(manifest.boot_pack))});
  members.push_back({"catalog_version", uint_value(manifest.catalog_version)});
  members.push_back({"namespaces", string_list_value(manifest.namespaces)});
  members.push_back({"shard_url_template", string_value(manifest.shard_url_template)});
  members.push_back({"catalog_url_template", optional_string_value(manifest.catalog_url_template)});
  return document_text(std::move(members), nullptr);
}

// --- records ----------------------------------------------------------------

std::string shard_key_text(std::string_view namespace_, std::uint32_t file_id) {
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(file_id));
  std::string key(namespace_);
  key += ':';
  key += hex;
  return key;
}

mm::Manifest manifest_record(std::size_t shard_count, Rng& rng) {
  struct NamespaceRange {
    std::string_view name;
    std::uint32_t first_id;
  };
  static constexpr std::array<NamespaceRange, 3> NAMESPACES = {
      {{"vyl/portal", 0x01000000}, {"vyl/cell", 0x0D000000}, {"vyl/local", 0x0A000000}}};

  mm::Manifest manifest;
  manifest.version = 1;
  manifest.generated_at = "2026-05-04T19:00:00Z";
  manifest.source = {2072, 982, 994};
  manifest.boot_pack.url = "boot.mwp";
  manifest.boot_pack.size = 5120000 + rng.below(1 << 20);
  manifest.boot_pack.sha256 = random_hex(rng, 64);
  for (std::size_t n = 0; n < NAMESPACES.size(); ++n) {
    std::uint32_t file_id = NAMESPACES[n].first_id;
    const std::size_t count = shard_count / 3 + (n < shard_count % 3 ? 1 : 0);
    for (std::size_t i = 0; i < count; ++i) {
      file_id += 1 + static_cast<std::uint32_t>(rng.below(15));
      std::string key = shard_key_text(NAMESPACES[n].name, file_id);
      mm::ShardEntry entry;
      entry.sha256 = random_hex(rng, 64);
      entry.size = 1 + rng.below(1 << 24);
      entry.url.append("shards/").append(entry.sha256, 0, 2).append("/").append(entry.sha256).append(".bin");
      if (rng.below(100) == 0) manifest.boot_pack.covers.push_back(key);
      manifest.shards.emplace(std::move(key), std::move(entry));
    }
  }
  return manifest;
}

std::vector<ParsedShard> parsed_shards(const mm::Manifest& manifest) {
  std::vector<ParsedShard> shards;
  shards.reserve(manifest.shards.size());
  for (const auto& [key, entry] : manifest.shards)
    shards.push_back({key, entry.sha256, entry.size, entry.url});
  return shards;
}

// --- catalogs ----------------------------------------------------------------

void append_uleb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<std::uint8_t>(value | 0x80));
  out.push_back(static_cast<std::uint8_t>(value));
}

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Table-driven CRC-32 (IEEE), independent of the library's.
std::uint32_t reference_crc32(const std::vector<std::uint8_t>& bytes) {
  static const std::array<std::uint32_t, 256> TABLE = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t crc = i;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320U : 0U);
      table[i] = crc;
    }
    return table;
  }();
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::uint8_t byte : bytes) crc = (crc >> 8) ^ TABLE[(crc ^ byte) & 0xFF];
  return crc ^ 0xFFFFFFFFU;
}

std::vector<std::uint8_t> encode_catalog(const mm::NamespaceCatalog& catalog) {
  std::vector<std::uint8_t> out(mm::CATALOG_MAGIC.begin(), mm::CATALOG_MAGIC.end());
  out.push_back(mm::CATALOG_VERSION);
  out.push_back(catalog.flags);
  out.insert(out.end(), 2, 0);
  append_le32(out, static_cast<std::uint32_t>(catalog.entries.size()));
  out.insert(out.end(), 4, 0);
  std::uint32_t previous_id = 0;
  for (const mm::CatalogEntry& entry : catalog.entries) {
    append_uleb128(out, entry.file_id - previous_id);
    previous_id = entry.file_id;
    out.insert(out.end(), entry.sha256_truncated.begin(), entry.sha256_truncated.end());
    append_uleb128(out, entry.size);
  }
  append_le32(out, reference_crc32(out));
  out.insert(out.end(), mm::CATALOG_TRAILING_MAGIC.begin(), mm::CATALOG_TRAILING_MAGIC.end());
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += HEX[byte >> 4];
          out += HEX[byte & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

ManifestFixture make_manifest(std::size_t shard_count) {
  Rng rng(0x6D616E6966657374ULL ^ shard_count);
  ManifestFixture fixture;
  fixture.record = manifest_record(shard_count, rng);
  fixture.shards_ascending = parsed_shards(fixture.record);
  fixture.shards_indented_order = fixture.shards_ascending;
  shuffle(fixture.shards_indented_order, rng);
  fixture.compact = padded(manifest_text(fixture.record, fixture.shards_ascending, nullptr));
  fixture.indented = padded(manifest_text(fixture.record, fixture.shards_indented_order, &rng));
  return fixture;
}

ManifestV2Fixture make_manifest_v2(std::size_t namespace_count) {
  Rng rng(0x76325F6D616E6966ULL ^ namespace_count);
  mm::ManifestV2 manifest;
  manifest.version = 2;
  manifest.generated_at = "2026-05-06T19:00:00Z";
  manifest.source = {2072, 982, 994};
  manifest.boot_pack = {"boot.mwp", 1861361, random_hex(rng, 64)};
  manifest.catalog_version = 1;
  for (std::string_view name : {"vyl/portal", "vyl/cell", "vyl/local"})
    if (manifest.namespaces.size() < namespace_count) manifest.namespaces.emplace_back(name);
  while (manifest.namespaces.size() < namespace_count)
    manifest.namespaces.push_back("mirrowpine/ns" + std::to_string(manifest.namespaces.size()));
  manifest.shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  manifest.catalog_url_template = "manifest/{namespace_slug}.bin";

  std::string text = compact_manifest_v2(manifest);
  return {std::move(manifest), padded(std::move(text))};
}

CatalogFixture make_catalog(std::size_t entry_count) {
  Rng rng(0x636174616C6F6700ULL ^ entry_count);
  CatalogFixture fixture;
  fixture.record.namespace_ = "vyl/portal";
  fixture.record.entries.reserve(entry_count);
  std::uint32_t file_id = 0x01000000;
  for (std::size_t i = 0; i < entry_count; ++i) {
    // Gaps of at least 2 leave file_id + 1 absent from the catalog.
    file_id += 2 + static_cast<std::uint32_t>(rng.below(30));
    mm::CatalogEntry entry;
    entry.file_id = file_id;
    for (std::size_t b = 0; b < entry.sha256_truncated.size(); b += 8) {
      const std::uint64_t bits = rng.next();
      for (std::size_t k = 0; k < 8; ++k) entry.sha256_truncated[b + k] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
    entry.size = 1 + rng.below(1 << 24);
    fixture.record.entries.push_back(entry);
  }
  fixture.bytes = encode_catalog(fixture.record);
  constexpr std::size_t PROBES = 4096;
  for (std::size_t i = 0; i < PROBES && entry_count != 0; ++i) {
    const std::uint32_t present = fixture.record.entries[rng.below(entry_count)].file_id;
    fixture.present_ids.push_back(present);
    fixture.absent_ids.push_back(present + 1);
  }
  return fixture;
}

}  // namespace mirrowpine_bench
