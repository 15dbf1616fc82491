// The S3 client against a real object store: the RADOS Gateway that
// scripts/object-store starts once for all these tests (a ctest fixture),
// each test in buckets of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "s3/client.hpp"
#include "s3/digests.hpp"
#include "s3/s3_location.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirrowpine_manifest::tool::s3;

// Takes the PATH entries one at a time, up to each colon, and asks access() whether the program
// can be executed there. With PATH unset it falls back to the two usual system folders; with PATH
// set but empty the loop never runs and the answer is false.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "/usr/bin:/bin" : path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    // With no colon left, `colon` is npos and substr(0, npos) yields the whole rest, so the last
    // entry needs no case of its own. Line by line, "/a:/b" is tried as "/a", then "/b", and then
    // the rest becomes empty and ends the loop.
    const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return false;
}

// The store's settings from the shell exports `start` left in its folder.
std::optional<ConfigSources> store_environment() {
  // A file that cannot be opened gives nullopt, which SetUp turns into a failure that says how to
  // start the store.
  std::ifstream in(fs::path(MIRROWPINE_S3_STORE) / "env.sh");
  if (!in) return std::nullopt;
  ConfigSources sources;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("export ")) continue;
    const std::size_t equals = line.find('=');
    // The 7 is the length of "export ". For "export A=b" the equals sign is at 8, so the name is
    // substr(7, 1), "A", and the value is "b". The value is kept as written, with no shell
    // unquoting or expansion, and a later line for the same name replaces the earlier one.
    sources.environment[line.substr(7, equals - 7)] = line.substr(equals + 1);
  }
  return sources;
}

// The C++ standard fixes the sequence of mt19937, so one size and seed give the same bytes on
// every run. Each call of the generator supplies one byte, its lowest eight bits.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The span borrows the string's memory and must not outlive it. A temporary string is fine as an
// argument of a call, as it lives until the full expression ends, but a span of one must not be
// kept in a variable.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives each test a client and a new, empty bucket. The listing checks compare against exactly
// what the test itself wrote, so they depend on no other test writing to that bucket.
class S3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the Ceph programs the test is skipped, while with them installed a store that was
    // not started is a failure. In both cases SetUp returns early and gtest does not run the test
    // body, so the bodies may use client_ without checking it.
    if (!on_path("radosgw") || !on_path("ceph-mon") || !on_path("ceph-osd")) {
      GTEST_SKIP() << "the Ceph binaries (radosgw, ceph-mon, ceph-osd) are not installed; "
                      "scripts/install-deps installs them";
    }
    auto sources = store_environment();
    ASSERT_TRUE(sources) << "no object store in " << MIRROWPINE_S3_STORE
                         << ": ctest starts it (the s3_store fixture), or run "
                            "scripts/object-store start "
                         << MIRROWPINE_S3_STORE;
    auto config = resolve_store_config(*sources);
    ASSERT_TRUE(config) << config.error().describe();
    config_ = *config;
    // settings() is virtual and is called here, not in a constructor, where a derived fixture's
    // override would not be reached yet.
    client_.emplace(config_, settings());
    // Bucket names of this test and process, so tests may run side by side.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Bucket names allow lower-case letters, digits and hyphens but no capitals, so
    // AMissingBucketIsNamed in process 4321 becomes "t4321-amissingbucketisnamed". The lambda
    // takes unsigned char because isalnum and tolower are undefined for negative values.
    std::ranges::transform(name, name.begin(), [](unsigned char c) {
      return std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
    });
    // S3 allows 63 characters. One letter, a process id of up to 7 digits, a hyphen and 40
    // characters make 49, which leaves room for the "-missing" that one test appends. Tests of one
    // process must differ within the first 40 characters of their names.
    bucket_ = "t" + std::to_string(::getpid()) + "-" + name.substr(0, 40);
    auto created = client_->create_bucket(bucket_);
    ASSERT_TRUE(created) << created.error().describe();
  }

  virtual ClientSettings settings() {
    ClientSettings settings;
    settings.exchange.max_retries = 2;
    settings.exchange.backoff_base = std::chrono::milliseconds(50);
    return settings;
  }

  // Checks with EXPECT, since gtest's ASSERT macros only work in functions that return void. After
  // a failed get the test goes on with whatever part of the body had arrived.
  std::string get_text(const std::string& key, std::uint64_t max = 1 << 30) {
    std::string body;
    auto info = client_->get(
        bucket_, key,
        [&](std::span<const std::uint8_t> piece) {
          body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
          return true;
        },
        max);
    EXPECT_TRUE(info) << info.error().describe();
    return body;
  }

  // Creates the folder but not the file. The folder carries the bucket's name, so tests running
  // side by side do not write over each other's files.
  fs::path work(const std::string& name) {
    const fs::path dir = fs::path(MIRROWPINE_TEST_WORK) / bucket_;
    fs::create_directories(dir);
    return dir / name;
  }

  StoreConfig config_;
  // Empty until SetUp has resolved the store's configuration, which the client needs when it is
  // constructed.
  std::optional<Client> client_;
  std::string bucket_;
};

