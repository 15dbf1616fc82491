// Calls the installed library through its umbrella header and checks a few
// known answers, so a broken header set, link line or version shows as a
// non-zero exit.  EXPECTED_VERSION_STRING is the version the build system found.
#include <cstdio>
#include <string>
#include <string_view>

#include <mirrowpine_manifest/mirrowpine_manifest.hpp>

namespace {

bool check(std::string_view what, const std::string& got, std::string_view want) {
  std::printf("%.*s: %s\n", static_cast<int>(what.size()), what.data(), got.c_str());
  if (got == want) return true;
  std::printf("  expected %.*s\n", static_cast<int>(want.size()), want.data());
  return false;
}

}  // namespace

int main() {
  namespace mm = mirrowpine_manifest;
  bool ok = check("version", MIRROWPINE_MANIFEST_VERSION_STRING, EXPECTED_VERSION_STRING);
  ok &= check("file_id_hex", mm::file_id_hex(0x01000827), "0x01000827");
  ok &= check("format_shard_key", mm::format_shard_key("vyl/cell", 0xA9B4FFFF),
              "vyl/cell:0xA9B4FFFF");
  ok &= check("sha256_hex", mm::sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  return ok ? 0 : 1;
}
