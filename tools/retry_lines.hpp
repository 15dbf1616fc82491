// How the tool shows a retry: with --verbose, a line on standard error.
#pragma once

#include <chrono>
#include <string_view>

#include <mirrowpine_manifest/distribution/observer.hpp>

namespace mirrowpine_manifest::tool {

// The line --verbose prints for a retry, off the progress line if one is
// drawn: "retrying in 1.5 s: FAILURE".
void print_retry(std::string_view failure, std::chrono::milliseconds wait);

// An observer of a call that only fetches documents: retries, shown with
// --verbose.
class RetryLines : public distribution::Observer {
 public:
  void retry(std::string_view failure, std::chrono::milliseconds wait) override;
};

}  // namespace mirrowpine_manifest::tool
