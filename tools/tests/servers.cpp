// Starting and stopping the test servers.
#include "servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp below, so children
// inherit the environment as it is when they start, including variables a test has set by then.
extern char** environ;

namespace test_servers {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Asks by making a real connection on the loopback address; one that is refused simply gives
// false. The probing socket is closed in either case.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Waits up to ten seconds for `ready`; false when the process died first.
template <class Ready>
bool wait_until(ChildProcess& process, Ready ready) {
  // The steady clock keeps the limit unaffected by changes to the system time. Running out of time
  // returns false just as an early death does, so callers read the server's output to tell what
  // happened.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    // Ends the wait early when the server has exited, instead of polling for the full ten seconds.
    // This call also reaps the process.
    if (!process.running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Leaves key.pem and cert.pem in `work`, the names nginx_config refers to. The address is given as
// a subjectAltName because clients check an IP address against that entry, and -nodes leaves the
// key without a passphrase, which nginx would otherwise ask for.
void make_certificate(const fs::path& work) {
  ChildProcess openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                        (work / "key.pem").string(), "-out", (work / "cert.pem").string()},
                       work / "openssl.out");
  if (openssl.wait() != 0) {
    throw std::runtime_error("openssl made no certificate: " + read_text(work / "openssl.out"));
  }
}

// The configuration's start, up to the inside of its http block: the
// process, its files in `work`, the access log in `log_format`'s form.
void nginx_preamble(std::ostream& conf, const fs::path& work, const std::string& log_format) {
  // Started by root, nginx would switch its workers to an unprivileged user, who may not be able
  // to read the test's folders.
  if (::geteuid() == 0) conf << "user root;\n";
  // Without "daemon off" nginx would detach itself, and the process started here would exit at
  // once: wait_until would take that for a failure and stop() would have nothing to signal.
  conf << "daemon off;\nworker_processes 1;\n"
       << "pid " << (work / "nginx.pid").string() << ";\n"
       << "error_log " << (work / "error.log").string() << " warn;\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  log_format entries '" << log_format << "';\n"
       << "  access_log " << (work / "access.log").string() << " entries;\n";
  // The built-in defaults for these folders may not be writable for the test's user. nginx creates
  // the last level only, so `work`/temp has to exist before it starts; both constructors see to
  // that.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << temp << "_temp_path " << (work / "temp" / temp).string() << ";\n";
  }
}

std::string nginx_config(const fs::path& root, const fs::path& work, std::uint16_t port,
                         bool tls) {
  std::ostringstream conf;
  // The connection number and its request count let a test see whether connections were reused,
  // and the last field shows which ranges were asked for.
  nginx_preamble(conf, work,
                 "$connection $connection_requests $status \"$request\" \"$http_range\"");
  conf << "  default_type application/octet-stream;\n"
       << "  sendfile on;\n  tcp_nopush on;\n"
       << "  keepalive_requests 100000;\n  keepalive_timeout 60s;\n"
       << "  server {\n    listen 127.0.0.1:" << port << (tls ? " ssl http2" : "") << ";\n";
  if (tls) {
    conf << "    ssl_certificate " << (work / "cert.pem").string() << ";\n"
         << "    ssl_certificate_key " << (work / "key.pem").string() << ";\n";
  }
  // Made absolute because nginx would resolve a relative root against its own prefix, which
  // start_nginx sets to `work`.
  conf
       << "    root " << fs::absolute(root).string() << ";\n"
       << "  }\n}\n";
  return conf.str();
}

// A caching proxy's configuration: what the upstream's Cache-Control
// allows is kept, a request with Cache-Control or Pragma of its own goes to
// the upstream.
std::string caching_proxy_config(const std::string& upstream, const fs::path& work,
                                 std::uint16_t port) {
  std::ostringstream conf;
  // The cache status comes first on each line, so a test can tell a HIT from a MISS without
  // looking at the upstream.
  nginx_preamble(conf, work, "$upstream_cache_status \"$request\" \"$http_cache_control\"");
  conf << "  proxy_cache_path " << (work / "cache").string()
       << " levels=1:2 keys_zone=store:10m max_size=1g inactive=1h use_temp_path=off;\n"
       << "  server {\n    listen 127.0.0.1:" << port << ";\n"
       << "    location / {\n"
       << "      proxy_pass " << upstream << ";\n"
       << "      proxy_cache store;\n"
       << "      proxy_cache_bypass $http_cache_control $http_pragma;\n"
       << "    }\n  }\n}\n";
  return conf.str();
}

