// The tool's model of a distribution, without a subprocess: reading through
// a document source held in memory, the transfer plan that diff prints and
// sync carries out, and the wording and JSON of its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <mirrowpine_manifest/catalog.hpp>
#include <mirrowpine_manifest/digest.hpp>
#include <string>
#include <vector>

#include "base/fingerprint_set.hpp"
#include "json_line.hpp"
#include "base/url_fingerprints.hpp"
#include "model/listing.hpp"
#include "model/v1_index.hpp"
#include "sync/transfer_plan.hpp"
#include "base/text.hpp"
#include "base/wording.hpp"

namespace {

namespace mm = mirrowpine_manifest;
namespace tool = mirrowpine_manifest::tool;
namespace md = mirrowpine_manifest::distribution;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Documents by URL, held in memory.
class MemorySource final : public tool::DocumentSource {
 public:
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> documents;

  tool::Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override {
    auto found = documents.find(url);
    if (found == documents.end()) return tool::fail(tool::EXIT_BAD_INPUT, "no " + std::string(url));
    return found->second;
  }
  std::string describe(std::string_view url) const override { return "mem/" + std::string(url); }

  void put(const std::string& url, const std::string& text) {
    documents[url] = std::vector<std::uint8_t>(text.begin(), text.end());
  }
};

mm::CatalogEntry entry(std::uint32_t file_id, const std::string& content) {
  mm::CatalogEntry made{file_id, {}, content.size()};
  const std::string digest = mm::sha256_hex(content);
  for (std::size_t i = 0; i < made.sha256_truncated.size(); ++i)
    made.sha256_truncated[i] = static_cast<std::uint8_t>(std::stoi(digest.substr(2 * i, 2), nullptr, 16));
  return made;
}

std::string catalog_bytes(std::vector<mm::CatalogEntry> entries) {
  mm::NamespaceCatalog catalog{"", 0, std::move(entries)};
  std::vector<std::uint8_t> bytes;
  (void)catalog.write_to(bytes);
  return std::string(bytes.begin(), bytes.end());
}

std::string manifest(const std::string& namespaces, const std::string& shard_template,
                     const std::string& catalog_template = "manifest/{namespace_slug}.bin") {
  return R"({"version":2,"generated_at":"2026-05-04T19:00:00Z","source":{"portal_dat_iteration":0,)"
         R"("cell_dat_iteration":0,"local_dat_iteration":0},"boot_pack":{"url":"","size":0,)"
         R"("sha256":""},"catalog_version":1,"namespaces":[)" +
         namespaces + R"(],"shard_url_template":")" + shard_template +
         R"(","catalog_url_template":")" + catalog_template + "\"}";
}

TEST(DistributionReader, ReadsWhatAClientFindsAndReportsTheRest) {
  MemorySource source;
  source.put("manifest.json", manifest(R"("a","b","a","c")", "o/{sha256}",
                                       "manifest/{namespace_slug}.bin"));
  source.put("manifest/a.bin", catalog_bytes({entry(1, "x"), entry(1, "y"), entry(2, "z")}));
  auto reader = tool::DistributionReader::open(source);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_THAT(reader->namespaces(), ElementsAre("a", "b", "c"));
  ASSERT_EQ(reader->manifest_problems().size(), 1u);
  EXPECT_EQ(reader->manifest_problems()[0].kind, md::FindingKind::repeated_namespace);
  EXPECT_EQ(reader->manifest_problems()[0].url, "manifest.json");
  EXPECT_THAT(reader->manifest_problems()[0].message, HasSubstr("namespace a is listed more"));

  std::vector<tool::DocumentProblem> problems;
  auto files = reader->files("a", problems);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  // Of repeated ids, the last one is the one a lookup returns.
  EXPECT_EQ(files->object(0).size, 1u);
  EXPECT_EQ(files->object(0).digest, mm::sha256_hex(std::string("y")).substr(0, 32));
  EXPECT_EQ(files->object(0).url, "o/" + files->object(0).digest);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].kind, md::FindingKind::repeated_file_id);
  EXPECT_EQ(problems[0].url, "manifest/a.bin");
  EXPECT_EQ(problems[0].key, "a:0x00000001");
  EXPECT_THAT(problems[0].message, HasSubstr("file id 0x00000001 is listed more than once"));
  EXPECT_EQ(files->find(2), std::optional<std::size_t>(1));
  EXPECT_EQ(files->find(3), std::nullopt);

  auto missing = reader->files("b", problems);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("no manifest/b.bin"));
}

