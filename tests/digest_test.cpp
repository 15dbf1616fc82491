/*
 * Checks SHA-256 hashing against fixed digests through the one-shot functions and the incremental
 * hasher. One table of inputs and digests serves the known-answer, move and thread tests, which
 * pick rows by index, so its order matters. The incremental tests feed a hasher in pieces and rely
 * on finish() returning it to its starting state. The thread test hashes several rows at once and
 * compares after joining.
 */
#include "mirrowpine_manifest/digest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mm = mirrowpine_manifest;

namespace {

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 32 digest bytes give 64 digits; uppercase is refused.
bool is_digest_text(const std::string& text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct Vector {
  std::string input;
  std::string digest;
};

// Row 0 must stay the empty input, and the first four rows are used by the thread test.
// Initialising a function-local static is thread-safe, so the first call may come from any thread.
const std::vector<Vector>& known_vectors() {
  static const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"mirrowpine data", "dacae2b0042cfa463cc94d19cd5aa7363e3015975cff429d620560b6f8b723ed"},
      {"mirrowpine data!", "22813c7d1913466b56dc0fc155eb06c19d6aedef3ed65c58bb48c39c3cac6eaa"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return vectors;
}

TEST(Digest, KnownVectorsThroughEveryEntryPoint) {
  for (const Vector& v : known_vectors()) {
    // Shortened so that the million-byte input does not flood a failure message.
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(mm::sha256_hex(v.input), v.digest);
    EXPECT_EQ(mm::sha256_hex(bytes_of(v.input)), v.digest);
    EXPECT_EQ(mm::hex_lower(mm::sha256(bytes_of(v.input))), v.digest);
    EXPECT_TRUE(is_digest_text(mm::sha256_hex(v.input)));
  }
}

TEST(Digest, SameBytesSameTextOneByteMoreDifferent) {
  const std::string text = "mirrowpine data";
  ASSERT_EQ(text.size(), 15u);
  const std::string first = mm::sha256_hex(text);
  EXPECT_EQ(mm::sha256_hex(text), first);
  EXPECT_NE(mm::sha256_hex(text + "!"), first);
}

TEST(Digest, HexLowerWritesHighNibbleFirst) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0F, 0xF0, 0xFF, 0x9A};
  EXPECT_EQ(mm::hex_lower(bytes), "000ff0ff9a");
  EXPECT_EQ(mm::hex_lower({}), "");
}

TEST(Digest, IncrementalEqualsOneShotAtEverySplit) {
  // 65 bytes, one more than a SHA-256 block, so the splits fall before, on and after the block
  // boundary.
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq-and-more";
  const mm::Sha256Digest whole = mm::sha256(bytes_of(text));
  mm::Sha256 hasher;
  for (std::size_t split = 0; split <= text.size(); ++split) {
    // The temporary from substr lives until the end of this statement, long enough for update to
    // read the span.
    hasher.update(bytes_of(text.substr(0, split)));
    hasher.update(bytes_of(text.substr(split)));
    EXPECT_EQ(hasher.finish(), whole) << "split at " << split;  // finish() starts over
  }
}

TEST(Digest, IncrementalByteByByteAndAfterMove) {
  // 56 bytes: the padding byte and 8-byte length no longer fit in the same block, so finishing
  // needs a second one.
  const Vector& v = known_vectors()[2];
  mm::Sha256 hasher;
  for (const char c : v.input) hasher.update(bytes_of(std::string_view(&c, 1)));
  mm::Sha256 moved = std::move(hasher);
  EXPECT_EQ(mm::hex_lower(moved.finish()), v.digest);
  // No input since the last finish(), so the digest is that of the empty message.
  EXPECT_EQ(mm::hex_lower(moved.finish()), known_vectors()[0].digest);
}

TEST(Digest, ThreadsHashIndependently) {
  // Sized before the threads start. Each thread writes its own element, so no lock is needed.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      for (int round = 0; round < 100; ++round) results[i] = mm::sha256_hex(known_vectors()[i].input);
    });
  }
  // Joining comes before the results are read; destroying a thread that is still joinable would
  // terminate the program.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], known_vectors()[i].digest);
}

}  // namespace
