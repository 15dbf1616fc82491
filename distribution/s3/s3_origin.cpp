// Reading a distribution out of object storage.
#include "s3/s3_origin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/parallel.hpp"
#include "io/file_reading.hpp"
#include "model/layout.hpp"
#include "model/listing.hpp"
#include "s3/client.hpp"

namespace mirrowpine_manifest::tool::s3 {

namespace {

// A body the sink took in part, then refused or lost: fetched again from
// byte 0 this many times more before the transfer fails.
constexpr int BAD_BODY_RETRIES = 2;

class S3Origin final : public Origin, public DocumentSource {
 public:
  S3Origin(Location location, StoreConfig config, const transfer::FetchSettings& settings)
      : location_(std::move(location)),
        config_(std::move(config)),
        settings_(settings),
        client_settings_{.exchange = exchange_settings_of(settings)},
        document_client_(config_, client_settings_) {}

  const DocumentSource& documents() const override { return *this; }

  tool::Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override {
    return read_capped_document(url, MAX_DOCUMENT_BYTES);
  }

  // The body goes to `into` as it arrives; its length comes from a HEAD
  // first, and a body of another length (replaced in between) fails.
  tool::Result<void> read_document_pieces(std::string_view url,
                                          const DocumentPieces& into) const override {
    auto key = key_of(url);
    if (!key) return std::unexpected(key.error());
    std::lock_guard lock(document_mutex_);
    auto head = document_client_.head(location_.bucket, *key);
    if (!head) return std::unexpected(tool_error_of(head.error()));
    if (head->size > MAX_DOCUMENT_BYTES) {
      return tool::fail(EXIT_BAD_INPUT, fmt::format("{}: {} bytes, more than a document may have",
                                              describe(url), head->size));
    }
    if (auto begun = into.begin(head->size); !begun) return begun;
    std::optional<ToolError> refusal;
    auto got = document_client_.get(
        location_.bucket, *key,
        [&](std::span<const std::uint8_t> piece) {
          auto taken = into.piece(piece);
          if (!taken) refusal = std::move(taken.error());
          return taken.has_value();
        },
        head->size);
    if (refusal) return std::unexpected(*refusal);
    if (!got) return std::unexpected(tool_error_of(got.error()));
    if (got->size != head->size) {
      return tool::fail(EXIT_BAD_INPUT,
                  fmt::format("{}: changed while it was read", describe(url)));
    }
    return {};
  }

  tool::Result<std::vector<std::uint8_t>> read_capped_document(
      std::string_view url, std::uint64_t max_bytes) const override {
    auto key = key_of(url);
    if (!key) return std::unexpected(key.error());
    std::vector<std::uint8_t> bytes;
    std::lock_guard lock(document_mutex_);
    auto got = document_client_.get(
        location_.bucket, *key,
        [&](std::span<const std::uint8_t> piece) {
          bytes.insert(bytes.end(), piece.begin(), piece.end());
          return true;
        },
        std::min(max_bytes, MAX_DOCUMENT_BYTES));
    if (!got) return std::unexpected(tool_error_of(got.error()));
    return bytes;
  }

  std::string describe(std::string_view url) const override {
    return location_.url() + std::string(url);
  }

  tool::Result<transfer::FetchReport> fetch_objects(
      std::span<const transfer::Transfer> transfers,
      const transfer::ProgressCallback& progress) const override {
    const std::size_t workers =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::max(settings_.jobs, 1)), 1,
                                std::max<std::size_t>(transfers.size(), 1));
    ready_clients(workers);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;  // guards what follows
    std::optional<ToolError> first_failure;
    transfer::FetchReport report;
    transfer::FetchProgress shown{0, 0, 0, transfers.size()};
    for (const auto& transfer : transfers) shown.bytes_total += transfer.max_bytes;
    auto last_shown = std::chrono::steady_clock::now();

    parallel_for(
        workers,
        [&](std::size_t worker) {
          Client& client = *clients_[worker];
          for (std::size_t i = next.fetch_add(1);
               i < transfers.size() && !stop && !settings_.stop.stop_requested();
               i = next.fetch_add(1)) {
            const transfer::Transfer& transfer = transfers[i];
            std::uint64_t received = 0;
            std::size_t retries = 0;
            auto fetched = fetch_one(client, transfer, received, retries);
            std::lock_guard lock(mutex);
            report.bytes_fetched += received;
            report.retries += retries;
            if (!fetched) {
              if (transfer.failure && fetched.error().exit_code != EXIT_WRITE_FAILED) {
                *transfer.failure = std::move(fetched.error());
                continue;
              }
              if (!first_failure) first_failure = std::move(fetched.error());
              stop = true;
              return;
            }
            ++report.transfers;
            ++shown.transfers_done;
            shown.bytes_done += transfer.max_bytes;
            const auto now = std::chrono::steady_clock::now();
            if (progress && now - last_shown >= std::chrono::milliseconds(100)) {
              last_shown = now;
              progress(shown);
            }
          }
        },
        workers);
    if (first_failure) return std::unexpected(*first_failure);
    if (settings_.stop.stop_requested()) return tool::fail(EXIT_STOPPED, "stopped");
    if (progress) progress(shown);
    return report;
  }

