// Namespace slugs and the rendering of URL templates.
//
// Rendering replaces the placeholders one at a time, each step over the whole
// output of the step before.  When every "{" of the template opens a
// placeholder and no value holds a "{", no placeholder can form across an
// inserted value, and one pass over the template gives the same text with a
// single allocation; every other case runs the steps one after another.
#include "mirrowpine_manifest/url_template.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

namespace mirrowpine_manifest {
namespace {

// A placeholder and the text it stands for; a slug value is inserted with
// every "/" written as "-".
struct Replacement {
  std::string_view placeholder;
  std::string_view value;
  bool as_slug = false;
};

void append_value(std::string& out, const Replacement& replacement) {
  const std::size_t start = out.size();
  out.append(replacement.value);
  if (replacement.as_slug) std::replace(out.begin() + start, out.end(), '/', '-');
}

// Every non-overlapping occurrence of the placeholder, left to right, replaced
// by the value; inserted text is not searched again.
std::string replace_all(std::string_view text, const Replacement& replacement) {
  const std::string_view placeholder = replacement.placeholder;
  std::size_t occurrences = 0;
  for (std::size_t at = text.find(placeholder); at != std::string_view::npos;
       at = text.find(placeholder, at + placeholder.size())) {
    ++occurrences;
  }
  std::string out;
  out.reserve(text.size() - occurrences * placeholder.size() +
              occurrences * replacement.value.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find(placeholder); at != std::string_view::npos;
       at = text.find(placeholder, copied)) {
    out.append(text.substr(copied, at - copied));
    append_value(out, replacement);
    copied = at + placeholder.size();
  }
  out.append(text.substr(copied));
  return out;
}

const Replacement* placeholder_at(std::string_view text,
                                  std::span<const Replacement> replacements) {
  for (const Replacement& replacement : replacements) {
    if (text.starts_with(replacement.placeholder)) return &replacement;
  }
  return nullptr;
}

// All placeholders replaced in one pass over `text`, or nothing when some "{"
// of `text` opens none of them.  The caller guarantees that no value holds "{".
std::optional<std::string> replace_in_one_pass(std::string_view text,
                                               std::span<const Replacement> replacements) {
  std::size_t length = text.size();
  for (std::size_t at = text.find('{'); at != std::string_view::npos;) {
    const Replacement* replacement = placeholder_at(text.substr(at), replacements);
    if (replacement == nullptr) return std::nullopt;
    length = length - replacement->placeholder.size() + replacement->value.size();
    at = text.find('{', at + replacement->placeholder.size());
  }
  std::string out;
  out.reserve(length);
  std::size_t copied = 0;
  for (std::size_t at = text.find('{'); at != std::string_view::npos;
       at = text.find('{', copied)) {
    const Replacement& replacement = *placeholder_at(text.substr(at), replacements);
    out.append(text.substr(copied, at - copied));
    append_value(out, replacement);
    copied = at + replacement.placeholder.size();
  }
  out.append(text.substr(copied));
  return out;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first two characters of the digest text, or all of it when shorter.  A
// character is cut whole: a byte with the continuation bytes that follow it.
std::string_view digest_prefix(std::string_view digest) {
  std::size_t end = 0;
  for (int taken = 0; taken < 2 && end < digest.size(); ++taken) {
    ++end;
    while (end < digest.size() && is_utf8_continuation(digest[end])) ++end;
  }
  return digest.substr(0, end);
}

}  // namespace

std::string namespace_slug(std::string_view namespace_) {
  std::string slug(namespace_);
  std::replace(slug.begin(), slug.end(), '/', '-');
  return slug;
}

std::string namespace_from_slug(std::string_view slug) {
  std::string namespace_(slug);
  std::replace(namespace_.begin(), namespace_.end(), '-', '/');
  return namespace_;
}

std::string render_catalog_url(std::string_view url_template, std::string_view namespace_) {
  return replace_all(url_template, {"{namespace_slug}", namespace_, true});
}

std::string render_shard_url(std::string_view url_template, std::string_view digest) {
  return replace_all(url_template, {"{sha256}", digest});
}

std::string render_shard_url_full(std::string_view url_template, ShardKeyView key,
                                  std::string_view digest) {
  const std::string id_text = file_id_hex(key.file_id);
  const std::array<Replacement, 4> steps = {{
      {"{sha256_prefix2}", digest_prefix(digest)},
      {"{sha256}", digest},
      {"{namespace_slug}", key.namespace_, true},
      {"{file_id_hex}", id_text},
  }};
  if (!digest.contains('{') && !key.namespace_.contains('{')) {
    if (std::optional<std::string> url = replace_in_one_pass(url_template, steps)) {
      return std::move(*url);
    }
  }
  std::string text(url_template);
  for (const Replacement& step : steps) text = replace_all(text, step);
  return text;
}

}  // namespace mirrowpine_manifest
