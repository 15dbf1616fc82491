// HTTP and folder origins.
#include "places/origin.hpp"

#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/place.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include "transfer/origin_url.hpp"

#include "model/distribution.hpp"
#include "io/file_reading.hpp"
#include "base/parallel.hpp"
#include "places/pieces_sink.hpp"
#include "s3/s3_origin.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// The origins an HttpOrigin fetches from, shared with its twin that asks
// past caches: objects come from any of them (each is checked against its
// pinned digest); documents from the first only until signatures are checked.
struct HttpOrigins {
  HttpOrigins(std::vector<transfer::OriginUrl> urls, transfer::OriginHealthTimes times)
      : pool(std::move(urls), times) {}

  transfer::OriginPool pool;
  std::atomic<std::size_t> document_origins{1};
};

class HttpOrigin final : public Origin, public DocumentSource {
 public:
  HttpOrigin(std::shared_ptr<HttpOrigins> origins, const transfer::FetchSettings& settings)
      : origins_(origins), fetcher_(settings) {
    if (!settings.bypass_caches) {
      transfer::FetchSettings past_caches = settings;
      past_caches.bypass_caches = true;
      uncached_ = std::make_unique<HttpOrigin>(std::move(origins), past_caches);
    }
  }

  const DocumentSource& documents() const override { return *this; }
  const DocumentSource& uncached() const override { return uncached_ ? *uncached_ : *this; }
  void documents_from_any_origin() const override { origins_->document_origins = transfer::MAX_ORIGINS; }

  Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override {
    return fetcher_.fetch_document(origins_->pool, url, MAX_DOCUMENT_BYTES, document_origins());
  }

  // Handed on as the body arrives (pieces_sink.hpp), under the same cap.
  Result<void> read_document_pieces(std::string_view url,
                                    const DocumentPieces& into) const override {
    PiecesSink sink(into);
    const transfer::Transfer transfer{std::string(url), MAX_DOCUMENT_BYTES, &sink, false};
    auto fetched =
        fetcher_.fetch_all(origins_->pool, std::span(&transfer, 1), {}, document_origins());
    if (sink.refusal()) return std::unexpected(*sink.refusal());
    if (!fetched) return std::unexpected(fetched.error());
    return {};
  }

  // The cap holds as the body arrives: a longer one is cut off and fails.
  Result<std::vector<std::uint8_t>> read_capped_document(std::string_view url,
                                                         std::uint64_t max_bytes) const override {
    return fetcher_.fetch_document(origins_->pool, url, std::min(max_bytes, MAX_DOCUMENT_BYTES),
                                   document_origins());
  }

  std::string describe(std::string_view url) const override {
    return origins_->pool.at(0).text() + std::string(url);
  }

  Result<transfer::FetchReport> fetch_objects(
      std::span<const transfer::Transfer> transfers,
      const transfer::ProgressCallback& progress) const override {
    return fetcher_.fetch_all(origins_->pool, transfers, progress);
  }

  Result<std::optional<std::vector<std::uint8_t>>> read_if_changed(
      std::string_view url, transfer::Conditional& conditional) const override {
    transfer::MemorySink sink;
    const transfer::Transfer transfer{std::string(url), MAX_DOCUMENT_BYTES, &sink, false, nullptr,
                                      &conditional};
    auto fetched =
        fetcher_.fetch_all(origins_->pool, std::span(&transfer, 1), {}, document_origins());
    if (!fetched) return std::unexpected(fetched.error());
    if (conditional.not_modified) return std::nullopt;
    return std::move(sink.bytes());
  }

 private:
  std::size_t document_origins() const { return origins_->document_origins; }

  std::shared_ptr<HttpOrigins> origins_;
  transfer::Fetcher fetcher_;
  std::unique_ptr<HttpOrigin> uncached_;  // the same origins asked past caches
};

// The origin at `text` and the settings' mirrors, each an http:// or
// https:// URL, in that order.
Result<std::shared_ptr<HttpOrigins>> http_origins(std::string_view text,
                                                  const transfer::FetchSettings& settings) {
  if (settings.mirrors.size() + 1 > transfer::MAX_ORIGINS) {
    return fail(EXIT_USAGE, fmt::format("{} mirrors given; at most {} are used",
                                        settings.mirrors.size(), transfer::MAX_ORIGINS - 1));
  }
  std::vector<std::string_view> texts{text};
  texts.insert(texts.end(), settings.mirrors.begin(), settings.mirrors.end());
  std::vector<transfer::OriginUrl> urls;
  for (std::string_view each : texts) {
    if (distribution::place_kind(each) != distribution::PlaceKind::http) {
      return fail(EXIT_USAGE, fmt::format("{}: a mirror is an http:// or https:// URL, beside "
                                          "an origin of the same kind",
                                          each));
    }
    auto url = transfer::OriginUrl::parse(each);
    if (!url) return std::unexpected(url.error());
    urls.push_back(std::move(*url));
  }
  auto origins = std::make_shared<HttpOrigins>(std::move(urls), settings.origin_health);
  return origins;
}

