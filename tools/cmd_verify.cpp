// verify DIST: reads the manifest and every catalog and checks that every
// object exists with the size and digest they give.  Catalogs are read one
// at a time; within one, each object is read once however many files share
// it (in a folder, only when its size is the declared one).  DIST is a
// folder or an HTTP origin, whose objects are fetched and hashed, never
// kept; with --documents-only no object is read.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands.hpp"
#include "trust_note.hpp"
#include "output.hpp"
#include "model/distribution.hpp"
#include "json_line.hpp"
#include "model/listing.hpp"
#include "verify/object_check.hpp"
#include "fetch_settings.hpp"
#include "places/origin.hpp"
#include "model/references.hpp"
#include "run_settings.hpp"
#include "verify/stray_files.hpp"
#include "trust/trust.hpp"
#include "base/wording.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Files checked at once: enough to keep every core busy, few enough that
// their names and URLs take little memory whatever the catalog's size.
constexpr std::size_t BATCH_FILES = 4096;

struct FileObject {
  std::string name;  // shard key text, or "boot archive"
  ObjectRef object;
};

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
                     file.object.truncated ? " (first 16 bytes)" : "", file.name,
                     file.object.digest);
}

// Prints each problem as it is found (a catalog may hold millions of
// files, so problems are not collected) and counts them.
class ProblemReport {
 public:
  explicit ProblemReport(bool json) : json_(json) {}

  void add(std::string_view problem) {
    ++count_;
    if (json_) {
      output::json_line(JsonLine().text("type", "problem").text("message", problem).str());
    } else {
      output::print_error("problem: {}", problem);
    }
  }
  // Moves the problems another part collected into the report.
  void take(std::vector<std::string>& problems) {
    for (const std::string& problem : problems) add(problem);
    problems.clear();
  }
  std::uint64_t count() const { return count_; }

 private:
  bool json_;
  std::uint64_t count_ = 0;
};

class Verifier {
 public:
  // With `check` false, objects are listed but none is read.
  Verifier(const Origin& origin, ProblemReport& problems, bool check)
      : origin_(origin), problems_(problems), check_(check) {}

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
    if (!group.found) {
      for (const FileObject& file : group.files) {
        problems_.add(
            fmt::format("{} (object of {})", group.found.error().message, file.name));
      }
      return;
    }
    const std::string where = origin_.documents().describe(group.files.front().object.url);
    for (const FileObject& file : group.files) {
      if (group.found->size != file.object.size) {
        problems_.add(fmt::format("{}: {} bytes but {} expects {}", where, group.found->size,
                                  file.name, file.object.size));
      } else if (std::string mismatch = digest_mismatch(file, *group.found); !mismatch.empty()) {
        problems_.add(fmt::format("{}: {}", where, mismatch));
      }
    }
  }

  const Origin& origin_;
  std::vector<ObjectGroup> pending_;
  std::size_t pending_files_ = 0;
  std::optional<ObjectGroup> last_;  // the last object read, for files that share it
  ProblemReport& problems_;
  bool check_;
  std::optional<ToolError> stopped_;
  std::uint64_t objects_read_ = 0;
};

// Version 1 holds every file in the manifest, so all namespaces are checked
// as one: an object shared across namespaces is read once.  Returns the
// number of files.
std::uint64_t verify_version1(const DistributionReader& reader, Verifier& verifier) {
  std::vector<NamespaceFiles> namespaces;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  std::vector<std::string> none;  // version 1 has no catalog to find problems in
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
                              ProblemReport& problems, bool pinned) {
  Tally tally;
  std::vector<std::string> found;
  for (const std::string& namespace_ : reader.namespaces()) {
    auto listed = reader.files(namespace_, found);
    problems.take(found);
    if (!listed && pinned) return std::unexpected(listed.error());
    if (!listed) {
      problems.add(listed.error().message);
      continue;
    }
    ++tally.catalogs;
    tally.files += listed->size();
    for (const std::uint32_t i : listed->object_order())
      verifier.add({listed->key_text(i), listed->object(i)});
    verifier.flush();
    if (verifier.stopped()) return std::unexpected(*verifier.stopped());
    if (run_settings().verbose())
      output::print_error("checked namespace {}: {}", namespace_, counted(listed->size(), "file"));
  }
  return tally;
}

