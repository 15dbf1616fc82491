// Planning what a client fetches, one namespace of each side at a time.
#include "sync/transfer_plan.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/fingerprint_set.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Characters of the digest text that both versions' digests share.
constexpr std::size_t COMPARED_DIGEST_CHARS = 32;

Fingerprint fingerprint(const ObjectRef& object) {
  Sha256 hasher;
  const auto feed = [&](const void* data, std::size_t size) {
    hasher.update({static_cast<const std::uint8_t*>(data), size});
  };
  const std::uint64_t url_size = object.url.size();
  const std::string_view digest =
      std::string_view(object.digest).substr(0, COMPARED_DIGEST_CHARS);
  feed(&url_size, sizeof url_size);
  feed(object.url.data(), object.url.size());
  feed(&object.size, sizeof object.size);
  feed(digest.data(), digest.size());
  const Sha256Digest full = hasher.finish();
  Fingerprint print{};
  std::copy_n(full.begin(), print.size(), print.begin());
  return print;
}

struct HeldByOld {
  std::vector<Fingerprint> objects;  // sorted
  std::vector<bool> kept;            // of each object, whether the new side uses it
};

// The files of `namespace_` on the old side; none when its catalog cannot be
// read and the old side is a mirror that may be damaged.
Result<NamespaceFiles> old_files_of(const DistributionReader& from, const std::string& namespace_,
                                    std::vector<std::string>& warnings,
                                    const TransferCallbacks& callbacks) {
  std::vector<DocumentProblem> problems;
  auto files = from.files(namespace_, problems);
  append_messages(problems, warnings);
  if (files || !callbacks.still_held) return files;
  warnings.push_back(files.error().message + "; planned as holding nothing");
  return NamespaceFiles();
}

Result<HeldByOld> index_old(const DistributionReader* from, std::vector<std::string>& warnings,
                            const TransferCallbacks& callbacks) {
  HeldByOld held;
  if (from == nullptr) return held;
  for (const std::string& namespace_ : from->namespaces()) {
    auto files = old_files_of(*from, namespace_, warnings, callbacks);
    if (!files) return std::unexpected(files.error());
    for (std::size_t i = 0; i < files->size(); ++i)
      held.objects.push_back(fingerprint(files->object(i)));
  }
  if (auto boot = from->boot()) held.objects.push_back(fingerprint(*boot));
  std::ranges::sort(held.objects);
  held.kept.assign(held.objects.size(), false);
  return held;
}

