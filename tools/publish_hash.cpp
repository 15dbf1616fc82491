// Hashing and staging the payloads of a publish.
#include "publish_hash.hpp"

#include <ctime>

#include "io/file_writing.hpp"
#include "parallel.hpp"
#include "progress.hpp"
#include "publish_store.hpp"

namespace mirrowpine_manifest::tool {

namespace {

std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Copies `path` into a new staging file while hashing it.  A file found in
// the source tree is refused when it has become a symbolic link since the
// scan; the boot archive, named by the user, may be one.
Result<HashedFile> hash_and_stage(const std::filesystem::path& path, LastLink last_link,
                                  Temporaries& temporaries) {
  const std::string staged = next_staging_name();
  auto fd = temporaries.create(staged);
  if (!fd) return std::unexpected(fd.error());
  auto copied = copy_hashing(path, last_link, fd->get(), staged);
  if (!copied) {
    temporaries.discard(staged);
    return std::unexpected(copied.error());
  }
  return HashedFile{*copied, staged};
}

}  // namespace

Result<HashedSources> hash_sources(const std::vector<SourceFile>& sources,
                                   const std::optional<std::filesystem::path>& boot,
                                   StatCache& cache, Temporaries& temporaries, bool rehash) {
  const std::int64_t began = now_ns();
  const std::size_t count = sources.size() + (boot ? 1 : 0);
  std::vector<Result<HashedFile>> hashed(count, HashedFile{});
  std::vector<char> was_read(count, 0);
  {
    Progress progress("hashing", count);
    parallel_for(count, [&](std::size_t i) {
      const bool is_boot = i == sources.size();
      const auto known = is_boot || rehash ? std::nullopt : cache.find(sources[i]);
      if (known) {
        hashed[i] = HashedFile{FileDigest{*known, sources[i].stamp.size}, {}};
      } else {
        hashed[i] = is_boot ? hash_and_stage(*boot, LastLink::follow, temporaries)
                            : hash_and_stage(sources[i].path, LastLink::refuse, temporaries);
        was_read[i] = 1;
      }
      progress.advance();
    });
  }
  HashedSources result;
  result.files.reserve(sources.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (!hashed[i]) return std::unexpected(hashed[i].error());
    result.read += static_cast<std::size_t>(was_read[i]);
    if (i == sources.size()) {
      result.boot = std::move(*hashed[i]);
    } else {
      cache.record(sources[i], hashed[i]->content.digest, began);
      result.files.push_back(std::move(*hashed[i]));
    }
  }
  return result;
}

}  // namespace mirrowpine_manifest::tool
