// Manifest benchmarks: reading the compact and the indented text, probing the
// version and writing, for the library, each peer and the floors.
//
// Names are "json/<job>/<size>/<contender>" (and "json_v2/..." for version 2),
// so that a report groups the contenders of each job.
#include <array>
#include <functional>
#include <map>
#include <memory>

#include <mirrowpine_manifest/manifest_v2.hpp>
#include <mirrowpine_manifest/version_probe.hpp>

#include "contenders.hpp"
#include "generate.hpp"
#include "harness.hpp"
#include "registry.hpp"

namespace mirrowpine_bench {
namespace mm = mirrowpine_manifest;

namespace {

struct Size {
  const char* label;
  std::size_t count;
};
constexpr std::array<Size, 3> MANIFEST_SIZES = {{{"1k", 1'000}, {"100k", 100'000}, {"1M", 1'000'000}}};

enum class Form { Compact, Indented };

// Fixtures are made on first use, so a filtered run makes only what it needs.
const ManifestFixture& manifest_fixture(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<ManifestFixture>> cache;
  auto& slot = cache[count];
  if (!slot) slot = std::make_unique<ManifestFixture>(make_manifest(count));
  return *slot;
}

const ManifestV2Fixture& manifest_v2_fixture(std::size_t namespace_count) {
  static std::map<std::size_t, std::unique_ptr<ManifestV2Fixture>> cache;
  auto& slot = cache[namespace_count];
  if (!slot) slot = std::make_unique<ManifestV2Fixture>(make_manifest_v2(namespace_count));
  return *slot;
}

const std::string& text_of(const ManifestFixture& fixture, Form form) {
  return form == Form::Compact ? fixture.compact : fixture.indented;
}

const std::vector<ParsedShard>& order_of(const ManifestFixture& fixture, Form form) {
  return form == Form::Compact ? fixture.shards_ascending : fixture.shards_indented_order;
}

std::string check_record(const ReadResult& result, const mm::Manifest& expected) {
  if (!result) return "read failed: " + result.error();
  return *result == expected ? "" : "the record read differs from the generator's";
}

std::string check_text(const std::string& written, const std::string& expected) {
  if (written == expected) return "";
  std::size_t at = 0;
  while (at < written.size() && at < expected.size() && written[at] == expected[at]) ++at;
  return "the text written differs from the canonical text at byte " + std::to_string(at);
}

void add_read(const std::string& job, Size size, Form form, const JsonContender& contender) {
  add_benchmark(
      job + std::string(contender.name),
      [=] {
        const ManifestFixture& fixture = manifest_fixture(size.count);
        return check_record(contender.read(text_of(fixture, form)), fixture.record);
      },
      [=](benchmark::State& state) {
        const std::string& text = text_of(manifest_fixture(size.count), form);
        time_discarding(state, text.size(), [&] { return contender.read(text); });
      })
      ->Unit(benchmark::kMillisecond);
}

void add_read_floor(const std::string& job, Size size, Form form) {
  add_benchmark(
      job + "floor",
      [=] {
        const ManifestFixture& fixture = manifest_fixture(size.count);
        return check_record(floor_read(fixture, order_of(fixture, form)), fixture.record);
      },
      [=](benchmark::State& state) {
        const ManifestFixture& fixture = manifest_fixture(size.count);
        time_discarding(state, text_of(fixture, form).size(),
                        [&] { return floor_read(fixture, order_of(fixture, form)); });
      })
      ->Unit(benchmark::kMillisecond);
}

void add_write(const std::string& job, Size size, std::string_view name,
               std::function<std::string(const ManifestFixture&)> write) {
  add_benchmark(
      job + std::string(name),
      [=] {
        const ManifestFixture& fixture = manifest_fixture(size.count);
        return check_text(write(fixture), fixture.compact);
      },
      [=](benchmark::State& state) {
        const ManifestFixture& fixture = manifest_fixture(size.count);
        time_discarding(state, fixture.compact.size(), [&] { return write(fixture); });
      })
      ->Unit(benchmark::kMillisecond);
}

void add_probe(const std::string& job, Size size, const JsonContender& contender) {
  add_benchmark(
      job + std::string(contender.name),
      [=]() -> std::string {
        const ProbeResult version = contender.probe(manifest_fixture(size.count).compact);
        if (!version) return "probe failed: " + version.error();
        return *version == 1 ? "" : "probe gave version " + std::to_string(*version);
      },
      [=](benchmark::State& state) {
        const std::string& text = manifest_fixture(size.count).compact;
        for (auto _ : state) benchmark::DoNotOptimize(contender.probe(text));
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
      })
      ->Unit(benchmark::kMillisecond);
}

void add_version_2(std::size_t namespace_count) {
  const std::string size = std::to_string(namespace_count) + "ns/";
  const auto fixture = [namespace_count]() -> const ManifestV2Fixture& { return manifest_v2_fixture(namespace_count); };
  add_benchmark(
      "json_v2/read/" + size + "ours",
      [=]() -> std::string {
        auto record = mm::ManifestV2::from_json(fixture().compact);
        if (!record) return "read failed: " + record.error().to_string();
        return *record == fixture().record ? "" : "the record read differs from the generator's";
      },
      [=](benchmark::State& state) {
        const std::string& text = fixture().compact;
        time_discarding(state, text.size(), [&] { return mm::ManifestV2::from_json(text); });
      });
  add_benchmark(
      "json_v2/write/" + size + "ours", [=] { return check_text(fixture().record.to_json(), fixture().compact); },
      [=](benchmark::State& state) {
        time_discarding(state, fixture().compact.size(), [&] { return fixture().record.to_json(); });
      });
  add_benchmark(
      "json_v2/probe/" + size + "ours",
      [=]() -> std::string {
        auto probe = mm::ManifestVersionProbe::from_json(fixture().compact);
        if (!probe) return "probe failed: " + probe.error().to_string();
        return probe->version == 2 ? "" : "probe gave version " + std::to_string(probe->version);
      },
      [=](benchmark::State& state) {
        const std::string& text = fixture().compact;
        for (auto _ : state) benchmark::DoNotOptimize(mm::ManifestVersionProbe::from_json(text));
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
      });
}

}  // namespace

void register_json_benchmarks() {
  const std::array<JsonContender, 4> contenders = {ours(), simdjson_peer(), rapidjson_peer(),
                                                   nlohmann_peer()};
  for (const Size& size : MANIFEST_SIZES) {
    for (const Form form : {Form::Compact, Form::Indented}) {
      const std::string job = std::string(form == Form::Compact ? "json/read_compact/" : "json/read_indented/") +
                              size.label + "/";
      for (const JsonContender& contender : contenders)
        if (contender.read) add_read(job, size, form, contender);
      add_read_floor(job, size, form);
    }
    const std::string probe_job = std::string("json/probe/") + size.label + "/";
    for (const JsonContender& contender : contenders)
      if (contender.probe) add_probe(probe_job, size, contender);
    const std::string write_job = std::string("json/write/") + size.label + "/";
    for (const JsonContender& contender : contenders)
      if (contender.write)
        add_write(write_job, size, contender.name,
                  [write = contender.write](const ManifestFixture& fixture) { return write(fixture.record); });
    add_write(write_job, size, "floor", [](const ManifestFixture& fixture) {
      return floor_write(fixture.record, fixture.compact.size());
    });
  }
  for (const std::size_t namespace_count : {4, 1000}) add_version_2(namespace_count);
}

}  // namespace mirrowpine_bench
