// Diagnostic text forms of the catalog records and of CatalogError.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "lib/diagnostic_text.hpp"
#include "mirrowpine_manifest/catalog.hpp"
#include "mirrowpine_manifest/digest.hpp"

namespace mirrowpine_manifest {
namespace {

std::string call_form(std::string_view name, std::uint64_t value) {
  std::string out(name);
  out += '(';
  out += std::to_string(value);
  out += ')';
  return out;
}

// Digest bytes as quoted lowercase hex, the way digests are shown elsewhere.
std::string digest_text(const std::array<std::uint8_t, 16>& bytes) {
  std::string out(1, '"');
  out += hex_lower(bytes);
  out += '"';
  return out;
}

struct ErrorText {
  std::string operator()(const CatalogError::BadMagic&) const { return "BadMagic"; }
  std::string operator()(const CatalogError::BadTrailingMagic&) const {
    return "BadTrailingMagic";
  }
  std::string operator()(const CatalogError::UnsupportedVersion& error) const {
    return call_form("UnsupportedVersion", error.version);
  }
  std::string operator()(const CatalogError::UnknownFlags& error) const {
    return call_form("UnknownFlags", error.flags);
  }
  std::string operator()(const CatalogError::CrcMismatch& error) const {
    detail::StructText text("CrcMismatch");
    text.number_field("expected", error.expected).number_field("got", error.got);
    return std::move(text).close();
  }
  std::string operator()(const CatalogError::EntryCountOverflow& error) const {
    detail::StructText text("EntryCountOverflow");
    text.number_field("declared", error.declared).number_field("available", error.available);
    return std::move(text).close();
  }
  std::string operator()(const CatalogError::Truncated& error) const {
    return call_form("Truncated", error.at);
  }
};

}  // namespace

std::string CatalogError::to_string() const { return std::visit(ErrorText{}, value); }

std::string CatalogEntry::to_string() const {
  detail::StructText text("CatalogEntry");
  text.number_field("file_id", file_id)
      .field("sha256_truncated", digest_text(sha256_truncated))
      .number_field("size", size);
  return std::move(text).close();
}

std::string NamespaceCatalog::to_string() const {
  std::string list = "[";
  for (const CatalogEntry& entry : entries) {
    if (list.size() > 1) list += ", ";
    list += entry.to_string();
  }
  list += ']';
  detail::StructText text("NamespaceCatalog");
  text.text_field("namespace", namespace_).number_field("flags", flags).field("entries", list);
  return std::move(text).close();
}

}  // namespace mirrowpine_manifest
