// Finding stray files in a distribution folder.
#include "verify/stray_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "base/url_fingerprints.hpp"
#include "base/wording.hpp"
#include "model/history.hpp"
#include "model/layout.hpp"
#include "model/references.hpp"
#include "trust/signature_document.hpp"

namespace mirrowpine_manifest::tool {

namespace {

using distribution::FindingKind;

constexpr std::size_t NAMED_FILES = 5;

// How many files of a kind there are and the few a note names.
struct Strays {
  std::uint64_t count = 0;
  std::vector<std::string> named;

  // Keeps the first NAMED_FILES paths offered.
  void add_first(std::string_view path) {
    if (count++ < NAMED_FILES) named.emplace_back(path);
  }
};

std::string summary(const Strays& files, std::string_view singular, std::string_view plural,
                    std::string_view what) {
  return fmt::format("{} {}: {}{}", counted(files.count, singular, plural), what,
                     fmt::join(files.named, " "), files.count > NAMED_FILES ? " ..." : "");
}

// Calls visit(path, temporary) for every regular file beneath `dist`, the
// tool's own state and the chain of roots (served for the clients that
// follow it) aside; `temporary` tells a temporary file of a publish or sync
// (those in the state folder included).
Result<void> walk_files(const Folder& dist,
                        const std::function<void(std::string_view, bool)>& visit) {
  const std::string roots = std::string(sign::ROOTS_FOLDER) + "/";
  return dist.walk([&](const WalkEntry& entry) {
    if (entry.type != EntryType::file) return true;
    if (is_temporary_path(entry.path)) {
      visit(entry.path, true);
    } else if (!is_state_path(entry.path) && !entry.path.starts_with(roots)) {
      visit(entry.path, false);
    }
    return true;
  });
}

// What the current manifest and every history entry in `history` reference,
// with a note for each entry that cannot be read.  None when the current
// manifest's references cannot be read.
std::optional<UrlFingerprints> referenced(const Folder& dist, const DistributionReader& current,
                                          const std::set<std::string>& history,
                                          std::vector<DocumentProblem>& notes) {
  UrlFingerprints urls;
  const auto add = [&](std::string_view url) { urls.add(url); };
  if (!visit_references(current, MANIFEST_NAME, add)) return std::nullopt;
  const FolderSource source(dist);
  for (const std::string& entry : history_entries(history)) {
    // The newest entry is the current manifest, whose references are in.
    if (holds_document(source, entry, current.manifest_document())) {
      urls.add(entry);
      continue;
    }
    if (auto visited = visit_manifest(source, entry, add); !visited) {
      notes.push_back({FindingKind::unreadable_history, entry, {},
                       fmt::format("the history entry {} cannot be read: {}", entry,
                                   visited.error().message)});
    }
  }
  urls.seal();
  return urls;
}

// The NAMED_FILES first paths, in path order, of the unreferenced files of
// `dist`: a second walk, made only when the first found some.
Result<std::vector<std::string>> first_unreferenced(const Folder& dist,
                                                    const UrlFingerprints& urls) {
  std::set<std::string, std::less<>> first;
  auto walked = walk_files(dist, [&](std::string_view path, bool temporary) {
    if (temporary || urls.may_contain(path)) return;
    if (first.size() == NAMED_FILES && path >= *first.rbegin()) return;
    first.emplace(path);
    if (first.size() > NAMED_FILES) first.erase(std::prev(first.end()));
  });
  if (!walked) return std::unexpected(walked.error());
  return std::vector<std::string>(first.begin(), first.end());
}

}  // namespace

std::vector<DocumentProblem> stray_file_notes(const Folder& dist,
                                              const DistributionReader& current) {
  const auto unlisted = [](const ToolError& error) {
    return std::vector<DocumentProblem>{{FindingKind::unlisted_folder, {}, {}, error.message}};
  };
  // The history is in the manifests' own folder, so it is known once the
  // folder has been walked; until then each file is held as a fingerprint.
  std::vector<std::uint64_t> files;
  std::set<std::string> history;
  Strays temporaries;
  auto walked = walk_files(dist, [&](std::string_view path, bool temporary) {
    if (temporary) {
      temporaries.add_first(path);
      return;
    }
    files.push_back(UrlFingerprints::fingerprint(path));
    if (is_history_or_manifest(path)) history.emplace(path);
  });
  if (!walked) return unlisted(walked.error());
  std::vector<DocumentProblem> notes;
  auto urls = referenced(dist, current, history, notes);
  if (!urls) return {};
  Strays unreferenced;
  for (const std::uint64_t print : files) unreferenced.count += urls->may_contain_print(print) ? 0 : 1;
  files = {};
  if (temporaries.count > 0) {
    notes.push_back({FindingKind::temporary_files, {}, {},
                     summary(temporaries, "temporary file", "temporary files",
                             "left by a publish or sync that was stopped (the next one "
                             "removes them)")});
  }
  if (unreferenced.count > 0) {
    auto named = first_unreferenced(dist, *urls);
    if (!named) return unlisted(named.error());
    unreferenced.named = std::move(*named);
    notes.push_back({FindingKind::unreferenced_files, {}, {},
                     summary(unreferenced, "file", "files",
                             "that no manifest references (prune removes those among objects "
                             "and catalogs)")});
  }
  return notes;
}

}  // namespace mirrowpine_manifest::tool
