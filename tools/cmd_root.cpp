// root init|next|sign|show: the publisher's root of trust, written and read
// through the library (mirrowpine_manifest/distribution/roots.hpp).
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/roots.hpp>

#include <string>
#include <vector>

#include "commands.hpp"
#include "output.hpp"

namespace mirrowpine_manifest::tool {

namespace {

namespace md = mirrowpine_manifest::distribution;

// Gathers the key settings that init and next share; sign and show need none of them.
md::RootKeyOptions key_options(const RootOptions& options) {
  md::RootKeyOptions keys;
  keys.root_keys.assign(options.root_keys.begin(), options.root_keys.end());
  keys.root_threshold = options.root_threshold;
  keys.release_keys.assign(options.release_keys.begin(), options.release_keys.end());
  keys.release_threshold = options.release_threshold;
  keys.expires = options.expires;
  return keys;
}

std::string ids(const std::vector<std::string>& key_ids) {
  std::string text;
  // The separator goes before each id once text has content, so "a1" and "b2" give "a1 b2" with no
  // space at either end.
  for (const std::string& id : key_ids) text += (text.empty() ? "" : " ") + id;
  return text.empty() ? "none" : text;
}

void print_summary(const std::string& file, const md::RootSummary& root) {
  output::print("{}: root version {}, expires {}", md::printable(file), root.version, root.expires);
  // Reads as "threshold of these keys": a threshold of 2 with keys a1, b2 and c3 prints "2 of a1
  // b2 c3".
  output::print("root keys: {} of {}", root.root_threshold, ids(root.root_keys));
  output::print("release keys: {} of {}", root.release_threshold, ids(root.release_keys));
  // Lists the ids of all signatures in the summary, but counts just those in valid_by_own against
  // the root threshold, so more ids can be listed than are counted.
  output::print("signatures: {} (valid by its own root keys: {} of the {} needed)",
                ids(root.signatures), root.valid_by_own.size(), root.root_threshold);
}

}  // namespace

int run_root(const RootOptions& options) {
  md::Result<md::RootSummary> summary;
  // The file that the summary names. It is the given root except for next, which switches it to
  // the new file, since that is the one described.
  std::string file = options.root;
  if (options.action == "init") {
    summary = md::init_root(options.root, key_options(options));
  } else if (options.action == "next") {
    file = options.next;
    summary = md::next_root(options.root, options.next, key_options(options));
  } else if (options.action == "sign") {
    summary = md::sign_root(options.root, options.key);
  } else {
    // The last branch takes each action not matched above, so a new action must get its own test
    // before it or it will merely show the root.
    summary = md::show_root(options.root);
  }
  if (!summary) return report(summary.error());
  print_summary(file, *summary);
  return EXIT_OK;
}

int run_sign(const SignOptions& options) {
  md::SignReleaseOptions library;
  library.out = options.out;
  library.key = options.key;
  library.expires = options.expires;
  library.wait = options.wait;
  auto signed_ = md::sign_release(library);
  if (!signed_) return report(signed_.error(), options.wait);
  // key_id is the key used in this run, while signed_by lists the signatures the manifest carries
  // afterwards, which may include other keys.
  output::print("signed by key {}: the manifest now carries signatures by {}", signed_->key_id,
                ids(signed_->signed_by));
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
