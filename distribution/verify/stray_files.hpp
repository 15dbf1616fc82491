// Notes on files in a distribution folder that no manifest accounts for:
// temporary files that a killed publish left behind, and files that neither
// the current manifest nor a manifest of the history references.  They harm
// no client; the next publish removes the first kind, prune the second.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "io/folder.hpp"
#include "model/document_problem.hpp"

namespace mirrowpine_manifest::tool {

// One note per kind of stray file found in `dist`, naming a few of them and
// their count (its URL empty: it is about the folder), and one per history
// entry that cannot be read.  `referenced` holds the relative URLs of the
// current manifest, its catalogs and its objects; the history's are added
// here.
std::vector<DocumentProblem> stray_file_notes(const Folder& dist,
                                              std::set<std::string> referenced);

}  // namespace mirrowpine_manifest::tool
