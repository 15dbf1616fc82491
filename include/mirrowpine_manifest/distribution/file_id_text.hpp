// File ids and shard keys as a person writes them on a command line or in a
// list of keys: "0x" (or "0X") and 1 to 8 hex digits in any case, such as
// 0x01000827 or 0x827.  Every call and option of the library that takes a
// file id as text reads it here; a program that takes file ids from its
// user can read them the same way, and quote FILE_ID_FORM when one is not
// of that form.
#pragma once

#include <cstdint>
#include <mirrowpine_manifest/shard_key.hpp>
#include <optional>
#include <string_view>

namespace mirrowpine_manifest::distribution {

inline constexpr std::string_view FILE_ID_FORM =
    "0x and 1 to 8 hex digits in any case, such as 0x01000827";

// The file id `text` stands for, or nothing when it is not of that form.
std::optional<std::uint32_t> read_file_id(std::string_view text);

// NAMESPACE:FILE_ID, split at the last colon (so a namespace may hold
// colons); nothing when there is no colon or the file id is not of the
// form above.
std::optional<ShardKey> read_shard_key(std::string_view text);

}  // namespace mirrowpine_manifest::distribution
