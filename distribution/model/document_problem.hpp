// A problem found in the documents of a distribution while reading them,
// which still leaves them usable: its kind, the relative URL of the document
// concerned, the shard key of the one file concerned (when there is one),
// and the message for a person, which names the document.
#pragma once

#include <mirrowpine_manifest/distribution/verify.hpp>

#include <string>
#include <vector>

namespace mirrowpine_manifest::tool {

struct DocumentProblem {
  distribution::FindingKind kind = distribution::FindingKind::bad_catalog;
  std::string url;
  std::string key;
  std::string message;

  bool operator==(const DocumentProblem&) const = default;
};

// Appends the messages of `problems` to `messages`, for callers that only
// pass them on as warnings.
inline void append_messages(const std::vector<DocumentProblem>& problems,
                            std::vector<std::string>& messages) {
  for (const DocumentProblem& problem : problems) messages.push_back(problem.message);
}

}  // namespace mirrowpine_manifest::tool