 private:
  tool::Result<std::string> key_of(std::string_view url) const {
    auto key = location_.key(url);
    if (!key) return std::unexpected(tool_error_of(key.error()));
    return std::move(*key);
  }

  // One client per worker, made on first use and kept, connections and all.
  void ready_clients(std::size_t count) const {
    while (clients_.size() < count)
      clients_.push_back(std::make_unique<Client>(config_, client_settings_));
  }

  // Streams one object into its sink: from byte 0, checked by the sink at
  // the end; a body the sink refuses, or one cut off after its first byte,
  // is fetched again a few times.
  tool::Result<void> fetch_one(Client& client, const transfer::Transfer& transfer,
                               std::uint64_t& received, std::size_t& retries) const {
    if (auto checked = check_document_url(transfer.relative_url, describe(MANIFEST_NAME));
        !checked) {
      return checked;
    }
    auto key = key_of(transfer.relative_url);
    if (!key) return std::unexpected(key.error());
    for (int attempt = 0;; ++attempt) {
      if (attempt > 0) ++retries;
      if (auto restarted = transfer.sink->restart(); !restarted) return restarted;
      std::optional<ToolError> refusal;
      auto got = client.get(
          location_.bucket, *key,
          [&](std::span<const std::uint8_t> piece) {
            received += piece.size();
            auto written = transfer.sink->write(piece);
            if (!written) refusal = std::move(written.error());
            return written.has_value();
          },
          transfer.max_bytes);
      tool::Result<void> outcome;
      if (refusal) {
        outcome = std::unexpected(*refusal);
      } else if (!got) {
        outcome = std::unexpected(tool_error_of(got.error()));
      } else {
        outcome = transfer.sink->finish();
      }
      if (outcome) return outcome;
      // A local failure, or a store's answer other than a body gone wrong,
      // is final; a body that came out wrong may come out right next time.
      const bool bad_body =
          refusal ? refusal->exit_code != EXIT_WRITE_FAILED
                  : (!got ? got.error().kind == ErrorKind::transport ||
                                got.error().kind == ErrorKind::bad_response
                          : outcome.error().exit_code != EXIT_WRITE_FAILED);
      if (!bad_body || attempt >= std::min(BAD_BODY_RETRIES, settings_.max_retries)) {
        return outcome;
      }
    }
  }

  Location location_;
  StoreConfig config_;
  transfer::FetchSettings settings_;
  ClientSettings client_settings_;
  mutable std::mutex document_mutex_;
  mutable Client document_client_;
  // Grown only between fetches, by the thread that calls fetch_objects.
  mutable std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace

ToolError tool_error_of(const Error& error, int exit_code) {
  if (error.kind == ErrorKind::stopped) return ToolError{EXIT_STOPPED, "stopped"};
  std::string text = error.describe();
  switch (error.kind) {
    case ErrorKind::access_denied:
      text += "; check the access key, its secret and the key's permissions";
      break;
    case ErrorKind::no_such_bucket:
      text += "; the bucket must exist before the tool uses it";
      break;
    default:
      break;
  }
  return ToolError{exit_code, "object store: " + text, error.kind == ErrorKind::no_such_key};
}

Result<StoreConfig> store_config_from_process(const Location& location,
                                              const distribution::StoreSettings& store) {
  auto config = resolve_store_config(ConfigSources::from_process(), overrides_of(store));
  if (!config) {
    Error error = config.error();
    if (error.bucket.empty()) error.bucket = location.bucket;
    return std::unexpected(error);
  }
  return config;
}

ExchangeSettings exchange_settings_of(const transfer::FetchSettings& settings) {
  ExchangeSettings exchange;
  exchange.max_retries = settings.max_retries;
  exchange.backoff_base = settings.backoff_base;
  exchange.backoff_cap = settings.backoff_cap;
  exchange.connect_timeout = settings.connect_timeout;
  exchange.attempt_timeout = settings.attempt_timeout;
  exchange.stop = settings.stop;
  exchange.stall_window = settings.min_rate_window;
  exchange.min_rate = settings.min_rate;
  exchange.ca_file = settings.ca_file;
  return exchange;
}

tool::Result<std::unique_ptr<Origin>> open_s3_origin(std::string_view url,
                                                     const transfer::FetchSettings& settings) {
  auto location = parse_location(url);
  if (!location) return std::unexpected(tool_error_of(location.error(), EXIT_USAGE));
  auto config = store_config_from_process(*location, settings.store);
  if (!config) return std::unexpected(tool_error_of(config.error()));
  return std::make_unique<S3Origin>(std::move(*location), std::move(*config), settings);
}

}  // namespace mirrowpine_manifest::tool::s3