// Starts nginx in `work` with the configuration `config(port)` makes, on a
// free port: another process may take the port between the check and
// nginx's bind, so up to three ports are tried.
template <class Config>
std::unique_ptr<ChildProcess> start_nginx(const fs::path& work, std::uint16_t& port,
                                          Config config) {
  // `port` is an output: on return it holds the port of the try that worked. The configuration
  // contains the port and is therefore written anew each time, and a failed try's process is
  // stopped by its destructor before the next one starts.
  for (int tries = 0; tries < 3; ++tries) {
    port = free_port();
    write_text(work / "nginx.conf", config(port));
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"nginx", "-c", (work / "nginx.conf").string(), "-p",
                                 work.string(), "-e", (work / "error.log").string()},
        work / "nginx.out");
    if (wait_until(*process, [&] { return accepts_connections(port); })) return process;
  }
  // Both files are read because nginx may fail before or after it opens its error log; one that
  // does not exist adds nothing to the message.
  throw std::runtime_error("nginx did not start: " + read_text(work / "nginx.out") +
                           read_text(work / "error.log"));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& output) {
  // posix_spawnp takes pointers to mutable characters, hence the copy. The pointers refer into
  // `args`, which must not change from here until the call, and the null pointer marks the end of
  // the list.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added, so standard output already points to the file
  // here and both streams end up in it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int spawned =
      ::posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno, so anything but zero is
  // a failure.
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
}

// Ties the process's life to the object: a server ends with its owner, also when a test fails
// halfway.
ChildProcess::~ChildProcess() { stop(); }

// Blocks until the process ends and gives its exit code, or -1 if a signal ended it or there is
// nothing left to wait for. Clearing pid_ turns later calls to running() and stop() into no-ops.
int ChildProcess::wait() {
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Not a mere query: when the process has ended, this reaps it and drops its status. A wait() after
// a false result therefore returns -1, whatever the exit code was.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

// Asks politely first and allows five seconds for it. Going through running() means a process
// already reaped is never signalled, since its number may by then belong to another one.
void ChildProcess::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows it returns soon and
  // leaves no zombie.
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Binds with port 0, which the zeroed address holds, so that the kernel picks a free port, then
// reads the choice back. The socket is closed before returning, so the port is not reserved for
// the caller.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

Nginx::Nginx(const fs::path& root, const fs::path& work, bool tls) : work_(work), tls_(tls) {
  // Clears out an earlier server's logs, so access_log() tells of this one alone. It must precede
  // the certificate and the configuration, which are written into the same folder.
  fs::remove_all(work);
  fs::create_directories(work / "temp");
  if (tls) make_certificate(work);
  process_ = start_nginx(work, port_, [&](std::uint16_t port) {
    return nginx_config(root, work, port, tls);
  });
}

std::string Nginx::url() const {
  return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + "/";
}

std::vector<std::string> Nginx::access_log() const { return read_lines(work_ / "access.log"); }

CachingProxy::CachingProxy(const std::string& upstream, const fs::path& work) : work_(work) {
  fs::remove_all(work);
  fs::create_directories(work / "temp");
  process_ = start_nginx(work, port_, [&](std::uint16_t port) {
    return caching_proxy_config(upstream, work, port);
  });
}

std::string CachingProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<std::string> CachingProxy::access_log() const {
  return read_lines(work_ / "access.log");
}

// This server picks its own port and reports it in a file, so unlike nginx it needs no retries.
// Emptying `work` first matters here: a port file from an earlier run would look like a server
// that is ready.
FaultServer::FaultServer(const fs::path& root, const fs::path& work,
                         const std::string& faults_json, int max_seconds)
    : work_(work) {
  fs::remove_all(work);
  fs::create_directories(work);
  write_text(work / "faults.json", faults_json);
  const fs::path port_file = work / "port";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{MIRROWPINE_PYTHON3, MIRROWPINE_FAULT_SERVER, "--root", root.string(),
                               "--port-file", port_file.string(), "--faults",
                               (work / "faults.json").string(), "--log",
                               (work / "requests.log").string(), "--max-seconds",
                               std::to_string(max_seconds)},
      work / "server.out");
  if (!wait_until(*process_, [&] { return fs::exists(port_file); })) {
    throw std::runtime_error("the fault server did not start: " + read_text(work / "server.out"));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(read_text(port_file)));
}

std::string FaultServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<std::string> FaultServer::request_log() const {
  return read_lines(work_ / "requests.log");
}

// A file that does not exist gives an empty list, so a log can be asked for before its first
// entry.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what was there. The stream closes at the end of the statement, so the file is complete
// before the server that reads it is started.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace test_servers
