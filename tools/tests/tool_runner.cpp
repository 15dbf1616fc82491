// Spawning the tool with its output captured in files.
#include "tool_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tool_test {

namespace {

// The argument vector execve takes, pointing into `text`.
std::vector<char*> argv_of(std::vector<std::string>& text) {
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

ToolRun spawn_tool(const std::vector<std::string>& args,
                   std::optional<std::uint64_t> address_space_bytes, const Redirect& redirect) {
  const std::filesystem::path capture =
      std::filesystem::temp_directory_path() / ("tool_test_capture_" + std::to_string(::getpid()));
  const std::string out_path =
      redirect.out_path.empty() ? capture.string() + ".out" : redirect.out_path;
  const std::string err_path =
      redirect.err_path.empty() ? capture.string() + ".err" : redirect.err_path;
  std::vector<std::string> argv_text;
  if (address_space_bytes) {
    argv_text = {"/usr/bin/prlimit", "--as=" + std::to_string(*address_space_bytes), "--"};
  }
  argv_text.push_back(MIRROWPINE_MANIFEST_TOOL);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(argv_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (redirect.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, redirect.out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the tool");
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  ToolRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (redirect.out_path.empty() && redirect.out_fd < 0) {
    run.out = read_file(out_path);
    std::filesystem::remove(out_path);
  }
  if (redirect.err_path.empty()) {
    run.err = read_file(err_path);
    std::filesystem::remove(err_path);
  }
  return run;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& args,
                 std::optional<std::uint64_t> address_space_bytes) {
  return spawn_tool(args, address_space_bytes, {});
}

ToolRun run_tool(const std::vector<std::string>& args, const Redirect& redirect) {
  return spawn_tool(args, std::nullopt, redirect);
}

pid_t start_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{MIRROWPINE_MANIFEST_TOOL};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(argv_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the tool");
  return pid;
}

int wait_tool(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string json_number(const std::string& lines, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = lines.rfind(key);
  if (at == std::string::npos) return "(no " + name + ")";
  const std::size_t start = at + key.size();
  return lines.substr(start, lines.find_first_not_of("0123456789", start) - start);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string relative = entry.path().lexically_relative(folder).generic_string();
    if (relative.starts_with(".mirrowpine")) continue;  // the tool's state, not the distribution
    files[relative] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
  }
  return files;
}

}  // namespace tool_test
