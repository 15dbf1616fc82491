// Loading and saving the stat cache.
//
// Layout: the magic "MWPSTAT1", then per entry the path's length (u32), the
// path, the five stamp fields (u64 each) and the 32 digest bytes, all
// little-endian; then the SHA-256 of everything before it.
#include "publish/stat_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "base/url_fingerprints.hpp"
#include "io/file_writing.hpp"
#include "model/layout.hpp"

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::string_view MAGIC = "MWPSTAT1";
constexpr std::size_t DIGEST_BYTES = 32;
constexpr std::int64_t RACY_MARGIN_NS = 1'000'000'000;

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads from a byte span, failing once anything would be read past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  bool at_end() const { return rest_.empty(); }
  std::optional<std::span<const std::uint8_t>> take(std::size_t count) {
    if (count > rest_.size()) return std::nullopt;
    auto taken = rest_.first(count);
    rest_ = rest_.subspan(count);
    return taken;
  }
  std::optional<std::uint64_t> u64(std::size_t width = 8) {
    auto bytes = take(width);
    if (!bytes) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{(*bytes)[i]} << (8 * i);
    return value;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace

StatCache StatCache::load(const Folder& out) {
  StatCache cache;
  auto bytes = out.read_document(STAT_CACHE_FILE);
  if (!bytes || bytes->size() < MAGIC.size() + DIGEST_BYTES) return cache;
  const std::span<const std::uint8_t> all(*bytes);
  const auto body = all.first(all.size() - DIGEST_BYTES);
  const Sha256Digest check = sha256(body);
  if (!std::equal(check.begin(), check.end(), all.last(DIGEST_BYTES).begin()) ||
      std::memcmp(body.data(), MAGIC.data(), MAGIC.size()) != 0) {
    return cache;
  }
  Reader reader(body.subspan(MAGIC.size()));
  while (!reader.at_end()) {
    auto length = reader.u64(4);
    auto path = length ? reader.take(*length) : std::nullopt;
    Entry entry;
    std::optional<std::uint64_t> fields[5];
    for (auto& field : fields) field = reader.u64();
    auto digest = reader.take(DIGEST_BYTES);
    if (!path || !digest || !fields[4]) return StatCache{};
    entry.path_print = UrlFingerprints::fingerprint(
        std::string_view(reinterpret_cast<const char*>(path->data()), path->size()));
    entry.stamp = {*fields[0], *fields[1], *fields[2], static_cast<std::int64_t>(*fields[3]),
                   static_cast<std::int64_t>(*fields[4])};
    std::copy(digest->begin(), digest->end(), entry.digest.begin());
    cache.loaded_.push_back(entry);
  }
  std::ranges::sort(cache.loaded_, {}, &Entry::path_print);
  return cache;
}

std::optional<Sha256Digest> StatCache::find(const SourceFile& file) const {
  const auto same_path =
      std::ranges::equal_range(loaded_, UrlFingerprints::fingerprint(file.relative()), {},
                               &Entry::path_print);
  for (const Entry& entry : same_path) {
    if (entry.stamp == file.stamp) return entry.digest;
  }
  return std::nullopt;
}

void StatCache::record(const SourceFile& file, const Sha256Digest& digest,
                       std::int64_t hashing_began_ns) {
  const std::int64_t settled = hashing_began_ns - RACY_MARGIN_NS;
  if (file.stamp.ctime_ns >= settled || file.stamp.mtime_ns >= settled) return;
  recorded_.push_back({&file, digest});
}

// Up to this many bytes of entries are gathered before they are written, so
// that saving a large cache holds a piece of it at a time.
constexpr std::size_t SAVE_PIECE_BYTES = std::size_t{1} << 20;

Result<void> StatCache::save(const Folder& out) const {
  // A cache needs no durability: written and renamed, never synced.
  const std::string temporary =
      fmt::format("{}/{}", STATE_FOLDER, temporary_name("stat-cache", ::getpid()));
  Fd fd(out.open_beneath(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: cannot create: {}", out.describe(temporary), errno_text(errno)));
  }
  Sha256 check;
  std::vector<std::uint8_t> bytes(MAGIC.begin(), MAGIC.end());
  const auto write_piece = [&]() -> Result<void> {
    check.update(bytes);
    auto written = write_fully(fd.get(), bytes, out.describe(temporary));
    bytes.clear();
    return written;
  };
  for (const Recorded& entry : recorded_) {
    const std::string_view path = entry.file->relative();
    const FileStamp& stamp = entry.file->stamp;
    const auto length = static_cast<std::uint32_t>(path.size());
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    bytes.insert(bytes.end(), path.begin(), path.end());
    for (std::uint64_t field : {stamp.device, stamp.inode, stamp.size,
                                static_cast<std::uint64_t>(stamp.mtime_ns),
                                static_cast<std::uint64_t>(stamp.ctime_ns)}) {
      put_u64(bytes, field);
    }
    bytes.insert(bytes.end(), entry.digest.begin(), entry.digest.end());
    if (bytes.size() < SAVE_PIECE_BYTES) continue;
    if (auto written = write_piece(); !written) {
      (void)out.remove_file(temporary);
      return written;
    }
  }
  auto written = write_piece();
  const Sha256Digest digest = check.finish();
  if (written) written = write_fully(fd.get(), digest, out.describe(temporary));
  if (!written) {
    (void)out.remove_file(temporary);
    return written;
  }
  return out.rename(temporary, STAT_CACHE_FILE);
}

}  // namespace mirrowpine_manifest::tool
