// Runs the whole program in a child process per case, with operator new replaced by the test
// support's counter, and fails one allocation of the child's while a host attaches and types.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "main/program.hpp"
#include "support/allocation_counter.hpp"
#include "support/chord.hpp"
#include "support/usbip_test_client.hpp"

namespace tapwick {
namespace {

using namespace std::chrono_literals;
using testing::UsbIpTestClient;

constexpr auto key_pause = 100ms;
// Far more allocations than one attach and chord take; reaching it means the count never settles.
constexpr long max_failing_allocation = 400;

// A port of the loopback that nothing listens on now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Read from the system's socket table, so that finding out costs the child no allocation.
bool listening_on(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string wanted = fmt::format(":{:04X} 00000000:0000 0A", port);
  for (std::string line; std::getline(table, line);) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

std::string read_all(int fd) {
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count <= 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

// A host's session: the keyboard listed (once the last host has given it back), imported, and
// polled until the chord's press arrives. Empty when all of it happened in time, else what did not.
std::string attach_and_get_the_chord(std::uint16_t port, bool list_first) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  auto client = UsbIpTestClient::connect(port, 1s);
  if (!client) return "connect: " + client.error();
  if (list_first) {
    for (;;) {
      if (!client->send(testing::devlist_request())) return "send OP_REQ_DEVLIST";
      const auto list = client->read_devlist_reply();
      if (!list) return fmt::format("OP_REP_DEVLIST: {}", testing::to_string(list.error()));
      if (list->size() > 12) break;
      if (std::chrono::steady_clock::now() > deadline) return "the keyboard was never listed";
      std::this_thread::sleep_for(20ms);
    }
  }
  if (!client->send(testing::import_request("0-0-0"))) return "send OP_REQ_IMPORT";
  const auto imported = client->read_import_reply();
  if (!imported) return fmt::format("OP_REP_IMPORT: {}", testing::to_string(imported.error()));
  if (imported->size() <= 8) return "the import failed";
  for (std::uint32_t seqnum = 1; std::chrono::steady_clock::now() < deadline; ++seqnum) {
    if (!client->send(testing::submit_request(seqnum, testing::direction_in, 1, 8, {}))) return "send poll";
    const auto reply = client->read_submit_reply();
    if (!reply) return fmt::format("USBIP_RET_SUBMIT: {}", testing::to_string(reply.error()));
    if (reply->data == device_service::test_support::chord_bytes) return {};
  }
  return "no chord";
}

// A control client's session: one line sent, its answer read; empty when none came in time.
class ControlClient {
 public:
  explicit ControlClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  ~ControlClient() { ::close(fd_); }

  [[nodiscard]] bool send(std::string_view line) {
    const std::string whole = std::string(line) + "\n";
    return connected_ && ::write(fd_, whole.data(), whole.size()) == static_cast<ssize_t>(whole.size());
  }
  // Whether tapwick has answered or closed the connection.
  [[nodiscard]] bool spoke() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }
  [[nodiscard]] std::string answer(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return {};
      std::array<char, 256> chunk{};
      const ssize_t count = ::read(fd_, chunk.data(), chunk.size());
      if (count <= 0) return {};
      line.append(chunk.data(), static_cast<std::size_t>(count));
    }
    return line.substr(0, line.find('\n'));
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A host's session with typing: the keyboard imported, the letters typed through the control
// socket, and the host polling until every press has come, in order. Empty when all of it happened
// in time, else what did not.
std::string attach_and_get_the_text(std::uint16_t port, const std::string& control_path,
                                    std::string_view letters) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  auto client = UsbIpTestClient::connect(port, 1s);
  if (!client) return "connect: " + client.error();
  for (;;) {
    if (!client->send(testing::import_request("0-0-0"))) return "send OP_REQ_IMPORT";
    const auto imported = client->read_import_reply();
    if (!imported) return fmt::format("OP_REP_IMPORT: {}", testing::to_string(imported.error()));
    if (imported->size() > 8) break;
    // The host before may still be giving the keyboard back.
    if (std::chrono::steady_clock::now() > deadline) return "the import failed";
    std::this_thread::sleep_for(20ms);
  }
  ControlClient typist(control_path);
  if (!typist.send("type " + std::string(letters))) return "the control socket took no line";
  std::size_t pressed = 0;
  for (std::uint32_t seqnum = 1; pressed < letters.size(); ++seqnum) {
    // An answer before the last key (a refusal, a failed connection) ends the wait for keys.
    if (std::chrono::steady_clock::now() > deadline || typist.spoke()) {
      return fmt::format("{} of {} keys arrived, then '{}'", pressed, letters.size(), typist.answer(100ms));
    }
    if (!client->send(testing::submit_request(seqnum, testing::direction_in, 1, 8, {}))) return "send poll";
    const auto reply = client->read_submit_reply();
    if (!reply) return fmt::format("USBIP_RET_SUBMIT: {}", testing::to_string(reply.error()));
    if (reply->data.size() < 3 || reply->data[2] == 0 ||
        reply->data == device_service::test_support::chord_bytes) {
      continue;
    }
    if (reply->data[2] != 0x04 + (letters[pressed] - 'a'))
      return fmt::format("key {} arrived as {:#04x}", pressed, reply->data[2]);
    ++pressed;
  }
  // The answer follows the last key's release, which the next poll takes.
  if (!client->send(testing::submit_request(1000, testing::direction_in, 1, 8, {})) ||
      !client->read_submit_reply()) {
    return "the last key's release did not come";
  }
  const std::string answer = typist.answer(1s);
  if (answer != fmt::format("ok {}", letters.size())) return "answered '" + answer + "'";
  return {};
}

enum class Verdict {
  serving,
  aborted_with_line,
  stopped_with_line,
  listener_dead,
  keyboard_lost,
  typing_lost,
  silent_exit,
  other_exit
};

std::string_view name(Verdict verdict) {
  switch (verdict) {
    case Verdict::serving:
      return "serving";
    case Verdict::aborted_with_line:
      return "aborted with its line";
    case Verdict::stopped_with_line:
      return "a worker's orderly stop";
    case Verdict::listener_dead:
      return "listener dead";
    case Verdict::keyboard_lost:
      return "keyboard lost";
    case Verdict::typing_lost:
      return "typing lost";
    case Verdict::silent_exit:
      return "ended without a line";
    case Verdict::other_exit:
      return "ended otherwise";
  }
  return "?";
}

struct Outcome {
  Verdict verdict = Verdict::serving;
  bool reached = true;  // whether the failing allocation was asked for at all
  std::string err;
};

// The program with a thread of the test's beside it, started before the failure is armed, that
// arms it on request and later disarms it, saying whether it was reached. Neither costs an
// allocation.
[[noreturn]] void run_child(std::uint16_t port, const std::optional<std::string>& control_path, int control,
                            int report, int err) {
  ::dup2(err, STDERR_FILENO);
  const int null_device = ::open("/dev/null", O_WRONLY);
  ::dup2(null_device, STDOUT_FILENO);
  std::thread([control, report] {
    char command = 0;
    while (::read(control, &command, 1) == 1) {
      if (command == 'a') {
        long count = 0;
        if (::read(control, &count, sizeof count) != sizeof count) break;
        testing::fail_allocation_after(count);
      } else {
        command = testing::stop_failing_allocations() ? 'y' : 'n';
      }
      if (::write(report, &command, 1) != 1) break;
    }
  }).detach();
  run_program({.listen_address = {asio::ip::address_v4::loopback(), port},
               .key_pause = key_pause,
               .chord = chord_report(),
               .control_path = control_path,
               .typing = {.layout = nullptr, .pace = 0ms}});
  std::_Exit(0);
}

// With a control path, each host also has letters typed into it through the control socket.
Outcome run_case(long failing, const std::optional<std::string>& control_path = std::nullopt) {
  int control[2], report[2], err[2];
  if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const std::uint16_t port = free_port();
  const pid_t child = ::fork();
  if (child == 0) run_child(port, control_path, control[0], report[1], err[1]);
  ::close(control[0]);
  ::close(report[1]);
  ::close(err[1]);

  Outcome outcome;
  const auto up_by = std::chrono::steady_clock::now() + 5s;
  while (!listening_on(port) && std::chrono::steady_clock::now() < up_by) std::this_thread::sleep_for(2ms);
  while (control_path && ::access(control_path->c_str(), F_OK) != 0 &&
         std::chrono::steady_clock::now() < up_by) {
    std::this_thread::sleep_for(2ms);
  }
  char ack = 0;
  const long count = failing - 1;
  const bool armed = ::write(control[1], "a", 1) == 1 &&
                     ::write(control[1], &count, sizeof count) == sizeof count &&
                     ::read(report[0], &ack, 1) == 1;

  // The first host may lose its session to the fault; once its connection has been closed on
  // both sides the failure is disarmed, and the second host must be served.
  (void)(control_path ? attach_and_get_the_text(port, *control_path, "ab")
                      : attach_and_get_the_chord(port, false));
  std::this_thread::sleep_for(50ms);
  // A child that has ended by itself answers nothing: its failure was reached.
  char reached = 0;
  outcome.reached =
      !(::write(control[1], "r", 1) == 1 && ::read(report[0], &reached, 1) == 1 && reached == 'n');
  const std::string second = armed ? attach_and_get_the_chord(port, true) : "not armed";
  const std::string typed =
      armed && second.empty() && control_path ? attach_and_get_the_text(port, *control_path, "cd") : "";
  std::this_thread::sleep_for(20ms);  // a fault that ends the process a little later still counts

  const bool listener_up = listening_on(port);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  outcome.err = read_all(err[0]);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    if (!second.empty()) {
      outcome.verdict = listener_up ? Verdict::keyboard_lost : Verdict::listener_dead;
      outcome.err = "second host: " + second + "\n" + outcome.err;
    } else if (!typed.empty()) {
      outcome.verdict = Verdict::typing_lost;
      outcome.err = "second host's text: " + typed + "\n" + outcome.err;
    }
  } else if (outcome.err.find("tapwick: aborted: ") != std::string::npos && WIFSIGNALED(status)) {
    outcome.verdict = Verdict::aborted_with_line;
  } else if (outcome.err.find("tapwick: stopped: a worker thread failed: ") != std::string::npos &&
             WIFEXITED(status) && WEXITSTATUS(status) == 101) {
    // Asio lost the operation whose handler threw: the connection or the listener waiting on it
    // is gone, so the program stops in order.
    outcome.verdict = Verdict::stopped_with_line;
  } else if (outcome.err.find("lock was found broken") != std::string::npos) {
    outcome.verdict = Verdict::keyboard_lost;
  } else if (outcome.err.find("tapwick: ") == std::string::npos) {
    outcome.verdict = Verdict::silent_exit;
  } else {
    outcome.verdict = Verdict::other_exit;
  }
  ::close(control[1]);
  ::close(report[0]);
  ::close(err[0]);
  if (control_path) ::unlink(control_path->c_str());
  return outcome;
}

// Every allocation of one attach, from the accept to the chord, fails in turn, each in a fresh
// process: the program goes on serving the next host, or it ends saying why. A fault must never
// leave the listener closed, the keyboard unusable, or the process gone without a word.
void fail_each_allocation_in_turn(const std::optional<std::string>& control_path) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that has ended closes its pipes
  std::map<Verdict, std::vector<long>> verdicts;
  long failing = 1;
  for (; failing <= max_failing_allocation; ++failing) {
    const Outcome outcome = run_case(failing, control_path);
    if (!outcome.reached) {
      EXPECT_EQ(outcome.verdict, Verdict::serving) << "without a fault: " << outcome.err;
      break;
    }
    verdicts[outcome.verdict].push_back(failing);
    if (outcome.verdict != Verdict::serving && outcome.verdict != Verdict::aborted_with_line &&
        outcome.verdict != Verdict::stopped_with_line) {
      ADD_FAILURE() << "allocation " << failing << ": " << name(outcome.verdict) << "\n" << outcome.err;
    }
  }
  ASSERT_LE(failing, max_failing_allocation) << "the allocations never ran out";
  EXPECT_GT(failing, 10) << "the attach and the chord took almost no allocation: was the failure armed?";
  std::string summary = fmt::format("{} allocations failed in turn:", failing - 1);
  for (const auto& [verdict, points] : verdicts)
    summary += fmt::format(" {} {} ({});", name(verdict), points.size(), fmt::join(points, ", "));
  std::cout << summary << "\n";
}

TEST(FaultInjectionTest, EveryFailedAllocationIsContainedOrAnnounced) {
  fail_each_allocation_in_turn(std::nullopt);
}

// The same with a control client typing into each host: a fault leaves no typing lost or stuck,
// and the control socket still types for the next client.
TEST(FaultInjectionTest, EveryFailedAllocationWhileTypingIsContainedOrAnnounced) {
  fail_each_allocation_in_turn("/tmp/tapwick-fault-" + std::to_string(::getpid()) + ".sock");
}

}  // namespace
}  // namespace tapwick