TEST(DistributionReader, ACatalogUrlSharedByNamespacesIsReadForTheFirstOnly) {
  MemorySource source;
  source.put("manifest.json", manifest(R"("a","b")", "o/{sha256}", "all.bin"));
  auto reader = tool::DistributionReader::open(source);
  ASSERT_TRUE(reader);
  EXPECT_THAT(reader->namespaces(), ElementsAre("a"));
  ASSERT_EQ(reader->manifest_problems().size(), 1u);
  EXPECT_EQ(reader->manifest_problems()[0].kind, md::FindingKind::shared_catalog);
  EXPECT_THAT(reader->manifest_problems()[0].message,
              HasSubstr("namespaces a and b share the catalog URL all.bin"));
}

// A version-1 manifest around `shards` (the text of the map), with the
// other members as a publish writes them.
std::string v1_manifest(const std::string& shards) {
  return R"({"version":1,"generated_at":"2026-05-04T19:00:00Z","source":{"portal_dat_iteration":1,)"
         R"("cell_dat_iteration":2,"local_dat_iteration":3},"boot_pack":{"url":"boot.bin","size":9,)"
         R"("sha256":"bb","covers":["a:0x00000001"]},"shards":)" + shards + "}";
}

const std::string ENTRY = R"({"sha256":"aa","size":5,"url":"o/a"})";

// The version-1 index reads what the format library reads, or gives up and
// leaves the document to it: it never accepts a document the library
// refuses, and where it accepts one, it gives the library's values.  Each
// case says whether the index takes the document on.
TEST(V1Index, AcceptsAndReadsExactlyWhatTheFormatLibraryDoes) {
  struct Case {
    std::string text;
    bool taken;
  };
  const std::vector<Case> cases = {
      {v1_manifest("{}"), true},
      {v1_manifest(R"({"a:0x00000001":)" + ENTRY + R"(,"b:0x00000002":)" + ENTRY + "}"), true},
      // Whitespace, members in another order, unknown members of any kind.
      {" {\n\"shards\" : { \"a:0x00000001\" : { \"url\" : \"o/a\" , \"x\" : [1, {\"y\": \"}\"}],"
       " \"size\" : 0 , \"sha256\" : \"\" } } , \"version\":1,\"generated_at\":\"\",\"z\":null,"
       "\"source\":{\"local_dat_iteration\":4294967295,\"cell_dat_iteration\":0,"
       "\"portal_dat_iteration\":0},\"boot_pack\":{\"covers\":[],\"url\":\"\",\"size\":"
       "18446744073709551615,\"sha256\":\"\"}} \n", true},
      // Keys out of order and repeated: ascending, the last one wins.
      {v1_manifest(R"({"b:0x00000002":)" + ENTRY + R"(,"a:0x00000001":{"sha256":"1","size":1,)"
                   R"("url":"o/1"},"a:0x00000001":{"sha256":"2","size":2,"url":"o/2"}})"), true},
      // Escapes, and keys that no client finds.
      {v1_manifest(R"({"a:0x0000000\u0031":{"sha256":"\u00e9\"","size":1,"url":"o\/\\\n"},)"
                   R"("a:1":)" + ENTRY + "}"), true},
      // Forms the index leaves to the library, which accepts them.
      {v1_manifest(R"({"a:0x00000001":["aa",5,"o/a"]})"), false},
      {v1_manifest(R"({"a:0x00000001":{"sha256":"\ud83d\ude00","size":1,"url":"o"}})"), false},
      {R"([1,"",[0,0,0],["",0,"",[]],{}])", false},
      // Documents the library refuses.
      {v1_manifest(R"({"a:0x00000001":{"sha256":"aa","size":1.0,"url":"o"}})"), false},
      {v1_manifest(R"({"a:0x00000001":{"sha256":"aa","size":1e2,"url":"o"}})"), false},
      {v1_manifest(R"({"a:0x00000001":{"sha256":"aa","size":-1,"url":"o"}})"), false},
      {v1_manifest(R"({"a:0x00000001":{"sha256":"aa","size":18446744073709551616,"url":"o"}})"),
       false},
      {v1_manifest(R"({"a:0x00000001":{"sha256":"aa","size":1}})"), false},
      {v1_manifest(R"({"a:0x00000001":{"sha256":"aa","size":1,"url":"o","size":2}})"), false},
      {v1_manifest(R"({"a:0x00000001":{"sha256":7,"size":1,"url":"o"}})"), false},
      {v1_manifest(R"({"a:0x00000001":null})"), false},
      {v1_manifest(R"([])"), false},
      {v1_manifest(R"({"a:0x00000001":)" + ENTRY + "}") + "x", false},
      {v1_manifest(R"({"a:0x00000001":{"sha256":"\ud800","size":1,"url":"o"}})"), false},
      {v1_manifest(R"({"a:0x00000001":{"sha256":"\x","size":1,"url":"o"}})"), false},
      {v1_manifest(R"({"a:0x00000001":{"sha256":")" + std::string("\xC3\x28") +
                   R"(","size":1,"url":"o"}})"), false},
      {R"({"version":1,"generated_at":"","source":{"portal_dat_iteration":4294967296,)"
       R"("cell_dat_iteration":0,"local_dat_iteration":0},"boot_pack":{"url":"","size":0,)"
       R"("sha256":"","covers":[]},"shards":{}})", false},
      {R"({"version":1,"generated_at":"","source":{"portal_dat_iteration":0,)"
       R"("cell_dat_iteration":0,"local_dat_iteration":0},"boot_pack":{"url":"","size":0,)"
       R"("sha256":"","covers":[3]},"shards":{}})", false},
      {R"({"version":1,"shards":{}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto full = mm::Manifest::from_json(c.text);
    const auto probe = mm::ManifestVersionProbe::from_json(c.text);
    ASSERT_TRUE(!probe || probe->version == 1);
    const auto index = probe ? tool::read_v1_index(c.text) : std::nullopt;
    EXPECT_EQ(index.has_value(), c.taken);
    if (!index) continue;
    ASSERT_TRUE(full) << full.error().to_string();
    mm::Manifest read = index->header;
    for (const tool::V1Shard& shard : index->shards) {
      read.shards.emplace(std::string(shard.key),
                          mm::ShardEntry{std::string(shard.sha256), shard.size, std::string(shard.url)});
    }
    EXPECT_EQ(read, *full);
    EXPECT_EQ(read.shards.size(), index->shards.size());  // each key once
  }
}

