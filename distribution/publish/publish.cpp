// publish: hashes a source tree and writes it as a distribution.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/file_id_text.hpp>
#include <mirrowpine_manifest/distribution/publish.hpp>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <mirrowpine_manifest/shard_key.hpp>
#include <mirrowpine_manifest/url_template.hpp>
#include <mirrowpine_manifest/utf8.hpp>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "base/no_throw.hpp"
#include "base/public_error.hpp"
#include "base/stage_observer.hpp"
#include "io/file_reading.hpp"
#include "io/folder.hpp"
#include "model/layout.hpp"
#include "publish/previous_release.hpp"
#include "publish/publish_hash.hpp"
#include "publish/publish_plan.hpp"
#include "publish/publish_signature.hpp"
#include "publish/publish_store.hpp"
#include "publish/source_tree.hpp"
#include "publish/stat_cache.hpp"
#include "publish/temporaries.hpp"
#include "trust/timestamp.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// The public observer's stages, as the publish steps report them.
class ObserverStages final : public StageObserver {
 public:
  explicit ObserverStages(distribution::Observer& observer) : observer_(observer) {}
  void begin(std::string_view label, std::uint64_t total) override {
    observer_.stage_begin(label, total);
  }
  void advance() override { observer_.stage_advance(); }
  void end() override { observer_.stage_end(); }

 private:
  distribution::Observer& observer_;
};

// 9999-12-31T23:59:59Z, the last second a four-digit year can show.
constexpr std::uint64_t LAST_FOUR_DIGIT_YEAR_SECOND = 253402300799;

Result<std::string> timestamp(std::uint64_t seconds) {
  std::tm utc{};
  const auto time = static_cast<std::time_t>(seconds);
  if (seconds > LAST_FOUR_DIGIT_YEAR_SECOND || ::gmtime_r(&time, &utc) == nullptr) {
    return fail(EXIT_USAGE, fmt::format("time {} is out of range", seconds));
  }
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

// generated_at, else SOURCE_DATE_EPOCH (seconds since 1970), else now.
Result<std::string> generated_at(const distribution::PublishOptions& options) {
  if (options.generated_at) {
    if (!sign::parse_timestamp(*options.generated_at).has_value()) {
      return fail(EXIT_USAGE,
                  fmt::format("the generation time {} is not a UTC time YYYY-MM-DDTHH:MM:SSZ "
                              "with a real date and time",
                              *options.generated_at),
                  {"generated_at"});
    }
    return *options.generated_at;
  }
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr) return timestamp(static_cast<std::uint64_t>(std::time(nullptr)));
  const std::string_view text(epoch);
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return fail(EXIT_USAGE,
                fmt::format("SOURCE_DATE_EPOCH is not a number of seconds: {}", text));
  }
  return timestamp(seconds);
}

// The shard keys listed in the boot_covers file, one per line, in canonical
// form.
Result<std::vector<std::string>> boot_covers(const std::filesystem::path& file) {
  auto bytes = read_user_document(file);
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<std::string> keys;
  std::string_view rest = as_text(*bytes);
  for (std::size_t line = 1; !rest.empty(); ++line) {
    const std::size_t newline = rest.find('\n');
    std::string_view text = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text.empty()) continue;
    auto key = distribution::read_shard_key(text);
    if (!key || !is_valid_utf8(key->namespace_)) {
      return fail(EXIT_BAD_INPUT,
                  fmt::format("{}: line {}: not a shard key: {}; a shard key is NAMESPACE:FILE_ID, "
                              "a file id being {}",
                              file.string(), line, text, distribution::FILE_ID_FORM));
    }
    keys.push_back(format_shard_key(key->namespace_, key->file_id));
  }
  return keys;
}

// Refuses a boot_covers list that names a file the source tree does not
// hold: the manifest would tell clients the boot archive holds a file that
// the distribution has not.  `sources` are ordered by namespace, then id.
Result<void> check_boot_covers(const std::vector<std::string>& covers,
                               const std::vector<SourceFile>& sources,
                               const distribution::PublishOptions& options) {
  using Key = std::pair<std::string_view, std::uint32_t>;
  const auto key_of = [](const SourceFile& file) { return Key{file.namespace_, file.file_id}; };
  for (const std::string& text : covers) {
    // The list holds canonical keys, read by boot_covers.
    const std::optional<ShardKey> key = distribution::read_shard_key(text);
    if (key && std::ranges::binary_search(sources, Key{key->namespace_, key->file_id}, {}, key_of))
      continue;
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: {} names no file of the source tree {}",
                            options.boot_covers->string(), text, options.source.string()));
  }
  return {};
}

