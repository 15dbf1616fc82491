// Notes on files in a distribution folder that no manifest accounts for:
// temporary files that a killed publish left behind, and files that neither
// the current manifest nor a manifest of the history references.  They harm
// no client; the next publish removes the first kind, prune the second.
//
// The folder is walked as a stream: what the manifests reference is held as
// URL fingerprints (url_fingerprints.hpp) and each file found is asked about
// as the walk meets it, so no string is kept per file.  A stray file whose
// fingerprint equals a referenced URL's goes unnoted, which harms nothing.
#pragma once

#include <vector>

#include "io/folder.hpp"
#include "model/distribution.hpp"
#include "model/document_problem.hpp"

namespace mirrowpine_manifest::tool {

// One note per kind of stray file found in `dist`, naming the first few of
// them (by path, for unreferenced ones) and their count (its URL empty: it
// is about the folder), and one per history entry that cannot be read.
// `current` is the reader of the folder's current manifest.  None when what
// the current manifest references cannot be read: the problems say why.
std::vector<DocumentProblem> stray_file_notes(const Folder& dist,
                                              const DistributionReader& current);

}  // namespace mirrowpine_manifest::tool