// Through the reader: from_text (the index) and from_bytes (the format
// library's Manifest) list the same files and report the same problems,
// and refuse with the same message.
TEST(V1Index, TheReaderListsTheSameFilesEitherWay) {
  const std::vector<std::string> documents = {
      v1_manifest(R"({"b:0x00000002":)" + ENTRY + R"(,"a:0x00000003":{"sha256":"cc","size":7,)"
                  R"("url":"o/c"},"a:1":)" + ENTRY + R"(,"a:0x00000001":)" + ENTRY + "}"),
      v1_manifest(R"({"a:0x00000001":["aa",5,"o/a"]})"),
      v1_manifest(R"({"a:0x00000001":{"sha256":"aa","size":1}})"),
      R"({"version":3})",
  };
  const MemorySource source;
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto lean = tool::DistributionReader::from_text(
        source, std::make_shared<const std::vector<std::uint8_t>>(bytes));
    auto full = tool::DistributionReader::from_bytes(source, bytes);
    ASSERT_EQ(lean.has_value(), full.has_value());
    if (!full) {
      EXPECT_EQ(lean.error().message, full.error().message);
      continue;
    }
    EXPECT_EQ(lean->namespaces(), full->namespaces());
    EXPECT_EQ(lean->manifest_problems(), full->manifest_problems());
    EXPECT_EQ(lean->boot()->url, full->boot()->url);
    EXPECT_EQ(lean->manifest_document().digest, full->manifest_document().digest);
    std::vector<tool::DocumentProblem> problems;
    for (const std::string& namespace_ : full->namespaces()) {
      auto a = lean->files(namespace_, problems);
      auto b = full->files(namespace_, problems);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->size(), b->size());
      for (std::size_t i = 0; i < a->size(); ++i) {
        EXPECT_EQ(a->file_id(i), b->file_id(i));
        const tool::ObjectRef x = a->object(i);
        const tool::ObjectRef y = b->object(i);
        EXPECT_EQ(std::tie(x.url, x.size, x.digest), std::tie(y.url, y.size, y.digest));
      }
    }
  }
}

// Every URL added is found; of URLs never added, practically none is.
TEST(UrlFingerprints, FindsEveryUrlAdded) {
  tool::UrlFingerprints prints;
  for (int i = 0; i < 20000; i += 2) prints.add("shards/" + std::to_string(i) + ".bin");
  prints.add("shards/0.bin");
  prints.seal();
  EXPECT_EQ(prints.size(), 10000u);
  int strays = 0;
  for (int i = 0; i < 20000; ++i) {
    const bool found = prints.may_contain("shards/" + std::to_string(i) + ".bin");
    if (i % 2 == 0) {
      EXPECT_TRUE(found) << i;
    } else {
      strays += found ? 1 : 0;
    }
  }
  EXPECT_EQ(strays, 0);
}

