// Starting and steering the misbehaving proxy in front of the store.
#include "store_proxy.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace store_test {

namespace fs = std::filesystem;
using test_servers::read_text;
using test_servers::write_text;

StoreProxy::StoreProxy(const std::string& upstream, const fs::path& work) : work_(work) {
  // Emptied first because the wait below takes the port file's mere existence as the sign of a
  // started proxy; one left by an earlier run would end it at once with an old port.
  fs::remove_all(work);
  fs::create_directories(work);
  // Written before the launch, so that the path passed as --rules already names a file.
  set_rules("{}");
  const fs::path port_file = work / "port";
  process_ = std::make_unique<test_servers::ChildProcess>(
      std::vector<std::string>{MIRROWPINE_PYTHON3, MIRROWPINE_STORE_PROXY, "--upstream", upstream,
                               "--port-file", port_file.string(), "--rules",
                               (work / "rules.json").string(), "--log",
                               (work / "requests.log").string(), "--max-seconds", "300"},
      work / "proxy.out");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(port_file)) {
    // A proxy that exits early ends the wait without using up the ten seconds; its captured output
    // goes into the exception.
    if (std::chrono::steady_clock::now() > deadline || !process_->running())
      throw std::runtime_error("the store proxy did not start: " + read_text(work / "proxy.out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(read_text(port_file)));
}

void StoreProxy::set_rules(const std::string& rules_json) {
  // The rename replaces the old rules in one step, so a reader opening rules.json gets either the
  // old set or the new one, never a half-written file.
  write_text(work_ / "rules.json.tmp", rules_json);
  fs::rename(work_ / "rules.json.tmp", work_ / "rules.json");
}

std::string StoreProxy::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> StoreProxy::log() const {
  return test_servers::read_lines(work_ / "requests.log");
}

}  // namespace store_test
