// Where a distribution folder keeps what the tool writes besides the
// documents and objects: the manifest history, the tool's own state, the
// temporary names of files being written, and the digest text that object
// URLs are rendered from.
//
//   manifest.json               the current manifest, replaced last, by rename
//   manifest.json.sig           its signature document, when signed
//   manifests/NNNNNNNN.json     every manifest published, numbered in order
//   .mirrowpine/lock            flock(2) exclusion of publish and prune
//   .mirrowpine/stat-cache      digests of source files by their metadata
//   .mirrowpine/staging/        objects being written, before their rename;
//                               PID-tree/URL: under their own URLs
//   .mirrowpine/partial/        sync: bodies of large objects as far as they
//                               came, kept for the next run (held_objects.hpp)
//   .mirrowpine/verified/       sync: checked objects waiting for the commit
//   .NAME.tmp-PID[-N]           a document being written beside NAME
#pragma once

#include <cstdint>
#include <mirrowpine_manifest/digest.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

inline constexpr std::string_view MANIFEST_NAME = "manifest.json";
inline constexpr std::string_view SIGNATURE_NAME = "manifest.json.sig";

inline constexpr std::string_view STATE_FOLDER = ".mirrowpine";
inline constexpr std::string_view LOCK_FILE = ".mirrowpine/lock";
inline constexpr std::string_view STAT_CACHE_FILE = ".mirrowpine/stat-cache";
inline constexpr std::string_view STAGING_FOLDER = ".mirrowpine/staging";
inline constexpr std::string_view PARTIAL_FOLDER = ".mirrowpine/partial";
inline constexpr std::string_view VERIFIED_FOLDER = ".mirrowpine/verified";
inline constexpr std::string_view HISTORY_FOLDER = "manifests";

// Objects named by digest, spread over 256 folders: an object's bytes never
// change under its URL.
inline constexpr std::string_view DEFAULT_SHARD_URL_TEMPLATE =
    "shards/{sha256_prefix2}/{sha256}.bin";

// The digest text an object URL is rendered from: the whole digest (64 hex
// characters) for version 1; for version 2 the first 16 bytes (32 hex
// characters), which is all a catalog entry holds, so a client renders the
// same URL from the catalog.
std::string url_digest_text(int format, const Sha256Digest& digest);

// Whether a template names objects by content: it holds "{sha256}".
bool is_content_addressed(std::string_view shard_url_template);

// The temporary name of a document being written beside `name` by process `pid`.
std::string temporary_name(std::string_view name, long pid);

// Whether `path` is beneath the staging folder.
bool is_staging_path(std::string_view path);

// Whether `path` (relative to the folder) is a temporary file of some
// process: in the staging folder, or named .NAME.tmp-PID or .NAME.tmp-PID-N.
bool is_temporary_path(std::string_view path);

// Whether `path` is inside the tool's state folder.
bool is_state_path(std::string_view path);

// Why a URL read from a document (or rendered from its templates) is
// refused, or an empty string: url_refusal's rule, a name the tool keeps for
// itself (the manifest, its signature, the history, the state folder, a
// temporary name: a document could overwrite them), or more folders than a
// listing of the distribution walks.
std::string document_url_refusal(std::string_view url);

// Fails, naming the URL, the reason and `document` (the file the URL came
// from), when document_url_refusal refuses the URL.
Result<void> check_document_url(std::string_view url, std::string_view document);

// The highest number an entry's name has room for.
inline constexpr std::uint32_t LAST_HISTORY_NUMBER = 99'999'999;

// The history entry of manifest number `number` (1 to LAST_HISTORY_NUMBER).
std::string history_url(std::uint32_t number);

// The number of a history entry's file name ("00000012.json"), if it is one.
std::optional<std::uint32_t> history_number(std::string_view file_name);

}  // namespace mirrowpine_manifest::tool