// Old and new distributions of one namespace, and what the plan says.
TEST(TransferPlan, ListsChangesAndFetchesEachMissingObjectOnce) {
  MemorySource before;
  before.put("manifest.json", manifest(R"("a","b")", "o/{sha256}"));
  before.put("manifest/a.bin", catalog_bytes({entry(1, "one"), entry(2, "two"), entry(3, "3")}));
  before.put("manifest/b.bin", catalog_bytes({entry(1, "one")}));
  MemorySource after;
  after.put("manifest.json", manifest(R"("a","b")", "o/{sha256}"));
  after.put("manifest/a.bin",
            catalog_bytes({entry(1, "one"), entry(2, "TWO!"), entry(4, "four"), entry(5, "four")}));
  after.put("manifest/b.bin", catalog_bytes({entry(1, "two")}));

  auto old_reader = tool::DistributionReader::open(before);
  auto new_reader = tool::DistributionReader::open(after);
  ASSERT_TRUE(old_reader && new_reader);
  std::vector<std::string> changes;
  std::vector<std::string> fetched;
  tool::TransferCallbacks callbacks;
  callbacks.on_change = [&](const tool::ChangedFile& change) {
    changes.push_back(std::to_string(static_cast<int>(change.kind)) + " " + change.key);
  };
  callbacks.on_object = [&](const tool::ObjectRef& object) -> tool::Result<void> {
    fetched.push_back(object.url);
    return {};
  };
  std::vector<std::string> warnings;
  auto plan = tool::plan_transfer(&*old_reader, *new_reader, warnings, callbacks);
  ASSERT_TRUE(plan);
  EXPECT_THAT(changes, ElementsAre("1 a:0x00000002", "2 a:0x00000003", "0 a:0x00000004",
                                   "0 a:0x00000005", "1 b:0x00000001"));
  // "TWO!" and "four" are new; b's "two" was held by a under the same URL.
  const auto url = [](const std::string& content) {
    return "o/" + mm::sha256_hex(content).substr(0, 32);
  };
  EXPECT_THAT(fetched, ElementsAre(url("TWO!"), url("four")));
  EXPECT_EQ(plan->totals.object_count, 2u);
  EXPECT_EQ(plan->totals.object_bytes, tool::ByteCount{8});
  EXPECT_EQ(plan->totals.catalog_count, 2u);
  EXPECT_EQ(plan->totals.file_count, 5u);

  // A client that holds nothing fetches everything once.
  fetched.clear();
  auto fresh = tool::plan_transfer(nullptr, *new_reader, warnings, callbacks);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->totals.object_count, 4u);  // one, TWO!, four, two
}

// Through many growths of its tables: each fingerprint is new once, the
// all-zero one (which marks empty slots) included, and found after.
TEST(FingerprintSet, AddsEachFingerprintOnce) {
  tool::FingerprintSet set;
  std::vector<tool::Fingerprint> prints(200'000);  // the first one all zero
  std::mt19937_64 random(7);
  for (std::size_t i = 1; i < prints.size(); ++i)
    for (std::uint8_t& byte : prints[i]) byte = static_cast<std::uint8_t>(random());
  for (const tool::Fingerprint& print : prints) {
    EXPECT_FALSE(set.contains(print));
    EXPECT_TRUE(set.insert(print));
  }
  for (const tool::Fingerprint& print : prints) {
    EXPECT_TRUE(set.contains(print));
    EXPECT_FALSE(set.insert(print));
  }
}

TEST(Output, TextFromDocumentsIsEscapedOneWay) {
  struct Case {
    std::string in;
    std::string json;
  };
  const std::vector<Case> cases{
      {"plain/text", "\"plain/text\""},
      {"\x1b]0;title\x07", "\"\\u001b]0;title\\u0007\""},
      {"two\nlines", "\"two\\nlines\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string shown = tool::escaped(c.in);
    EXPECT_TRUE(std::ranges::none_of(shown, [](char ch) {
      const auto byte = static_cast<unsigned char>(ch);
      return byte < 0x20 || byte >= 0x7F;
    })) << shown;
    EXPECT_EQ(tool::json_string(c.in), c.json);
  }
}

TEST(Output, NumbersAndCountsAreWordedForPeopleAndScripts) {
  EXPECT_EQ(tool::counted(1, "file"), "1 file");
  EXPECT_EQ(tool::counted(0, "file"), "0 files");
  EXPECT_EQ(tool::counted(2, "entry", "entries"), "2 entries");
  const tool::ByteCount beyond_64_bits = tool::ByteCount{1} << 64;
  EXPECT_EQ(tool::JsonLine().number("bytes", beyond_64_bits).text("key", "a\"b").str(),
            "{\"bytes\":18446744073709551616,\"key\":\"a\\\"b\"}");
  EXPECT_EQ(tool::counted(beyond_64_bits, "byte"), "18446744073709551616 bytes");
}

}  // namespace
