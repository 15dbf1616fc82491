// The block scanner that skips objects and arrays, against the byte-by-byte
// validator, on arbitrary bytes: whatever the scanner accepts, the validator
// accepts too, and both end at the same byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "json_properties.hpp"
#include "lib/container_skip.hpp"
#include "lib/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirrowpine_manifest;
  const std::string_view text = fuzz::as_text(data, size);
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return 0;
  const char* const fast = detail::skip_container_fast(text.data(), text.data() + text.size());
  if (fast == nullptr) return 0;
  detail::JsonReader reader(text);
  const bool accepted = reader.skip_value_stepwise();
  fuzz::check(accepted, "the validator accepts what the block scanner accepts",
              accepted ? std::string_view{} : std::string_view(reader.error().message));
  fuzz::check(reader.position() == fast, "both end at the same byte",
              std::to_string(reader.position() - text.data()) + " against " + std::to_string(fast - text.data()));
  return 0;
}
