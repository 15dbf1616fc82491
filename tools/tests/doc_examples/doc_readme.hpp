// The names the README's C++ blocks use without defining them: the text of
// a manifest that arrived, a payload, fetching from the example distribution
// and failing.  Every object fetched must be there with the size asked for.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "doc_runner.hpp"
#include "mirrowpine_manifest/distribution.hpp"
#include "mirrowpine_manifest/mirrowpine_manifest.hpp"

namespace doc_readme {

inline const std::string& text = doc_examples::manifest_text();
inline const std::string payload = "the bytes of one file";

inline void fail(const std::string& message) { doc_examples::fault("failed: " + message); }
inline void fail(const mirrowpine_manifest::distribution::Error& error) { fail(error.message); }

inline std::vector<std::uint8_t> fetch_bytes(const std::string& url) {
  return doc_examples::distribution_bytes(url);
}

inline void fetch(const std::string& url, std::uint64_t size, std::string_view sha256 = {}) {
  const std::vector<std::uint8_t> object = fetch_bytes(url);
  if (object.size() != size)
    doc_examples::fault(url + ": " + std::to_string(object.size()) + " bytes, not " +
                        std::to_string(size));
  if (!sha256.empty() && mirrowpine_manifest::sha256_hex(object) != sha256)
    doc_examples::fault(url + ": another digest than " + std::string(sha256));
}

inline void load_level(const std::filesystem::path&) {}

}  // namespace doc_readme
