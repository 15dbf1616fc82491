// Hashing and staging the payloads of a publish.
#include "publish/publish_hash.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>

#include "io/durability.hpp"
#include "io/file_writing.hpp"
#include "model/layout.hpp"
#include "base/parallel.hpp"
#include "base/stage_observer.hpp"
#include "publish/publish_store.hpp"

namespace mirrowpine_manifest::tool {

namespace {

std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Copies the open `file` into a new staging file while hashing it.
Result<HashedFile> copy_to_staging(ReadFile& file, Temporaries& temporaries) {
  const std::string staged = next_staging_name();
  auto fd = temporaries.create(staged);
  if (!fd) return std::unexpected(fd.error());
  auto copied = hash_into(file, [&](std::span<const std::uint8_t> piece) {
    return write_fully(fd->get(), piece, staged);
  });
  if (!copied) {
    temporaries.discard(staged);
    return std::unexpected(copied.error());
  }
  return HashedFile{*copied, staged};
}

// Writes `bytes`, the content of `source`, at the place of its object's URL
// in the staging tree, unless another file has put the same object there.
Result<HashedFile> stage_under_url(const SourceFile& source, std::span<const std::uint8_t> bytes,
                                   const StagingTarget& staging, Temporaries& temporaries) {
  const FileDigest content{sha256(bytes), bytes.size()};
  const std::string url =
      object_url(staging.settings, source, url_digest_text(staging.settings.format, content.digest));
  auto place = staging.tree.reserve(url);
  if (!place) return std::unexpected(place.error());
  const std::string staged = *place ? std::move(**place) : next_staging_name();
  auto fd = temporaries.create_first(staged);
  if (!fd) return std::unexpected(fd.error());
  if (!*fd) return HashedFile{content, staged};  // another file of this content has it
  if (auto written = write_fully((*fd)->get(), bytes, staged); !written) {
    temporaries.discard(staged);
    return std::unexpected(written.error());
  }
  return HashedFile{content, staged};
}

// A source file found in the tree is refused when it has become a symbolic
// link since the scan.  One that fits in a piece is read whole before
// anything is written, so its copy goes straight to its URL's place in the
// staging tree; a larger one is copied while it is read.
Result<HashedFile> hash_and_stage(const SourceFile& source, const StagingTarget& staging,
                                  Temporaries& temporaries) {
  auto file = open_user_file(source.path, LastLink::refuse);
  if (!file) return std::unexpected(file.error());
  auto whole = read_one_piece(*file);
  if (!whole) return std::unexpected(whole.error());
  if (*whole) return stage_under_url(source, **whole, staging, temporaries);
  if (::lseek(file->fd.get(), 0, SEEK_SET) != 0) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: cannot read it again: {}", file->name, errno_text(errno)));
  }
  return copy_to_staging(*file, temporaries);
}

// The boot archive, named by the user, may be a symbolic link.
Result<HashedFile> hash_and_stage_boot(const std::filesystem::path& path,
                                       Temporaries& temporaries) {
  auto file = open_user_file(path, LastLink::follow);
  if (!file) return std::unexpected(file.error());
  return copy_to_staging(*file, temporaries);
}

}  // namespace

Result<HashedSources> hash_sources(const std::vector<SourceFile>& sources,
                                   const StagingTarget& staging, StatCache& cache,
                                   Temporaries& temporaries, bool rehash,
                                   StageObserver& stages, std::stop_token stop) {
  const std::optional<std::filesystem::path>& boot = staging.settings.boot_archive;
  const std::int64_t began = now_ns();
  const std::size_t count = sources.size() + (boot ? 1 : 0);
  // Each file's result goes straight to its slot; a failure is rare, so the
  // first in order is kept aside under a lock rather than in every slot.
  HashedSources result;
  result.files.resize(count);
  std::vector<char> was_read(count, 0);
  std::size_t to_copy = 0;
  std::uint64_t bytes_to_copy = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto known = rehash ? std::nullopt : cache.find(sources[i]);
    if (known) {
      result.files[i] = HashedFile{FileDigest{*known, sources[i].stamp.size}, {}};
    } else {
      was_read[i] = 1;
      ++to_copy;
      bytes_to_copy += sources[i].stamp.size;
    }
  }
  if (boot) was_read.back() = 1;
  std::mutex failure_mutex;
  std::optional<std::pair<std::size_t, ToolError>> failure;
  const auto failed = [&](std::size_t i, ToolError error) {
    std::lock_guard guard(failure_mutex);
    if (!failure || i < failure->first) failure.emplace(i, std::move(error));
  };
  EarlyWriteOut write_out(staging.out, to_copy, bytes_to_copy);
  {
    Stage progress(stages, "hashing", count);
    parallel_for(count, [&](std::size_t i) {
      if (was_read[i] && stop.stop_requested()) {
        failed(i, ToolError{EXIT_STOPPED, "stopped"});
      } else if (was_read[i]) {
        auto hashed = i == sources.size() ? hash_and_stage_boot(*boot, temporaries)
                                          : hash_and_stage(sources[i], staging, temporaries);
        if (hashed) {
          write_out.wrote(hashed->content.size);
          result.files[i] = std::move(*hashed);
        } else {
          failed(i, std::move(hashed.error()));
        }
      }
      progress.advance();
    });
  }
  if (auto written = write_out.wait(); !written) return std::unexpected(written.error());
  if (failure) return std::unexpected(std::move(failure->second));
  if (boot) {
    result.boot = std::move(result.files.back());
    result.files.pop_back();
  }
  for (std::size_t i = 0; i < count; ++i) {
    result.read += static_cast<std::size_t>(was_read[i]);
    if (i < sources.size()) cache.record(sources[i], result.files[i].content.digest, began);
  }
  return result;
}

}  // namespace mirrowpine_manifest::tool
