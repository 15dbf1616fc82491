// Walking a publish source tree.
#include "publish/source_tree.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <mirrowpine_manifest/utf8.hpp>
#include <mirrowpine_manifest/shard_key.hpp>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>

#include "base/text.hpp"
#include "io/folder.hpp"

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::size_t REPORTED_PROBLEMS = 20;

std::string problem(std::string_view path, std::string_view reason) {
  return fmt::format("{}: {}", path, reason);
}

// The file id a source file name stands for: "0x" and eight hex digits, in
// upper or lower case.
std::optional<std::uint32_t> file_id_of(const std::string& name) {
  if (name.size() != FILE_ID_TEXT_SIZE || !name.starts_with("0x")) return std::nullopt;
  auto key = parse_shard_key(":" + name);
  if (!key) return std::nullopt;
  return key->file_id;
}

constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;

FileStamp stamp_from(const struct stat& info) {
  return FileStamp{info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_size),
                   info.st_mtim.tv_sec * NS_PER_SECOND + info.st_mtim.tv_nsec,
                   info.st_ctim.tv_sec * NS_PER_SECOND + info.st_ctim.tv_nsec};
}

// The source file at `relative` below the source folder (reached as `path`),
// a regular file stamped `stamp`, or why it is refused.
std::expected<SourceFile, std::string> source_file(std::string_view relative,
                                                   std::string path, const FileStamp& stamp) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos)
    return std::unexpected(problem(path, "a file outside any namespace folder"));
  std::string namespace_(relative.substr(0, slash));
  if (!is_valid_utf8(namespace_))
    return std::unexpected(problem(path, "the namespace folder's name is not UTF-8"));
  const auto file_id = file_id_of(std::string(relative.substr(slash + 1)));
  if (!file_id)
    return std::unexpected(problem(path, "the file name is not a file id such as 0x01000827"));
  return SourceFile{std::move(namespace_), *file_id, std::move(path), stamp};
}

// Two files that stand for one file id, such as 0x0000000a and 0x0000000A.
void find_duplicates(const std::vector<SourceFile>& files, std::vector<std::string>& problems) {
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i].namespace_ == files[i - 1].namespace_ && files[i].file_id == files[i - 1].file_id) {
      problems.push_back(problem(files[i].path, fmt::format("names the same file id as {}",
                                                            files[i - 1].path)));
    }
  }
}

// One message naming the first problems in path order, then their count.
std::unexpected<ToolError> refuse_all(std::vector<std::string> problems) {
  std::ranges::sort(problems);
  const std::size_t named = std::min(problems.size(), REPORTED_PROBLEMS);
  std::string message = fmt::format(
      "the source tree has {} bad paths: {}", problems.size(),
      fmt::join(std::span(problems).first(named), "; "));
  if (problems.size() > named) message += fmt::format("; and {} more", problems.size() - named);
  return fail(EXIT_BAD_INPUT, std::move(message));
}

}  // namespace

Result<std::vector<SourceFile>> scan_source_tree(const std::filesystem::path& src) {
  std::error_code error;
  if (!std::filesystem::is_directory(src, error))
    return fail(EXIT_BAD_INPUT, problem(src.string(), "not a folder"));
  auto folder = Folder::open(src);
  if (!folder) return std::unexpected(folder.error());
  std::vector<SourceFile> files;
  std::vector<std::string> problems;
  const std::string prefix = (src / "").string();
  // The listing tells folders apart; a file needs an fstatat for its stamp,
  // made through its open folder rather than by the whole path.
  auto walked = folder->walk([&](const WalkEntry& entry) {
    if (entry.type == EntryType::folder) return true;
    std::string path = prefix + entry.path;
    struct stat info {};
    if (entry.type == EntryType::file &&
        ::fstatat(entry.folder_fd, entry.name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      problems.push_back(problem(path, std::error_code(errno, std::generic_category()).message()));
      return true;
    }
    if (entry.type != EntryType::file || !S_ISREG(info.st_mode)) {
      problems.push_back(problem(path, "neither a folder nor a regular file"));
      return true;
    }
    auto file = source_file(entry.path, std::move(path), stamp_from(info));
    if (file) {
      files.push_back(std::move(*file));
    } else {
      problems.push_back(std::move(file.error()));
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  std::ranges::sort(files, {},
                    [](const SourceFile& file) { return std::tie(file.namespace_, file.file_id); });
  find_duplicates(files, problems);
  if (!problems.empty()) return refuse_all(problems);
  return files;
}

}  // namespace mirrowpine_manifest::tool