TEST_F(S3StoreTest, PutsGetsAndHeadsObjectsWithAnyKey) {
  const std::string body = random_bytes(300'000, 1);
  // Keys whose bytes must be encoded in the signed URL exactly as S3 expects.
  const std::vector<std::string> keys = {"plain",       "dir/sub/obj",   "with space",
                                         "plus+equals=", "amp&semi;?q",   "tilde~pct%20",
                                         "\xc3\xa9t\xc3\xa9", "star*(paren)", "a/./b/../c"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    auto put = client_->put(bucket_, key, bytes_of(body),
                            {.content_type = "application/octet-stream",
                             .cache_control = "public, max-age=31536000, immutable"});
    ASSERT_TRUE(put) << put.error().describe();
    EXPECT_EQ(*put, PutOutcome::created);
    auto head = client_->head(bucket_, key);
    ASSERT_TRUE(head) << head.error().describe();
    EXPECT_EQ(head->size, body.size());
    EXPECT_EQ(head->content_type, "application/octet-stream");
    EXPECT_EQ(head->cache_control, "public, max-age=31536000, immutable");
    // Comparing digests keeps a failure message to two short hex strings instead of two bodies of
    // 300,000 bytes.
    EXPECT_EQ(sha256_hex(get_text(key)), sha256_hex(body));
  }
  // A set, because the listing comes in key order and not in the order of the array. Equality also
  // shows that keys come back byte for byte: had "a/./b/../c" been normalised as a path on the
  // way, it would be listed under another name.
  std::set<std::string> listed;
  ASSERT_TRUE(client_->list(bucket_, "", [&](std::span<const ListedObject> page) {
    for (const auto& object : page) listed.insert(object.key);
    return true;
  }));
  EXPECT_EQ(listed, std::set<std::string>(keys.begin(), keys.end()));

  // A body past the caller's cap is refused, not stored in full.
  std::uint64_t received = 0;
  auto capped = client_->get(bucket_, "plain", [&](std::span<const std::uint8_t> piece) {
    received += piece.size();
    return true;
  }, 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, ErrorKind::bad_response);
  EXPECT_LE(received, 1000u);

  auto missing = client_->head(bucket_, "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::no_such_key);
  // The error code is checked for the get and not for the head above: an answer to HEAD has no
  // body, and S3 sends the code in the body.
  auto missing_get = client_->get(bucket_, "nothing-here", [](auto) { return true; }, 100);
  ASSERT_FALSE(missing_get);
  EXPECT_EQ(missing_get.error().kind, ErrorKind::no_such_key);
  EXPECT_EQ(missing_get.error().code, "NoSuchKey");
  EXPECT_EQ(missing_get.error().key, "nothing-here");
}

TEST_F(S3StoreTest, ConditionalCreateLeavesAnExistingObjectAlone) {
  const std::string first = "first body";
  const std::string second = "second body, longer";
  auto created = client_->put(bucket_, "once", bytes_of(first), {.if_absent = true});
  ASSERT_TRUE(created) << created.error().describe();
  EXPECT_EQ(*created, PutOutcome::created);
  // Finding the object there is a successful result with its own outcome, not an error. The second
  // body differs in content and length, so an overwrite would show in the get that follows.
  auto again = client_->put(bucket_, "once", bytes_of(second), {.if_absent = true});
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, PutOutcome::already_there);
  EXPECT_EQ(get_text("once"), first);

  // The same through a file.
  const fs::path file = work("second");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before put_file reads it.
  std::ofstream(file, std::ios::binary) << second;
  auto from_file = client_->put_file(bucket_, "once", file, {.if_absent = true});
  ASSERT_TRUE(from_file) << from_file.error().describe();
  EXPECT_EQ(*from_file, PutOutcome::already_there);
  EXPECT_EQ(get_text("once"), first);
  // Without the condition it is replaced.
  ASSERT_TRUE(client_->put_file(bucket_, "once", file));
  EXPECT_EQ(get_text("once"), second);
}

TEST_F(S3StoreTest, ListsAcrossPagesAndDeletesInBatches) {
  // Past one batch delete request (1,000 keys), on several connections.
  constexpr int kCount = 1'005;
  std::vector<std::string> keys;
  for (int i = 0; i < kCount; ++i) keys.push_back("dist/objects/" + std::to_string(i));
  {
    // The inner block ends the lifetime of the jthreads, which joins them, so every object is
    // written before the first listing starts.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      // `w` is captured by value because the loop changes it while the threads run. The keys are
      // shared by reference, which is sound as no thread modifies them.
      writers.emplace_back([&, w] {
        Client writer(config_, settings());
        // Each thread takes every fourth key from its own start: thread 1 writes 1, 5, 9 and so
        // on. Thread 0 gets 252 keys and the others 251 each, 1,005 together with none written
        // twice.
        for (int i = w; i < kCount; i += 4) {
          auto put = writer.put(bucket_, keys[static_cast<std::size_t>(i)], bytes_of(keys[0]));
          EXPECT_TRUE(put) << put.error().describe();
        }
      });
    }
  }
  ASSERT_TRUE(client_->put(bucket_, "other/outside-the-prefix", bytes_of(keys[0])));

  // Lists what is under "dist/" and reports the number of callback calls as pages. Each object
  // holds the text of keys[0], 14 bytes, which is the size checked for every entry.
  const auto list_all = [&](int max_keys, std::size_t& pages) {
    std::vector<std::string> listed;
    pages = 0;
    auto listing = client_->list(bucket_, "dist/", [&](std::span<const ListedObject> page) {
      ++pages;
      for (const auto& object : page) {
        EXPECT_EQ(object.size, keys[0].size());
        listed.push_back(object.key);
      }
      return true;
    }, max_keys);
    EXPECT_TRUE(listing) << listing.error().describe();
    return listed;
  };
  std::size_t pages = 0;
  auto listed = list_all(1000, pages);
  EXPECT_EQ(pages, 2u);
  // S3 lists keys in byte order, where "dist/objects/10" comes before "dist/objects/2", so the
  // numeric order of `keys` has to be sorted before the comparison.
  std::vector<std::string> sorted = keys;
  std::ranges::sort(sorted);
  EXPECT_EQ(listed, sorted);
  listed = list_all(300, pages);
  // Three full pages of 300 hold 900 keys and a fourth holds the other 105. At 1,000 a page, the
  // listing above needed one full page and one of 5.
  EXPECT_EQ(pages, 4u);
  EXPECT_EQ(listed.size(), keys.size());

  // S3 reports the deletion of a key that does not exist as a success, so this extra key must not
  // turn up among the failures.
  keys.push_back("dist/never-existed");
  auto failures = client_->remove_many(bucket_, keys);
  // Two levels of result: the outer one says whether the requests worked, the list inside names
  // the keys that could not be deleted.
  ASSERT_TRUE(failures) << failures.error().describe();
  EXPECT_TRUE(failures->empty());
  EXPECT_TRUE(list_all(1000, pages).empty());
  EXPECT_TRUE(client_->head(bucket_, "other/outside-the-prefix"));
  ASSERT_TRUE(client_->remove(bucket_, "other/outside-the-prefix"));
  ASSERT_TRUE(client_->remove(bucket_, "other/outside-the-prefix"));  // gone already: fine
}

