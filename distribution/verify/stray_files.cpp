// Finding stray files in a distribution folder.
#include "verify/stray_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "model/layout.hpp"
#include "model/references.hpp"
#include "trust/signature_document.hpp"
#include "publish/temporaries.hpp"
#include "base/wording.hpp"

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::size_t NAMED_FILES = 5;

std::string summary(const std::vector<std::string>& files, std::string_view singular,
                    std::string_view plural, std::string_view what) {
  std::vector<std::string> named;
  for (std::size_t i = 0; i < std::min(files.size(), NAMED_FILES); ++i)
    named.push_back(files[i]);
  return fmt::format("{} {}: {}{}", counted(files.size(), singular, plural), what,
                     fmt::join(named, " "),
                     files.size() > NAMED_FILES ? " ..." : "");
}

}  // namespace

std::vector<DocumentProblem> stray_file_notes(const Folder& dist,
                                              std::set<std::string> referenced) {
  using distribution::FindingKind;
  std::vector<DocumentProblem> notes;
  auto listed = list_distribution_files(dist);
  if (!listed) return {{FindingKind::unlisted_folder, {}, {}, listed.error().message}};
  const std::set<std::string>& files = listed->files;
  const std::vector<std::string>& temporaries = listed->temporaries;
  for (const std::string& entry : history_entries(files)) {
    auto urls = referenced_urls(dist, entry);
    if (!urls) {
      notes.push_back({FindingKind::unreadable_history, entry, {},
                       fmt::format("the history entry {} cannot be read: {}", entry,
                                   urls.error().message)});
      continue;
    }
    referenced.merge(*urls);
  }
  std::vector<std::string> unreferenced;
  for (const std::string& file : files) {
    // The chain of roots is served for clients that follow it.
    const bool root = file.starts_with(std::string(sign::ROOTS_FOLDER) + "/");
    if (!referenced.contains(file) && !root) unreferenced.push_back(file);
  }
  if (!temporaries.empty()) {
    notes.push_back({FindingKind::temporary_files, {}, {},
                     summary(temporaries, "temporary file", "temporary files",
                             "left by a publish or sync that was stopped (the next one "
                             "removes them)")});
  }
  if (!unreferenced.empty()) {
    notes.push_back({FindingKind::unreferenced_files, {}, {},
                     summary(unreferenced, "file", "files",
                             "that no manifest references (prune removes those among objects "
                             "and catalogs)")});
  }
  return notes;
}

}  // namespace mirrowpine_manifest::tool
