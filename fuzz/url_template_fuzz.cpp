// Slugs and URL rendering on arbitrary text, against the plain definition:
// each placeholder replaced left to right over the whole text, inserted text
// never searched again for the same placeholder, the four placeholders of a
// full render in their fixed order.
//
// Input: template, namespace and digest separated by NUL bytes, then up to
// four bytes of file id (little-endian).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mirrowpine_manifest/shard_key.hpp"
#include "mirrowpine_manifest/url_template.hpp"
#include "utf8.hpp"

namespace mirrowpine_manifest::fuzz {
namespace {

struct Pieces {
  std::string_view url_template;
  std::string_view namespace_;
  std::string_view digest;
  std::uint32_t file_id = 0;
};

std::string_view take_piece(std::string_view& input) {
  const std::size_t end = input.find('\0');
  const std::string_view piece = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return piece;
}

Pieces split(std::string_view input) {
  Pieces pieces;
  pieces.url_template = take_piece(input);
  pieces.namespace_ = take_piece(input);
  pieces.digest = take_piece(input);
  for (std::size_t i = 0; i < input.size() && i < 4; ++i) {
    pieces.file_id |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(input[i])) << (8 * i);
  }
  return pieces;
}

std::string replace_each(std::string_view text, std::string_view placeholder,
                         std::string_view value) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(placeholder); at != std::string_view::npos;
       at = text.find(placeholder, copied)) {
    out.append(text.substr(copied, at - copied)).append(value);
    copied = at + placeholder.size();
  }
  return out.append(text.substr(copied));
}

std::string map_byte(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) c = c == from ? to : c;
  return out;
}

// The first two characters of well-formed UTF-8 text, or all of it.
std::string_view first_two_characters(std::string_view text) {
  std::size_t end = 0;
  for (int taken = 0; taken < 2 && end < text.size(); ++taken) {
    ++end;
    while (end < text.size() && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

void check_slugs(std::string_view namespace_) {
  const std::string slug = namespace_slug(namespace_);
  check(slug == map_byte(namespace_, '/', '-'), "a slug is the namespace with '/' as '-'", slug);
  check(namespace_from_slug(namespace_) == map_byte(namespace_, '-', '/'),
        "namespace_from_slug turns every '-' into '/'");
  const bool comes_back = namespace_from_slug(slug) == namespace_;
  check(comes_back == !namespace_.contains('-'),
        "a namespace comes back from its slug exactly when it holds no '-'");
}

void check_renders(const Pieces& in) {
  const std::string slug = map_byte(in.namespace_, '/', '-');
  check(render_catalog_url(in.url_template, in.namespace_) ==
            replace_each(in.url_template, "{namespace_slug}", slug),
        "render_catalog_url replaces {namespace_slug} only", in.url_template);
  check(render_shard_url(in.url_template, in.digest) ==
            replace_each(in.url_template, "{sha256}", in.digest),
        "render_shard_url replaces {sha256} only", in.url_template);

  const std::string full =
      render_shard_url_full(in.url_template, {in.namespace_, in.file_id}, in.digest);
  // How the prefix cuts a digest that does not begin with two well-formed
  // characters is the renderer's choice.
  const std::string_view prefix = first_two_characters(in.digest);
  if (!is_valid_utf8(prefix)) return;
  std::string expected = replace_each(in.url_template, "{sha256_prefix2}", prefix);
  expected = replace_each(expected, "{sha256}", in.digest);
  expected = replace_each(expected, "{namespace_slug}", slug);
  expected = replace_each(expected, "{file_id_hex}", file_id_hex(in.file_id));
  check(full == expected, "render_shard_url_full replaces the four placeholders in order",
        in.url_template);
}

}  // namespace
}  // namespace mirrowpine_manifest::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirrowpine_manifest::fuzz;
  const Pieces pieces = split({reinterpret_cast<const char*>(data), size});
  check_slugs(pieces.namespace_);
  check_renders(pieces);
  return 0;
}
