// Member lists of the version-2 records and of the version probe, in
// declaration order.
#pragma once

#include <tuple>

#include "lib/json_record.hpp"
#include "lib/manifest_schema.hpp"
#include "mirrowpine_manifest/manifest_v2.hpp"
#include "mirrowpine_manifest/version_probe.hpp"

namespace mirrowpine_manifest::detail {

template <>
struct RecordSchema<BootPackV2> {
  static constexpr std::string_view name = "BootPackV2";
  static constexpr auto members = std::tuple{
      member("url", &BootPackV2::url),
      member("size", &BootPackV2::size),
      member("sha256", &BootPackV2::sha256),
  };
};

template <>
struct RecordSchema<ManifestV2> {
  static constexpr std::string_view name = "ManifestV2";
  static constexpr auto members = std::tuple{
      member("version", &ManifestV2::version),
      member("generated_at", &ManifestV2::generated_at),
      member("source", &ManifestV2::source),
      member("boot_pack", &ManifestV2::boot_pack),
      member("catalog_version", &ManifestV2::catalog_version),
      member("namespaces", &ManifestV2::namespaces),
      member("shard_url_template", &ManifestV2::shard_url_template),
      member("catalog_url_template", &ManifestV2::catalog_url_template),
  };
};

template <>
struct RecordSchema<ManifestVersionProbe> {
  static constexpr std::string_view name = "ManifestVersionProbe";
  static constexpr auto members = std::tuple{
      member("version", &ManifestVersionProbe::version),
  };
};

}  // namespace mirrowpine_manifest::detail
