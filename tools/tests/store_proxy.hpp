// servers/store_proxy.py in front of the object store, for tests that need
// a store that misbehaves: requests held (a push that stalls past its
// lease) and listings given keys the store never held.  The rules are a
// JSON file (see the script), written again whenever a test changes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "servers.hpp"

namespace store_test {

class StoreProxy {
 public:
  // In front of `upstream` ("http://HOST:PORT"), with no rules yet.
  StoreProxy(const std::string& upstream, const std::filesystem::path& work);
  void set_rules(const std::string& rules_json);
  std::string endpoint() const;  // "http://127.0.0.1:PORT"
  // One JSON line per request forwarded, and one per stall as it begins.
  std::vector<std::string> log() const;

 private:
  std::filesystem::path work_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test_servers::ChildProcess> process_;
};

}  // namespace store_test
