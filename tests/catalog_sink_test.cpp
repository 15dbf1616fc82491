// Catalog output through sinks: where a failed write leaves the output, and
// real failures of the stream, descriptor and C-stream sinks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <streambuf>
#include <vector>

#include "catalog_fixtures.hpp"
#include "mirrowpine_manifest/catalog.hpp"
#include "mirrowpine_manifest/catalog_sink.hpp"

namespace mirrowpine_manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::encode;
using testing::example_catalog;

// Holds what it is given and fails its `fail_at`-th write (from 1).
struct FailingSink {
  explicit FailingSink(int fail_at) : fail_at(fail_at) {}
  int fail_at;
  int writes = 0;
  Bytes held;
  // The count rises before the comparison, so the failed attempt is counted too. Bytes of the
  // refused write are not added to `held`.
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) {
    if (++writes == fail_at) {
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    held.insert(held.end(), bytes.begin(), bytes.end());
    return {};
  }
};

TEST(CatalogSink, FirstFailedWriteEndsTheOutput) {
  const Bytes whole = encode(example_catalog(10));
  // Length kept when write 1, 2 or 3 fails. Ten entries encode to 247 bytes, so the lengths are 0,
  // 239 and 243: the last two writes carry four bytes apiece.
  const std::size_t held_after_failure[] = {0, whole.size() - 8, whole.size() - 4};
  for (int fail_at = 1; fail_at <= 3; ++fail_at) {
    FailingSink sink(fail_at);
    const auto result = example_catalog(10).write_to(sink);
    ASSERT_FALSE(result.has_value()) << fail_at;
    EXPECT_EQ(result.error(), std::errc::no_space_on_device);
    EXPECT_EQ(sink.writes, fail_at) << "no write after the failed one";
    EXPECT_EQ(sink.held, Bytes(whole.begin(), whole.begin() + held_after_failure[fail_at - 1]));
  }
}

// Rewinds first, because writing through the same descriptor left its offset at the end and a read
// from there would give nothing. A read error ends the loop like end of file, so the caller's
// comparison then sees short output.
Bytes read_all(int fd) {
  Bytes out;
  std::uint8_t chunk[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

TEST(OstreamSink, WritesTheCatalog) {
  std::ostringstream out;
  OstreamSink sink(out);
  ASSERT_TRUE(example_catalog(50).write_to(sink).has_value());
  // The iterator pair converts char to uint8_t modulo 256, which keeps byte values above 0x7F
  // intact where char is signed.
  const std::string text = out.str();
  EXPECT_EQ(Bytes(text.begin(), text.end()), encode(example_catalog(50)));
}

// A stream buffer that accepts nothing.
struct RefusingBuffer : std::streambuf {
  // Both output paths are closed: single characters reach overflow and blocks reach xsputn. A
  // block write that stores fewer characters than asked makes the stream set badbit.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(OstreamSink, FailuresAreValuesEvenWithExceptionsEnabled) {
  RefusingBuffer refusing;
  std::ostream quiet(&refusing);
  std::ostream throwing(&refusing);
  // With this mask, setting badbit throws std::ios_base::failure from inside the stream, and the
  // sink has to turn that into a returned error. The stream is still good here, so the call itself
  // does not throw.
  throwing.exceptions(std::ios::badbit | std::ios::failbit);
  std::ostringstream already_bad;
  already_bad.setstate(std::ios::badbit);
  for (std::ostream* stream : {&quiet, &throwing, static_cast<std::ostream*>(&already_bad)}) {
    OstreamSink sink(*stream);
    // Starts out holding success, so the check for an error below also proves that the assignment
    // took place.
    std::expected<void, std::error_code> result;
    EXPECT_NO_THROW(result = example_catalog(3).write_to(sink));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::io_errc::stream);
  }
}

TEST(FdSink, WritesTheCatalogToAFile) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  FdSink sink(::fileno(file));
  ASSERT_TRUE(example_catalog(100).write_to(sink).has_value());
  EXPECT_EQ(read_all(::fileno(file)), encode(example_catalog(100)));
  std::fclose(file);
}

TEST(FdSink, ReportsTheErrnoOfTheFailedWrite) {
  const int read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  FdSink sink(read_only);
  // The error is held as a value, so closing the descriptor before the assertions cannot disturb
  // it, even if close changes errno.
  const auto result = example_catalog(3).write_to(sink);
  ::close(read_only);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::error_code(EBADF, std::system_category()));

  const int full = ::open("/dev/full", O_WRONLY);
  // Skipping here rather than at the top lets the EBADF half run on systems without this device.
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  FdSink full_sink(full);
  const auto no_space = example_catalog(3).write_to(full_sink);
  ::close(full);
  ASSERT_FALSE(no_space.has_value());
  EXPECT_EQ(no_space.error(), std::error_code(ENOSPC, std::system_category()));
}

TEST(FileSink, WritesTheCatalogToACStream) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  FileSink sink(file);
  ASSERT_TRUE(example_catalog(100).write_to(sink).has_value());
  // read_all goes to the descriptor and would miss bytes still held in the C stream's buffer.
  std::fflush(file);
  EXPECT_EQ(read_all(::fileno(file)), encode(example_catalog(100)));
  std::fclose(file);
}

TEST(FileSink, ReportsAFailedWrite) {
  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  FileSink sink(read_only);
  const auto result = example_catalog(3).write_to(sink);
  std::fclose(read_only);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::error_code(EBADF, std::system_category()));

  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  // Has to precede other operations on the stream. The catalog takes 93 bytes, few enough to sit
  // in an ordinary buffer until fclose.
  std::setvbuf(full, nullptr, _IONBF, 0);  // so the failure shows at the write
  FileSink full_sink(full);
  const auto no_space = example_catalog(3).write_to(full_sink);
  std::fclose(full);
  ASSERT_FALSE(no_space.has_value());
  EXPECT_EQ(no_space.error(), std::error_code(ENOSPC, std::system_category()));
}

}  // namespace
}  // namespace mirrowpine_manifest
