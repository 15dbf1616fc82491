// Root documents and the signature document's list of roots on arbitrary
// bytes: reading never fails but as a value, and a root that reads writes
// back to text that reads as the same root, covering the same signed bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "trust/root.hpp"
#include "trust/signature_document.hpp"

namespace mirrowpine_manifest::fuzz {
namespace {

void check_root(std::span<const std::uint8_t> input) {
  auto root = sign::parse_root(input);
  if (!root) return;
  const std::string text = sign::write_root(*root);
  auto again = sign::parse_root({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  check(again.has_value(), "a root that reads writes back to a root that reads", text);
  check(sign::root_signed_message(*again) == sign::root_signed_message(*root),
        "a root written back covers the same signed bytes", text);
  check(again->signatures.size() == root->signatures.size(), "a root keeps its signatures", text);
}

void check_listing(std::span<const std::uint8_t> input) {
  auto listed = sign::parse_root_listing(input);
  if (!listed) return;
  for (std::uint64_t version : *listed)
    check(sign::root_url(version) == "roots/" + std::to_string(version) + ".json",
          "a listed root is at roots/VERSION.json");
}

}  // namespace
}  // namespace mirrowpine_manifest::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  mirrowpine_manifest::fuzz::check_root(input);
  mirrowpine_manifest::fuzz::check_listing(input);
  return 0;
}
