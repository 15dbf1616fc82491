// Following a publisher's chain of roots: from the newest root a client has
// accepted to the newest one the origin lists, one version at a time, each
// accepted only when a threshold of its own root keys and a threshold of the
// previous root's root keys signed it.  Also the check a root given to a
// client by hand must pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "trust/root.hpp"
#include "trust/signature.hpp"

namespace mirrowpine_manifest::sign {

// The bytes the origin serves at root_url(version), or why they cannot be had.
using RootFetch =
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::uint64_t version)>;

struct RootFollowing {
  const Root& accepted;                  // the newest root accepted so far
  std::span<const std::uint64_t> listed;  // the versions the signature document lists
  RootFetch fetch;
  Instant now;
  std::chrono::seconds clock_skew = DEFAULT_CLOCK_SKEW;
  std::chrono::seconds grace{0};         // as for release signatures
};

// The newest root: `accepted` itself when the origin lists nothing newer, else
// the last of the roots the origin lists after it, each checked against the
// one before.  Refuses, each with its own kind: a listing that does not run
// 1, 2, 3... (root_gap), one that ends before `accepted` or lists nothing
// while `accepted` came from a chain (root_rollback), a root that cannot be
// fetched or read (root_malformed), one holding another version than its
// URL says (root_version), one signed by too few keys (root_unsigned), and a
// newest root past its expiry plus clock skew and grace (root_expired).
std::expected<Root, Refusal> follow_roots(const RootFollowing& following);

// Why `root`, given to a client by hand, cannot be trusted: fewer valid
// signatures by its own root keys than its root threshold.
std::expected<void, std::string> check_self_signed(const Root& root);

}  // namespace mirrowpine_manifest::sign
