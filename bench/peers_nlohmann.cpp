// nlohmann::json as a contender: the text parsed to its document tree, the
// record filled from the tree; writing builds an ordered tree and dumps it.
//
// The parser keeps the last of two equal member names, so this peer cannot
// report a duplicate member; every other check of the job is made.
#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

#include "contenders.hpp"

namespace mirrowpine_bench {
namespace mm = mirrowpine_manifest;

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct Invalid : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const Json& member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) throw Invalid(missing_member(name));
  return *found;
}

const Json& object_member(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_object()) throw Invalid(std::string("not an object: ") + name);
  return value;
}

std::string text(const Json& object, const char* name) {
  return member(object, name).get_ref<const std::string&>();
}

std::uint64_t u64(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_number_unsigned()) throw Invalid(std::string("not an unsigned integer: ") + name);
  return value.get<std::uint64_t>();
}

std::uint32_t u32(const Json& object, const char* name) {
  const std::uint64_t value = u64(object, name);
  if (value > std::numeric_limits<std::uint32_t>::max()) throw Invalid(std::string("out of range: ") + name);
  return static_cast<std::uint32_t>(value);
}

mm::Manifest manifest_from(const Json& document) {
  if (!document.is_object()) throw Invalid("not an object: Manifest");
  mm::Manifest manifest;
  manifest.version = u32(document, "version");
  manifest.generated_at = text(document, "generated_at");
  const Json& source = object_member(document, "source");
  manifest.source = {u32(source, "portal_dat_iteration"), u32(source, "cell_dat_iteration"),
                     u32(source, "local_dat_iteration")};
  const Json& boot_pack = object_member(document, "boot_pack");
  manifest.boot_pack.url = text(boot_pack, "url");
  manifest.boot_pack.size = u64(boot_pack, "size");
  manifest.boot_pack.sha256 = text(boot_pack, "sha256");
  const Json& covers = member(boot_pack, "covers");
  if (!covers.is_array()) throw Invalid("not an array: covers");
  for (const Json& key : covers) manifest.boot_pack.covers.push_back(key.get_ref<const std::string&>());
  const Json& shards = object_member(document, "shards");
  for (const auto& [key, value] : shards.get_ref<const Json::object_t&>()) {
    if (!value.is_object()) throw Invalid("not an object: ShardEntry");
    manifest.shards.insert_or_assign(manifest.shards.end(), key,
                                     mm::ShardEntry{text(value, "sha256"), u64(value, "size"),
                                                    text(value, "url")});
  }
  return manifest;
}

ReadResult read(std::string_view text) {
  try {
    return manifest_from(Json::parse(text.begin(), text.end()));
  } catch (const std::exception& error) {
    return std::unexpected(error.what());
  }
}

std::string write(const mm::Manifest& manifest) {
  OrderedJson shards = OrderedJson::object();
  // ordered_map::emplace searches linearly for an equal key; the record's keys
  // are unique and ascending already, so they are appended directly.
  auto& entries = static_cast<std::vector<std::pair<const std::string, OrderedJson>>&>(
      shards.get_ref<OrderedJson::object_t&>());
  entries.reserve(manifest.shards.size());
  for (const auto& [key, entry] : manifest.shards)
    entries.emplace_back(key, OrderedJson{{"sha256", entry.sha256}, {"size", entry.size}, {"url", entry.url}});
  const OrderedJson document = {
      {"version", manifest.version},
      {"generated_at", manifest.generated_at},
      {"source",
       {{"portal_dat_iteration", manifest.source.portal_dat_iteration},
        {"cell_dat_iteration", manifest.source.cell_dat_iteration},
        {"local_dat_iteration", manifest.source.local_dat_iteration}}},
      {"boot_pack",
       {{"url", manifest.boot_pack.url},
        {"size", manifest.boot_pack.size},
        {"sha256", manifest.boot_pack.sha256},
        {"covers", manifest.boot_pack.covers}}},
      {"shards", std::move(shards)}};
  return document.dump();
}

ProbeResult probe(std::string_view text) {
  try {
    const Json document = Json::parse(text.begin(), text.end());
    if (!document.is_object()) throw Invalid("not an object: ManifestVersionProbe");
    return u32(document, "version");
  } catch (const std::exception& error) {
    return std::unexpected(error.what());
  }
}

}  // namespace

JsonContender nlohmann_peer() { return {"nlohmann", read, write, probe}; }

}  // namespace mirrowpine_bench
