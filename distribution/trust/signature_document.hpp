// The detached signature document published beside a manifest
// (manifest.json.sig): its entries, the byte string each entry's Ed25519
// signature covers, and reading and writing the JSON text.  The document is
// read from a mirror, so reading treats it as hostile: size and entry count
// are capped and every field is checked for type and form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trust/ed25519_key.hpp"
#include "trust/timestamp.hpp"

namespace mirrowpine_manifest::sign {

// The document's "format" value, also the context string that opens every
// signed message, so these signatures cannot be taken for any other.  Form 2
// pins the catalogs beside the manifest; form 1 (read, never written) pins
// the manifest alone.
inline constexpr std::string_view SIGNATURE_FORMAT = "mirrowpine-manifest-signature-v2";
inline constexpr std::string_view SIGNATURE_FORMAT_V1 = "mirrowpine-manifest-signature-v1";
// Room for the pins of a few thousand catalogs under a few keys.
inline constexpr std::size_t MAX_SIGNATURE_DOCUMENT_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_SIGNATURES = 16;
inline constexpr std::size_t MAX_PINNED_CATALOGS = 65536;
inline constexpr std::size_t MAX_PINNED_URL_BYTES = 4096;

// A catalog as a signature pins it: the URL the manifest names it by, and
// the size and SHA-256 of its exact bytes.
struct CatalogPin {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal characters

  friend bool operator==(const CatalogPin&, const CatalogPin&) = default;
};

// One signature: which key signed which manifest bytes (and, in form 2,
// which catalog bytes), for how long.
struct SignatureEntry {
  int form = 2;                 // 1 or 2, as the document's format says
  std::string key_id;           // KEY_ID_CHARS lowercase hexadecimal characters
  std::string manifest_sha256;  // 64 lowercase hexadecimal characters
  std::uint64_t manifest_size = 0;
  Instant generated_at;  // equal to the manifest's own generated_at
  Instant expires;
  std::vector<CatalogPin> catalogs;  // form 2: ascending by URL, each URL once
  Ed25519Signature signature{};

  friend bool operator==(const SignatureEntry&, const SignatureEntry&) = default;
};

// The 32 bytes that 64 lowercase hexadecimal characters stand for (a digest
// or a raw public key as the tool writes them), or none for other text.
std::optional<std::array<std::uint8_t, 32>> bytes32_from_hex(std::string_view hex);

// The bytes the entry's signature covers: the length-prefixed fields
//   format, key_id, manifest_sha256, manifest_size (decimal),
//   generated_at, expires (timestamp text)
// and, in form 2, the number of catalogs (decimal) followed by each pin's
//   url, size (decimal), sha256
// each preceded by its length as 8 bytes, big-endian.  The prefixes make
// the encoding injective: no two field tuples give the same bytes.
std::vector<std::uint8_t> signed_message(const SignatureEntry& entry);

// The entries of a signature document of either form, or what makes it
// malformed (the message names the field, never echoes its hostile value).
// At most MAX_SIGNATURE_DOCUMENT_BYTES, MAX_SIGNATURES and, per entry,
// MAX_PINNED_CATALOGS are accepted.  Members other than the known ones are
// ignored, so later versions can add some.
std::expected<std::vector<SignatureEntry>, std::string> parse_signature_document(
    std::span<const std::uint8_t> document);

// The JSON text of a form-2 document holding `entries` and listing the
// `roots` versions (none: no "roots" member), ending in a newline.
// Precondition: at most MAX_SIGNATURES form-2 entries with valid fields (as
// sign_manifest and parse_signature_document produce them).
std::string write_signature_document(std::span<const SignatureEntry> entries,
                                     std::span<const std::uint64_t> roots = {});

// The folder of a distribution that serves its roots.
inline constexpr std::string_view ROOTS_FOLDER = "roots";
// Where the origin serves root version `version`: roots/VERSION.json.
std::string root_url(std::uint64_t version);

// The versions of the roots the document lists in its "roots" member, in
// the document's order (none when it has no such member), or why the
// listing is malformed: more than 1024 roots, or a root listed at another
// URL than root_url(version).  Whether they run 1, 2, 3... is the reader's
// check.
std::expected<std::vector<std::uint64_t>, std::string> parse_root_listing(
    std::span<const std::uint8_t> document);

// Shared by the documents that carry Ed25519 signatures:
// `field` preceded by its length as 8 bytes, big-endian;
void append_field(std::vector<std::uint8_t>& out, std::string_view field);
// whether `text` is `length` lowercase hexadecimal characters;
bool is_lower_hex(std::string_view text, std::size_t length);
// key ids (or other validated words) joined with ", " for messages;
std::string join_ids(std::span<const std::string> ids);
// a signature in standard padded base64, and back, only in that one
// canonical form (decoding and encoding again gives the same text).
std::string base64_of(const Ed25519Signature& signature);
std::optional<Ed25519Signature> signature_from_base64(std::string_view text);

}  // namespace mirrowpine_manifest::sign
