// mirrowpine-manifest: publishes, inspects, resolves, verifies and compares
// distributions from the command line.  This is the one file that knows the
// command line's spelling: it declares every subcommand and option, parses,
// and hands plain option values to the commands (commands.hpp).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <exception>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <mirrowpine_manifest/distribution/jobs.hpp>
#include <mirrowpine_manifest/distribution/sync.hpp>
#include <mirrowpine_manifest/version.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli_docs.hpp"
#include "commands.hpp"
#include "exit_code.hpp"
#include "heap_setup.hpp"
#include "run_settings.hpp"
#include "output.hpp"

namespace {

namespace tool = mirrowpine_manifest::tool;
namespace md = mirrowpine_manifest::distribution;

constexpr const char* EXIT_CODES_HELP =
    "Exit codes:\n"
    "  0  success\n"
    "  1  verify found problems; resolve found no such file; diff --exit-code: they differ\n"
    "  2  bad command line or environment (such as SOURCE_DATE_EPOCH)\n"
    "  3  a file, document, URL or signature could not be read or was refused; out of memory\n"
    "  4  OUT, DEST or a key file could not be written; it is left as it was\n"
    "  5  standard output or standard error could not be written (a full disk, a closed pipe)\n"
    "  6  another publish, prune or sync holds the folder's lock, or another push the store's "
    "lease (see their --wait)\n";

using Runner = std::function<int()>;

constexpr std::size_t MAX_JOBS = 256;

// A positional argument.  Its name is the placeholder the usage line shows,
// and its description says what it takes (a folder, a URL, a key file...),
// so --help prints the name alone, with no type after it: "PLACE REQUIRED".
CLI::Option* add_positional(CLI::App& command, const std::string& name, std::string& value,
                            const std::string& description) {
  return command.add_option(name, value, description)->type_name("");
}

// `default_text` is what 0, the setting's value when --jobs is not given,
// stands for in the command.
void add_jobs_option(CLI::App& command, const std::string& default_text) {
  command.add_option("--jobs,-j", tool::run_settings().jobs, "Parallel jobs, 1 to 256")
      ->check(CLI::Range(std::size_t{1}, MAX_JOBS))
      ->type_name("N")
      ->default_str(default_text);
}

constexpr const char* ONE_PER_CORE = "one per core";

void add_trusted_key_option(CLI::App& command, std::vector<std::string>& keys) {
  // One value per use, so the option never takes the positionals after it.
  command
      .add_option("--trusted-key", keys,
                  "Public key (KEY.pub) whose signature the manifest must carry; repeatable, "
                  "any one suffices")
      ->allow_extra_args(false)
      ->type_name("KEY.pub");
}

// --trusted-key, --trusted-root and --accept-expired, for the commands that
// check a manifest's signature against what the user trusts.
template <class Options>
void add_trust_options(CLI::App& command, Options& options) {
  CLI::Option* keys = command
      .add_option("--trusted-key", options.trusted_keys,
                  "Public key (KEY.pub) whose signature the manifest must carry; repeatable, "
                  "any one suffices")
      ->allow_extra_args(false)
      ->type_name("KEY.pub");
  command
      .add_option("--trusted-root", options.trusted_root,
                  "Root file (root init, root sign) whose release keys must sign the manifest, "
                  "as many as its release threshold; newer roots the origin serves are followed "
                  "from it")
      ->type_name("ROOT")
      ->excludes(keys);
  command
      .add_option("--accept-expired", options.accept_expired,
                  "Accept a signature or root that expired up to this long ago, such as 7d "
                  "(a device that was offline); past it, still refused")
      ->type_name("DURATION");
}

// How an s3:// place is reached, as the AWS tools' own options say it; each
// left out is found in the AWS_* environment and the ~/.aws files.
void add_store_options(CLI::App& command, md::StoreSettings& store) {
  command.add_option("--endpoint-url", store.endpoint_url,
                     "Object store endpoint for s3:// places, http(s)://HOST[:PORT] (default: "
                     "AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, the profile's endpoint_url, AWS)")
      ->type_name("URL");
  command.add_option("--profile", store.profile,
                     "Profile of ~/.aws/credentials and ~/.aws/config for s3:// places "
                     "(default: AWS_PROFILE, AWS_DEFAULT_PROFILE, default)")
      ->type_name("NAME");
  command.add_option("--region", store.region,
                     "Region of s3:// places (default: AWS_REGION, AWS_DEFAULT_REGION, the "
                     "profile's region, us-east-1)")
      ->type_name("REGION");
  const std::map<std::string, md::StoreSettings::Addressing> styles{
      {"auto", md::StoreSettings::Addressing::automatic},
      {"path", md::StoreSettings::Addressing::path},
      {"virtual", md::StoreSettings::Addressing::virtual_host}};
  command.add_option("--addressing-style", store.addressing,
                     "The bucket of s3:// places in the host name (virtual) or the path (path); "
                     "auto: the profile's s3 addressing_style, else path for an endpoint of your "
                     "own and virtual for AWS")
      ->transform(CLI::CheckedTransformer(styles).description(""))
      ->type_name("auto|path|virtual");
}

// --json, and for a command that lists things as it finds them also
// --json-lines (when `lines` is given); the two exclude each other.
void add_json_options(CLI::App& command, bool& document, const std::string& document_text,
                      bool* lines = nullptr, const std::string& lines_text = {}) {
  CLI::Option* json = command.add_flag("--json", document, document_text);
  if (lines == nullptr) return;
  command.add_flag("--json-lines", *lines, lines_text)->excludes(json);
}

// Edits (insertions, deletions, substitutions and swaps of two neighbours)
// that turn `a` into `b`, for suggesting what a typo meant.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// A command line CLI11 refuses: its reason in the tool's own form, naming
// the command given and where its usage is.
std::string parse_failure(const CLI::App* app, const CLI::Error& error) {
  std::string command = app->get_name();
  for (const CLI::App* given : app->get_subcommands()) command += " " + given->get_name();
  return fmt::format("{}: error: {} (see '{} --help')\n", app->get_name(), error.what(), command);
}

// The name among `names` nearest to `word`, when one is within two edits
// or begins with it.
std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& names) {
  std::string best;
  std::size_t best_distance = 3;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(word, name);
    if (distance < best_distance || (name.starts_with(word) && best.empty())) {
      best = name;
      best_distance = std::min(distance, best_distance);
    }
  }
  if (best.empty()) return std::nullopt;
  return best;
}

