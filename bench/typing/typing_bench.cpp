// Typing on request, measured as a host sees it: a host that has imported the keyboard polls it
// over loopback while tapwick-type has tapwick type. Three figures: the keys per second one long text
// arrives at, at full speed and at the server's default pace, and the time from tapwick-type
// starting to the host's poll completing with its key.
//
//   typing_bench --socket PATH --type-client PATH [--port 3240] [--smoke]
//   typing_bench --socket PATH --keyboards N [--port 3240] [--smoke]
//
// The server must run with TAPWICK_CONTROL=PATH and TAPWICK_CHORD=none, so that every report with a
// key down is a typed one. With --keyboards it measures typing into N keyboards at once instead
// (typing/lab_typing.hpp). Exits 1 when a text arrives incomplete or out of order, or tapwick-type
// fails; never because of a timing.

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "load/latency_summary.hpp"
#include "load/lockstep_client.hpp"
#include "load/reply_checks.hpp"
#include "typing/lab_typing.hpp"
#include "typing/polling_host.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using typing_bench::PollingHost;
using typing_bench::usage_of;
using usbip_load::BlockingConnection;
using usbip_load::Bytes;

// Runs tapwick-type with the arguments; its exit status, or -1 when it could not be started.
class TypeClient {
 public:
  TypeClient(const std::string& program, const std::string& socket, const std::string& text,
             std::optional<std::string> delay = std::nullopt) {
    std::vector<std::string> arguments{program, "--socket", socket};
    if (delay) arguments.insert(arguments.end(), {"--delay", *delay});
    arguments.push_back(text);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  int wait() {
    if (pid_ < 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

struct Options {
  std::string socket;
  std::string type_client;
  std::size_t keyboards = 0;  // several keyboards at once, when not 0
  std::uint16_t port = 3240;
  bool smoke = false;
};

// Keys a second the server's default pace of 10 ms between keys allows.
constexpr double paced_rate = 100;

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      options.smoke = true;
    } else if (i + 1 < argc && argument == "--socket") {
      options.socket = argv[++i];
    } else if (i + 1 < argc && argument == "--type-client") {
      options.type_client = argv[++i];
    } else if (i + 1 < argc && argument == "--keyboards") {
      options.keyboards = std::strtoul(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && argument == "--port") {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else {
      return std::nullopt;
    }
  }
  if (options.socket.empty() || (options.type_client.empty() && options.keyboards == 0) ||
      options.keyboards > usbip_load::most_keyboards) {
    return std::nullopt;
  }
  return options;
}

// One long text: at full speed (`--delay 0`), as fast as the host takes it; else at the server's
// default pace, which bounds the rate at one key per pace.
bool measure_rate(PollingHost& host, const Options& options, bool full_speed) {
  const std::size_t length = options.smoke ? 100 : full_speed ? 4000 : 500;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
  host.forget_keys();
  TypeClient typist(options.type_client, options.socket, text,
                    full_speed ? std::optional<std::string>("0") : std::nullopt);
  const auto keys = host.wait_for(length, 60s);
  const int status = typist.wait();
  if (status != 0 || keys.size() != length) {
    fmt::print("typing rate: FAILED: {} of {} keys arrived, tapwick-type ended with {} {}\n", keys.size(),
               length, status, host.failure());
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (keys[i].usage != usage_of(text[i]) || keys[i].modifiers != 0) {
      fmt::print("typing rate: FAILED: key {} arrived as usage {:#04x}, not {:#04x}\n", i, keys[i].usage,
                 usage_of(text[i]));
      return false;
    }
  }
  const double seconds = std::chrono::duration<double>(keys.back().arrived - keys.front().arrived).count();
  const double rate = static_cast<double>(length - 1) / seconds;
  if (full_speed) {
    fmt::print(
        "typing rate, --delay 0: {} keys in {:.3f} s from the first key to the last: {:.0f} keys/s "
        "(goal >= 2000; a full-speed USB keyboard polled every ms: 500)\n",
        length, seconds, rate);
  } else {
    fmt::print(
        "typing rate, the default pace: {} keys in {:.3f} s: {:.1f} keys/s, {:.1f} % of the {:.0f} keys/s the "
        "pace allows (goal >= 95 %)\n",
        length, seconds, rate, 100 * rate / paced_rate, paced_rate);
  }
  return true;
}

// One key at a time: from tapwick-type starting to the host's poll completing with the key.
bool measure_latency(PollingHost& host, const Options& options) {
  const int runs = options.smoke ? 10 : 300;
  std::vector<std::uint32_t> latencies_ns;
  for (int run = 0; run < runs; ++run) {
    host.forget_keys();
    const Clock::time_point start = Clock::now();
    TypeClient typist(options.type_client, options.socket, "a");
    const auto keys = host.wait_for(1, 10s);
    const int status = typist.wait();
    if (status != 0 || keys.size() != 1 || keys.front().usage != usage_of('a')) {
      fmt::print("latency: FAILED in run {}: {} keys arrived, tapwick-type ended with {} {}\n", run,
                 keys.size(), status, host.failure());
      return false;
    }
    latencies_ns.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(keys.front().arrived - start).count()));
  }
  const auto summary = usbip_load::summarise_latencies(latencies_ns);
  fmt::print(
      "latency from tapwick-type starting to the poll completing with its key: median {:.2f} ms, "
      "p99 {:.2f} ms over {} runs (goal: median < 2 ms)\n",
      summary.p50_us / 1000, summary.p99_us / 1000, runs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    fmt::print(stderr,
               "usage: typing_bench --socket PATH (--type-client PATH | --keyboards 1..{}) [--port N] "
               "[--smoke]\n",
               usbip_load::most_keyboards);
    return 2;
  }
  if (options->keyboards > 0) {
    const bool typed =
        typing_bench::measure_lab_typing(options->socket, options->port, options->keyboards, options->smoke);
    return typed ? 0 : 1;
  }
  auto connection = BlockingConnection::open(options->port, 5s);
  if (!connection) {
    fmt::print("typing: FAILED: {}\n", connection.error());
    return 1;
  }
  Bytes reply;
  const std::string failure = connection->exchange(usbip_load::import_request(usbip_load::keyboard_bus_id),
                                                   usbip_load::frame_import_reply, reply);
  if (!failure.empty() || !usbip_load::check_import_reply(reply).empty()) {
    fmt::print("typing: FAILED: the keyboard could not be imported: {}{}\n", failure,
               usbip_load::check_import_reply(reply));
    return 1;
  }
  PollingHost host(std::move(*connection));
  const bool rate = measure_rate(host, *options, true) && measure_rate(host, *options, false);
  const bool latency = rate && measure_latency(host, *options);
  return rate && latency ? 0 : 1;
}
