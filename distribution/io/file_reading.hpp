// Reading regular files: whole documents under a size cap, documents handed
// over in pieces under the same cap, and contents read in pieces while
// hashing.  Files named by the user themselves (a SOURCE tree,
// the FILE of show, probe and catalog) are opened here by path; files under a
// distribution folder or OUT are opened through Folder (io/folder.hpp), which
// hands back the same ReadFile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <mirrowpine_manifest/digest.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "io/fd.hpp"

namespace mirrowpine_manifest::tool {

// Manifests and catalogs larger than this are refused rather than loaded.
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = std::uint64_t{1} << 30;

// An open regular file, its size when opened, and the name messages give it.
struct ReadFile {
  Fd fd;
  std::uint64_t size = 0;
  std::string name;
};

struct FileDigest {
  Sha256Digest digest{};
  std::uint64_t size = 0;
  bool hashed = true;  // false when the size alone ruled the file out
};

// A document handed over in pieces: its length first, then its bytes in
// order, exactly that many.  The first failure of either ends the reading.
// A source that retries may call `begin` again before the pieces add up:
// the document starts over, and what came before it is dropped.
struct DocumentPieces {
  std::function<Result<void>(std::uint64_t length)> begin;
  std::function<Result<void>(std::span<const std::uint8_t>)> piece;
  // The document is whole: a check of all of it (a pinned digest), or none.
  // Its failure says the bytes came out wrong, and a source that fetches
  // them fetches them again past caches (places/pieces_sink.hpp); a wrapper
  // of the pieces passes it on.
  std::function<Result<void>()> end = {};
};

// Whether a symbolic link as the path's last component is followed.
enum class LastLink { follow, refuse };

// Opens a regular file the user named, or one found in a tree the user
// named.  The folders on the way may be symbolic links (the user's choice);
// the last component is one only with LastLink::follow.  The type is decided
// before the file is opened, so a FIFO or device is never opened.
Result<ReadFile> open_user_file(const std::filesystem::path& path,
                                LastLink last_link = LastLink::follow);

// The whole content of `file`, refused when it holds more than `cap` bytes.
Result<std::vector<std::uint8_t>> read_all(ReadFile& file, std::uint64_t cap = MAX_DOCUMENT_BYTES);

// The content of `file` in pieces of at most 1 MiB, refused like read_all
// when it holds more than `cap` bytes.  The length handed to `into` is the
// file's size when opened; a file whose length changes while it is read fails
// (after the pieces read so far), so the pieces never add up to another.
Result<void> read_in_pieces(ReadFile& file, const DocumentPieces& into,
                            std::uint64_t cap = MAX_DOCUMENT_BYTES);

// open_user_file, then read_all.
Result<std::vector<std::uint8_t>> read_user_document(const std::filesystem::path& path);

// The rest of `file` when it is one piece (at most 1 MiB), in a buffer of
// the calling thread's that its next read reuses; none when there is more,
// having read part of it.  A file that grows after it was opened may be read
// up to the size it had then.
Result<std::optional<std::span<const std::uint8_t>>> read_one_piece(ReadFile& file);

// SHA-256 and size of the rest of `file`, read in pieces.
Result<FileDigest> hash_rest(ReadFile& file);

// Hashes the rest of `file` in pieces and hands each piece to `sink`
// (Result<void>(span)); the first failure ends the copy.
Result<FileDigest> hash_into(
    ReadFile& file, const std::function<Result<void>(std::span<const std::uint8_t>)>& sink);

// Bytes read from a document, viewed as the text the JSON readers take.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace mirrowpine_manifest::tool