Result<PublishSettings> settings_from(const distribution::PublishOptions& options) {
  PublishSettings settings;
  settings.format = options.format == 1 ? 1 : 2;
  if (settings.format == 1 && options.catalog_url_template) {
    return fail(EXIT_USAGE, "a catalog URL template needs format version 2",
                {"catalog_url_template", "format"});
  }
  if (settings.format == 2 && options.boot_covers) {
    return fail(EXIT_USAGE,
                "a list of the files the boot archive covers needs format version 1: a "
                "version-2 boot archive lists no files",
                {"boot_covers", "format"});
  }
  if (options.boot_covers && !options.boot_archive) {
    return fail(EXIT_USAGE, "a list of the files the boot archive covers needs a boot archive",
                {"boot_covers", "boot_archive"});
  }
  settings.shard_url_template =
      options.shard_url_template.value_or(std::string(DEFAULT_SHARD_URL_TEMPLATE));
  settings.catalog_url_template = options.catalog_url_template;
  std::string refusal = shard_template_refusal(settings.shard_url_template);
  if (refusal.empty() && settings.catalog_url_template)
    refusal = catalog_template_refusal(*settings.catalog_url_template);
  if (!refusal.empty()) return fail(EXIT_USAGE, refusal);
  settings.source = {options.source_version[0], options.source_version[1],
                     options.source_version[2]};
  auto time = generated_at(options);
  if (!time) return std::unexpected(time.error());
  settings.generated_at = std::move(*time);
  if (options.boot_archive) settings.boot_archive = *options.boot_archive;
  if (options.boot_covers) {
    auto keys = boot_covers(*options.boot_covers);
    if (!keys) return std::unexpected(keys.error());
    settings.boot_covers = std::move(*keys);
  }
  return settings;
}

// Whether `inner` is `outer` or lies beneath it, symbolic links resolved.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  std::error_code error;
  const auto a = std::filesystem::weakly_canonical(std::filesystem::absolute(inner), error);
  const auto b = std::filesystem::weakly_canonical(std::filesystem::absolute(outer), error);
  const auto relative = a.lexically_relative(b);
  return !error && !relative.empty() && *relative.begin() != "..";
}

Result<void> check_folders(const distribution::PublishOptions& options) {
  if (options.out.empty()) return fail(EXIT_USAGE, "OUT is empty: name the output folder");
  if (is_within(options.out, options.source)) {
    return fail(EXIT_USAGE, fmt::format("OUT {} is inside SRC {}: it would be published into itself",
                                        options.out.string(), options.source.string()));
  }
  if (is_within(options.source, options.out)) {
    return fail(EXIT_USAGE, fmt::format("SRC {} is inside OUT {}: prune would remove it",
                                        options.source.string(), options.out.string()));
  }
  // A source tree never holds a manifest at its top: SRC is most likely a
  // distribution given where OUT belongs.  Only the name is looked at.
  std::error_code error;
  if (std::filesystem::symlink_status(options.source / "manifest.json", error)
          .type() != std::filesystem::file_type::not_found &&
      !error) {
    return fail(EXIT_USAGE,
                fmt::format("SRC {} holds a manifest.json, as a published distribution does: "
                            "were SRC and OUT swapped? (publish SRC OUT)",
                            options.source.string()));
  }
  return {};
}

// The longest file name the output folder's file system takes, asked of the
// folder or, before it exists, of its nearest existing parent.
std::size_t name_max(const std::filesystem::path& out) {
  std::error_code error;
  std::filesystem::path at = std::filesystem::absolute(out, error);
  while (!at.empty()) {
    const long longest = ::pathconf(at.c_str(), _PC_NAME_MAX);
    if (longest > 0) return static_cast<std::size_t>(longest);
    if (at == at.parent_path()) break;
    at = at.parent_path();
  }
  return NAME_MAX;
}

// The output folder under its lock, with the files it holds (what dead
// publishers left removed) and its stat cache.
struct LockedOut {
  Folder folder;
  Lock lock;
  std::set<std::string> existing;
  StatCache cache;
};

