// verify: reads the manifest and every catalog and checks that every object
// exists with the size and digest they give.  Catalogs are read one at a
// time; within one, each object is read once however many files share it
// (in a folder, only when its size is the declared one).  From an HTTP
// origin objects are fetched and hashed, never kept.
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/verify.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/public_error.hpp"
#include "base/no_throw.hpp"
#include "model/distribution.hpp"
#include "model/listing.hpp"
#include "places/origin.hpp"
#include "trust/signature_document.hpp"
#include "trust/sync_state.hpp"
#include "trust/timestamp.hpp"
#include "trust/trust.hpp"
#include "verify/object_check.hpp"
#include "verify/stray_files.hpp"

namespace mirrowpine_manifest::tool {

namespace {

using distribution::VerifyObserver;

// Files checked at once: enough to keep every core busy, few enough that
// their names and URLs take little memory whatever the catalog's size.
constexpr std::size_t BATCH_FILES = 4096;

struct FileObject {
  std::string key;  // shard key text; empty for the boot archive
  ObjectRef object;
};

// How messages name a file.
std::string_view name_of(const FileObject& file) {
  return file.key.empty() ? std::string_view("boot archive") : std::string_view(file.key);
}

// Files sharing one object URL, and what reading that object found.
struct ObjectGroup {
  std::vector<FileObject> files;
  Result<FileDigest> found = FileDigest{};
};

std::string digest_mismatch(const FileObject& file, const FileDigest& found) {
  const std::string actual = hex_lower(found.digest);
  const std::string compared =
      file.object.truncated ? actual.substr(0, file.object.digest.size()) : actual;
  if (compared == file.object.digest) return {};
  return fmt::format("sha256 {}{} but {} expects {}", compared,
                     file.object.truncated ? " (first 16 bytes)" : "", name_of(file),
                     file.object.digest);
}

// Hands each problem to the observer as it is found (a catalog may hold
// millions of files, so problems are not collected) and counts them.  This
// is where a problem's relative URL becomes the path or URL it reports.
class ProblemReport {
 public:
  ProblemReport(const Origin& origin, distribution::VerifyObserver& observer)
      : origin_(origin), observer_(observer) {}

  void add(const DocumentProblem& problem) {
    ++count_;
    observer_.problem(finding(problem));
  }
  // Moves the problems another part collected into the report.
  void take(std::vector<DocumentProblem>& problems) {
    for (const DocumentProblem& problem : problems) add(problem);
    problems.clear();
  }
  void note(const DocumentProblem& note) { observer_.note(finding(note)); }
  std::uint64_t count() const { return count_; }

 private:
  distribution::VerifyFinding finding(const DocumentProblem& problem) const {
    distribution::VerifyFinding found{problem.kind, {}, {}, problem.key, problem.message};
    (origin_.folder() != nullptr ? found.path : found.url) =
        origin_.documents().describe(problem.url);
    return found;
  }

  const Origin& origin_;
  distribution::VerifyObserver& observer_;
  std::uint64_t count_ = 0;
};

class Verifier {
 public:
  // With `check` false, objects are listed but none is read.  A stop
  // requested through `stop` ends the checking as a failure would.
  Verifier(const Origin& origin, ProblemReport& problems, bool check, std::stop_token stop)
      : origin_(origin), problems_(problems), check_(check), stop_(std::move(stop)) {}

  std::uint64_t objects_read() const { return objects_read_; }
  // Why the checking could not go on, once it could not.
  const std::optional<ToolError>& stopped() const { return stopped_; }

  // Queues one file's object; objects are checked in batches.  Files with
  // the same URL must arrive one after another to be read once.
  void add(FileObject file) {
    if (!check_ || stopped_) return;
    if (pending_files_ >= BATCH_FILES) flush();
    if (pending_.empty() && last_ && last_->files.front().object.url == file.object.url) {
      // The object was read in the batch before: judge this file by that.
      last_->files.assign(1, std::move(file));
      report(*last_);
      return;
    }
    if (pending_.empty() || pending_.back().files.front().object.url != file.object.url)
      pending_.emplace_back();
    pending_.back().files.push_back(std::move(file));
    ++pending_files_;
  }

  // Checks every queued object.
  void flush() {
    if (pending_.empty()) return;
    if (stop_.stop_requested()) {
      stopped_ = ToolError{EXIT_STOPPED, "stopped"};
      pending_.clear();
      return;
    }
    std::vector<ObjectCheck> checks;
    checks.reserve(pending_.size());
    for (const ObjectGroup& group : pending_)
      checks.push_back({group.files.front().object.url, group.files.front().object.size});
    if (auto checked = check_objects(origin_, checks); !checked) {
      stopped_ = std::move(checked.error());
      pending_.clear();
      return;
    }
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      ObjectGroup& group = pending_[i];
      group.found = std::move(checks[i].found);
      if (group.found && group.found->hashed) ++objects_read_;
      report(group);
    }
    if (!pending_.empty()) last_ = std::move(pending_.back());
    pending_.clear();
    pending_files_ = 0;
  }