// Notes on files no manifest accounts for: they harm no client.
void print_notes(const FolderSource& source, bool json) {
  auto referenced = referenced_urls(source.folder(), MANIFEST_NAME);
  if (!referenced) return;  // the problems above already say why
  for (const std::string& note : stray_file_notes(source.folder(), std::move(*referenced))) {
    if (json) {
      output::json_line(JsonLine().text("type", "note").text("message", note).str());
    } else if (!run_settings().quiet()) {
      output::print("note: {}", note);
    }
  }
}

void print_summary(const VerifyOptions& options, const DocumentSource& source,
                   const DistributionReader& reader, const Tally& tally,
                   std::uint64_t objects_read, std::uint64_t problems) {
  if (options.json) {
    output::json_line(JsonLine()
                         .text("type", "summary")
                         .text("manifest", source.describe(MANIFEST_NAME))
                         .number("version", std::uint64_t{reader.version()})
                         .number("catalogs", tally.catalogs)
                         .number("files", tally.files)
                         .number("objects_read", objects_read)
                         .number("problems", problems)
                         .str());
  } else if (!run_settings().quiet()) {
    output::print("{}: version {}, {}, {}, {} read, {}", source.describe(MANIFEST_NAME),
               reader.version(), counted(tally.catalogs, "catalog"), counted(tally.files, "file"),
               counted(objects_read, "object"), counted(problems, "problem"));
  }
}

// The keys named on the command line, else those a mirror's state records
// (a folder's only: an HTTP origin has no state).
Result<TrustedKeys> trusted_keys(const VerifyOptions& options, const FolderSource* folder) {
  if (folder == nullptr || !options.trusted_keys.empty()) {
    auto keys = load_trusted_keys(options.trusted_keys);
    if (!keys) return std::unexpected(keys.error());
    return TrustedKeys{std::move(*keys), false};
  }
  const Folder& dist = folder->folder();
  auto state = read_trust_state(dist);
  if (!state) return std::unexpected(state.error());
  auto trusted = keys_to_trust(options.trusted_keys, *state, dist);
  if (trusted) note_recorded_keys(*trusted, dist);
  return trusted;
}

// Reads the manifest and, with trusted keys, checks its signature, pins its
// catalogs and says so.
Result<DistributionReader> read_trusted(const VerifyOptions& options, const DocumentSource& source,
                                        std::span<const sign::PublicKey> trusted) {
  auto manifest = source.read_document(MANIFEST_NAME);
  if (!manifest) return std::unexpected(manifest.error());
  auto reader = DistributionReader::from_bytes(source, *manifest);
  if (!reader || trusted.empty()) return reader;
  auto accepted = check_trust(read_signature(source), *manifest, reader->manifest(), trusted);
  if (!accepted) return std::unexpected(refusal_error(source, accepted.error()));
  reader->pin_catalogs(catalog_pins(*accepted));
  if (options.json) {
    output::json_line(JsonLine()
                         .text("type", "signature")
                         .text("key_id", accepted->key_id)
                         .text("expires", sign::format_timestamp(accepted->expires))
                         .str());
  } else if (!run_settings().quiet()) {
    output::print("signature: good, by key {}, expires {}", accepted->key_id,
                  sign::format_timestamp(accepted->expires));
  }
  return reader;
}

}  // namespace

int run_verify(const VerifyOptions& options) {
  auto origin = open_origin(options.dist, fetch_settings());
  if (!origin) return report(origin.error());
  const DocumentSource& source = (*origin)->documents();
  const FolderSource* folder = (*origin)->folder();
  auto trusted = trusted_keys(options, folder);
  if (!trusted) return report(trusted.error());
  auto reader = read_trusted(options, source, trusted->keys);
  if (!reader) return report(reader.error());

  ProblemReport problems(options.json);
  for (const std::string& problem : reader->manifest_problems()) problems.add(problem);
  Verifier verifier(**origin, problems, !options.documents_only);
  Tally tally;
  if (reader->version() == 1) {
    tally.files = verify_version1(*reader, verifier);
  } else {
    auto checked = verify_version2(*reader, verifier, problems, !trusted->keys.empty());
    if (!checked) return report(checked.error());
    tally = *checked;
  }
  if (auto boot = reader->boot()) verifier.add({"boot archive", std::move(*boot)});
  verifier.flush();
  if (verifier.stopped()) return report(*verifier.stopped());
  if (folder) print_notes(*folder, options.json);
  print_summary(options, source, *reader, tally, verifier.objects_read(), problems.count());
  return problems.count() == 0 ? EXIT_OK : EXIT_PROBLEMS;
}

}  // namespace mirrowpine_manifest::tool
