// Running a profile's credential_process and reading what it prints.
#include "s3/credential_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// Turns a profile's command line into credentials by running it as a child process and parsing
// what it writes. run_credential_process takes the steps in order: shell_words splits the command,
// posix_spawnp starts it with its output on a pipe, read_bounded drains the pipe, waitpid collects
// the status, and credentials_in reads the JSON. A step that fails ends the run with a message
// from refused, so callers see one error kind, missing_credentials. The child gets the caller's
// environment through environ.
extern char** environ;

namespace mirrowpine_manifest::tool::s3 {

namespace {

// Words as a POSIX shell splits them: blanks separate, '...' and "..."
// quote, a backslash escapes the next character (outside '...').  Nothing
// is expanded.  None for an unterminated quote or a trailing backslash.
std::optional<std::vector<std::string>> shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string holds an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
      in_word = false;
      continue;
    }
    // Set before the quotes are looked at, so an empty pair still makes a word: a '' b gives three
    // words, the second empty.
    in_word = true;
    if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      word += text[i];
    } else if (c == '\'' || c == '"') {
      const std::size_t end = text.find(c, i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      for (std::size_t j = i + 1; j < end; ++j) {
        if (c == '"' && text[j] == '\\' && j + 1 < end) ++j;
        word += text[j];
      }
      // Leaves i on the closing quote for the loop to step past; what follows joins the same word,
      // so 'a'b gives ab.
      i = end;
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// `why` completes the sentence begun here, so callers pass a phrase such as "exited with status
// 3".
std::unexpected<Error> refused(std::string_view profile, const std::string& why) {
  return fail(ErrorKind::missing_credentials,
              "credential_process of profile \"" + std::string(profile) + "\" " + why);
}

// The process's standard output, read until it closes it, within the time
// and size bounds; the process is killed when it exceeds either.
struct Output {
  std::string bytes;
  // When set, the caller reports this and never parses `bytes`.
  std::optional<std::string> failure;
};

Output read_bounded(int fd, pid_t pid) {
  Output output;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(CREDENTIAL_PROCESS_SECONDS);
  char buffer[4096];
  for (;;) {
    // Recomputed each round, so output that trickles in cannot extend the deadline. Less than a
    // whole millisecond left counts as none, and poll is never given a negative timeout, which
    // would wait without end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      output.failure = "gave no answer within " + std::to_string(CREDENTIAL_PROCESS_SECONDS) + " s";
      break;
    }
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the check at the top reports it.
    if (polled <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return output;
    output.bytes.append(buffer, static_cast<std::size_t>(got));
    // Checked after the append, so 65536 bytes pass and 65537 do not; `bytes` may overshoot by
    // less than one buffer before the kill.
    if (output.bytes.size() > CREDENTIAL_PROCESS_BYTES) {
      output.failure = "printed more than " + std::to_string(CREDENTIAL_PROCESS_BYTES) + " bytes";
      break;
    }
  }
  ::kill(pid, SIGKILL);
  return output;
}

// The JSON document's credentials, or why it gives none.
Result<Credentials> credentials_in(const std::string& text, std::string_view profile) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return refused(profile, "printed no JSON object");
  }
  const auto text_member = [&](const char* name) -> std::optional<std::string> {
    const auto found = document.find(name);
    // A member of another type counts as absent.
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto version = document.find("Version");
  // The integer test comes first, so "1" as a string and 1.0 are both refused.
  if (version == document.end() || !version->is_number_integer() || *version != 1) {
    return refused(profile, "printed a document whose Version is not 1");
  }
  auto id = text_member("AccessKeyId");
  auto secret = text_member("SecretAccessKey");
  if (!id || !secret || id->empty() || secret->empty()) {
    return refused(profile, "printed no AccessKeyId and SecretAccessKey");
  }
  // The session token is optional; left empty, it makes Exchange::perform send no
  // x-amz-security-token header.
  return Credentials{*id, *secret, text_member("SessionToken").value_or("")};
}

}  // namespace

Result<Credentials> run_credential_process(std::string_view command, std::string_view profile) {
  auto words = shell_words(command);
  if (!words || words->empty()) return refused(profile, "is not a command line");
  std::vector<char*> argv;
  // These pointers lead into `words`, which must stay alive and unchanged until the spawn returns.
  for (std::string& word : *words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both original ends out of the new program; the copy that dup2 makes on
  // standard output does not inherit the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return refused(profile, std::string("could not be started: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A command that asks for input meets end of file at once instead of reading the caller's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  // Searches PATH for a bare program name, and returns its error number, which is why errno is not
  // consulted below.
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next, whatever the result: while it stayed open, the read
  // would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return refused(profile, "could not be started (" + (*words)[0] +
                                "): " + std::error_code(spawned, std::generic_category()).message());
  }
  Output output = read_bounded(pipe_fds[0], pid);
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaps the child, killed or not, so that no zombie remains; a signal to the caller only
  // restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Comes before the status, since a child killed for breaking a bound would otherwise be reported
  // as merely killed by a signal.
  if (output.failure) return refused(profile, *output.failure);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return refused(profile, WIFEXITED(status)
                                ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                : std::string("was killed by a signal"));
  }
  return credentials_in(output.bytes, profile);
}

}  // namespace mirrowpine_manifest::tool::s3
