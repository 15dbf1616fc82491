// The transfer settings a command's options ask for.
#include "fetch_settings.hpp"

#include <unistd.h>

#include <chrono>

#include "output.hpp"
#include "run_settings.hpp"

namespace mirrowpine_manifest::tool {

transfer::FetchSettings fetch_settings(const SyncOptions& options) {
  transfer::FetchSettings settings;
  settings.jobs = run_settings().transfer_jobs();
  settings.max_retries = static_cast<int>(options.retries);
  settings.attempt_timeout = std::chrono::seconds(options.timeout);
  if (run_settings().verbose()) {
    settings.on_retry = print_retry;
  }
  return settings;
}

void print_retry(std::string_view failure, std::chrono::milliseconds wait) {
  // Off the progress line, when one is drawn.
  if (::isatty(STDERR_FILENO) == 1) output::terminal_control("\r\033[K");
  output::print_error("retrying in {:.1f} s: {}", static_cast<double>(wait.count()) / 1000,
                      failure);
}

transfer::FetchSettings fetch_settings() { return fetch_settings(SyncOptions{}); }

}  // namespace mirrowpine_manifest::tool