// When the first word that is not an option names no command: a message
// that says so and suggests the nearest command, if any is near.
// Hidden commands are never suggested.
std::optional<std::string> unknown_command(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) {
    if (!command->get_group().empty()) names.push_back(command->get_name());
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word.starts_with('-')) continue;
    const auto named = [word](const CLI::App* command) { return command->get_name() == word; };
    if (std::ranges::any_of(app.get_subcommands({}), named)) return std::nullopt;
    std::string message = fmt::format("unknown command '{}'", word);
    if (auto best = nearest(word, names)) message += fmt::format("; did you mean '{}'?", *best);
    return message + " (see mirrowpine-manifest --help)";
  }
  return std::nullopt;
}

// Whether the command line asks for JSON output (--json or --json-lines
// before any "--"), so that even a refused command line is reported as JSON.
bool asks_for_json(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return false;
    if (word == "--json" || word == "--json-lines") return true;
  }
  return false;
}

// A message of parse_failure's without its "mirrowpine-manifest: error: "
// and final newline, for the JSON form of the error.
std::string without_prefix(std::string text) {
  constexpr std::string_view prefix = "mirrowpine-manifest: error: ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

// The long options `command` takes, its own and the global ones, with dashes.
std::vector<std::string> long_options(const CLI::App& app, const CLI::App* command) {
  std::vector<std::string> names;
  for (const CLI::App* from : {&app, command}) {
    if (from == nullptr) continue;
    for (const CLI::Option* option : from->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

// When a long option is not one the chosen command (or the tool) takes: a
// message that says so and suggests the nearest option, if any is near.
std::optional<std::string> unknown_option(const CLI::App& app, int argc, char** argv) {
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  const CLI::App* command = chosen.empty() ? nullptr : chosen.front();
  const std::vector<std::string> names = long_options(app, command);
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--") break;
    if (!word.starts_with("--")) continue;
    word = word.substr(0, word.find('='));
    if (std::ranges::find(names, word) != names.end()) continue;
    const std::string usage = command == nullptr ? app.get_name()
                                                 : app.get_name() + " " + command->get_name();
    std::string message = fmt::format("unknown option '{}'", word);
    if (auto best = nearest(word, names)) message += fmt::format("; did you mean '{}'?", *best);
    return message + fmt::format(" (see '{} --help')", usage);
  }
  return std::nullopt;
}

std::string version_text() {
  return fmt::format("mirrowpine-manifest {} (library mirrowpine_manifest {})",
                     MIRROWPINE_MANIFEST_VERSION_STRING, MIRROWPINE_MANIFEST_VERSION_STRING);
}

// Makes `run` call body(*options) when `command` is the one chosen.
template <class Options>
void run_when_chosen(CLI::App& command, Runner& run, std::shared_ptr<Options> options,
                     int (*body)(const Options&)) {
  command.callback([&run, options, body] { run = [options, body] { return body(*options); }; });
}

void add_publish(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::PublishOptions>();
  CLI::App* command = app.add_subcommand(
      "publish",
      "Turn a source tree (SRC/<namespace>/<file id>, e.g. SRC/vyl/portal/0x01000827) into a "
      "distribution in OUT: objects, catalogs (version 2), then manifest.json. A catalog entry "
      "holds the first 16 bytes of its object's SHA-256 digest.");
  add_positional(*command, "SRC", options->src, "Source tree")->required();
  add_positional(*command, "OUT", options->out, "Distribution folder to write")->required();
  command->add_option("--format", options->format, "Manifest version")
      ->check(CLI::IsMember({"v1", "v2"}))
      ->type_name("v1|v2")
      ->capture_default_str();
  command->add_option("--shard-template", options->shard_url_template,
                      "Object URL template (default: shards/{sha256_prefix2}/{sha256}.bin, objects "
                      "named by content; a template without {sha256} names objects by key, which "
                      "a republish replaces in place)")
      ->type_name("TEMPLATE");
  command->add_option("--catalog-template", options->catalog_url_template,
                      "Catalog URL template, version 2 (default with a {sha256} shard template: "
                      "catalogs/<digest of the catalogs>/{namespace_slug}.bin; otherwise none, so "
                      "clients use manifest/{namespace_slug}.bin)")
      ->type_name("TEMPLATE");
  command->add_option("--source", options->source, "Source iterations (default 0,0,0)")
      ->delimiter(',')
      ->expected(3)
      ->type_name("PORTAL,CELL,LOCAL");
  command->add_option("--generated-at", options->generated_at,
                      "Generation time (default: SOURCE_DATE_EPOCH when set, else now, as "
                      "YYYY-MM-DDTHH:MM:SSZ)")
      ->type_name("TIME");
  command->add_option("--boot", options->boot_archive, "Boot archive, stored under its file name")
      ->type_name("ARCHIVE");
  command->add_option("--boot-covers", options->boot_covers,
                      "File of shard keys the boot archive holds, one per line (version 1)")
      ->type_name("FILE");
  add_jobs_option(*command, ONE_PER_CORE);
  command->add_flag("--wait", options->wait,
                    "Wait for the publish, prune or sync that holds OUT to finish instead of "
                    "failing; Ctrl-C stops waiting");
  command->add_flag("--allow-empty", options->allow_empty,
                    "Publish a source tree that holds no file");
  command->add_flag("--rehash", options->rehash,
                    "Hash every source file, even those the stat cache knows unchanged");
  CLI::Option* sign =
      command
          ->add_option("--sign", options->sign_keys,
                       "Private key (from keygen) that signs the manifest into manifest.json.sig; "
                       "for key rotation")
          ->allow_extra_args(false)
          ->type_name("KEY");
  add_json_options(*command, options->json, "Print the summary and the changes as one JSON document",
                   &options->json_lines, "Print one JSON object per change and line, then a summary");
  command->add_option("--expires", options->expires,
                      "How long the signatures stay valid, such as 30d, 12h, 90m")
      ->type_name("DURATION")
      ->capture_default_str();
  command->add_option("--root", options->root,
                      "Root file (root init, root sign) to publish under: each --sign key must be "
                      "one of its release keys; it is served at roots/VERSION.json beside the "
                      "earlier roots OUT serves")
      ->type_name("ROOT")
      ->needs(sign);
  command->add_flag("--unsigned", options->unsigned_,
                    "Publish without --sign into an OUT that is signed, removing its "
                    "manifest.json.sig")
      ->excludes(sign);
  run_when_chosen(*command, run, options, tool::run_publish);
}

void add_prune(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::PruneOptions>();
  CLI::App* command = app.add_subcommand(
      "prune",
      "Remove the manifests of OUT's history beyond the last --keep, then every object and "
      "catalog that neither the current manifest nor a kept one references; OUT is a folder or "
      "s3://BUCKET/PREFIX");
  add_positional(*command, "OUT", options->out,
                 "Distribution folder, or s3://BUCKET/PREFIX (pruned under the push's lease)")
      ->required();
  command->add_option("--keep", options->keep, "Previous manifests to keep")
      ->type_name("N")
      ->capture_default_str();
  command->add_flag("--wait", options->wait,
                    "Wait for the publish, prune or sync that holds OUT (for s3://, the push or "
                    "prune that holds its lease) to finish instead of failing; Ctrl-C stops "
                    "waiting");
  command->add_flag("--dry-run", options->dry_run,
                    "List what would be removed, and remove nothing (of a store, under no lease)");
  add_json_options(*command, options->json,
                   "Print what is removed and the counts as one JSON document", &options->json_lines,
                   "Print one JSON object per file removed and line, then a summary");
  add_store_options(*command, options->store);
  run_when_chosen(*command, run, options, tool::run_prune);
}

// What show and probe read.
constexpr const char* PLACE_HELP =
    "Manifest file, or a distribution: a folder, a base URL (http://, https:// or s3://), or an "
    "entry of its history (PLACE@N, or PLACE/manifests/NNNNNNNN.json)";

void add_probe(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::ProbeOptions>();
  CLI::App* command = app.add_subcommand("probe", "Print the version number of a manifest");
  add_positional(*command, "PLACE", options->file, PLACE_HELP)->required();
  add_json_options(*command, options->json, "Print the version as one JSON document");
  add_store_options(*command, options->store);
  run_when_chosen(*command, run, options, tool::run_probe);
}

void add_show(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::ShowOptions>();
  CLI::App* command = app.add_subcommand("show", "Summarise a manifest of version 1 or 2");
  add_positional(*command, "PLACE", options->file, PLACE_HELP)->required();
  add_json_options(*command, options->json, "Print the manifest's canonical compact JSON instead");
  add_store_options(*command, options->store);
  run_when_chosen(*command, run, options, tool::run_show);
}

void add_catalog(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::CatalogOptions>();
  CLI::App* command = app.add_subcommand("catalog", "List the entries of a namespace catalog");
  add_positional(*command, "PLACE", options->file,
                 "Catalog file, or a distribution (folder, base URL or history entry, as for "
                 "show) whose manifest names the namespace's catalog")
      ->required();
  CLI::Option* named = add_positional(*command, "NAMESPACE", options->namespace_,
                                      "Namespace whose catalog is listed");
  command->add_option("--namespace", options->namespace_, "Namespace the catalog describes")
      ->type_name("NS")
      ->excludes(named);
  add_trusted_key_option(*command, options->trusted_keys);
  add_json_options(*command, options->json, "Print the entries as one JSON document",
                   &options->json_lines, "Print one JSON object per entry and line, then a summary");
  add_store_options(*command, options->store);
  run_when_chosen(*command, run, options, tool::run_catalog);
}

void add_resolve(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::ResolveOptions>();
  CLI::App* command = app.add_subcommand("resolve", "Find the object that holds one file");
  add_positional(*command, "DIST", options->dist,
                 "Distribution folder (holds manifest.json) or base URL (http://, "
                 "https:// or s3://)")
      ->required();
  add_positional(*command, "KEY", options->key,
                 "Shard key (vyl/portal:0x01000827), or a namespace followed by FILE_ID")
      ->required();
  add_positional(*command, "FILE_ID", options->file_id,
                 "File id when KEY is a namespace, such as 0x01000827 (any case of hex)");
  add_json_options(*command, options->json, "Print the object as one JSON document");
  add_store_options(*command, options->store);
  run_when_chosen(*command, run, options, tool::run_resolve);
}

void add_verify(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::VerifyOptions>();
  CLI::App* command =
      app.add_subcommand("verify", "Check every catalog and object of a distribution");
  add_positional(*command, "DIST", options->dist,
                 "Distribution folder (holds manifest.json) or base URL (http://, "
                 "https:// or s3://), whose objects are fetched and hashed, not kept")
      ->required();
  add_json_options(*command, options->json,
                   "Print the summary, the problems and the notes as one JSON document",
                   &options->json_lines,
                   "Print one JSON object per problem or note and line, then a summary");
  command->add_flag("--documents-only", options->documents_only,
                    "Check the manifest, its signature and the catalogs, but read no object");
  add_trust_options(*command, *options);
  add_store_options(*command, options->store);
  add_jobs_option(*command, fmt::format("one per core; {} for a URL", tool::DEFAULT_TRANSFER_JOBS));
  run_when_chosen(*command, run, options, tool::run_verify);
}

void add_diff(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::DiffOptions>();
  CLI::App* command = app.add_subcommand(
      "diff", "List the files added, changed and removed between two distributions");
  add_positional(*command, "OLD", options->old_dist,
                 "Distribution before: folder or base URL, or an entry of its history "
                 "(DIST@N for DIST/manifests/0000000N.json, or that path)")
      ->required();
  add_positional(*command, "NEW", options->new_dist, "Distribution after, of the same forms")
      ->required();
  add_json_options(*command, options->json,
                   "Print the changed files and the summary as one JSON document",
                   &options->json_lines,
                   "Print one JSON object per changed file and line, then a summary");
  command->add_flag("--exit-code", options->exit_code,
                    "Exit with 1 when the distributions differ, 0 when they do not");
  add_trust_options(*command, *options);
  add_store_options(*command, options->store);
  run_when_chosen(*command, run, options, tool::run_diff);
}

void add_sync(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::SyncOptions>();
  CLI::App* command = app.add_subcommand(
      "sync",
      "Make DEST a verified mirror of the distribution at ORIGIN, fetching only what DEST lacks; "
      "DEST is at every moment the previous mirror or the new one");
  add_positional(*command, "ORIGIN", options->origin,
                 "Base URL (http://, https:// or s3://BUCKET/PREFIX) of the distribution, "
                 "or a folder")
      ->required();
  add_positional(*command, "DEST", options->dest,
                 "Mirror folder to create or update, or s3://BUCKET/PREFIX to push into")
      ->required();
  add_trust_options(*command, *options);
  command
      ->add_option("--mirror", options->mirrors,
                   "Further base URL (http:// or https://) serving the same distribution, beside "
                   "an http:// or https:// ORIGIN; repeatable.  Each request goes to the first "
                   "healthy one of ORIGIN and the mirrors; one that fails is skipped for a while. "
                   "Objects may come from any; the manifest, signature and catalogs only with "
                   "trusted keys, else from ORIGIN")
      ->allow_extra_args(false)
      ->type_name("URL");
  command->add_flag("--allow-rollback", options->allow_rollback,
                    "Accept a signed manifest older than the one accepted last time");
  command->add_option("--keep", options->keep,
                      "Earlier manifests DEST keeps in manifests/ with their objects and "
                      "catalogs, for clients in the middle of an update; the rest is removed "
                      "after the new manifest is placed (a number, or all)")
      ->type_name("N")
      ->capture_default_str();
  command->add_flag("--verify-held", options->verify_held,
                    "Hash every object DEST holds and fetch again those that are wrong (without "
                    "it, an object is fetched again when it is missing or of another size)");
  command->add_flag("--reset-trust-state", options->reset_trust_state,
                    "Forget the keys and the last manifest DEST records: with --trusted-key, "
                    "trust those keys from now on; without, stop checking signatures");
  add_json_options(*command, options->json,
                   "Print the summary (with --dry-run, the plan) as one JSON document",
                   &options->json_lines,
                   "Print the summary as a JSON line (with --dry-run, the plan as diff does)");
  command->add_flag("--dry-run", options->dry_run,
                    "Print the plan (what diff DEST ORIGIN prints) after the same checks, and "
                    "write nothing into DEST");
  command->add_flag("--wait", options->wait,
                    "Wait for the sync, publish or prune that holds DEST (for s3://, the push or "
                    "prune that holds its lease) to finish instead of failing; Ctrl-C stops "
                    "waiting");
  command->add_option("--timeout", options->timeout,
                      "Seconds one attempt at one document or object may take before it is "
                      "retried (resuming what it received)")
      ->check(CLI::Range(1u, 86'400u))
      ->type_name("SECONDS")
      ->capture_default_str();
  command->add_option("--retries", options->retries,
                      "Further attempts per document or object after a failed one, with exponential "
                      "backoff; with --verbose each retry is shown with its URL, cause and wait")
      ->check(CLI::Range(0u, 100u))
      ->type_name("N")
      ->capture_default_str();
  command->add_option("--give-up-after", options->give_up_after,
                      "Seconds of no success (no document or object received) after which a "
                      "transfer whose retries are spent fails the sync; until then it goes back "
                      "to the queue and is tried again, from another origin where there is one")
      ->check(CLI::Range(0u, 86'400u))
      ->type_name("SECONDS")
      ->capture_default_str();
  command->add_option("--limit-rate", options->limit_rate,
                      "Most bytes a second the downloads take together, such as 500K, 2M or 1G "
                      "(K, M and G are 1024, 1024^2 and 1024^3); uploads into an s3:// DEST are "
                      "not held")
      ->type_name("RATE");
  command->add_option("--manifest-max-age", options->manifest_max_age,
                      "s3:// DEST: seconds caches may keep manifest.json and its signature "
                      "(objects and catalogs are stored as immutable)")
      ->check(CLI::Range(0u, 31'536'000u))
      ->type_name("SECONDS")
      ->capture_default_str();
  command->add_option("--lease-time", options->lease_time,
                      "s3:// DEST: seconds the push's lease on the prefix lasts unless renewed; "
                      "a lease left by a push that died is taken over after it")
      ->check(CLI::Range(3u, 86'400u))
      ->type_name("SECONDS")
      ->capture_default_str();
  add_jobs_option(*command, fmt::format("{}; {} uploads into an s3:// DEST",
                                        md::DEFAULT_FETCH_JOBS, md::DEFAULT_UPLOAD_JOBS));
  add_store_options(*command, options->store);
  run_when_chosen(*command, run, options, tool::run_sync);
}

void add_version(CLI::App& app, Runner& run) {
  CLI::App* command = app.add_subcommand("version", "Print the tool's and the library's version");
  command->callback([&run] {
    run = [] {
      tool::output::print("{}", version_text());
      return tool::EXIT_OK;
    };
  });
}

void add_keygen(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::KeygenOptions>();
  CLI::App* command = app.add_subcommand(
      "keygen", "Make an Ed25519 key pair for signing manifests: KEY (private, mode 0600) and "
                "KEY.pub; never replaces an existing file");
  add_positional(*command, "KEY", options->key, "Private key file to create")->required();
  run_when_chosen(*command, run, options, tool::run_keygen);
}

// --NAME-key (repeatable, one key each) and --NAME-threshold: one key set of a root.
void add_key_set_options(CLI::App& command, const std::string& name, std::vector<std::string>& keys,
                         std::optional<std::size_t>& threshold, const std::string& what) {
  command.add_option("--" + name + "-key", keys,
                     "Public key that may sign " + what + "; repeatable, one key each")
      ->allow_extra_args(false)
      ->type_name("KEY.pub");
  command.add_option("--" + name + "-threshold", threshold,
                     "How many " + name + " keys must sign " + what +
                         " (default 1; next: the old root's)")
      ->type_name("K");
}

// The key sets and --expires of root init and root next.
void add_root_key_options(CLI::App& command, tool::RootOptions& options) {
  add_key_set_options(command, "root", options.root_keys, options.root_threshold, "the next root");
  add_key_set_options(command, "release", options.release_keys, options.release_threshold,
                      "releases");
  command.add_option("--expires", options.expires, "How long the root stays valid (default 365d)")
      ->type_name("DURATION");
}

void add_root(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::RootOptions>();
  CLI::App* root = app.add_subcommand(
      "root", "Write, sign and show the root of trust that names the keys signing releases "
              "and the next root, with their thresholds");
  root->require_subcommand(1);
  CLI::App* init = root->add_subcommand("init", "Write version 1 of a root, unsigned, into ROOT");
  add_positional(*init, "ROOT", options->root, "Root file to create")->required();
  add_root_key_options(*init, *options);
  CLI::App* next = root->add_subcommand(
      "next", "Write the version after OLD into NEW, unsigned: OLD's keys and thresholds but "
              "those the options replace (a key left out is revoked from NEW on)");
  add_positional(*next, "OLD", options->root, "Root file of the current version")->required();
  add_positional(*next, "NEW", options->next, "Root file to create")->required();
  add_root_key_options(*next, *options);
  CLI::App* sign = root->add_subcommand("sign", "Add one signature to ROOT, in place");
  add_positional(*sign, "ROOT", options->root, "Root file")->required();
  sign->add_option("--key", options->key, "Private key that signs")->type_name("KEY")->required();
  CLI::App* show = root->add_subcommand("show", "Print a root's version, keys and signatures");
  add_positional(*show, "ROOT", options->root, "Root file")->required();
  for (CLI::App* action : {init, next, sign, show}) {
    action->callback([&run, options, action] {
      options->action = action->get_name();
      run = [options] { return tool::run_root(*options); };
    });
  }
}

void add_sign(CLI::App& app, Runner& run) {
  auto options = std::make_shared<tool::SignOptions>();
  CLI::App* command = app.add_subcommand(
      "sign", "Add one key's signature over OUT's manifest to its manifest.json.sig, keeping the "
              "others: release signatures made on different machines");
  add_positional(*command, "OUT", options->out, "Published distribution folder")->required();
  command->add_option("--key", options->key, "Private key that signs")->type_name("KEY")->required();
  command->add_option("--expires", options->expires,
                      "How long the signature stays valid, such as 30d, 12h, 90m")
      ->type_name("DURATION")
      ->capture_default_str();
  command->add_flag("--wait", options->wait,
                    "Wait for the publish, prune or sync that holds OUT to finish instead of failing");
  run_when_chosen(*command, run, options, tool::run_sign);
}

// help [COMMAND]: what --help prints, of the tool or of one command.
void add_help(CLI::App& app, Runner& run) {
  auto topic = std::make_shared<std::string>();
  CLI::App* command =
      app.add_subcommand("help", "Print the tool's help, or with COMMAND that command's");
  add_positional(*command, "COMMAND", *topic, "Command whose help is printed, such as sync");
  command->callback([&app, &run, topic] {
    run = [&app, topic]() -> int {
      // The formatter, as --help does: App::help() would give help's own.
      const auto help_of = [&app](const CLI::App* command, const std::string& name) {
        return app.get_formatter()->make_help(command, name, CLI::AppFormatMode::Normal);
      };
      if (topic->empty()) {
        tool::output::lines(help_of(&app, app.get_name()));
        return tool::EXIT_OK;
      }
      for (const CLI::App* named : app.get_subcommands({})) {
        if (named->get_name() != *topic || named->get_group().empty()) continue;
        tool::output::lines(help_of(named, app.get_name() + " " + named->get_name()));
        return tool::EXIT_OK;
      }
      return tool::report(tool::usage_error(
          fmt::format("help: no command '{}' (see mirrowpine-manifest --help)", *topic)));
    };
  });
}

// The man page and completion scripts, written from `app` itself by the
// build (tools/CMakeLists.txt); hidden from --help.
void add_generate_docs(CLI::App& app, Runner& run) {
  auto format = std::make_shared<std::string>();
  auto page_template = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("generate-docs", "Write the man page or a completion script");
  command->group("");
  command->add_option("FORMAT", *format, "What to write")
      ->required()
      ->check(CLI::IsMember({"man", "bash", "zsh", "fish"}));
  command->add_option("--template", *page_template, "The man page's prose, with markers");
  command->callback([&app, &run, format, page_template] {
    run = [&app, format, page_template]() -> int {
      const tool::ToolDescription description = tool::describe(app);
      if (*format == "bash") tool::output::verbatim(tool::bash_completion(description));
      if (*format == "zsh") tool::output::verbatim(tool::zsh_completion(description));
      if (*format == "fish") tool::output::verbatim(tool::fish_completion(description));
      if (*format != "man") return tool::EXIT_OK;
      std::ifstream file(*page_template, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(file), {}};
      if (!file.is_open() || file.bad()) {
        return tool::report(
            {md::ErrorKind::bad_input, {}, "cannot read the template " + *page_template});
      }
      auto page = tool::man_page(description, text);
      if (!page) return tool::report({md::ErrorKind::bad_input, {}, page.error()});
      tool::output::verbatim(*page);
      return tool::EXIT_OK;
    };
  });
}

// Declares the command line, parses it and runs the command.
int run_command_line(int argc, char** argv) {
  CLI::App app{"Publishes, inspects, resolves, verifies and compares distributions.",
               "mirrowpine-manifest"};
  app.require_subcommand(1);
  // Global options are taken after the command's name too.
  app.fallthrough();
  app.set_version_flag("--version,-V", version_text());
  app.set_help_flag("--help,-h", "Print help and exit; after a command, that command's help");
  bool quiet = false;
  int verbose = 0;
  app.add_flag("--quiet,-q", quiet, "Print only problems and errors; no progress");
  app.add_flag("--verbose,-v", verbose,
               "Print more of what is done; twice (-vv), also each object a sync fetches")
      ->excludes("--quiet");
  Runner run;
  add_publish(app, run);
  add_probe(app, run);
  add_show(app, run);
  add_catalog(app, run);
  add_resolve(app, run);
  add_verify(app, run);
  add_diff(app, run);
  add_keygen(app, run);
  add_sync(app, run);
  add_version(app, run);
  add_prune(app, run);
  add_root(app, run);
  add_sign(app, run);
  add_help(app, run);
  add_generate_docs(app, run);
  app.footer(EXIT_CODES_HELP);
  app.failure_message(parse_failure);

  // A closed pipe then shows as EPIPE on the write, which output handles.
  std::signal(SIGPIPE, SIG_IGN);
  tool::run_settings().json_errors = asks_for_json(argc, argv);
  if (auto unknown = unknown_command(app, argc, argv)) {
    return tool::output::finish(tool::report(tool::usage_error(*unknown)));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
      if (auto unknown = unknown_option(app, argc, argv)) {
        return tool::output::finish(tool::report(tool::usage_error(*unknown)));
      }
    }
    // Help and usage text (which may quote the command line) is printed
    // like any other output: escaped and checked.
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(error, out, err) == 0 ? tool::EXIT_OK : tool::EXIT_USAGE;
    if (code != tool::EXIT_OK && tool::run_settings().json_errors) {
      return tool::output::finish(tool::report(tool::usage_error(without_prefix(err.str()))));
    }
    tool::output::lines(out.str());
    tool::output::error_lines(err.str());
    return tool::output::finish(code);
  }
  if (quiet) tool::run_settings().verbosity = tool::Verbosity::quiet;
  if (verbose == 1) tool::run_settings().verbosity = tool::Verbosity::verbose;
  if (verbose > 1) tool::run_settings().verbosity = tool::Verbosity::very_verbose;
  md::set_job_count(tool::run_settings().jobs);
  return tool::output::finish(run());
}

}  // namespace

// Whatever escapes the command line's parser (CLI11 refusing its own
// declarations) or a command is reported as a failure with its exit code,
// never an abort.
int main(int argc, char** argv) {
  tool::set_up_heap();
  try {
    return run_command_line(argc, argv);
  } catch (const std::bad_alloc&) {
    // Sizes come from documents; a distribution too large for this machine's
    // memory is refused like any other input it cannot take.
    return tool::output::finish(tool::report({md::ErrorKind::bad_input, {}, "out of memory"}));
  } catch (const std::exception& error) {
    return tool::output::finish(tool::report(
        {md::ErrorKind::bad_input, {}, std::string("unexpected failure: ") + error.what()}));
  } catch (...) {
    return tool::output::finish(tool::report({md::ErrorKind::bad_input, {}, "unexpected failure"}));
  }
}
