// Following the chain of roots version by version.
#include "trust/root_chain.hpp"

#include "trust/signature_document.hpp"

namespace mirrowpine_manifest::sign {

namespace {

// Walks the origin's roots from the accepted one to the newest listed. follow_roots first has
// check_listing prove that the listing runs from 1 without gaps and reaches the accepted version,
// then calls next_root for each later version, and a root that passes becomes the judge of the one
// after it. The first refusal ends the walk, and no partly followed root is returned. Only the
// last root's expiry is tested, so expired roots can still serve as links.
std::string signed_by_text(const std::vector<std::string>& signers) {
  return signers.empty() ? "none of them" : join_ids(signers);
}

// Whether `signers` of `keys` reach its threshold; the refusal names who
// signed and who was needed.
std::expected<void, Refusal> enough_signers(const Root& candidate, const KeySet& keys,
                                            std::string_view whose) {
  const std::vector<std::string> signers = root_signers(candidate, keys);
  if (signers.size() >= keys.threshold) return {};
  return refuse(RefusalKind::root_unsigned,
                "root " + std::to_string(candidate.version) + " is signed by " +
                    std::to_string(signers.size()) + " of " + std::string(whose) + " (" +
                    signed_by_text(signers) + "), but " + std::to_string(keys.threshold) +
                    " are needed: refused");
}

// The root at version `version`, checked against `previous`.
std::expected<Root, Refusal> next_root(const RootFollowing& following, const Root& previous,
                                       std::uint64_t version) {
  const std::string url = root_url(version);
  auto bytes = following.fetch(version);
  if (!bytes) return refuse(RefusalKind::root_malformed, url + " cannot be had: " + bytes.error());
  auto root = parse_root(*bytes);
  if (!root) return refuse(RefusalKind::root_malformed, url + " is malformed: " + root.error());
  // The version is a signed field, so an older, properly signed root served at this URL is caught
  // here.
  if (root->version != version)
    return refuse(RefusalKind::root_version,
                  url + " holds root version " + std::to_string(root->version) +
                      ", not " + std::to_string(version) + ": refused");
  // Both signer tests must pass, and one signature may count in both: if root 2 needs 2 of keys A,
  // B, C and root 3 needs 2 of B, C, D, signatures by B and C are enough.
  if (auto own = enough_signers(*root, root->root, "its own root keys"); !own)
    return std::unexpected(own.error());
  const std::string predecessor = previous.version == 0
                                      ? std::string("the keys trusted one by one")
                                      : "the root keys of root " + std::to_string(previous.version);
  // Uses the threshold of the previous root, so a new root cannot lower the number of old keys it
  // needs.
  if (auto chained = enough_signers(*root, previous.root, predecessor); !chained)
    return std::unexpected(chained.error());
  return std::move(*root);
}

std::expected<void, Refusal> check_listing(const RootFollowing& following) {
  const std::span<const std::uint64_t> listed = following.listed;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // A listing of 1, 2, 4 stops at i = 2, where 3 was expected; a repeat such as 1, 1 stops the
    // same way.
    if (listed[i] != i + 1)
      return refuse(RefusalKind::root_gap,
                    "the signature document lists root " + std::to_string(listed[i]) +
                        " where root " + std::to_string(i + 1) +
                        " belongs: the chain of roots has a gap, refused");
  }
  // With the run from 1 proved, the count is the newest version, or 0 for an empty listing, which
  // passes the next test only when the accepted root has version 0.
  const std::uint64_t newest = listed.size();
  if (following.accepted.version > newest)
    return refuse(RefusalKind::root_rollback,
                  "the origin lists roots up to version " + std::to_string(newest) +
                      ", but root " + std::to_string(following.accepted.version) +
                      " was accepted before: root rollback refused");
  return {};
}

}  // namespace

std::expected<Root, Refusal> follow_roots(const RootFollowing& following) {
  if (auto listing = check_listing(following); !listing) return std::unexpected(listing.error());
  Root current = following.accepted;
  // With version 2 accepted and 1 to 4 listed, this fetches 3 and 4. With nothing newer the loop
  // does not run, and the accepted root still faces the expiry test below.
  for (std::uint64_t version = current.version + 1; version <= following.listed.size(); ++version) {
    auto next = next_root(following, current, version);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  // Keys named one by one (version 0) never expire.
  if (current.version > 0 && following.now > current.expires + following.clock_skew + following.grace)
    return refuse(RefusalKind::root_expired,
                  "root " + std::to_string(current.version) + " expired at " +
                      format_timestamp(current.expires) + " and the origin lists no newer one; "
                      "it is now " + format_timestamp(following.now) + ": refused");
  return current;
}

// Counts signatures by the root keys alone; those by release keys add nothing.
std::expected<void, std::string> check_self_signed(const Root& root) {
  const std::vector<std::string> signers = root_signers(root, root.root);
  if (signers.size() >= root.root.threshold) return {};
  return std::unexpected("root " + std::to_string(root.version) + " is signed by " +
                         std::to_string(signers.size()) + " of its root keys, but " +
                         std::to_string(root.root.threshold) + " are needed");
}

}  // namespace mirrowpine_manifest::sign
