// What an object store answers, on arbitrary bytes: listing pages, error
// bodies, batch-delete results, multipart answers and lease objects are
// read into values or refused, never a throw or an out-of-bounds read.  A
// lease read back writes out and reads back to itself, and is described
// whatever its times.  A key a distribution's listing accepts lies under the
// prefix asked for, with no "." or ".." segment.
//
// Input: the answer; for the listed-key check, a prefix and a key split at
// the first NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "s3/lease.hpp"
#include "s3/s3_location.hpp"
#include "s3/s3_xml.hpp"

namespace mirrowpine_manifest::fuzz {
namespace {

namespace s3 = tool::s3;

void check_answers(std::string_view text) {
  if (auto page = s3::read_list_page(text)) {
    check(!page->truncated || !page->next_continuation_token.empty(),
          "a truncated listing gives the token of its next page");
  }
  (void)s3::read_error_body(text);
  (void)s3::read_delete_result(text);
  (void)s3::read_upload_id(text);
}

void check_lease(std::string_view text) {
  const auto holder = s3::parse_lease(text);
  if (!holder) return;
  (void)holder->describe();
  (void)s3::has_plausible_times(*holder, 1'800'000'000);
  const auto again = s3::parse_lease(s3::lease_text(*holder));
  check(again && again->host == holder->host && again->pid == holder->pid &&
            again->token == holder->token && again->since == holder->since &&
            again->expires == holder->expires,
        "a lease written out reads back to itself", s3::lease_text(*holder));
}

void check_listed_key(std::string_view input) {
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return;
  const std::string_view prefix = input.substr(0, nul);
  const std::string_view key = input.substr(nul + 1);
  if (!s3::listed_key_refusal(key, prefix).empty()) return;
  check(key.starts_with(prefix) && key.size() > prefix.size(),
        "an accepted key goes on from the prefix", key);
  const std::string relative = "/" + std::string(key.substr(prefix.size())) + "/";
  check(relative.find("/../") == std::string::npos && relative.find("/./") == std::string::npos &&
            relative.find("//") == std::string::npos,
        "an accepted key has no empty, \".\" or \"..\" segment", key);
}

}  // namespace
}  // namespace mirrowpine_manifest::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirrowpine_manifest::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_answers(text);
  check_lease(text);
  check_listed_key(text);
  return 0;
}
