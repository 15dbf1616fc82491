// HTTP and folder origins.
#include "places/origin.hpp"

#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/place.hpp>
#include <unistd.h>

#include <algorithm>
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

class HttpOrigin final : public Origin, public DocumentSource {
 public:
  HttpOrigin(transfer::OriginUrl url, const transfer::FetchSettings& settings)
      : url_(url), fetcher_(settings) {
    if (!settings.bypass_caches) {
      transfer::FetchSettings past_caches = settings;
      past_caches.bypass_caches = true;
      uncached_ = std::make_unique<HttpOrigin>(std::move(url), past_caches);
    }
  }

  const DocumentSource& documents() const override { return *this; }
  const DocumentSource& uncached() const override { return uncached_ ? *uncached_ : *this; }

  Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override {
    return fetcher_.fetch_document(url_, url, MAX_DOCUMENT_BYTES);
  }

  // Handed on as the body arrives (pieces_sink.hpp), under the same cap.
  Result<void> read_document_pieces(std::string_view url,
                                    const DocumentPieces& into) const override {
    PiecesSink sink(into);
    const transfer::Transfer transfer{std::string(url), MAX_DOCUMENT_BYTES, &sink, false};
    auto fetched = fetcher_.fetch_all(url_, std::span(&transfer, 1));
    if (sink.refusal()) return std::unexpected(*sink.refusal());
    if (!fetched) return std::unexpected(fetched.error());
    return {};
  }

  // The cap holds as the body arrives: a longer one is cut off and fails.
  Result<std::vector<std::uint8_t>> read_capped_document(std::string_view url,
                                                         std::uint64_t max_bytes) const override {
    return fetcher_.fetch_document(url_, url, std::min(max_bytes, MAX_DOCUMENT_BYTES));
  }

  std::string describe(std::string_view url) const override {
    return url_.text() + std::string(url);
  }

  Result<transfer::FetchReport> fetch_objects(
      std::span<const transfer::Transfer> transfers,
      const transfer::ProgressCallback& progress) const override {
    return fetcher_.fetch_all(url_, transfers, progress);
  }

 private:
  transfer::OriginUrl url_;
  transfer::Fetcher fetcher_;
  std::unique_ptr<HttpOrigin> uncached_;  // the same origin asked past caches
};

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
  switch (distribution::place_kind(text)) {
    case PlaceKind::http: {
      auto url = transfer::OriginUrl::parse(text);
      if (!url) return std::unexpected(url.error());
      return std::make_unique<HttpOrigin>(std::move(*url), settings);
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
