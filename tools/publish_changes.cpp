// Reading OUT before a publish, and comparing it with what was published.
#include "publish_changes.hpp"

#include "model/distribution.hpp"
#include "model/layout.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Documents held in memory, read before the folder changed.
class HeldDocuments final : public DocumentSource {
 public:
  explicit HeldDocuments(const std::map<std::string, std::vector<std::uint8_t>, std::less<>>& held)
      : held_(held) {}

  Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override {
    const auto found = held_.find(url);
    if (found == held_.end()) return fail(EXIT_BAD_INPUT, describe(url) + ": not read before the publish");
    return found->second;
  }
  std::string describe(std::string_view url) const override { return std::string(url); }

 private:
  const std::map<std::string, std::vector<std::uint8_t>, std::less<>>& held_;
};

}  // namespace

PublishedBefore PublishedBefore::read(const std::string& out) {
  PublishedBefore before;
  auto source = FolderSource::open(out);
  if (!source) return before;
  auto manifest = source->read_document(MANIFEST_NAME);
  if (!manifest) return before;
  auto reader = DistributionReader::from_bytes(*source, *manifest);
  if (!reader) return before;
  for (const std::string& url : catalog_urls_of(reader->manifest())) {
    // A catalog that cannot be read holds nothing the comparison can use.
    if (auto catalog = source->read_document(url)) before.documents_[url] = std::move(*catalog);
  }
  before.documents_[std::string(MANIFEST_NAME)] = std::move(*manifest);
  return before;
}

Result<FileChanges> PublishedBefore::compare(
    const std::string& out, const std::function<void(const ChangedFile&)>& on_change) const {
  auto source = FolderSource::open(out);
  if (!source) return std::unexpected(source.error());
  auto after = DistributionReader::open(*source);
  if (!after) return std::unexpected(after.error());
  const HeldDocuments held(documents_);
  std::optional<DistributionReader> before;
  if (documents_.contains(MANIFEST_NAME)) {
    auto read = DistributionReader::open(held);
    if (read) before.emplace(std::move(*read));
  }
  FileChanges changes;
  TransferCallbacks callbacks;
  callbacks.on_change = [&](const ChangedFile& change) {
    ++(change.kind == ChangedFile::Kind::added     ? changes.added
       : change.kind == ChangedFile::Kind::changed ? changes.changed
                                                   : changes.removed);
    on_change(change);
  };
  // An old catalog that was not read is planned as holding nothing.
  callbacks.still_held = [](const ObjectRef&) { return true; };
  std::vector<std::string> warnings;
  auto plan = plan_transfer(before ? &*before : nullptr, *after, warnings, callbacks);
  if (!plan) return std::unexpected(plan.error());
  changes.unchanged = plan->totals.file_count - changes.added - changes.changed;
  return changes;
}

}  // namespace mirrowpine_manifest::tool
