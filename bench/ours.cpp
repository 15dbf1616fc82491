// The library as a JSON contender: its reader, writer and version probe.
#include <mirrowpine_manifest/manifest.hpp>
#include <mirrowpine_manifest/version_probe.hpp>

#include "contenders.hpp"

namespace mirrowpine_bench {
namespace mm = mirrowpine_manifest;

namespace {

ReadResult read(std::string_view text) {
  auto manifest = mm::Manifest::from_json(text);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  return std::move(*manifest);
}

std::string write(const mm::Manifest& manifest) { return manifest.to_json(); }

ProbeResult probe(std::string_view text) {
  auto probe = mm::ManifestVersionProbe::from_json(text);
  if (!probe) return std::unexpected(probe.error().to_string());
  return probe->version;
}

}  // namespace

JsonContender ours() { return {"ours", read, write, probe}; }

}  // namespace mirrowpine_bench
