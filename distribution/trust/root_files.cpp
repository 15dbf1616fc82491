// Root files through the folder layer: a capped read, a durable replace.
#include "trust/root_files.hpp"

#include <fmt/format.h>

#include <string>

#include "io/file_reading.hpp"
#include "io/folder.hpp"

namespace mirrowpine_manifest::tool {

// Reads and writes root files: load_root_file parses what read_root_file returns, and
// write_root_file puts the text in a temporary file and then commits that under the final name.
Result<std::vector<std::uint8_t>> read_root_file(const std::filesystem::path& path) {
  auto file = open_user_file(path);
  if (!file) return std::unexpected(file.error());
  return read_all(*file, sign::MAX_ROOT_DOCUMENT_BYTES);
}

Result<sign::Root> load_root_file(const std::filesystem::path& path) {
  auto bytes = read_root_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto root = sign::parse_root(*bytes);
  if (!root) return fail(EXIT_BAD_INPUT, fmt::format("{}: not a root: {}", path.string(), root.error()));
  return std::move(*root);
}

Result<void> write_root_file(const std::filesystem::path& path, const sign::Root& root,
                             bool replace) {
  // A bare name such as root.json has an empty parent path, so the current folder is used.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  auto folder = Folder::create(parent);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = path.filename().string();
  auto file = folder->create_temp(name);
  if (!file) return std::unexpected(file.error());
  const std::string text = sign::write_root(root);
  if (auto written = file->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !written)
    return written;
  auto committed = replace ? file->commit() : file->commit_no_replace();
  if (!committed) return committed;
  // Syncs the folder after the rename, so that the new name itself survives a crash. An error here
  // comes back although the file is already in place.
  return folder->sync_dir("");
}

}  // namespace mirrowpine_manifest::tool
