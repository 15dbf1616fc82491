// Hostile input: documents and catalogs built to exhaust a reader's stack,
// memory or patience.  Each case runs in a forked child whose address space
// may grow only by a fixed budget over what it holds when the case starts
// (the input included), so a reader that recurses, trusts a declared size or
// copies more than it keeps dies there instead of passing.
//
// AddressSanitizer reserves terabytes of address space for its shadow memory,
// so an address-space limit cannot work under it: there the cases run in this
// process without a limit and check only their results.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_fixtures.hpp"
#include "mirrowpine_manifest/catalog.hpp"
#include "mirrowpine_manifest/manifest.hpp"
#include "mirrowpine_manifest/version_probe.hpp"
#include "test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define MIRROWPINE_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRROWPINE_TEST_UNDER_ASAN 1
#endif
#endif

namespace mirrowpine_manifest {
namespace {

#ifdef MIRROWPINE_TEST_UNDER_ASAN
constexpr bool kAddressSpaceLimitWorks = false;
#else
constexpr bool kAddressSpaceLimitWorks = true;
#endif

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A case: true when the reader gave the expected result.  It prints what it
// got to stderr when not, since it may run in a child.
using HostileCase = std::function<bool()>;

// The address space this process holds now, in bytes (VmSize).
std::size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Runs `hostile_case` in a child whose address space may grow by `budget`
// bytes; succeeds when the child returns true (not killed, no bad_alloc).
::testing::AssertionResult within_memory(std::size_t budget, const HostileCase& hostile_case) {
  if (!kAddressSpaceLimitWorks) {
    return hostile_case() ? ::testing::AssertionSuccess()
                          : ::testing::AssertionFailure() << "wrong result (no memory limit)";
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    const rlimit limit{address_space_in_use() + budget, RLIM_INFINITY};
    bool passed = false;
    if (setrlimit(RLIMIT_AS, &limit) == 0) {
      try {
        passed = hostile_case();
      } catch (const std::bad_alloc&) {
        std::fputs("out of memory within the budget\n", stderr);
      }
    }
    std::fflush(nullptr);
    _exit(passed ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(status);
  }
  return ::testing::AssertionFailure() << "wrong result or out of memory within "
                                       << budget / kMiB << " MiB";
}

template <class Expected, class Actual>
bool reports(const Expected& expected, const Actual& actual) {
  if (actual == expected) return true;
  std::ostringstream shown;
  shown << "expected " << expected << ", got " << actual << "\n";
  std::fputs(shown.str().c_str(), stderr);
  return false;
}

// `piece` `count` times, built by doubling so that large inputs stay cheap
// to make under the sanitizers.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  text.append(piece);
  while (text.size() * 2 <= piece.size() * count) text.append(text);
  text.append(text, 0, piece.size() * count - text.size());
  return text;
}

std::string probe_result(std::string_view text) {
  const auto probe = ManifestVersionProbe::from_json(text);
  return probe ? "version " + std::to_string(probe->version) : probe.error().to_string();
}

std::string canonical_v1_compact() {
  return Manifest::from_json(testing::read_test_file("manifest_v1.json"))->to_json();
}

// The canonical version-1 document with `member` (a name, a colon and a
// value) as its first member.
std::string v1_with_member_first(std::string_view member) {
  const std::string canonical = canonical_v1_compact();
  std::string text = "{";
  text.append(member).append(",").append(canonical, 1);
  return text;
}

// The harness itself: a child that allocates beyond its budget must fail, or
// every case below would pass without proving anything.
TEST(HostileInputHarness, ChildOverItsBudgetFails) {
  if (!kAddressSpaceLimitWorks) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  EXPECT_FALSE(within_memory(16 * kMiB, [] {
    std::vector<char> block(64 * kMiB, 1);
    return block.back() == 1;
  }));
  EXPECT_TRUE(within_memory(16 * kMiB, [] { return std::vector<char>(kMiB, 1).back() == 1; }));
}

// Ten million levels of alternating arrays and objects in a member the record
// does not have.  Skipping keeps at most a bit or a byte per open level.
TEST(HostileInput, SkippedMemberTenMillionLevelsDeep) {
  constexpr std::size_t kLevels = 10'000'000;
  const std::string deep = repeat("[{\"\":", kLevels / 2) + "0" + repeat("}]", kLevels / 2);

  const std::string probe_text = R"({"x":)" + deep + R"(,"version":7})";
  EXPECT_TRUE(within_memory(32 * kMiB, [&] {
    return reports("version 7", probe_result(probe_text));
  }));

  const std::string manifest_text = v1_with_member_first("\"x\":" + deep);
  const Manifest canonical = *Manifest::from_json(canonical_v1_compact());
  EXPECT_TRUE(within_memory(32 * kMiB, [&] {
    const auto manifest = Manifest::from_json(manifest_text);
    return reports(canonical.to_string(), manifest ? manifest->to_string()
                                                   : manifest.error().to_string());
  }));

  // Unclosed: the text ends ten million levels down.
  const std::string unclosed = R"({"x":)" + std::string(kLevels, '[');
  EXPECT_TRUE(within_memory(32 * kMiB, [&] {
    return reports("EOF while parsing a list at line 1 column " +
                       std::to_string(unclosed.size() + 1),
                   probe_result(unclosed));
  }));
}

// 100 MB of whitespace, alone and around a document.  The error position of
// the whitespace-only text is found by counting its 25 million line feeds.
TEST(HostileInput, HundredMegabytesOfWhitespace) {
  constexpr std::size_t kLength = 100'000'000;
  std::string whitespace = repeat(" \t\r\n", kLength / 4);

  EXPECT_TRUE(within_memory(16 * kMiB, [&] {
    return reports("EOF while parsing a value at line " + std::to_string(kLength / 4 + 1) +
                       " column 1",
                   probe_result(whitespace));
  }));

  const std::string half(whitespace, 0, kLength / 2);
  whitespace = {};
  const std::string padded = half + R"({"version":7})" + half;
  EXPECT_TRUE(within_memory(16 * kMiB, [&] { return reports("version 7", probe_result(padded)); }));
}

struct LongString {
  const char* name;
  std::string piece;    // as written in the document
  std::string decoded;  // what the reader stores for it
};

// A 50 MB string in a member that is read and, for the probe, skipped: plain
// ASCII, escapes and two-byte characters.  Reading it may take memory in
// proportion to the string (twice its written length and a fixed margin);
// skipping it copies nothing.  A bad byte at the very end of the string still
// fails the document.
TEST(HostileInput, FiftyMegabyteString) {
  constexpr std::size_t kLength = 50'000'000;
  const LongString strings[] = {
      {"plain", "a", "a"},
      {"escaped", "\\n", "\n"},
      {"two-byte characters", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const LongString& string : strings) {
    SCOPED_TRACE(string.name);
    std::string written = repeat(string.piece, kLength / string.piece.size());
    const std::size_t decoded_length = written.size() / string.piece.size() * string.decoded.size();
    const std::size_t reading_budget = 2 * kLength + 32 * kMiB;

    std::string text = canonical_v1_compact();
    const std::string timestamp = "\"2026-05-04T19:00:00Z\"";
    text.replace(text.find(timestamp), timestamp.size(), "\"" + written + "\"");
    written = {};
    EXPECT_TRUE(within_memory(reading_budget, [&] {
      const auto manifest = Manifest::from_json(text);
      if (!manifest) return reports("a manifest", manifest.error().to_string());
      return reports(decoded_length, manifest->generated_at.size()) &&
             reports(string.decoded, manifest->generated_at.substr(0, string.decoded.size()));
    }));
    EXPECT_TRUE(within_memory(16 * kMiB, [&] { return reports("version 1", probe_result(text)); }));

    // The last piece becomes ASCII letters and a byte that is never UTF-8.
    const std::size_t last_piece = text.find("\",\"source\"") - string.piece.size();
    std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(last_piece), string.piece.size(), 'a');
    text[last_piece + string.piece.size() - 1] = '\xFF';
    EXPECT_TRUE(within_memory(reading_budget, [&] {
      const auto manifest = Manifest::from_json(text);
      return reports(false, manifest.has_value());
    }));
  }
}

// A catalog file around `area` that declares `count` entries, with a correct
// CRC: header, area and trailer written in place.
std::vector<std::uint8_t> catalog_file(std::uint32_t count, const std::vector<std::uint8_t>& area) {
  std::vector<std::uint8_t> file(CATALOG_HEADER_LEN + area.size() + CATALOG_TRAILER_LEN, 0);
  std::copy(CATALOG_MAGIC.begin(), CATALOG_MAGIC.end(), file.begin());
  file[4] = CATALOG_VERSION;
  const auto count_bytes = detail::le32_bytes(count);
  std::copy(count_bytes.begin(), count_bytes.end(), file.begin() + 8);
  std::copy(area.begin(), area.end(), file.begin() + CATALOG_HEADER_LEN);
  std::copy(CATALOG_TRAILING_MAGIC.begin(), CATALOG_TRAILING_MAGIC.end(), file.end() - 4);
  testing::fix_crc(file);
  return file;
}

// 24 bytes that declare 4,294,967,295 entries: the reader reserves nothing
// for the count and runs out of bytes at the first entry.
TEST(HostileInput, CatalogDeclaringFourBillionEntriesInTwentyFourBytes) {
  const std::vector<std::uint8_t> file = catalog_file(0xFFFFFFFF, {});
  ASSERT_EQ(file.size(), 24u);
  EXPECT_TRUE(within_memory(16 * kMiB, [&] {
    return reports(CatalogError{CatalogError::Truncated{16}},
                   NamespaceCatalog::read_from(file, "vyl/portal").error());
  }));
}

// A correct CRC around 2^19 entries whose deltas of 0x2000 carry the file id
// to 2^32 at the last one, under a declared count of 4,294,967,295: the
// reader stops there, having reserved no more than the area can hold.
TEST(HostileInput, CatalogDeltasOverflowThirtyTwoBitsBehindCorrectCrc) {
  constexpr std::size_t kEntries = std::size_t{1} << 19;
  std::vector<std::uint8_t> area;
  area.reserve(kEntries * 19);
  for (std::size_t i = 0; i < kEntries; ++i) {
    area.insert(area.end(), {0x80, 0x40});  // delta 0x2000
    area.insert(area.end(), 16, 0xD1);
    area.push_back(0x01);
  }
  const std::vector<std::uint8_t> file = catalog_file(0xFFFFFFFF, area);
  const std::uint64_t area_length = area.size();
  area = {};
  EXPECT_TRUE(within_memory(48 * kMiB, [&] {
    return reports(CatalogError{CatalogError::EntryCountOverflow{0xFFFFFFFF, area_length}},
                   NamespaceCatalog::read_from(file, "vyl/portal").error());
  }));
}

}  // namespace
}  // namespace mirrowpine_manifest
