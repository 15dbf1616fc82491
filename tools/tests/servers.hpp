// Real HTTP servers for tests: nginx, and the fault-injecting server under
// servers/.  Each runs as a child of the test on 127.0.0.1, with its
// configuration, pid file and logs in a work folder of the build tree, and
// is stopped by its pid when the object goes away.  Starting throws
// std::runtime_error (with the server's own error output) when the server
// does not come up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test_servers {

// A child process, stopped by SIGTERM (then SIGKILL after a few seconds)
// and reaped when the object goes away.
class ChildProcess {
 public:
  // Starts `argv[0]` (looked up in PATH) with stdout and stderr to `output`.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the process to end: its exit status, or -1 when killed.
  int wait();
  void stop();

 private:
  pid_t pid_ = -1;
};

// nginx serving `root` on a free port of 127.0.0.1: one worker, keep-alive,
// sendfile, byte ranges; the access log records each request's connection
// number, so tests can count connections.  With `tls`, it serves https with
// HTTP/2 offered, under a self-signed certificate for 127.0.0.1 made by the
// openssl command.
class Nginx {
 public:
  Nginx(const std::filesystem::path& root, const std::filesystem::path& work, bool tls = false);

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT/" or "https://..."
  // The certificate to trust (PEM), with `tls`.
  std::filesystem::path certificate() const { return work_ / "cert.pem"; }
  // Access log lines: "CONNECTION REQUEST_NUMBER STATUS \"REQUEST\" \"RANGE\"".
  std::vector<std::string> access_log() const;

 private:
  std::filesystem::path work_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// nginx as a caching reverse proxy on a free port of 127.0.0.1, in front of
// `upstream` ("http://HOST:PORT"), as the README recommends one in front of
// a bucket: it keeps what the upstream's Cache-Control allows, for as long
// as it allows, and a request carrying Cache-Control or Pragma goes to the
// upstream (whose answer then replaces the kept copy).  The access log
// records each request's cache status.
class CachingProxy {
 public:
  CachingProxy(const std::string& upstream, const std::filesystem::path& work);

  std::string url() const;  // "http://127.0.0.1:PORT/"
  // Access log lines: "CACHE_STATUS \"REQUEST\" \"CACHE_CONTROL\"", the
  // status one of nginx's ("HIT", "MISS", "BYPASS", "EXPIRED", ...).
  std::vector<std::string> access_log() const;

 private:
  std::filesystem::path work_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// servers/fault_server.py serving `root`, misbehaving as `faults_json` says
// (a JSON object: path -> list of faults; see the script).  It exits on its
// own after `max_seconds` in any case.
class FaultServer {
 public:
  FaultServer(const std::filesystem::path& root, const std::filesystem::path& work,
              const std::string& faults_json, int max_seconds = 60);

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT/"
  // One JSON line per request:
  // {"t": ..., "path": ..., "range": ..., "cache": ..., "fault": ...},
  // and one per endless body once the client hung up: {..., "sent": BYTES}.
  std::vector<std::string> request_log() const;

 private:
  std::filesystem::path work_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A port of 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

std::vector<std::string> read_lines(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace test_servers