 private:
  void report(const ObjectGroup& group) {
    using distribution::FindingKind;
    const std::string& url = group.files.front().object.url;
    if (!group.found) {
      const ToolError& error = group.found.error();
      for (const FileObject& file : group.files) {
        problems_.add({error.missing ? FindingKind::missing : FindingKind::unreadable, url,
                       file.key, fmt::format("{} (object of {})", error.message, name_of(file))});
      }
      return;
    }
    const std::string where = origin_.documents().describe(url);
    for (const FileObject& file : group.files) {
      if (group.found->size != file.object.size) {
        problems_.add({FindingKind::size_mismatch, url, file.key,
                       fmt::format("{}: {} bytes but {} expects {}", where, group.found->size,
                                   name_of(file), file.object.size)});
      } else if (std::string mismatch = digest_mismatch(file, *group.found); !mismatch.empty()) {
        problems_.add({FindingKind::digest_mismatch, url, file.key,
                       fmt::format("{}: {}", where, mismatch)});
      }
    }
  }

  const Origin& origin_;
  std::vector<ObjectGroup> pending_;
  std::size_t pending_files_ = 0;
  std::optional<ObjectGroup> last_;  // the last object read, for files that share it
  ProblemReport& problems_;
  bool check_;
  std::stop_token stop_;
  std::optional<ToolError> stopped_;
  std::uint64_t objects_read_ = 0;
};

// Version 1 holds every file in the manifest, so all namespaces are checked
// as one: an object shared across namespaces is read once.  Returns the
// number of files.
std::uint64_t verify_version1(const DistributionReader& reader, Verifier& verifier) {
  std::vector<NamespaceFiles> namespaces;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  std::vector<DocumentProblem> none;  // version 1 has no catalog to find problems in
  for (const std::string& namespace_ : reader.namespaces()) {
    auto listed = reader.files(namespace_, none);
    if (!listed) continue;  // version 1 reads nothing here, so cannot fail
    for (std::uint32_t i = 0; i < listed->size(); ++i)
      order.emplace_back(static_cast<std::uint32_t>(namespaces.size()), i);
    namespaces.push_back(std::move(*listed));
  }
  // Ties keep the namespace and file order through the indices in the key
  // (std::stable_sort's temporary buffer is deprecated under clang).
  std::ranges::sort(order, {}, [&](const auto& file) {
    return std::tuple(namespaces[file.first].stored_url(file.second), file.first, file.second);
  });
  for (const auto& [n, i] : order) verifier.add({namespaces[n].key_text(i), namespaces[n].object(i)});
  verifier.flush();
  return order.size();
}

struct Tally {
  std::uint64_t catalogs = 0;
  std::uint64_t files = 0;
};

// Under a trusted signature (catalogs pinned), a catalog that cannot be
// checked against its pin ends the verification as a refusal.
Result<Tally> verify_version2(const DistributionReader& reader, Verifier& verifier,
                              ProblemReport& problems, bool pinned,
                              distribution::VerifyObserver& observer) {
  using distribution::FindingKind;
  Tally tally;
  std::vector<DocumentProblem> found;
  const auto& manifest = std::get<ManifestV2>(reader.manifest());
  for (const std::string& namespace_ : reader.namespaces()) {
    auto listed = reader.files(namespace_, found);
    problems.take(found);
    if (!listed && pinned) return std::unexpected(listed.error());
    if (!listed) {
      const ToolError& error = listed.error();
      problems.add({error.missing ? FindingKind::missing : FindingKind::bad_catalog,
                    manifest.catalog_url_or_default(namespace_), {}, error.message});
      continue;
    }
    ++tally.catalogs;
    tally.files += listed->size();
    for (const std::uint32_t i : listed->object_order())
      verifier.add({listed->key_text(i), listed->object(i)});
    verifier.flush();
    if (verifier.stopped()) return std::unexpected(*verifier.stopped());
    observer.namespace_checked(namespace_, listed->size());
  }
  return tally;
}

// Notes on files no manifest accounts for: they harm no client.
void report_strays(const FolderSource& source, const DistributionReader& reader,
                   ProblemReport& report) {
  for (const DocumentProblem& note : stray_file_notes(source.folder(), reader)) report.note(note);
}

// The keys named by the caller, else those a mirror's state records (a
// folder's only: an HTTP origin has no state).
Result<TrustedKeys> trusted_keys(const TrustSettings& settings, const FolderSource* folder,
                                 VerifyObserver& observer) {
  if (folder == nullptr) return named_trust(settings);
  const Folder& dist = folder->folder();
  auto state = read_trust_state(dist);
  if (!state) return std::unexpected(state.error());
  auto trusted = keys_to_trust(settings, *state, dist);
  if (trusted) {
    if (std::string notice = recorded_keys_notice(*trusted, dist); !notice.empty())
      observer.notice(notice);
  }
  return trusted;
}

// Reads the manifest and, with trusted keys, checks its signature and pins
// its catalogs, telling the observer who signed it.
Result<DistributionReader> read_telling_signer(const DocumentSource& source,
                                               const TrustedKeys& trusted,
                                               VerifyObserver& observer) {
  std::optional<Admission> accepted;
  auto reader = read_trusted(source, trusted, &accepted);
  if (reader && accepted) {
    // The first key that signed: one signature event, as the JSON form has
    // room for one.
    observer.signature(accepted->signature.key_id, sign::format_timestamp(accepted->signature.expires));
    for (const std::string& warning : accepted->warnings) observer.notice(warning);
  }
  return reader;
}

Result<distribution::VerifyReport> run_verify(const distribution::VerifyOptions& options,
                                              VerifyObserver& observer, std::stop_token stop) {
  transfer::FetchSettings settings;
  settings.jobs = std::max(options.jobs, 1);
  settings.on_retry = [&observer](std::string_view failure, std::chrono::milliseconds wait) {
    observer.retry(failure, wait);
  };
  settings.stop = stop;
  settings.store = options.store;
  auto origin = open_origin(options.origin, settings);
  if (!origin) return std::unexpected(origin.error());
  const DocumentSource& source = (*origin)->documents();
  const FolderSource* folder = (*origin)->folder();
  auto trusted = trusted_keys(trust_settings_of(options), folder, observer);
  if (!trusted) return std::unexpected(trusted.error());
  auto reader = read_telling_signer(source, *trusted, observer);
  if (!reader) return std::unexpected(reader.error());

  ProblemReport problems(**origin, observer);
  for (const DocumentProblem& problem : reader->manifest_problems()) problems.add(problem);
  Verifier verifier(**origin, problems, !options.documents_only, stop);
  Tally tally;
  if (reader->version() == 1) {
    tally.files = verify_version1(*reader, verifier);
  } else {
    auto checked =
        verify_version2(*reader, verifier, problems, trusted->any(), observer);
    if (!checked) return std::unexpected(checked.error());
    tally = *checked;
  }
  if (auto boot = reader->boot()) verifier.add({{}, std::move(*boot)});
  verifier.flush();
  if (verifier.stopped()) return std::unexpected(*verifier.stopped());
  if (folder) report_strays(*folder, *reader, problems);
  return distribution::VerifyReport{source.describe(MANIFEST_NAME), reader->version(),
                                    tally.catalogs,  tally.files,
                                    verifier.objects_read(),         problems.count()};
}

}  // namespace

}  // namespace mirrowpine_manifest::tool

