// Credentials from a profile's credential_process: the command is split as a
// shell splits words (no shell runs it), run with no input, and its output
// read as the AWS tools define it: {"Version": 1, "AccessKeyId": ...,
// "SecretAccessKey": ..., "SessionToken": ...}.  The command gets
// CREDENTIAL_PROCESS_SECONDS to answer and CREDENTIAL_PROCESS_BYTES of
// output at most; its standard error is the caller's.
#pragma once

#include <string_view>

#include "s3/s3_error.hpp"
#include "s3/store_config.hpp"

namespace mirrowpine_manifest::tool::s3 {

inline constexpr int CREDENTIAL_PROCESS_SECONDS = 60;
inline constexpr std::size_t CREDENTIAL_PROCESS_BYTES = 64 * 1024;

// `profile` names the profile for messages.
Result<Credentials> run_credential_process(std::string_view command, std::string_view profile);

}  // namespace mirrowpine_manifest::tool::s3
