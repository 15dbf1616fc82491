// ManifestVersionProbe::from_json on arbitrary bytes: it never crashes, its
// errors point into the text, and it reads every object-form document that
// Manifest or ManifestV2 reads, giving the same version.
#include <cstddef>
#include <cstdint>

#include "json_properties.hpp"
#include "mirrowpine_manifest/manifest.hpp"
#include "mirrowpine_manifest/manifest_v2.hpp"
#include "mirrowpine_manifest/version_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirrowpine_manifest;
  const std::string_view text = fuzz::as_text(data, size);
  const auto probe = ManifestVersionProbe::from_json(text);
  if (!probe) fuzz::check_error_position(text, probe.error());
  if (const auto v1 = Manifest::from_json(text)) fuzz::check_probe_agrees(text, v1->version);
  if (const auto v2 = ManifestV2::from_json(text)) fuzz::check_probe_agrees(text, v2->version);
  return 0;
}
