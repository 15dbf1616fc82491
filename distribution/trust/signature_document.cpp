// Signature document JSON through nlohmann::json, used only with its
// non-throwing parse and with every member's type checked before access.
#include "trust/signature_document.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

namespace mirrowpine_manifest::sign {

namespace {

using nlohmann::json;

constexpr std::size_t SIGNATURE_BASE64_CHARS = 88;  // 64 bytes with "==" padding
constexpr std::size_t MAX_LISTED_ROOTS = 1024;

using FieldResult = std::expected<void, std::string>;

std::unexpected<std::string> bad_field(std::size_t index, std::string_view field,
                                       std::string_view wanted) {
  return std::unexpected("signature " + std::to_string(index + 1) + ": \"" + std::string(field) +
                         "\" is missing or is not " + std::string(wanted));
}

// The string member `field` of `object`, or nullptr when it is absent or not a string.
const std::string* string_member(const json& object, const char* field) {
  const auto it = object.find(field);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

FieldResult read_timestamp(const json& object, const char* field, std::size_t index, Instant& out) {
  const std::string* text = string_member(object, field);
  if (!text) return bad_field(index, field, "a timestamp YYYY-MM-DDTHH:MM:SSZ");
  auto instant = parse_timestamp(*text);
  if (!instant) return bad_field(index, field, "a timestamp YYYY-MM-DDTHH:MM:SSZ");
  out = *instant;
  return {};
}

// The pin of catalog `pin_index` of entry `index`.
std::expected<CatalogPin, std::string> read_pin(const json& object, std::size_t index,
                                                std::size_t pin_index) {
  const auto bad = [&](std::string_view field, std::string_view wanted) {
    return std::unexpected("signature " + std::to_string(index + 1) + ", catalog " +
                           std::to_string(pin_index + 1) + ": \"" + std::string(field) +
                           "\" is missing or is not " + std::string(wanted));
  };
  if (!object.is_object()) return bad("catalog", "an object");
  CatalogPin pin;
  const std::string* url = string_member(object, "url");
  if (!url || url->empty() || url->size() > MAX_PINNED_URL_BYTES)
    return bad("url", "a URL of 1 to " + std::to_string(MAX_PINNED_URL_BYTES) + " bytes");
  pin.url = *url;
  const auto size = object.find("size");
  if (size == object.end() || !size->is_number_unsigned()) return bad("size", "a whole number of bytes");
  pin.size = size->get<std::uint64_t>();
  const std::string* digest = string_member(object, "sha256");
  if (!digest || !is_lower_hex(*digest, 64)) return bad("sha256", "64 lowercase hexadecimal characters");
  pin.sha256 = *digest;
  return pin;
}

// The pins of a form-2 entry: ascending by URL, each URL once, so that one
// set of catalogs has one signed form.
FieldResult read_pins(const json& object, std::size_t index, std::vector<CatalogPin>& out) {
  const auto list = object.find("catalogs");
  if (list == object.end() || !list->is_array() || list->size() > MAX_PINNED_CATALOGS)
    return bad_field(index, "catalogs",
                     "an array of at most " + std::to_string(MAX_PINNED_CATALOGS) + " catalogs");
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto pin = read_pin((*list)[i], index, i);
    if (!pin) return std::unexpected(pin.error());
    if (!out.empty() && !(out.back().url < pin->url))
      return std::unexpected("signature " + std::to_string(index + 1) +
                             ": \"catalogs\" is not in ascending order of URL, each URL once");
    out.push_back(std::move(*pin));
  }
  return {};
}

std::expected<SignatureEntry, std::string> read_entry(const json& object, std::size_t index,
                                                      int form) {
  if (!object.is_object()) return std::unexpected("signature " + std::to_string(index + 1) + " is not an object");
  SignatureEntry entry;
  entry.form = form;
  const std::string* key_id = string_member(object, "key_id");
  if (!key_id || !is_lower_hex(*key_id, KEY_ID_CHARS))
    return bad_field(index, "key_id", "16 lowercase hexadecimal characters");
  entry.key_id = *key_id;
  const std::string* digest = string_member(object, "manifest_sha256");
  if (!digest || !is_lower_hex(*digest, 64))
    return bad_field(index, "manifest_sha256", "64 lowercase hexadecimal characters");
  entry.manifest_sha256 = *digest;
  const auto size = object.find("manifest_size");
  if (size == object.end() || !size->is_number_unsigned())
    return bad_field(index, "manifest_size", "a whole number of bytes");
  entry.manifest_size = size->get<std::uint64_t>();
  if (auto ok = read_timestamp(object, "generated_at", index, entry.generated_at); !ok)
    return std::unexpected(ok.error());
  if (auto ok = read_timestamp(object, "expires", index, entry.expires); !ok)
    return std::unexpected(ok.error());
  if (form == 2) {
    if (auto ok = read_pins(object, index, entry.catalogs); !ok) return std::unexpected(ok.error());
  }
  const std::string* signature_text = string_member(object, "signature");
  auto signature = signature_text ? signature_from_base64(*signature_text) : std::nullopt;
  if (!signature) return bad_field(index, "signature", "64 bytes in canonical base64");
  entry.signature = *signature;
  return entry;
}

}  // namespace

void append_field(std::vector<std::uint8_t>& out, std::string_view field) {
  const std::uint64_t length = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), field.begin(), field.end());
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string join_ids(std::span<const std::string> ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text;
}

