// Plain writes for batched durability.
#include "io/file_writing.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <mirrowpine_manifest/catalog_sink.hpp>

namespace mirrowpine_manifest::tool {

Result<void> write_fully(int fd, std::span<const std::uint8_t> bytes, std::string_view name) {
  FdSink sink(fd);
  if (auto written = sink.write(bytes); !written) {
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: cannot write: {}", name, written.error().message()));
  }
  return {};
}

Result<FileDigest> copy_hashing(const std::filesystem::path& from, LastLink last_link, int to,
                                std::string_view to_name) {
  auto file = open_user_file(from, last_link);
  if (!file) return std::unexpected(file.error());
  return hash_into(*file, [&](std::span<const std::uint8_t> piece) {
    return write_fully(to, piece, to_name);
  });
}

void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace mirrowpine_manifest::tool