namespace mirrowpine_manifest::distribution {

std::string_view to_string(FindingKind kind) {
  switch (kind) {
    case FindingKind::missing: return "missing";
    case FindingKind::unreadable: return "unreadable";
    case FindingKind::size_mismatch: return "size_mismatch";
    case FindingKind::digest_mismatch: return "digest_mismatch";
    case FindingKind::bad_catalog: return "bad_catalog";
    case FindingKind::catalog_version: return "catalog_version";
    case FindingKind::repeated_file_id: return "repeated_file_id";
    case FindingKind::repeated_namespace: return "repeated_namespace";
    case FindingKind::shared_catalog: return "shared_catalog";
    case FindingKind::noncanonical_key: return "noncanonical_key";
    case FindingKind::temporary_files: return "temporary_files";
    case FindingKind::unreferenced_files: return "unreferenced_files";
    case FindingKind::unreadable_history: return "unreadable_history";
    case FindingKind::unlisted_folder: return "unlisted_folder";
  }
  return "unreadable";
}

Result<VerifyReport> verify(const VerifyOptions& options, VerifyObserver* observer,
                            std::stop_token stop) {
  return tool::guarded([&]() -> Result<VerifyReport> {
    VerifyObserver silent;
    return tool::to_public(
        tool::run_verify(options, observer ? *observer : silent, std::move(stop)));
  });
}

}  // namespace mirrowpine_manifest::distribution
