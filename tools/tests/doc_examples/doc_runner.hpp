// What the examples of the documents run against: examples/dist-src
// published as a version-2 distribution and as a version-1 one, and a fresh
// work folder as the current directory of each run.  Each document's prelude
// header (doc_examples/NAMESPACE.hpp) builds its stand-ins (fetching a
// document, a payload, a failure) on these calls.
#pragma once
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace doc_examples {

struct Run {
  const char* where;  // the document and line of the block
  void (*call)();
};

// Registers blocks to run; called once per document from its translation unit.
bool add(std::initializer_list<Run> runs);

// Registers what a prelude fills in before each run.
bool before_each(void (*prepare)());

// The example distribution of the current run, and its manifest's version.
const std::filesystem::path& distribution();
int distribution_version();
// The text of the current example distribution's manifest.json; the same
// object throughout, its text replaced before each run.
const std::string& manifest_text();
// examples/dist-src, the tree the example distributions were published from.
const std::filesystem::path& source_tree();

// The bytes of `url` under the current example distribution; a missing file
// is a fault.  Counts as a check.
std::vector<std::uint8_t> distribution_bytes(const std::string& url);
// A fault of the block being run: it did not do what its document says.
void fault(const std::string& message);
// Records that the block compared something with the example tree; a run
// that compares nothing fails, so a block cannot pass by doing nothing.
void checked();

}  // namespace doc_examples