// Sorted namespaces of both sides, each once.
std::vector<std::string> all_namespaces(const DistributionReader* a, const DistributionReader& b) {
  std::vector<std::string> all;
  if (a != nullptr) all = a->namespaces();
  all.insert(all.end(), b.namespaces().begin(), b.namespaces().end());
  std::ranges::sort(all);
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

class Planner {
 public:
  Planner(HeldByOld held, const TransferCallbacks& callbacks)
      : held_(std::move(held)), callbacks_(callbacks) {}

  void catalog(const DocumentFacts& facts) {
    ++plan_.totals.catalog_count;
    plan_.totals.catalog_bytes += facts.size;
    if (callbacks_.on_catalog) callbacks_.on_catalog(facts);
  }

  // Counts `object` (of the file `owner` names) as fetched unless the old
  // side or an earlier file has it.  Its URL is checked first: a plan never
  // holds one that leads elsewhere or names the tool's own files.
  Result<void> object(const ObjectRef& object, std::string_view owner) {
    if (auto checked = check_document_url(object.url, fmt::format("object of {}", owner));
        !checked)
      return checked;
    if (callbacks_.stop.stop_requested()) return fail(EXIT_STOPPED, "stopped");
    const Fingerprint print = fingerprint(object);
    const auto held = std::ranges::lower_bound(held_.objects, print);
    if (held != held_.objects.end() && *held == print) {
      // Files sharing a held object ask again: it is kept, or was repaired.
      const auto index = static_cast<std::size_t>(held - held_.objects.begin());
      if (held_.kept[index] || fetched_.contains(print)) return {};
      if (!callbacks_.still_held || callbacks_.still_held(object)) return keep(index, object);
      if (callbacks_.on_repair) callbacks_.on_repair(object);
    }
    if (!fetched_.insert(print)) return {};
    ++plan_.totals.object_count;
    plan_.totals.object_bytes += object.size;
    if (callbacks_.on_object) return callbacks_.on_object(object);
    return {};
  }

  void change(ChangedFile change) {
    if (callbacks_.on_change) callbacks_.on_change(change);
  }

  // Walks both sides' files of one namespace in file-id order.
  Result<void> compare(const NamespaceFiles& old_files, const NamespaceFiles& new_files) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < old_files.size() || j < new_files.size()) {
      const bool take_old =
          j == new_files.size() ||
          (i < old_files.size() && old_files.file_id(i) < new_files.file_id(j));
      const bool take_new =
          i == old_files.size() ||
          (j < new_files.size() && new_files.file_id(j) < old_files.file_id(i));
      if (take_old) {
        change({ChangedFile::Kind::removed, old_files.key_text(i), old_files.object(i).size, 0});
        ++i;
        continue;
      }
      const ObjectRef after = new_files.object(j);
      if (take_new) {
        change({ChangedFile::Kind::added, new_files.key_text(j), 0, after.size});
      } else {
        const ObjectRef before = old_files.object(i);
        if (!same_content(before, after))
          change({ChangedFile::Kind::changed, new_files.key_text(j), before.size, after.size});
        ++i;
      }
      if (auto counted = object(after, new_files.key_text(j)); !counted) return counted;
      ++plan_.totals.file_count;
      ++j;
    }
    return {};
  }

  TransferPlan& plan() { return plan_; }

 private:
  // Counts the held object at `index` as kept.
  Result<void> keep(std::size_t index, const ObjectRef& object) {
    held_.kept[index] = true;
    ++plan_.totals.kept_count;
    plan_.totals.kept_bytes += object.size;
    return {};
  }

  HeldByOld held_;
  const TransferCallbacks& callbacks_;
  FingerprintSet fetched_;
  TransferPlan plan_;
};

}  // namespace

Result<TransferPlan> plan_transfer(const DistributionReader* from, const DistributionReader& to,
                                   std::vector<std::string>& warnings,
                                   const TransferCallbacks& callbacks) {
  auto held = index_old(from, warnings, callbacks);
  if (!held) return std::unexpected(held.error());
  if (from != nullptr) append_messages(from->manifest_problems(), warnings);
  append_messages(to.manifest_problems(), warnings);
  Planner planner(std::move(*held), callbacks);
  planner.plan().totals.manifest_bytes = to.manifest_document().size;
  std::vector<std::string> ignored;  // the old side's problems are already in `warnings`
  for (const std::string& namespace_ : all_namespaces(from, to)) {
    if (callbacks.stop.stop_requested()) return fail(EXIT_STOPPED, "stopped");
    Result<NamespaceFiles> old_files = NamespaceFiles();
    if (from != nullptr) old_files = old_files_of(*from, namespace_, ignored, callbacks);
    if (!old_files) return std::unexpected(old_files.error());
    std::optional<DocumentFacts> catalog;
    std::vector<DocumentProblem> problems;
    auto new_files = to.files(namespace_, problems, &catalog);
    append_messages(problems, warnings);
    if (!new_files) return std::unexpected(new_files.error());
    if (catalog) planner.catalog(*catalog);
    if (auto compared = planner.compare(*old_files, *new_files); !compared)
      return std::unexpected(compared.error());
  }
  if (auto boot = to.boot()) {
    if (auto counted = planner.object(*boot, "the boot archive"); !counted)
      return std::unexpected(counted.error());
  }
  return std::move(planner.plan());
}

}  // namespace mirrowpine_manifest::tool
