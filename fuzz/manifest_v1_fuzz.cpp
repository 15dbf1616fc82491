// Manifest::from_json on arbitrary bytes: it never crashes, errors point into
// the text, and every accepted document round-trips through to_json.
#include <cstddef>
#include <cstdint>

#include "json_properties.hpp"
#include "mirrowpine_manifest/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirrowpine_manifest;
  fuzz::check_record_reader<Manifest>(fuzz::as_text(data, size));
  return 0;
}
