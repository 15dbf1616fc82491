// The names the C++ blocks of docs/usage.md use without defining them:
// documents fetched from the example distribution, payloads from the example
// source tree, and a publisher's store (the current directory, which the
// runner verifies afterwards).  The functions the blocks define are declared
// here first, since the page explains them after their first use.
#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "doc_runner.hpp"
#include "mirrowpine_manifest/mirrowpine_manifest.hpp"

namespace doc_usage {

void resolve_v1(const mirrowpine_manifest::Manifest& manifest);
void resolve_v2(const mirrowpine_manifest::ManifestV2& manifest);
std::string object_url_of(const mirrowpine_manifest::ManifestV2& manifest,
                          std::string_view namespace_, const mirrowpine_manifest::CatalogEntry& entry);
void write_catalog(const std::string& path, const mirrowpine_manifest::NamespaceCatalog& catalog);

inline std::vector<std::uint8_t> fetch_bytes(const std::string& url) {
  return doc_examples::distribution_bytes(url);
}

inline std::string fetch_text(const std::string& url) {
  const std::vector<std::uint8_t> bytes = fetch_bytes(url);
  return {bytes.begin(), bytes.end()};
}

// Files of the example source tree: <namespace>/<file id>.
struct File {
  std::string namespace_;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> payload;
};

inline std::vector<std::uint8_t> read_source(const std::filesystem::path& path) {
  doc_examples::checked();
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the example tree, by namespace, each namespace's sorted by id.
inline std::map<std::string, std::vector<File>> source_files() {
  std::map<std::string, std::vector<File>> by_namespace;
  const std::filesystem::path& root = doc_examples::source_tree();
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    const std::string name = item.path().parent_path().lexically_relative(root).generic_string();
    by_namespace[name].push_back(
        {name, static_cast<std::uint32_t>(std::stoul(item.path().filename().string(), nullptr, 16)),
         read_source(item.path())});
  }
  for (auto& [name, files] : by_namespace)
    std::ranges::sort(files, {}, &File::id);
  return by_namespace;
}

inline const std::vector<std::uint8_t> boot = {'b', 'o', 'o', 't'};
inline std::map<std::string, std::vector<File>> files_by_namespace;
inline std::vector<File> files;
inline std::vector<std::uint8_t> payload;

// The payload again, in pieces of 7 bytes.  Hashing them is what the block
// that calls it checks.
inline std::optional<std::span<const std::uint8_t>> next_chunk() {
  doc_examples::checked();
  static std::size_t offset = 0;
  if (offset >= payload.size()) {
    offset = 0;
    return std::nullopt;
  }
  const std::size_t piece = std::min<std::size_t>(7, payload.size() - offset);
  offset += piece;
  return std::span<const std::uint8_t>(payload).subspan(offset - piece, piece);
}

inline void prepare() {
  files_by_namespace = source_files();
  files.clear();
  for (const auto& [name, some] : files_by_namespace) files.insert(files.end(), some.begin(), some.end());
  payload = files.front().payload;
}
inline const bool prepared = doc_examples::before_each(&prepare);

// What the fragments that are compiled but not run take from the text
// around them: a version-1 manifest read, a catalog built, a source of
// catalog bytes in pieces.
inline mirrowpine_manifest::Manifest manifest;
inline mirrowpine_manifest::NamespaceCatalog catalog;
inline std::string namespace_;
inline std::uint64_t content_length = 0;
inline std::optional<std::span<const std::uint8_t>> next_piece() { return std::nullopt; }

// A publisher's store: files beneath the current directory.
template <class Bytes>
void store_object(const std::string& url, const Bytes& bytes) {
  if (const auto folder = std::filesystem::path(url).parent_path(); !folder.empty())
    std::filesystem::create_directories(folder);
  std::ofstream(url, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void store_text(const std::string& url, const std::string& text) { store_object(url, text); }

}  // namespace doc_usage