// Streams one object of a folder origin into its sink.
Result<std::uint64_t> copy_into(const FolderSource& folder, const transfer::Transfer& transfer) {
  // From byte 0 whatever the sink holds, a partial body left by an earlier
  // run included: a local copy is cheap to make again, and needs no offset.
  if (auto restarted = transfer.sink->restart(); !restarted)
    return std::unexpected(restarted.error());
  auto file = open_folder_object(folder, transfer.relative_url, transfer.max_bytes);
  if (!file) return std::unexpected(file.error());
  auto copied = hash_into(*file, [&](std::span<const std::uint8_t> piece) {
    return transfer.sink->write(piece);
  });
  if (!copied) return std::unexpected(copied.error());
  if (auto finished = transfer.sink->finish(); !finished) return std::unexpected(finished.error());
  return copied->size;
}

class FolderOrigin final : public Origin {
 public:
  explicit FolderOrigin(FolderSource folder) : folder_(std::move(folder)) {}

  const DocumentSource& documents() const override { return folder_; }
  const FolderSource* folder() const override { return &folder_; }

  Result<transfer::FetchReport> fetch_objects(
      std::span<const transfer::Transfer> transfers,
      const transfer::ProgressCallback& progress) const override {
    std::vector<Result<std::uint64_t>> copied(transfers.size(), std::uint64_t{0});
    parallel_for(transfers.size(), [&](std::size_t i) { copied[i] = copy_into(folder_, transfers[i]); });
    transfer::FetchReport report;
    for (std::size_t i = 0; i < copied.size(); ++i) {
      auto& result = copied[i];
      if (!result && transfers[i].failure && result.error().exit_code != EXIT_WRITE_FAILED) {
        *transfers[i].failure = std::move(result.error());
        continue;
      }
      if (!result) return std::unexpected(result.error());
      ++report.transfers;
      report.bytes_fetched += *result;
    }
    if (progress) {
      progress({report.bytes_fetched, report.bytes_fetched, report.transfers, report.transfers});
    }
    return report;
  }

 private:
  FolderSource folder_;
};

}  // namespace

Result<ReadFile> open_folder_object(const FolderSource& folder, std::string_view url,
                                    std::uint64_t max_bytes) {
  auto checked = check_document_url(url, folder.describe(MANIFEST_NAME));
  if (!checked) return std::unexpected(checked.error());
  auto file = folder.folder().open_regular(url);
  if (!file) return std::unexpected(file.error());
  if (file->size > max_bytes) {
    return fail(EXIT_BAD_INPUT, fmt::format("{}: {} bytes, more than the {} expected",
                                            folder.describe(url), file->size, max_bytes));
  }
  return file;
}

Result<std::optional<std::vector<std::uint8_t>>> Origin::read_if_changed(
    std::string_view url, transfer::Conditional& conditional) const {
  auto bytes = documents().read_document(url);
  if (!bytes) return std::unexpected(bytes.error());
  conditional = {};
  return std::move(*bytes);
}

bool looks_like_url(std::string_view text) {
  const std::size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::ranges::all_of(text.substr(0, end), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

Result<std::unique_ptr<Origin>> open_origin(std::string_view text,
                                            const transfer::FetchSettings& settings) {
  using distribution::PlaceKind;
  if (!settings.mirrors.empty() && distribution::place_kind(text) != PlaceKind::http) {
    return fail(EXIT_USAGE, fmt::format("{}: mirrors go with an http:// or https:// origin, "
                                        "not a folder or a store",
                                        text));
  }
  switch (distribution::place_kind(text)) {
    case PlaceKind::http: {
      auto origins = http_origins(text, settings);
      if (!origins) return std::unexpected(origins.error());
      return std::make_unique<HttpOrigin>(std::move(*origins), settings);
    }
    case PlaceKind::s3: return s3::open_s3_origin(text, settings);
    case PlaceKind::unsupported:
      return fail(EXIT_USAGE, fmt::format("{}: only http://, https:// and s3:// URLs can be read; "
                                          "give one of those or a folder",
                                          text));
    case PlaceKind::local: break;
  }
  if (text.empty()) return fail(EXIT_USAGE, "the origin is empty: give a URL or a folder");
  auto folder = FolderSource::open(std::filesystem::path(text));
  if (!folder) return std::unexpected(folder.error());
  return std::make_unique<FolderOrigin>(std::move(*folder));
}

}  // namespace mirrowpine_manifest::tool
