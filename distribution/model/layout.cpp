// The names a distribution folder keeps.
#include "model/layout.hpp"

#include "trust/signature_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <span>

#include "base/safe_url.hpp"
#include "io/folder.hpp"

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::string_view TEMPORARY_MARK = ".tmp-";
constexpr std::string_view HISTORY_SUFFIX = ".json";
constexpr std::size_t HISTORY_DIGITS = 8;
constexpr std::size_t TRUNCATED_DIGEST_BYTES = 16;
// Folders a URL may pass through: a listing of the folder walks no deeper
// than WalkLimits allows, with room for the staging folder's own levels
// (.mirrowpine/staging/PID-tree/) above a URL staged whole.
constexpr std::size_t MAX_URL_FOLDERS = WalkLimits{}.max_depth - 4;

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Why `url` names a file the tool keeps for itself, or "".
std::string reserved_url_refusal(std::string_view url) {
  if (url == MANIFEST_NAME || url == SIGNATURE_NAME)
    return fmt::format("it names the tool's {}", url);
  const std::string_view first = url.substr(0, url.find('/'));
  if (first == STATE_FOLDER || first == HISTORY_FOLDER || first == sign::ROOTS_FOLDER)
    return fmt::format("it is in {}/, which the tool keeps for itself", first);
  if (is_temporary_path(url)) return "it is shaped like one of the tool's temporary names";
  return {};
}

}  // namespace

std::string url_digest_text(int format, const Sha256Digest& digest) {
  const std::span<const std::uint8_t> bytes(digest);
  return hex_lower(format == 1 ? bytes : bytes.first(TRUNCATED_DIGEST_BYTES));
}

bool is_content_addressed(std::string_view shard_url_template) {
  return shard_url_template.find("{sha256}") != std::string_view::npos;
}

std::string temporary_name(std::string_view name, long pid) {
  return fmt::format(".{}{}{}", name, TEMPORARY_MARK, pid);
}

bool is_staging_path(std::string_view path) {
  return path.starts_with(STAGING_FOLDER) && path.substr(STAGING_FOLDER.size()).starts_with('/');
}

bool is_temporary_path(std::string_view path) {
  if (is_staging_path(path)) return true;
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t mark = name.rfind(TEMPORARY_MARK);
  if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) return false;
  std::string_view number = name.substr(mark + TEMPORARY_MARK.size());
  const std::size_t dash = number.find('-');
  return all_digits(number.substr(0, dash)) &&
         (dash == std::string_view::npos || all_digits(number.substr(dash + 1)));
}

bool is_state_path(std::string_view path) {
  return path.starts_with(STATE_FOLDER) && path.substr(STATE_FOLDER.size()).starts_with('/');
}

std::string document_url_refusal(std::string_view url) {
  std::string reason = url_refusal(url);
  if (reason.empty()) reason = reserved_url_refusal(url);
  if (reason.empty() && static_cast<std::size_t>(std::ranges::count(url, '/')) > MAX_URL_FOLDERS)
    reason = fmt::format("it is nested in more than {} folders", MAX_URL_FOLDERS);
  return reason;
}

Result<void> check_document_url(std::string_view url, std::string_view document) {
  if (std::string reason = document_url_refusal(url); !reason.empty())
    return fail(EXIT_BAD_INPUT, fmt::format("{}: refused URL {}: {}", document, url, reason));
  return {};
}

std::string history_url(std::uint32_t number) {
  return fmt::format("{}/{:0{}}{}", HISTORY_FOLDER, number, HISTORY_DIGITS, HISTORY_SUFFIX);
}

std::optional<std::uint32_t> history_number(std::string_view file_name) {
  if (file_name.size() != HISTORY_DIGITS + HISTORY_SUFFIX.size() ||
      !file_name.ends_with(HISTORY_SUFFIX) || !all_digits(file_name.substr(0, HISTORY_DIGITS))) {
    return std::nullopt;
  }
  std::uint32_t number = 0;
  std::from_chars(file_name.data(), file_name.data() + HISTORY_DIGITS, number);
  return number;
}

}  // namespace mirrowpine_manifest::tool
