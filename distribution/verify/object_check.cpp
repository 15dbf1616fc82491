// Objects checked in place (a folder) or fetched, hashed and discarded.
#include "verify/object_check.hpp"

#include <memory>
#include <mirrowpine_manifest/digest.hpp>
#include <optional>
#include <vector>

#include "base/parallel.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Hashes a body as it arrives and keeps only its digest and length.  It
// refuses nothing: verify compares what it found with what the documents
// give, and reports a difference as a problem.
class DigestSink final : public transfer::BodySink {
 public:
  Result<void> restart() override {
    (void)hash_.finish();  // starts over
    held_ = 0;
    return {};
  }
  Result<void> write(std::span<const std::uint8_t> piece) override {
    hash_.update(piece);
    held_ += piece.size();
    return {};
  }
  std::uint64_t bytes_held() const override { return held_; }
  Result<void> finish() override {
    found_ = FileDigest{hash_.finish(), held_, true};
    return {};
  }
  const FileDigest& found() const { return found_; }

 private:
  Sha256 hash_;
  std::uint64_t held_ = 0;
  FileDigest found_;
};

Result<void> fetch_and_hash(const Origin& origin, std::span<ObjectCheck> objects) {
  std::vector<DigestSink> sinks(objects.size());
  std::vector<std::optional<ToolError>> failures(objects.size());
  std::vector<transfer::Transfer> transfers;
  transfers.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i)
    transfers.push_back({objects[i].url, objects[i].size, &sinks[i], true, &failures[i]});
  auto report = origin.fetch_objects(transfers, {});
  if (!report) return std::unexpected(report.error());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (failures[i]) {
      objects[i].found = std::unexpected(std::move(*failures[i]));
    } else {
      objects[i].found = sinks[i].found();
    }
  }
  return {};
}

}  // namespace

Result<void> check_objects(const Origin& origin, std::span<ObjectCheck> objects) {
  if (const FolderSource* folder = origin.folder()) {
    parallel_for(objects.size(), [&](std::size_t i) {
      objects[i].found = folder->check_object(objects[i].url, objects[i].size);
    });
    return {};
  }
  return fetch_and_hash(origin, objects);
}

}  // namespace mirrowpine_manifest::tool