// Creates OUT when missing, takes its lock (waiting for it as `waiting`
// says), then lists it and loads the stat cache.
Result<LockedOut> lock_out(const std::filesystem::path& path, const LockWaiting& waiting) {
  auto out = Folder::create(path);
  if (!out) return std::unexpected(out.error());
  if (auto made = out->make_folders(STAGING_FOLDER); !made) return std::unexpected(made.error());
  auto lock = out->lock(LOCK_FILE, waiting);
  if (!lock) return std::unexpected(lock.error());
  auto existing = reclaim_and_list(*out);
  if (!existing) return std::unexpected(existing.error());
  StatCache cache = StatCache::load(*out);
  return LockedOut{std::move(*out), std::move(*lock), std::move(*existing), std::move(cache)};
}

// lock_out, begun while SRC is scanned when OUT exists already (a
// republish), since listing a large OUT costs about as much as the scan.  A
// new OUT is created only once the scan has passed, and the early attempt
// never waits for the lock, so a bad SRC is reported at once.
class OutLocking {
 public:
  OutLocking(const std::filesystem::path& path, LockWaiting waiting)
      : path_(path), waiting_(std::move(waiting)) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return;
    early_ = run_async([path] { return lock_out(path, {}); });
  }

  Result<LockedOut> get() {
    auto out = early_.valid() ? early_.get() : lock_out(path_, waiting_);
    if (!out && out.error().exit_code == EXIT_BUSY && waiting_.wait) out = lock_out(path_, waiting_);
    return out;
  }

 private:
  std::filesystem::path path_;
  LockWaiting waiting_;
  std::future<Result<LockedOut>> early_;
};

// The staging copies made while hashing, and `folders`, the folders of the
// staging tree that hold them: views of those strings, ascending, each once.
std::vector<std::string_view> staged_paths(const HashedSources& hashed,
                                           const std::vector<std::string>& folders) {
  std::vector<std::string_view> staged;
  staged.reserve(static_cast<std::size_t>(std::ranges::count_if(
                     hashed.files, [](const HashedFile& file) { return file.staged.has_value(); })) +
                 1 + folders.size());
  for (const HashedFile& file : hashed.files) {
    if (file.staged) staged.push_back(*file.staged);
  }
  if (hashed.boot && hashed.boot->staged) staged.push_back(*hashed.boot->staged);
  staged.insert(staged.end(), folders.begin(), folders.end());
  std::ranges::sort(staged);
  staged.erase(std::ranges::unique(staged).begin(), staged.end());
  return staged;
}

// Whom a publish tells what it does, and where its warnings go.
struct PublishWatch {
  StageObserver& stages;
  distribution::PublishObserver& observer;
  std::vector<std::string>& warnings;
  const std::stop_token& stop;
};

struct Published {
  PublishPlan plan;
  StoreCounts stored;
  FileCounts changes;
};

// Everything that needs the output folder, under its lock.
Result<Published> publish_into(LockedOut& locked, const std::vector<SourceFile>& sources,
                               const PublishSettings& settings, const SigningSettings& signing,
                               const distribution::PublishOptions& options,
                               const PublishWatch& watch) {
  const Folder& out = locked.folder;
  StatCache& cache = locked.cache;
  if (signing.keys.empty() && !options.remove_signature &&
      locked.existing.contains(std::string(SIGNATURE_NAME))) {
    return fail(EXIT_USAGE,
                fmt::format("{} is signed ({}): sign the new manifest too, or remove the "
                            "signature on purpose",
                            options.out.string(), SIGNATURE_NAME),
                {"signing_keys", "remove_signature"});
  }
  const PreviousRelease before = PreviousRelease::read(
      out, locked.existing.contains(std::string(MANIFEST_NAME)), watch.warnings);
  StageObserver& stages = watch.stages;
  const std::stop_token& stop = watch.stop;
  Temporaries temporaries(out);
  StagingTree tree(out, temporaries);
  auto hashed = hash_sources(sources, StagingTarget{out, settings, tree}, cache, temporaries,
                             options.rehash, stages, stop);
  if (!hashed) return std::unexpected(hashed.error());
  // The copies are made durable while the plan is worked out.
  const std::vector<std::string> tree_folders = tree.folders();
  BackgroundDurability durability(out, staged_paths(*hashed, tree_folders));
  auto plan = plan_publish(sources, hashed->files, hashed->boot, settings);
  if (!plan) return std::unexpected(plan.error());
  if (!signing.keys.empty()) {
    auto document = signature_document(out, plan->manifest.bytes, settings.generated_at,
                                       plan->catalogs, signing);
    if (!document) return std::unexpected(document.error());
    plan->signature = PlannedDocument{std::string(SIGNATURE_NAME), std::move(*document)};
    if (auto short_of = threshold_warning(signing); !short_of.empty())
      watch.warnings.push_back(std::move(short_of));
    auto roots = planned_roots(out, signing);
    if (!roots) return std::unexpected(roots.error());
    plan->roots = std::move(*roots);
  }
  plan->remove_signature =
      options.remove_signature && locked.existing.contains(std::string(SIGNATURE_NAME));
  auto stored = store_distribution(out, temporaries, StagedCopies{tree, durability}, *plan,
                                   locked.existing, stages, stop);
  if (!stored) return std::unexpected(stored.error());
  // The objects are in place: their memory goes back before the stat cache
  // is saved and the changes are counted.
  plan->objects = {};
  if (auto saved = cache.save(out); !saved) {
    watch.warnings.push_back(
        fmt::format("the stat cache was not saved: {}", saved.error().message));
  }
  const FileCounts changes =
      before.compare(sources, hashed->files, [&watch](const distribution::FileChange& change) {
        watch.observer.change(change);
      });
  return Published{std::move(*plan), *stored, changes};
}

