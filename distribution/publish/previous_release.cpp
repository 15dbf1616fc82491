// Reading the release a publish replaces, and comparing it with the new one.
#include "publish/previous_release.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mirrowpine_manifest/shard_key.hpp>
#include <span>

#include "model/layout.hpp"

namespace mirrowpine_manifest::tool {

namespace {

using distribution::FileChange;

// Walks one namespace of both sides in file-id order; either side may be
// empty.
class NamespaceWalk {
 public:
  // Both arguments are kept by reference, so they must outlive the walk; the counts add up over
  // several calls of compare().
  NamespaceWalk(FileCounts& counts,
                const std::function<void(const FileChange&)>& on_change)
      : counts_(counts), on_change_(on_change) {}

  // A merge of two ascending lists, where files[j] holds the content of sources[j]. With old ids
  // 1, 3, 5 and new ids 3, 4, 5, file 1 is removed, 3 and 5 are compared by content, and 4 is
  // added.
  void compare(const NamespaceFiles* before, std::span<const SourceFile> sources,
               std::span<const HashedFile> files) {
    const std::size_t old_count = before == nullptr ? 0 : before->size();
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < old_count || j < sources.size()) {
      // Testing j first keeps sources[j] from being read past its end. Once this branch is passed,
      // j is a valid index for the rest of the loop.
      if (j == sources.size() || (i < old_count && before->file_id(i) < sources[j].file_id)) {
        ++counts_.removed;
        on_change_({FileChange::Kind::removed, before->key_text(i), before->file_size(i), 0});
        ++i;
        continue;
      }
      const FileDigest& content = files[j].content;
      // Only the new side moves on for an added file: `i` stays, as the old file there has yet to
      // meet its match.
      if (i == old_count || sources[j].file_id < before->file_id(i)) {
        ++counts_.added;
        on_change_({FileChange::Kind::added, key_of(sources[j]), 0, content.size});
      } else if (before->file_size(i) != content.size || !before->has_digest(i, content.digest)) {
        ++counts_.changed;
        on_change_({FileChange::Kind::changed, key_of(sources[j]), before->file_size(i),
                    content.size});
        ++i;
      } else {
        ++counts_.unchanged;
        ++i;
      }
      ++j;
    }
  }

 private:
  static std::string key_of(const SourceFile& source) {
    return format_shard_key(source.namespace_, source.file_id);
  }

  FileCounts& counts_;
  const std::function<void(const FileChange&)>& on_change_;
};

}  // namespace

PreviousRelease PreviousRelease::read(const Folder& out, bool has_manifest,
                                      std::vector<std::string>& warnings) {
  PreviousRelease before;
  if (!has_manifest) return before;
  const auto unread = [&](const std::string& why) {
    warnings.push_back(fmt::format("{}; its files are counted as added", why));
  };
  // Held on the heap, so the source keeps its address when the PreviousRelease is moved; the
  // reader goes on reading through it.
  before.source_ = std::make_unique<FolderSource>(out);
  auto bytes = before.source_->read_document(MANIFEST_NAME);
  if (!bytes) {
    unread(fmt::format("the previous release cannot be read: {}", bytes.error().message));
    return before;
  }
  auto reader = DistributionReader::from_text(
      *before.source_, std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
  if (!reader) {
    unread(fmt::format("the previous release cannot be read: {}", reader.error().message));
    return before;
  }
  before.reader_.emplace(std::move(*reader));
  std::vector<DocumentProblem> problems;  // of a release about to be replaced: none matters
  for (const std::string& namespace_ : before.reader_->namespaces()) {
    auto files = before.reader_->files(namespace_, problems);
    if (!files) {
      // Only this namespace is given up; the others are still read and compared.
      unread(files.error().message);
      continue;
    }
    before.namespaces_.push_back(std::move(*files));
  }
  // compare() merges by name and relies on this order. Out of order, a namespace on both sides
  // could be reported as removed and then as added.
  std::ranges::sort(before.namespaces_, {}, &NamespaceFiles::namespace_name);
  return before;
}

FileCounts PreviousRelease::compare(
    const std::vector<SourceFile>& sources, const std::vector<HashedFile>& files,
    const std::function<void(const FileChange&)>& on_change) const {
  FileCounts counts;
  NamespaceWalk walk(counts, on_change);
  const std::span all_sources(sources);
  const std::span all_files(files);
  auto old_namespace = namespaces_.begin();
  for (std::size_t begin = 0; begin < sources.size() || old_namespace != namespaces_.end();) {
    // The old release has a namespace that the new one lacks. With no sources to match, the walk
    // reports each of its files as removed.
    if (begin == sources.size() ||
        (old_namespace != namespaces_.end() &&
         old_namespace->namespace_name() < sources[begin].namespace_)) {
      walk.compare(&*old_namespace++, {}, {});
      continue;
    }
    // Finds the run of sources that share a namespace. For namespaces a, a, b the first run is 0
    // to 2 and the next 2 to 3; the same cut is made in `files` to keep the indexes paired.
    std::size_t end = begin;
    while (end < sources.size() && sources[end].namespace_ == sources[begin].namespace_) ++end;
    // Stays null for a namespace that the old side does not have, or whose catalog could not be
    // read, and its files then count as added.
    const NamespaceFiles* before = nullptr;
    if (old_namespace != namespaces_.end() &&
        old_namespace->namespace_name() == sources[begin].namespace_)
      before = &*old_namespace++;
    walk.compare(before, all_sources.subspan(begin, end - begin),
                 all_files.subspan(begin, end - begin));
    begin = end;
  }
  return counts;
}

}  // namespace mirrowpine_manifest::tool
