// Member lists of the version-1 records, in declaration order.  SourceMeta is
// shared with the version-2 manifest.
#pragma once

#include <tuple>

#include "lib/json_record.hpp"
#include "mirrowpine_manifest/manifest.hpp"

namespace mirrowpine_manifest::detail {

template <>
struct RecordSchema<SourceMeta> {
  static constexpr std::string_view name = "SourceMeta";
  static constexpr auto members = std::tuple{
      member("portal_dat_iteration", &SourceMeta::portal_dat_iteration),
      member("cell_dat_iteration", &SourceMeta::cell_dat_iteration),
      member("local_dat_iteration", &SourceMeta::local_dat_iteration),
  };
};

template <>
struct RecordSchema<BootPack> {
  static constexpr std::string_view name = "BootPack";
  static constexpr auto members = std::tuple{
      member("url", &BootPack::url),
      member("size", &BootPack::size),
      member("sha256", &BootPack::sha256),
      member("covers", &BootPack::covers),
  };
};

template <>
struct RecordSchema<ShardEntry> {
  static constexpr std::string_view name = "ShardEntry";
  static constexpr auto members = std::tuple{
      member("sha256", &ShardEntry::sha256),
      member("size", &ShardEntry::size),
      member("url", &ShardEntry::url),
  };
};

template <>
struct RecordSchema<Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto members = std::tuple{
      member("version", &Manifest::version),
      member("generated_at", &Manifest::generated_at),
      member("source", &Manifest::source),
      member("boot_pack", &Manifest::boot_pack),
      member("shards", &Manifest::shards),
  };
};

}  // namespace mirrowpine_manifest::detail
