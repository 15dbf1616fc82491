// The observers the C interface hands the library: each forwards what it
// hears to the callbacks of an mwpm_options, one call at a time, with text
// as NUL-terminated strings.
#pragma once

#include <mutex>
#include <mirrowpine_manifest/distribution/verify.hpp>
#include <string>
#include <string_view>

#include "handles.hpp"

namespace mirrowpine_manifest::c_api::detail {

// Options a call was given, or the defaults for none.
const mwpm_options& options_or_defaults(const mwpm_options* options);

// A setting's value, or `fallback` when it was not set.
std::int64_t setting_or(const mwpm_options& options, mwpm_setting setting, std::int64_t fallback);

template <class Base>
class Callbacks : public Base {
 public:
  explicit Callbacks(const mwpm_options& options) : options_(options) {}

  void transfer(const md::TransferProgress& progress) override {
    if (options_.progress == nullptr) return;
    const mwpm_progress given{progress.bytes_done, progress.bytes_total, progress.objects_done,
                              progress.objects_total};
    std::lock_guard lock(mutex_);
    options_.progress(options_.progress_data, &given);
  }
  void retry(std::string_view failure, std::chrono::milliseconds) override {
    event(MWPM_EVENT_RETRY, failure);
  }
  void notice(std::string_view text) override { event(MWPM_EVENT_NOTICE, text); }
  void repairing(std::string_view url) override { event(MWPM_EVENT_REPAIRING, url); }
  void fetching(std::string_view url, std::uint64_t) override { event(MWPM_EVENT_FETCHING, url); }
  void uploading(std::string_view url, std::uint64_t) override {
    event(MWPM_EVENT_UPLOADING, url);
  }
  void waiting(std::string_view held, std::string_view holder) override {
    event(MWPM_EVENT_WAITING, std::string(held) + ": " + std::string(holder));
  }

 protected:
  void event(mwpm_event kind, std::string_view text) {
    if (options_.event == nullptr) return;
    const std::string terminated(text);
    std::lock_guard lock(mutex_);
    options_.event(options_.event_data, kind, terminated.c_str());
  }

  const mwpm_options& options_;
  std::mutex mutex_;
};

// verify's observer: the callbacks above, and each problem and note.
class VerifyCallbacks final : public Callbacks<md::VerifyObserver> {
 public:
  using Callbacks::Callbacks;
  void problem(const md::VerifyFinding& found) override { finding(found, 0); }
  void note(const md::VerifyFinding& found) override { finding(found, 1); }

 private:
  void finding(const md::VerifyFinding& found, int is_note);
};

}  // namespace mirrowpine_manifest::c_api::detail
