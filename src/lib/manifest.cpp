#include "mirrowpine_manifest/manifest.hpp"

#include <algorithm>

#include "lib/json_record.hpp"
#include "lib/manifest_schema.hpp"
#include "lib/record_text.hpp"

namespace mirrowpine_manifest {

std::expected<Manifest, JsonError> Manifest::from_json(std::string_view text) {
  return detail::read_document<Manifest>(text);
}

std::string Manifest::to_json() const { return detail::write_document(*this); }

const ShardEntry* Manifest::shard_for(ShardKeyView key) const {
  const auto found = shards.find(format_shard_key(key.namespace_, key.file_id));
  return found == shards.end() ? nullptr : &found->second;
}

bool Manifest::boot_covers(ShardKeyView key) const {
  const std::string wanted = format_shard_key(key.namespace_, key.file_id);
  return std::ranges::find(boot_pack.covers, wanted) != boot_pack.covers.end();
}

std::string SourceMeta::to_string() const { return detail::record_text(*this); }
std::string BootPack::to_string() const { return detail::record_text(*this); }
std::string ShardEntry::to_string() const { return detail::record_text(*this); }
std::string Manifest::to_string() const { return detail::record_text(*this); }

}  // namespace mirrowpine_manifest