Result<distribution::PublishReport> run_publish(const distribution::PublishOptions& options,
                                                distribution::PublishObserver& observer,
                                                const std::stop_token& stop) {
  auto settings = settings_from(options);
  if (!settings) return std::unexpected(settings.error());
  if (auto checked = check_folders(options); !checked) return std::unexpected(checked.error());
  OutLocking out_locking(
      options.out,
      {.wait = options.wait,
       .on_wait = [&observer](std::string_view held, std::string_view holder) {
         observer.waiting(held, holder);
       },
       .stop = stop});
  auto sources = scan_source_tree(options.source);
  if (!sources) return std::unexpected(sources.error());
  if (sources->empty() && !options.allow_empty) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: the source tree holds no file, and an empty distribution is "
                            "published only when allowed",
                            options.source.string()),
                {"allow_empty"});
  }
  settings->name_max = name_max(options.out);
  if (auto checked = check_name_lengths(*sources, *settings); !checked)
    return std::unexpected(checked.error());
  if (auto checked = check_boot_covers(settings->boot_covers, *sources, options); !checked)
    return std::unexpected(checked.error());
  std::vector<std::string> key_paths;
  for (const std::filesystem::path& key : options.signing_keys) key_paths.push_back(key.string());
  auto signing = signing_settings(key_paths, options.expires, options.root);
  if (!signing) return std::unexpected(signing.error());
  auto out = out_locking.get();
  if (!out) return std::unexpected(out.error());
  ObserverStages stages(observer);
  distribution::PublishReport report;
  auto published = publish_into(*out, *sources, *settings, *signing, options,
                                PublishWatch{stages, observer, report.warnings, stop});
  if (!published) return std::unexpected(published.error());
  const auto& [plan, stored, changes] = *published;
  report.files = plan.file_count;
  report.namespaces = plan.namespace_count;
  report.files_added = changes.added;
  report.files_changed = changes.changed;
  report.files_unchanged = changes.unchanged;
  report.files_removed = changes.removed;
  report.objects_written = stored.objects_written;
  report.objects_unchanged = stored.objects_kept;
  report.documents_written = stored.documents_written;
  report.documents_unchanged = stored.documents_kept;
  report.bytes_written = stored.bytes_written;
  return report;
}

}  // namespace

}  // namespace mirrowpine_manifest::tool

namespace mirrowpine_manifest::distribution {

Result<PublishReport> publish(const PublishOptions& options, PublishObserver* observer,
                              std::stop_token stop) {
  return tool::guarded([&]() -> Result<PublishReport> {
    PublishObserver silent;
    auto published = tool::run_publish(options, observer ? *observer : silent, stop);
    if (!published) {
      const int code = published.error().exit_code;
      const bool out_side = code == tool::EXIT_WRITE_FAILED || code == tool::EXIT_BUSY;
      return std::unexpected(
          tool::to_public(published.error(), out_side ? options.out.string() : std::string()));
    }
    return std::move(*published);
  });
}

}  // namespace mirrowpine_manifest::distribution
