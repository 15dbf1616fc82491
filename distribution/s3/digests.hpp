// The digests S3 requests carry: the payload's SHA-256 in hex for the
// signature (x-amz-content-sha256), and an MD5 in base64 for Content-MD5,
// which batch deletes must send.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "s3/s3_error.hpp"

namespace mirrowpine_manifest::tool::s3 {

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);
std::string md5_base64(std::string_view text);
// The MD5 in hex, as a store gives a single upload's ETag.
std::string md5_hex(std::string_view text);

// The SHA-256 of `length` bytes of the open file `fd` from `offset`.
Result<std::string> file_sha256_hex(int fd, std::uint64_t offset, std::uint64_t length);
// Their MD5 in hex, as a store gives the ETag of a single upload of them.
Result<std::string> file_md5_hex(int fd, std::uint64_t offset, std::uint64_t length);

// The SHA-256 in hex of the first `size` bytes of `fd`, and of each
// `part_bytes` of them in turn (the last part holds the rest), in one read.
struct PartDigests {
  std::string whole;
  std::vector<std::string> parts;
};
Result<PartDigests> file_part_sha256_hex(int fd, std::uint64_t size, std::uint64_t part_bytes);

}  // namespace mirrowpine_manifest::tool::s3
