// The mirror's state file, text of at most MAX_STATE_BYTES:
//   mirrowpine-sync-state 2
//   accepted GENERATED_AT SHA256
//   key RAW_PUBLIC_KEY_HEX          (one line per trusted key)
//   root ROOT_DOCUMENT_HEX          (instead of keys: the root followed last)
//   policy strict | policy accept-expired SECONDS
//   past-expiry                     (admitted only within the grace)
// An older form, one line "GENERATED_AT SHA256", was written before keys
// were recorded; it is still read, as a state whose keys are unknown.
#include "trust/sync_state.hpp"

#include <fmt/format.h>
#include "trust/signature_document.hpp"
#include "trust/duration.hpp"
#include "trust/timestamp.hpp"

#include <mirrowpine_manifest/digest.hpp>

#include "io/file_reading.hpp"

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::string_view HEADER = "mirrowpine-sync-state 2";
constexpr std::size_t DIGEST_CHARS = 64;
constexpr std::uint64_t MAX_STATE_BYTES = 64 * 1024 + 2 * sign::MAX_ROOT_DOCUMENT_BYTES;

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "GENERATED_AT SHA256", or none when it is not of that form.
std::optional<sign::ManifestVersion> read_version(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto generated_at = sign::parse_timestamp(text.substr(0, space));
  const std::string_view digest = text.substr(space + 1);
  if (!generated_at || !is_lower_hex(digest, DIGEST_CHARS)) return std::nullopt;
  return sign::ManifestVersion{*generated_at, std::string(digest)};
}

std::optional<sign::PublicKey> read_key(std::string_view hex) {
  auto raw = sign::bytes32_from_hex(hex);
  if (!raw) return std::nullopt;
  auto key = sign::PublicKey::from_raw(*raw);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::optional<sign::Root> read_root(std::string_view hex) {
  if (hex.size() % 2 != 0 || hex.size() > 2 * sign::MAX_ROOT_DOCUMENT_BYTES ||
      !is_lower_hex(hex, hex.size()))
    return std::nullopt;
  std::vector<std::uint8_t> bytes;
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  auto root = sign::parse_root(bytes);
  if (!root) return std::nullopt;
  return std::move(*root);
}

std::optional<std::chrono::seconds> read_policy(std::string_view text) {
  if (text == "strict") return std::chrono::seconds{0};
  constexpr std::string_view GRACE = "accept-expired ";
  if (!text.starts_with(GRACE)) return std::nullopt;
  text.remove_prefix(GRACE.size());
  auto grace = sign::parse_duration(std::string(text) + "s");
  if (!grace) return std::nullopt;
  return *grace;
}

// One line of a state of the current form into `state`; false when damaged.
bool read_line(std::string_view line, TrustState& state) {
  if (line.starts_with("accepted ") && !state.accepted) {
    state.accepted = read_version(line.substr(9));
    return state.accepted.has_value();
  }
  if (line.starts_with("key ")) {
    auto key = read_key(line.substr(4));
    if (key) state.keys.push_back(std::move(*key));
    return key.has_value();
  }
  if (line.starts_with("root ") && !state.root) {
    state.root = read_root(line.substr(5));
    return state.root.has_value();
  }
  if (line.starts_with("policy ")) {
    auto grace = read_policy(line.substr(7));
    if (grace) state.grace = *grace;
    return grace.has_value();
  }
  if (line == "past-expiry") {
    state.past_expiry = true;
    return true;
  }
  return false;
}

// The state in `text`, or none when it is damaged.
std::optional<TrustState> parse_state(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  TrustState state;
  if (!text.starts_with(HEADER)) {
    state.accepted = read_version(text);
    state.keys_unknown = true;
    return state.accepted ? std::optional(std::move(state)) : std::nullopt;
  }
  std::size_t start = 0;
  for (std::size_t end = 0; start <= text.size(); start = end + 1) {
    end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (start == 0 ? line != HEADER : !read_line(line, state)) return std::nullopt;
  }
  if (!state.accepted || state.keys.empty() == !state.root) return std::nullopt;
  return state;
}

}  // namespace

Result<std::optional<TrustState>> read_trust_state(const Folder& dest) {
  const auto damaged = [&](std::string_view why) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: {}; the mirror's trust state cannot be checked. To start over on "
                            "purpose, reset the trust state (and name keys to trust them again)",
                            dest.describe(SYNC_STATE_FILE), why),
                {"reset_trust_state", "trusted_keys"});
  };
  auto found = dest.find_regular(SYNC_STATE_FILE);
  if (!found) return damaged(found.error().message);
  if (!*found) return std::optional<TrustState>();
  auto bytes = read_all(**found, MAX_STATE_BYTES);
  if (!bytes) return damaged(bytes.error().message);
  auto state = parse_state(as_text(*bytes));
  if (!state) return damaged("damaged");
  return state;
}

Result<void> write_trust_state(const Folder& dest, const TrustState& state) {
  std::string text = fmt::format("{}\naccepted {} {}\n", HEADER,
                                 sign::format_timestamp(state.accepted->generated_at),
                                 state.accepted->manifest_sha256);
  for (const sign::PublicKey& key : state.keys) text += fmt::format("key {}\n", hex_lower(key.raw()));
  if (state.root) {
    const std::string root = sign::write_root(*state.root);
    text += fmt::format("root {}\n", hex_lower({reinterpret_cast<const std::uint8_t*>(root.data()), root.size()}));
  }
  text += state.grace.count() > 0 ? fmt::format("policy accept-expired {}\n", state.grace.count())
                                  : std::string("policy strict\n");
  if (state.past_expiry) text += "past-expiry\n";
  if (auto made = dest.make_folders(STATE_FOLDER); !made) return std::unexpected(made.error());
  auto file = dest.create_temp(SYNC_STATE_FILE);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !written)
    return written;
  if (auto committed = file->commit(); !committed) return committed;
  return dest.sync_dir(STATE_FOLDER);
}

Result<void> remove_trust_state(const Folder& dest) {
  auto removed = dest.remove_file_if_present(SYNC_STATE_FILE);
  if (!removed) return std::unexpected(removed.error());
  return *removed ? dest.sync_dir(STATE_FOLDER) : Result<void>();
}

}  // namespace mirrowpine_manifest::tool
