// read_manifest on arbitrary bytes: it gives exactly what probing and then
// reading with the record of the version found gives, and every manifest it
// returns round-trips through to_json.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "json_properties.hpp"
#include "mirrowpine_manifest/version_probe.hpp"

namespace mirrowpine_manifest::fuzz {
namespace {

// Takes `Record::from_json` as the reference, so the caller must pick `Record` by the version the
// probe found in the same `text`. A failure there must show up in `read` as the same error,
// wrapped in ManifestReadError.
template <class Record>
void check_read_as(const std::expected<AnyManifest, ManifestReadError>& read,
                   std::string_view text) {
  const auto expected = Record::from_json(text);
  if (!expected) {
    check(!read && read.error() == ManifestReadError{expected.error()},
          "read_manifest fails with the record reader's error", expected.error().to_string());
    return;
  }
  // The order matters: `std::get` throws on another alternative, so `holds_alternative` goes
  // first. The detail is built even when the check holds, hence the guard before `read.error()`.
  check(read && std::holds_alternative<Record>(*read) && std::get<Record>(*read) == *expected,
        "read_manifest gives the record reader's manifest",
        read ? std::string() : read.error().to_string());
  // Covers the manifest in `read` too, just checked equal to this one.
  check_round_trip(*expected);
}

}  // namespace
}  // namespace mirrowpine_manifest::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirrowpine_manifest;
  const std::string_view text = fuzz::as_text(data, size);
  const auto read = read_manifest(text);
  const auto probe = ManifestVersionProbe::from_json(text);
  if (!probe) {
    fuzz::check(!read && read.error() == ManifestReadError{probe.error()},
                "read_manifest fails with the probe's error", probe.error().to_string());
    // `read` carries this same error, so its position is checked along with the probe's.
    fuzz::check_error_position(text, probe.error());
  } else if (probe->version == 1) {
    fuzz::check_read_as<Manifest>(read, text);
  } else if (probe->version == 2) {
    fuzz::check_read_as<ManifestV2>(read, text);
  } else {
    // A document of version 3, for example, must give UnsupportedVersion{3}, with no record reader
    // consulted here.
    const ManifestError unsupported{ManifestError::UnsupportedVersion{probe->version}};
    fuzz::check(!read && read.error() == ManifestReadError{unsupported},
                "read_manifest refuses other versions with UnsupportedVersion",
                read ? std::string() : read.error().to_string());
  }
  return 0;
}
