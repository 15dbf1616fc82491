// Running mirrowpine-manifest from a test, reading what it prints and
// working with the folders it reads and writes.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Set when the tool is built with AddressSanitizer, which cannot run under
// an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
#define TOOL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOOL_UNDER_ASAN 1
#endif
#endif

namespace tool_test {

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the tool with `args`, capturing its output; the test's environment
// (SOURCE_DATE_EPOCH included) is passed on.  A run still going after a
// minute is killed (exit_code 128 + SIGKILL), so a tool that blocks fails
// the test instead of hanging it.  With `address_space_bytes`,
// the tool runs under that limit of its address space (through prlimit).
ToolRun run_tool(const std::vector<std::string>& args,
                 std::optional<std::uint64_t> address_space_bytes = std::nullopt);

// Where the tool's standard output and error go instead of being captured:
// a path to open (such as /dev/full), or a descriptor to pass on.
struct Redirect {
  std::string out_path{};
  std::string err_path{};
  int out_fd = -1;
};

// run_tool with standard output or error sent elsewhere.
ToolRun run_tool(const std::vector<std::string>& args, const Redirect& redirect);

// Starts the tool with `args` in the background, its output discarded.
pid_t start_tool(const std::vector<std::string>& args);
// Waits for a tool started by start_tool: its exit code, or 128 + the signal
// that ended it.
int wait_tool(pid_t pid);

// The integer member `name` of the last JSON line in `lines` (what --json
// or --json-lines printed), or "(no NAME)" when no line has it.
std::string json_number(const std::string& lines, const std::string& name);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Every file under `folder`, hidden ones included but for the tool's state
// folder (.mirrowpine), by relative path.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

}  // namespace tool_test
