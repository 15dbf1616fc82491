// The floors: what reading and writing cost when nothing is left to parse,
// check or escape.
#include <charconv>

#include "contenders.hpp"

namespace mirrowpine_bench {
namespace mm = mirrowpine_manifest;

mm::Manifest floor_read(const ManifestFixture& fixture, const std::vector<ParsedShard>& order) {
  const mm::Manifest& source = fixture.record;
  mm::Manifest manifest;
  manifest.version = source.version;
  manifest.generated_at = std::string(std::string_view(source.generated_at));
  manifest.source = source.source;
  manifest.boot_pack.url = std::string(std::string_view(source.boot_pack.url));
  manifest.boot_pack.size = source.boot_pack.size;
  manifest.boot_pack.sha256 = std::string(std::string_view(source.boot_pack.sha256));
  for (const std::string& key : source.boot_pack.covers)
    manifest.boot_pack.covers.emplace_back(std::string_view(key));
  for (const ParsedShard& shard : order) {
    manifest.shards.insert_or_assign(
        manifest.shards.end(), std::string(shard.key),
        mm::ShardEntry{std::string(shard.sha256), shard.size, std::string(shard.url)});
  }
  return manifest;
}

namespace {

constexpr std::size_t MAX_DIGITS = 20;

class RawText {
 public:
  explicit RawText(std::size_t capacity) {
    text_.resize_and_overwrite(capacity, [capacity](char*, std::size_t) { return capacity; });
  }
  void raw(std::string_view piece) {
    piece.copy(text_.data() + used_, piece.size());
    used_ += piece.size();
  }
  void quoted(std::string_view text) {
    text_[used_++] = '"';
    raw(text);
    text_[used_++] = '"';
  }
  void number(std::uint64_t value) {
    used_ = static_cast<std::size_t>(
        std::to_chars(text_.data() + used_, text_.data() + used_ + MAX_DIGITS, value).ptr - text_.data());
  }
  // A member: `prefix` holds everything up to its value, the name included.
  void number_member(std::string_view prefix, std::uint64_t value) {
    raw(prefix);
    number(value);
  }
  void string_member(std::string_view prefix, std::string_view value) {
    raw(prefix);
    quoted(value);
  }
  std::string finish() {
    text_.resize(used_);
    return std::move(text_);
  }

 private:
  std::string text_;
  std::size_t used_ = 0;
};

}  // namespace

std::string floor_write(const mm::Manifest& manifest, std::size_t length) {
  RawText out(length + MAX_DIGITS);
  out.number_member("{\"version\":", manifest.version);
  out.string_member(",\"generated_at\":", manifest.generated_at);
  out.number_member(",\"source\":{\"portal_dat_iteration\":", manifest.source.portal_dat_iteration);
  out.number_member(",\"cell_dat_iteration\":", manifest.source.cell_dat_iteration);
  out.number_member(",\"local_dat_iteration\":", manifest.source.local_dat_iteration);
  out.string_member("},\"boot_pack\":{\"url\":", manifest.boot_pack.url);
  out.number_member(",\"size\":", manifest.boot_pack.size);
  out.string_member(",\"sha256\":", manifest.boot_pack.sha256);
  out.raw(",\"covers\":[");
  for (std::size_t i = 0; i < manifest.boot_pack.covers.size(); ++i) {
    if (i != 0) out.raw(",");
    out.quoted(manifest.boot_pack.covers[i]);
  }
  out.raw("]},\"shards\":{");
  bool first = true;
  for (const auto& [key, entry] : manifest.shards) {
    out.raw(first ? "" : ",");
    first = false;
    out.quoted(key);
    out.string_member(":{\"sha256\":", entry.sha256);
    out.number_member(",\"size\":", entry.size);
    out.string_member(",\"url\":", entry.url);
    out.raw("}");
  }
  out.raw("}}");
  return out.finish();
}

}  // namespace mirrowpine_bench
