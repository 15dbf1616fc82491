// Opening regular files without opening anything else, and reading them.
#include "io/file_reading.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "io/open_checked.hpp"
#include "io/read_buffer.hpp"

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;

// Reads up to `buffer.size()` bytes, retrying EINTR; 0 at the end.
Result<std::size_t> read_some(ReadFile& file, std::span<std::uint8_t> buffer) {
  while (true) {
    const ssize_t got = ::read(file.fd.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      return fail(EXIT_BAD_INPUT, fmt::format("{}: cannot read: {}", file.name, errno_text(errno)));
    }
  }
}

std::string cap_text(std::uint64_t cap) {
  if (cap % (std::uint64_t{1} << 30) == 0) return fmt::format("{} GiB", cap >> 30);
  if (cap % (std::uint64_t{1} << 20) == 0) return fmt::format("{} MiB", cap >> 20);
  return fmt::format("{} bytes", cap);
}

std::unexpected<ToolError> too_large(const ReadFile& file, std::uint64_t cap) {
  return fail(EXIT_BAD_INPUT,
              fmt::format("{}: more than the {} a document may hold", file.name, cap_text(cap)));
}

using PieceFunction = std::function<Result<void>(std::span<const std::uint8_t>)>;

// One buffer per thread, a byte longer than a piece: allocating it for each
// of many small files costs more than reading them.  A thread that reads
// only small files touches only the pages they fill.
std::span<std::uint8_t> piece_buffer() {
  thread_local const ReadBuffer buffer(CHUNK_BYTES + 1);
  return buffer.bytes();
}

// Reads the rest of `file` in pieces of at most CHUNK_BYTES and hands each to
// `take`; the first failure ends the reading.
Result<void> for_each_piece(ReadFile& file, const PieceFunction& take) {
  const std::span<std::uint8_t> buffer = piece_buffer().first(CHUNK_BYTES);
  while (true) {
    auto got = read_some(file, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (auto taken = take(std::span<const std::uint8_t>(buffer).first(*got)); !taken)
      return taken;
  }
}

}  // namespace

std::string open_failure_text(int error) {
  if (error == EXDEV) return "refused: a symbolic link leads outside the folder";
  if (error == ELOOP) return "refused: a symbolic link that may not be followed here";
  return "cannot open: " + errno_text(error);
}

Result<ReadFile> open_checked(const std::function<bool(struct stat& st)>& inspect,
                              const std::function<int(int flags)>& open, std::string name) {
  struct stat before {};
  if (!inspect(before)) {
    const int error = errno;
    return std::unexpected(ToolError{
        EXIT_BAD_INPUT, fmt::format("{}: {}", name, open_failure_text(error)), error == ENOENT});
  }
  if (!S_ISREG(before.st_mode)) return fail(EXIT_BAD_INPUT, fmt::format("{}: not a regular file", name));
  // O_NONBLOCK: should a FIFO be swapped in after the check, opening it does not wait.
  Fd fd(open(O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail(EXIT_BAD_INPUT, fmt::format("{}: {}", name, open_failure_text(errno)));
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0)
    return fail(EXIT_BAD_INPUT, fmt::format("{}: cannot stat: {}", name, errno_text(errno)));
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    return fail(EXIT_BAD_INPUT, fmt::format("{}: replaced while being opened", name));
  return ReadFile{std::move(fd), static_cast<std::uint64_t>(after.st_size), std::move(name)};
}

std::function<bool(struct stat& st)> inspect_by_handle(const std::function<int(int flags)>& open) {
  return [open](struct stat& st) {
    const Fd handle(open(O_PATH | O_CLOEXEC));
    return handle.valid() && ::fstat(handle.get(), &st) == 0;
  };
}

// A path the user named is inspected with one stat call rather than a handle:
// a file swapped in between is still caught by the comparison after opening.
Result<ReadFile> open_user_file(const std::filesystem::path& path, LastLink last_link) {
  const bool refuse = last_link == LastLink::refuse;
  return open_checked(
      [&](struct stat& st) {
        return ::fstatat(AT_FDCWD, path.c_str(), &st, refuse ? AT_SYMLINK_NOFOLLOW : 0) == 0;
      },
      [&](int flags) { return ::open(path.c_str(), flags | (refuse ? O_NOFOLLOW : 0)); },
      path.string());
}

Result<std::vector<std::uint8_t>> read_all(ReadFile& file, std::uint64_t cap) {
  if (file.size > cap) return too_large(file, cap);
  // The size from fstat is only a hint: the file may change while it is read.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > cap) return too_large(file, cap);
      bytes.resize(std::min<std::uint64_t>(bytes.size() * 2, cap + 1));
    }
    auto got = read_some(file, std::span(bytes).subspan(filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  return bytes;
}

Result<void> read_in_pieces(ReadFile& file, const DocumentPieces& into, std::uint64_t cap) {
  if (file.size > cap) return too_large(file, cap);
  const auto changed = [&] {
    return fail(EXIT_BAD_INPUT, fmt::format("{}: changed while being read", file.name));
  };
  if (auto begun = into.begin(file.size); !begun) return begun;
  std::uint64_t handed = 0;
  auto read = for_each_piece(file, [&](std::span<const std::uint8_t> piece) -> Result<void> {
    if (piece.size() > file.size - handed) return changed();
    handed += piece.size();
    return into.piece(piece);
  });
  if (!read) return read;
  if (handed != file.size) return changed();
  return {};
}

Result<std::vector<std::uint8_t>> read_user_document(const std::filesystem::path& path) {
  auto file = open_user_file(path);
  if (!file) return std::unexpected(file.error());
  return read_all(*file);
}

Result<FileDigest> hash_into(ReadFile& file, const PieceFunction& sink) {
  Sha256 hasher;
  FileDigest result;
  auto read = for_each_piece(file, [&](std::span<const std::uint8_t> piece) -> Result<void> {
    hasher.update(piece);
    if (sink) {
      if (auto used = sink(piece); !used) return used;
    }
    result.size += piece.size();
    return {};
  });
  if (!read) return std::unexpected(read.error());
  result.digest = hasher.finish();
  return result;
}

Result<std::optional<std::span<const std::uint8_t>>> read_one_piece(ReadFile& file) {
  const std::span<std::uint8_t> buffer = piece_buffer();
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t asked = buffer.size() - filled;
    auto got = read_some(file, buffer.subspan(filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
    // A short read that reaches the size seen when the file was opened is
    // its end; asking again only to be told so costs a call per file.
    if (*got < asked && filled == file.size) break;
  }
  if (filled > CHUNK_BYTES) return std::nullopt;
  return buffer.first(filled);
}

Result<FileDigest> hash_rest(ReadFile& file) { return hash_into(file, {}); }

}  // namespace mirrowpine_manifest::tool
