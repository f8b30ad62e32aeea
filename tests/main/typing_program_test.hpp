#pragma once

// The program with its control socket, started by a test in a network namespace of its own, and
// tapwick-type against it: what the typing tests of the whole program share.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/needs_root.hpp"
#include "support/usbip_test_client.hpp"

namespace tapwick::testing {

class TypingProgramTest : public OwnNetworkTest {
 protected:
  static constexpr unsigned short usbip_port = 3240;

  void TearDown() override { std::filesystem::remove(socket_path); }

  // The program with its control socket, none of the settings from the test's own environment.
  [[nodiscard]] ChildOptions program(std::vector<std::string> environment) const {
    ChildOptions options;
    options.argv = {TAPWICK_BINARY};
    options.removed_environment = {"TAPWICK_LOG",    "TAPWICK_LOG_STYLE", "TAPWICK_WORKER_THREADS",
                                   "TAPWICK_CHORD",  "TAPWICK_PERIOD",    "TAPWICK_LAYOUT",
                                   "TAPWICK_PACE",   "TAPWICK_KEYBOARDS", "TAPWICK_HOSTS"};
    options.extra_environment = std::move(environment);
    options.extra_environment.push_back("TAPWICK_CONTROL=" + socket_path);
    return options;
  }

  [[nodiscard]] ChildOptions type(std::vector<std::string> arguments) const {
    ChildOptions options;
    options.argv = {TAPWICK_TYPE_BINARY, "--socket", socket_path};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    return options;
  }

  [[nodiscard]] static bool wait_for_socket(const std::string& path) {
    using namespace std::chrono_literals;
    for (int tries = 0; tries < 250; ++tries, std::this_thread::sleep_for(20ms)) {
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
    }
    return false;
  }

  // The reports the host's polls complete with, until it has `count` of them.
  [[nodiscard]] static std::vector<Bytes> reports(UsbIpTestClient& host, std::size_t count) {
    std::vector<Bytes> received;
    for (std::uint32_t seqnum = 1; received.size() < count; ++seqnum) {
      if (!host.send(submit_request(seqnum, direction_in, 1, 8, {}))) break;
      const auto reply = host.read_submit_reply();
      if (!reply || reply->status != 0) break;
      received.push_back(reply->data);
    }
    return received;
  }

  std::string socket_path = "/tmp/tapwick-typing-test-" + std::to_string(::getpid()) + ".sock";
};

}  // namespace tapwick::testing
