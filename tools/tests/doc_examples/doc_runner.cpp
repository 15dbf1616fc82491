// Runs the blocks the documents mark to be run: each once against the
// version-2 example distribution and once against the version-1 one, in a
// fresh current directory.  A manifest a block writes there must verify.
// Usage: doc_runner SOURCE_TREE WORK
#include "doc_runner.hpp"

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "mirrowpine_manifest/distribution/publish.hpp"
#include "mirrowpine_manifest/distribution/verify.hpp"

namespace md = mirrowpine_manifest::distribution;

namespace doc_examples {
namespace {

std::vector<Run>& runs() {
  static std::vector<Run> all;
  return all;
}

std::vector<void (*)()>& preparations() {
  static std::vector<void (*)()> all;
  return all;
}

struct State {
  std::filesystem::path source;
  std::filesystem::path distribution;
  int version = 0;
  std::string manifest_text;
  std::vector<std::string> faults;
  int checks = 0;
} state;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool publish_example(const std::filesystem::path& out, int version) {
  md::PublishOptions options;
  options.source = state.source;
  options.out = out;
  options.format = version;
  options.generated_at = "2026-12-01T00:00:00Z";
  if (auto report = md::publish(options); !report) {
    std::cerr << "publishing the example tree: " << md::printable(report.error().message) << '\n';
    return false;
  }
  return true;
}

// Problems of a distribution a block wrote into the current directory.
void verify_written(const std::filesystem::path& folder) {
  class Problems final : public md::VerifyObserver {
    void problem(const md::VerifyFinding& problem) override {
      fault(md::printable(problem.message));
    }
  } problems;
  md::VerifyOptions options;
  options.origin = folder.string();
  auto report = md::verify(options, &problems);
  if (!report) fault("the distribution it wrote: " + md::printable(report.error().message));
}

bool run_one(const Run& run, const std::filesystem::path& folder) {
  state.faults.clear();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::current_path(folder);
  for (auto* prepare : preparations()) prepare();
  state.checks = 0;
  try {
    run.call();
  } catch (const std::exception& thrown) {
    fault(std::string("threw: ") + thrown.what());
  }
  if (std::filesystem::exists(folder / "manifest.json")) {
    checked();
    verify_written(folder);
  }
  if (state.checks == 0) fault("compared nothing with the example tree");
  std::cout << run.where << " (version " << state.version << "): "
            << (state.faults.empty() ? "ok" : "FAILED") << '\n';
  for (const std::string& message : state.faults) std::cout << "  " << message << '\n';
  return state.faults.empty();
}

}  // namespace

bool add(std::initializer_list<Run> more) {
  runs().insert(runs().end(), more.begin(), more.end());
  return true;
}

bool before_each(void (*prepare)()) {
  preparations().push_back(prepare);
  return true;
}

const std::filesystem::path& distribution() { return state.distribution; }
int distribution_version() { return state.version; }
const std::string& manifest_text() { return state.manifest_text; }
const std::filesystem::path& source_tree() { return state.source; }

std::vector<std::uint8_t> distribution_bytes(const std::string& url) {
  checked();
  std::ifstream in(state.distribution / url, std::ios::binary);
  if (!in) fault("no file " + url + " in the example distribution");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void fault(const std::string& message) { state.faults.push_back(message); }
void checked() { ++state.checks; }

}  // namespace doc_examples

int main(int argc, char** argv) {
  using namespace doc_examples;
  if (argc != 3) {
    std::cerr << "usage: doc_runner SOURCE_TREE WORK\n";
    return 2;
  }
  state.source = std::filesystem::absolute(argv[1]);
  const std::filesystem::path work = std::filesystem::absolute(argv[2]);
  std::filesystem::remove_all(work);
  int failed = 0;
  for (int version : {2, 1}) {
    state.version = version;
    state.distribution = work / ("dist-v" + std::to_string(version));
    if (!publish_example(state.distribution, version)) return 1;
    state.manifest_text = read_text(state.distribution / "manifest.json");
    int number = 0;
    for (const Run& run : runs())
      if (!run_one(run, work / ("run-" + std::to_string(++number) + "-v" +
                                std::to_string(version))))
        ++failed;
  }
  std::cout << runs().size() << " blocks run twice, " << failed << " runs failed\n";
  return failed == 0 ? 0 : 1;
}
