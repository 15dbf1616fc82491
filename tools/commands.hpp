// The subcommands of mirrowpine-manifest: the options each one takes, as the
// command line parser fills them in, and the function that carries it out and
// returns the exit code.  Only main.cpp knows how options are spelled on the
// command line; the commands see plain values.
#pragma once

#include <cstdint>
#include <mirrowpine_manifest/distribution/store_settings.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mirrowpine_manifest::tool {

struct PublishOptions {
  std::string src;
  std::string out;
  std::string format = "v2";
  std::optional<std::string> shard_url_template;
  std::optional<std::string> catalog_url_template;
  std::vector<std::uint32_t> source{0, 0, 0};
  std::optional<std::string> generated_at;
  std::optional<std::string> boot_archive;
  std::optional<std::string> boot_covers;
  bool wait = false;         // wait for another publish to finish instead of failing
  bool allow_empty = false;  // publish an empty source tree
  bool rehash = false;       // hash every source file, ignoring the stat cache
  std::vector<std::string> sign_keys;  // private key files; each signs the manifest
  std::optional<std::string> root;     // the root file the release is published under
  std::string expires = "30d";         // how long the signatures stay valid
  bool unsigned_ = false;  // publish unsigned into a signed OUT, removing its signature
  bool json = false;
  bool json_lines = false;
};

struct PruneOptions {
  std::string out;
  unsigned keep = 3;  // previous manifests kept besides the current one
  bool wait = false;
  bool dry_run = false;  // list what would be removed; remove nothing
  bool json = false;
  bool json_lines = false;
  distribution::StoreSettings store;  // --profile, --region, --endpoint-url, --addressing-style
};

struct ProbeOptions {
  std::string file;
  bool json = false;
  distribution::StoreSettings store;  // --profile, --region, --endpoint-url, --addressing-style
};

struct ShowOptions {
  std::string file;
  bool json = false;
  distribution::StoreSettings store;  // --profile, --region, --endpoint-url, --addressing-style
};

struct CatalogOptions {
  std::string file;        // a catalog file, or a distribution
  std::string namespace_;  // required; with a distribution, one its manifest lists
  std::vector<std::string> trusted_keys;
  bool json = false;        // one JSON document
  bool json_lines = false;  // one JSON object per line
  distribution::StoreSettings store;  // --profile, --region, --endpoint-url, --addressing-style
};

struct ResolveOptions {
  std::string dist;
  bool json = false;
  std::string key;      // a shard key text, or the namespace when file_id is given
  std::string file_id;  // empty when key is a shard key text
  distribution::StoreSettings store;  // --profile, --region, --endpoint-url, --addressing-style
};

struct VerifyOptions {
  std::string dist;
  bool json = false;
  bool json_lines = false;
  bool documents_only = false;  // the manifest, signature and catalogs; no object
  std::vector<std::string> trusted_keys;
  // A root file to trust instead of keys, and the grace past an expiry.
  std::optional<std::string> trusted_root;
  std::optional<std::string> accept_expired;
  distribution::StoreSettings store;  // --profile, --region, --endpoint-url, --addressing-style
};

struct SyncOptions {
  std::string origin;
  std::string dest;
  std::vector<std::string> mirrors;  // further origins, tried in order after ORIGIN
  std::vector<std::string> trusted_keys;
  // A root file to trust instead of keys, and the grace past an expiry.
  std::optional<std::string> trusted_root;
  std::optional<std::string> accept_expired;
  bool allow_rollback = false;
  bool reset_trust_state = false;  // forget the keys and the last manifest DEST's state records
  bool verify_held = false;  // hash every object DEST holds, fetching those that are wrong
  std::string keep = "3";    // earlier manifests DEST keeps with their objects, or "all"
  bool json = false;
  bool json_lines = false;
  bool wait = false;        // wait for another sync or publish into DEST instead of failing
  unsigned timeout = 600;   // seconds one attempt at one transfer may take
  unsigned retries = 5;     // further attempts per transfer after the first
  unsigned give_up_after = 60;  // seconds of no success before a transient fault fails the sync
  bool dry_run = false;     // print the plan; write nothing into DEST
  // An s3:// DEST: how long caches may keep its manifest and signature, and
  // how long the push's lease lasts without renewal.
  unsigned manifest_max_age = 60;
  unsigned lease_time = 300;
  distribution::StoreSettings store;  // --profile, --region, --endpoint-url, --addressing-style
  std::string limit_rate;  // bytes a second, with a K, M or G suffix; empty: no limit
};

struct KeygenOptions {
  std::string key;
};

// root init/next/sign/show.
struct RootOptions {
  std::string action;        // init, next, sign or show
  std::string root;          // ROOT, or OLD for next
  std::string next;          // NEW, for next
  std::vector<std::string> root_keys;
  std::optional<std::size_t> root_threshold;
  std::vector<std::string> release_keys;
  std::optional<std::size_t> release_threshold;
  std::optional<std::string> expires;
  std::string key;           // sign: the private key
};

// sign OUT --key KEY: one more signature over OUT's manifest.
struct SignOptions {
  std::string out;
  std::string key;
  std::string expires = "30d";
  bool wait = false;
};

struct DiffOptions {
  std::string old_dist;
  std::string new_dist;
  std::vector<std::string> trusted_keys;
  std::optional<std::string> trusted_root;
  std::optional<std::string> accept_expired;
  bool exit_code = false;
  bool json = false;
  bool json_lines = false;
  distribution::StoreSettings store;  // --profile, --region, --endpoint-url, --addressing-style
};

int run_publish(const PublishOptions& options);
int run_probe(const ProbeOptions& options);
int run_show(const ShowOptions& options);
int run_catalog(const CatalogOptions& options);
int run_resolve(const ResolveOptions& options);
int run_verify(const VerifyOptions& options);
int run_diff(const DiffOptions& options);
int run_keygen(const KeygenOptions& options);
int run_sync(const SyncOptions& options);
int run_prune(const PruneOptions& options);
int run_root(const RootOptions& options);
int run_sign(const SignOptions& options);

}  // namespace mirrowpine_manifest::tool
