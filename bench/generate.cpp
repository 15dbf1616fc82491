// Deterministic benchmark inputs; see generate.hpp.
#include "generate.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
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

// --- compact text, written straight from the records -----------------------

void append_key(std::string& out, std::string_view name) {
  append_json_string(out, name);
  out += ':';
}

void append_source(std::string& out, const mm::SourceMeta& source) {
  out += '{';
  append_key(out, "portal_dat_iteration");
  append_uint(out, source.portal_dat_iteration);
  out += ',';
  append_key(out, "cell_dat_iteration");
  append_uint(out, source.cell_dat_iteration);
  out += ',';
  append_key(out, "local_dat_iteration");
  append_uint(out, source.local_dat_iteration);
  out += '}';
}

void append_string_list(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, texts[i]);
  }
  out += ']';
}

std::string compact_manifest(const mm::Manifest& manifest) {
  std::string out = "{";
  append_key(out, "version");
  append_uint(out, manifest.version);
  out += ',';
  append_key(out, "generated_at");
  append_json_string(out, manifest.generated_at);
  out += ',';
  append_key(out, "source");
  append_source(out, manifest.source);
  out += ',';
  append_key(out, "boot_pack");
  out += '{';
  append_key(out, "url");
  append_json_string(out, manifest.boot_pack.url);
  out += ',';
  append_key(out, "size");
  append_uint(out, manifest.boot_pack.size);
  out += ',';
  append_key(out, "sha256");
  append_json_string(out, manifest.boot_pack.sha256);
  out += ',';
  append_key(out, "covers");
  append_string_list(out, manifest.boot_pack.covers);
  out += "},";
  append_key(out, "shards");
  out += '{';
  bool first = true;
  for (const auto& [key, entry] : manifest.shards) {
    if (!first) out += ',';
    first = false;
    append_key(out, key);
    out += '{';
    append_key(out, "sha256");
    append_json_string(out, entry.sha256);
    out += ',';
    append_key(out, "size");
    append_uint(out, entry.size);
    out += ',';
    append_key(out, "url");
    append_json_string(out, entry.url);
    out += '}';
  }
  out += "}}";
  return out;
}

std::string compact_manifest_v2(const mm::ManifestV2& manifest) {
  std::string out = "{";
  append_key(out, "version");
  append_uint(out, manifest.version);
  out += ',';
  append_key(out, "generated_at");
  append_json_string(out, manifest.generated_at);
  out += ',';
  append_key(out, "source");
  append_source(out, manifest.source);
  out += ',';
  append_key(out, "boot_pack");
  out += '{';
  append_key(out, "url");
  append_json_string(out, manifest.boot_pack.url);
  out += ',';
  append_key(out, "size");
  append_uint(out, manifest.boot_pack.size);
  out += ',';
  append_key(out, "sha256");
  append_json_string(out, manifest.boot_pack.sha256);
  out += "},";
  append_key(out, "catalog_version");
  append_uint(out, manifest.catalog_version);
  out += ',';
  append_key(out, "namespaces");
  append_string_list(out, manifest.namespaces);
  out += ',';
  append_key(out, "shard_url_template");
  append_json_string(out, manifest.shard_url_template);
  out += ',';
  append_key(out, "catalog_url_template");
  if (manifest.catalog_url_template) append_json_string(out, *manifest.catalog_url_template);
  else out += "null";
  out += '}';
  return out;
}

// --- indented text with members in a random order ---------------------------

using ValueWriter = std::function<void(std::string& out, int depth)>;
struct Member {
  std::string_view name;
  ValueWriter value;
};

void new_line(std::string& out, int depth) {
  out += '\n';
  out.append(2 * static_cast<std::size_t>(depth), ' ');
}

// Writes the members in the order given.
void write_object(std::string& out, int depth, const std::vector<Member>& members) {
  if (members.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != 0) out += ',';
    new_line(out, depth + 1);
    append_json_string(out, members[i].name);
    out += ": ";
    members[i].value(out, depth + 1);
  }
  new_line(out, depth);
  out += '}';
}

void write_object_shuffled(std::string& out, int depth, std::vector<Member> members, Rng& rng) {
  shuffle(members, rng);
  write_object(out, depth, members);
}

ValueWriter uint_value(std::uint64_t value) {
  return [value](std::string& out, int) { append_uint(out, value); };
}
ValueWriter string_value(std::string_view text) {
  return [text](std::string& out, int) { append_json_string(out, text); };
}

ValueWriter string_list_value(const std::vector<std::string>& texts) {
  return [&texts](std::string& out, int depth) {
    if (texts.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) out += ',';
      new_line(out, depth + 1);
      append_json_string(out, texts[i]);
    }
    new_line(out, depth);
    out += ']';
  };
}

ValueWriter shard_entry_value(const mm::ShardEntry& entry, Rng& rng) {
  return [&entry, &rng](std::string& out, int depth) {
    write_object_shuffled(out, depth,
                          {{"sha256", string_value(entry.sha256)},
                           {"size", uint_value(entry.size)},
                           {"url", string_value(entry.url)}},
                          rng);
  };
}

std::string indented_manifest(const mm::Manifest& manifest,
                              const std::vector<ParsedShard>& shard_order, Rng& rng) {
  const ValueWriter source = [&](std::string& out, int depth) {
    write_object_shuffled(out, depth,
                          {{"portal_dat_iteration", uint_value(manifest.source.portal_dat_iteration)},
                           {"cell_dat_iteration", uint_value(manifest.source.cell_dat_iteration)},
                           {"local_dat_iteration", uint_value(manifest.source.local_dat_iteration)}},
                          rng);
  };
  const ValueWriter boot_pack = [&](std::string& out, int depth) {
    const mm::BootPack& pack = manifest.boot_pack;
    write_object_shuffled(out, depth,
                          {{"url", string_value(pack.url)},
                           {"size", uint_value(pack.size)},
                           {"sha256", string_value(pack.sha256)},
                           {"covers", string_list_value(pack.covers)}},
                          rng);
  };
  const ValueWriter shards = [&](std::string& out, int depth) {
    std::vector<Member> entries;
    entries.reserve(shard_order.size());
    for (const ParsedShard& shard : shard_order)
      entries.push_back({shard.key, shard_entry_value(manifest.shards.find(shard.key)->second, rng)});
    write_object(out, depth, entries);
  };
  std::string out;
  write_object_shuffled(out, 0,
                        {{"version", uint_value(manifest.version)},
                         {"generated_at", string_value(manifest.generated_at)},
                         {"source", source},
                         {"boot_pack", boot_pack},
                         {"shards", shards}},
                        rng);
  out += '\n';
  return out;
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
  fixture.compact = padded(compact_manifest(fixture.record));
  fixture.indented = padded(indented_manifest(fixture.record, fixture.shards_indented_order, rng));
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