std::string base64_of(const Ed25519Signature& signature) {
  char text[SIGNATURE_BASE64_CHARS + 1];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), signature.data(),
                  static_cast<int>(signature.size()));
  return std::string(text, SIGNATURE_BASE64_CHARS);
}

std::optional<Ed25519Signature> signature_from_base64(std::string_view text) {
  if (text.size() != SIGNATURE_BASE64_CHARS) return std::nullopt;
  unsigned char decoded[SIGNATURE_BASE64_CHARS];
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size())) < 0)
    return std::nullopt;
  Ed25519Signature signature{};
  std::copy_n(decoded, signature.size(), signature.begin());
  if (base64_of(signature) != text) return std::nullopt;
  return signature;
}

std::string root_url(std::uint64_t version) { return "roots/" + std::to_string(version) + ".json"; }

std::expected<std::vector<std::uint64_t>, std::string> parse_root_listing(
    std::span<const std::uint8_t> document) {
  if (document.size() > MAX_SIGNATURE_DOCUMENT_BYTES)
    return std::unexpected("larger than " + std::to_string(MAX_SIGNATURE_DOCUMENT_BYTES) + " bytes");
  const json root = json::parse(document.begin(), document.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::unexpected(std::string("not a JSON object"));
  std::vector<std::uint64_t> versions;
  const auto list = root.find("roots");
  if (list == root.end()) return versions;
  if (!list->is_array() || list->size() > MAX_LISTED_ROOTS)
    return std::unexpected("\"roots\" is not an array of at most " +
                           std::to_string(MAX_LISTED_ROOTS) + " roots");
  for (const json& listed : *list) {
    const auto version = listed.is_object() ? listed.find("version") : listed.end();
    if (version == listed.end() || !version->is_number_unsigned())
      return std::unexpected(std::string("a listed root has no whole \"version\""));
    const std::string* url = string_member(listed, "url");
    const std::uint64_t number = version->get<std::uint64_t>();
    if (!url || *url != root_url(number))
      return std::unexpected("root " + std::to_string(number) + " is not listed at " + root_url(number));
    versions.push_back(number);
  }
  return versions;
}

std::optional<std::array<std::uint8_t, 32>> bytes32_from_hex(std::string_view hex) {
  if (!is_lower_hex(hex, 64)) return std::nullopt;
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return bytes;
}

std::vector<std::uint8_t> signed_message(const SignatureEntry& entry) {
  std::vector<std::uint8_t> message;
  append_field(message, entry.form == 1 ? SIGNATURE_FORMAT_V1 : SIGNATURE_FORMAT);
  append_field(message, entry.key_id);
  append_field(message, entry.manifest_sha256);
  append_field(message, std::to_string(entry.manifest_size));
  append_field(message, format_timestamp(entry.generated_at));
  append_field(message, format_timestamp(entry.expires));
  if (entry.form == 1) return message;
  append_field(message, std::to_string(entry.catalogs.size()));
  for (const CatalogPin& pin : entry.catalogs) {
    append_field(message, pin.url);
    append_field(message, std::to_string(pin.size));
    append_field(message, pin.sha256);
  }
  return message;
}

std::expected<std::vector<SignatureEntry>, std::string> parse_signature_document(
    std::span<const std::uint8_t> document) {
  if (document.size() > MAX_SIGNATURE_DOCUMENT_BYTES)
    return std::unexpected("larger than " + std::to_string(MAX_SIGNATURE_DOCUMENT_BYTES) + " bytes");
  const json root = json::parse(document.begin(), document.end(), nullptr, false);
  if (root.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (!root.is_object()) return std::unexpected(std::string("not a JSON object"));
  const std::string* format = string_member(root, "format");
  if (!format || (*format != SIGNATURE_FORMAT && *format != SIGNATURE_FORMAT_V1))
    return std::unexpected("\"format\" is neither \"" + std::string(SIGNATURE_FORMAT) +
                           "\" nor \"" + std::string(SIGNATURE_FORMAT_V1) + "\"");
  const int form = *format == SIGNATURE_FORMAT ? 2 : 1;
  const auto list = root.find("signatures");
  if (list == root.end() || !list->is_array() || list->empty())
    return std::unexpected(std::string("\"signatures\" is missing or is not a non-empty array"));
  if (list->size() > MAX_SIGNATURES)
    return std::unexpected("more than " + std::to_string(MAX_SIGNATURES) + " signatures");
  std::vector<SignatureEntry> entries;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto entry = read_entry((*list)[i], i, form);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string write_signature_document(std::span<const SignatureEntry> entries,
                                     std::span<const std::uint64_t> roots) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SignatureEntry& entry : entries) {
    nlohmann::ordered_json catalogs = nlohmann::ordered_json::array();
    for (const CatalogPin& pin : entry.catalogs)
      catalogs.push_back({{"url", pin.url}, {"size", pin.size}, {"sha256", pin.sha256}});
    list.push_back({{"key_id", entry.key_id},
                    {"manifest_sha256", entry.manifest_sha256},
                    {"manifest_size", entry.manifest_size},
                    {"generated_at", format_timestamp(entry.generated_at)},
                    {"expires", format_timestamp(entry.expires)},
                    {"catalogs", catalogs},
                    {"signature", base64_of(entry.signature)}});
  }
  nlohmann::ordered_json document = {{"format", std::string(SIGNATURE_FORMAT)}, {"signatures", list}};
  if (!roots.empty()) {
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    for (std::uint64_t version : roots) listed.push_back({{"version", version}, {"url", root_url(version)}});
    document["roots"] = listed;
  }
  return document.dump(2) + "\n";
}

}  // namespace mirrowpine_manifest::sign