class S3MultipartTest : public S3StoreTest {
 protected:
  // Starts from the base settings so that retries and backoff stay the same. The threshold of 6
  // MiB lies below the 13 MiB files of these tests, which makes put_file send them in parts.
  ClientSettings settings() override {
    ClientSettings settings = S3StoreTest::settings();
    settings.multipart_threshold = 6 << 20;
    settings.part_bytes = MIN_PART_BYTES;
    settings.part_jobs = 3;
    return settings;
  }
};

TEST_F(S3MultipartTest, UploadsLargeFilesInParts) {
  // With parts of 5 MiB, the minimum S3 sets for all but the last, this splits into 5 MiB, 5 MiB
  // and 3 MiB plus 7 bytes. The odd 7 bytes keep the size from being a multiple of any round
  // block.
  const std::string body = random_bytes((13 << 20) + 7, 2);  // three parts, the last short
  const fs::path file = work("large");
  std::ofstream(file, std::ios::binary) << body;
  auto put = client_->put_file(bucket_, "large", file, {.content_type = "application/x-test"});
  ASSERT_TRUE(put) << put.error().describe();
  EXPECT_EQ(*put, PutOutcome::created);
  auto head = client_->head(bucket_, "large");
  ASSERT_TRUE(head) << head.error().describe();
  EXPECT_EQ(head->size, body.size());
  EXPECT_TRUE(head->etag.ends_with("-3")) << head->etag;  // the store's mark of three parts
  EXPECT_EQ(head->content_type, "application/x-test");
  EXPECT_EQ(sha256_hex(get_text("large")), sha256_hex(body));
  // Stored with the digest its parts were read with, none given.
  EXPECT_EQ(head->sha256, sha256_hex(body));
  // Completing an upload takes it off the store's list of open ones, so an empty list shows that
  // no second upload was begun and left behind.
  auto open = client_->open_uploads(bucket_, "large");
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());

  // Conditional: the object is there, so nothing is uploaded.
  auto again = client_->put_file(bucket_, "large", file, {.if_absent = true});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, PutOutcome::already_there);
}

