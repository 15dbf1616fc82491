// Resolves a few files through the bundled example manifests: the version-1
// road (one shard entry per file) and the version-2 road (namespace catalogs
// and URL templates), the way a launcher would.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <variant>

#include "mirrowpine_manifest/mirrowpine_manifest.hpp"

namespace mm = mirrowpine_manifest;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void resolve_v1(const mm::Manifest& manifest) {
  std::cout << "version-1 manifest generated at " << manifest.generated_at << ", "
            << manifest.shards.size() << " shards\n";
  const mm::ShardKeyView keys[] = {
      {"vyl/portal", 0x01000827}, {"vyl/cell", 0xA9B4FFFF}, {"vyl/portal", 0x0E000002}};
  for (const mm::ShardKeyView& key : keys) {
    std::cout << "  " << mm::format_shard_key(key.namespace_, key.file_id) << " -> ";
    if (const mm::ShardEntry* entry = manifest.shard_for(key)) {
      std::cout << entry->url << " (" << entry->size << " bytes, sha256 " << entry->sha256 << ")";
    } else if (manifest.boot_covers(key)) {
      std::cout << "in the boot archive " << manifest.boot_pack.url;
    } else {
      std::cout << "not in this distribution";
    }
    std::cout << '\n';
  }
}

// A publisher writes one catalog per namespace; the client reads it back
// and looks files up.  The catalog carries the first 16 digest bytes.
std::vector<std::uint8_t> publish_catalog() {
  mm::NamespaceCatalog catalog{.namespace_ = "vyl/portal", .flags = 0, .entries = {}};
  for (const auto& [file_id, payload] :
       {std::pair<std::uint32_t, std::string_view>{0x01000827, "portal object"},
        {0x01000828, "another object"}}) {
    const mm::Sha256Digest digest = mm::sha256(std::span(
        reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    mm::CatalogEntry entry{.file_id = file_id, .sha256_truncated = {}, .size = payload.size()};
    std::copy_n(digest.begin(), 16, entry.sha256_truncated.begin());
    catalog.entries.push_back(entry);
  }
  std::vector<std::uint8_t> bytes;
  (void)catalog.write_to(bytes);  // a vector sink never fails
  return bytes;
}

void resolve_v2(mm::ManifestV2 manifest) {
  std::cout << "version-2 manifest generated at " << manifest.generated_at << ", "
            << manifest.namespaces.size() << " namespaces\n";
  for (const std::string& ns : manifest.namespaces) {
    std::cout << "  catalog of " << ns << ": " << manifest.catalog_url_or_default(ns) << '\n';
  }

  const std::vector<std::uint8_t> bytes = publish_catalog();
  const auto catalog = mm::NamespaceCatalog::read_from(bytes, "vyl/portal");
  if (!catalog) {
    std::cout << "  catalog refused: " << catalog.error() << '\n';
    return;
  }
  const mm::ShardKeyView key{"vyl/portal", 0x01000827};
  const mm::CatalogEntry* entry = catalog->lookup(key.file_id);
  if (entry == nullptr) return;
  const std::string digest_prefix = mm::hex_lower(entry->sha256_truncated);
  std::cout << "  " << mm::format_shard_key(key.namespace_, key.file_id) << " -> catalog entry of "
            << entry->size << " bytes, digest prefix " << digest_prefix << '\n';

  manifest.use_convention_urls();
  std::cout << "  object URL in convention URL mode: "
            << mm::render_shard_url_full(manifest.shard_url_template, key, "") << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const std::string data = argc > 1 ? argv[1] : MIRROWPINE_MANIFEST_EXAMPLE_DATA;
  for (const char* name : {"manifest_v1.json", "manifest_v2.json"}) {
    const std::string text = read_file(data + "/" + name);
    const auto probe = mm::ManifestVersionProbe::from_json(text);
    std::cout << name << ": version " << (probe ? std::to_string(probe->version) : "?") << '\n';
    const auto manifest = mm::read_manifest(text);
    if (!manifest) {
      std::cerr << name << ": " << manifest.error() << '\n';
      return 1;
    }
    if (const auto* v1 = std::get_if<mm::Manifest>(&*manifest)) resolve_v1(*v1);
    if (const auto* v2 = std::get_if<mm::ManifestV2>(&*manifest)) resolve_v2(*v2);
  }
  return 0;
}