// The parts go with the digests of the bytes read to hash the file: a
// file that is not the one the caller's digest names is refused before a
// part goes, so a changed file is never stored under a checked name.
TEST_F(S3MultipartTest, APartsUploadStoresOnlyTheFileTheCallerChecked) {
  const std::string body = random_bytes((13 << 20) + 7, 4);
  const fs::path file = work("changed");
  std::ofstream(file, std::ios::binary) << body;
  auto put = client_->put_file(bucket_, "changed", file,
                               {.sha256 = sha256_hex(std::string_view("other bytes"))});
  ASSERT_FALSE(put);
  // The kind is local because the refusal comes from comparing the file with the digest, not from
  // an answer of the store. The two checks below confirm that neither an object nor an open upload
  // exists.
  EXPECT_EQ(put.error().kind, ErrorKind::local);
  EXPECT_FALSE(client_->head(bucket_, "changed"));
  auto open = client_->open_uploads(bucket_, "changed");
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
}

TEST_F(S3MultipartTest, AnAbortedUploadLeavesNothing) {
  const std::string part = random_bytes(MIN_PART_BYTES, 3);
  auto id = client_->start_multipart(bucket_, "partial");
  ASSERT_TRUE(id) << id.error().describe();
  auto etag = client_->upload_part(bucket_, "partial", *id, 1, bytes_of(part));
  ASSERT_TRUE(etag) << etag.error().describe();
  auto open = client_->open_uploads(bucket_, "partial");
  ASSERT_TRUE(open);
  // The exact comparison also proves that the client lists an upload by the same id that
  // start_multipart returned.
  EXPECT_EQ(*open, std::vector<std::string>{*id});

  ASSERT_TRUE(client_->abort_multipart(bucket_, "partial", *id));
  auto head = client_->head(bucket_, "partial");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, ErrorKind::no_such_key);
  open = client_->open_uploads(bucket_, "partial");
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  // An aborted upload cannot be completed any more.  (This store answers
  // 500 InternalError rather than NoSuchUpload, so only the failure is checked.)
  const std::vector<CompletedPart> parts = {{1, *etag}};
  // The part number and ETag are the real ones from the upload, so the abort is what makes this
  // fail, not a faulty list of parts.
  EXPECT_FALSE(client_->complete_multipart(bucket_, "partial", *id, parts));
  EXPECT_FALSE(client_->head(bucket_, "partial"));
}

TEST_F(S3StoreTest, AWrongSecretIsATypedErrorThatKeepsTheSecret) {
  StoreConfig wrong = config_;
  // The key id and the bucket stay valid, so the signature is the only thing the store can object
  // to. The ending is distinctive, so searching for it finds the secret even if a message held
  // only its tail.
  wrong.credentials.secret_access_key = "not-the-secret-but-a-marker-4711";
  Client client(wrong, settings());
  auto put = client.put(bucket_, "k", bytes_of(std::string("x")));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ErrorKind::access_denied);
  EXPECT_EQ(put.error().status, 403);
  EXPECT_EQ(put.error().code, "SignatureDoesNotMatch");
  EXPECT_EQ(put.error().bucket, bucket_);
  const std::string text = put.error().describe();
  EXPECT_EQ(text.find("marker-4711"), std::string::npos) << text;
  EXPECT_EQ(text.find(config_.credentials.secret_access_key), std::string::npos) << text;

  StoreConfig unknown = config_;
  // Now the id is the part that is wrong. The store answers with another code, yet the client maps
  // both to access_denied.
  unknown.credentials.access_key_id = "UNKNOWNKEY0000000000";
  auto listing = Client(unknown, settings()).list(bucket_, "", [](auto) { return true; });
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind, ErrorKind::access_denied);
  EXPECT_EQ(listing.error().code, "InvalidAccessKeyId");
}

TEST_F(S3StoreTest, AMissingBucketIsNamed) {
  const std::string missing = bucket_ + "-missing";
  auto put = client_->put(missing, "k", bytes_of(std::string("x")));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ErrorKind::no_such_bucket);
  EXPECT_EQ(put.error().bucket, missing);
  EXPECT_EQ(put.error().code, "NoSuchBucket");
  EXPECT_NE(put.error().describe().find("s3://" + missing + "/k"), std::string::npos);
  auto listing = client_->list(missing, "", [](auto) { return true; });
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind, ErrorKind::no_such_bucket);
  const std::vector<std::string> keys = {"a"};
  // A bucket that does not exist fails the call as a whole, rather than giving a success with "a"
  // in the list of failures.
  auto removed = client_->remove_many(missing, keys);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, ErrorKind::no_such_bucket);
}

}  // namespace
