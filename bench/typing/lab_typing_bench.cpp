// Typing into several keyboards at once, measured as their hosts see it: host K imports keyboard
// 0-0-K and polls it over loopback, and a control client of its own has tapwick type into it, all
// at the same time. The keys a second all hosts receive together, against one keyboard's rate
// typed alone in the same run.
//
//   lab_typing_bench --socket PATH --keyboards N [--port 3240] [--smoke]
//
// The server must offer at least N keyboards and run with TAPWICK_CONTROL=PATH and
// TAPWICK_CHORD=none, so that every report with a key down is a typed one. Each host's connection
// is opened from a thread on a processor of its own, as hosts on a network arrive through
// different receive queues. Exits 1 when a text arrives incomplete, out of order or at another
// host, or tapwick refuses a command; never because of a timing.

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load/lockstep_client.hpp"
#include "load/reply_checks.hpp"
#include "typing/control_client.hpp"
#include "typing/polling_host.hpp"

namespace {

using namespace std::chrono_literals;
using typing_bench::ControlClient;
using typing_bench::PollingHost;
using Clock = PollingHost::Clock;

struct Options {
  std::string socket;
  std::size_t keyboards = 0;
  std::uint16_t port = 3240;
  bool smoke = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      options.smoke = true;
    } else if (i + 1 < argc && argument == "--socket") {
      options.socket = argv[++i];
    } else if (i + 1 < argc && argument == "--keyboards") {
      options.keyboards = std::strtoul(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && argument == "--port") {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else {
      return std::nullopt;
    }
  }
  if (options.socket.empty() || options.keyboards == 0 || options.keyboards > usbip_load::most_keyboards)
    return std::nullopt;
  return options;
}

// The processors this process may run on, in order.
std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> processors;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int processor = 0; processor < CPU_SETSIZE; ++processor)
      if (CPU_ISSET(processor, &set)) processors.push_back(processor);
  }
  return processors;
}

// Imports keyboard `index` on a connection opened from `processor`.
std::expected<usbip_load::BlockingConnection, std::string> attach_from(std::uint16_t port, std::size_t index,
                                                                       std::optional<int> processor) {
  std::optional<std::expected<usbip_load::BlockingConnection, std::string>> attached;
  std::thread([&] {
    if (processor) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(*processor, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    attached.emplace(usbip_load::open_attached(port, usbip_load::lab_bus_id(index)));
  }).join();
  return std::move(*attached);
}

// The letters keyboard `index` is to type: the alphabet from its own letter on, so that a key
// typed into the wrong keyboard shows.
std::string text_for(std::size_t index, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + (index + i) % 26));
  return text;
}

// Empty when every key of `text` arrived, in order, with no modifier; else what went wrong.
std::string check_keys(const std::vector<PollingHost::Key>& keys, const std::string& text) {
  if (keys.size() != text.size()) return fmt::format("{} of {} keys arrived", keys.size(), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (keys[i].usage != typing_bench::usage_of(text[i]) || keys[i].modifiers != 0)
      return fmt::format("key {} arrived as usage {:#04x}, not {:#04x}", i, keys[i].usage,
                         typing_bench::usage_of(text[i]));
  }
  return {};
}

struct Lab {
  std::vector<std::unique_ptr<PollingHost>> hosts;
  std::vector<ControlClient> typists;
};

// Every host attached and every control client choosing its keyboard, at full speed.
std::expected<Lab, std::string> set_up(const Options& options) {
  Lab lab;
  const std::vector<int> processors = allowed_processors();
  for (std::size_t index = 0; index < options.keyboards; ++index) {
    const std::optional<int> processor =
        processors.empty() ? std::nullopt : std::optional(processors[index % processors.size()]);
    auto connection = attach_from(options.port, index, processor);
    if (!connection) return std::unexpected(fmt::format("host {}: {}", index, connection.error()));
    lab.hosts.push_back(std::make_unique<PollingHost>(std::move(*connection)));
  }
  for (std::size_t index = 0; index < options.keyboards; ++index) {
    auto typist = ControlClient::open(options.socket);
    if (!typist) return std::unexpected(typist.error());
    for (const std::string& command : {"keyboard " + usbip_load::lab_bus_id(index), std::string("pace 0")}) {
      auto answer = typist->ask(command);
      if (!answer) return std::unexpected(answer.error());
      if (*answer != "ok") return std::unexpected(fmt::format("`{}` was answered `{}`", command, *answer));
    }
    lab.typists.push_back(std::move(*typist));
  }
  return lab;
}

struct Arrivals {
  Clock::time_point first = Clock::time_point::max();
  Clock::time_point last = Clock::time_point::min();
  std::string failure;
};

// Types each keyboard's text from its own control client, all at once, into the first
// `keyboards` keyboards; when the keys arrived at the hosts.
Arrivals type_at_once(Lab& lab, std::size_t keyboards, std::size_t length) {
  Arrivals arrivals;
  std::vector<std::string> failures(keyboards);
  for (std::size_t index = 0; index < keyboards; ++index) lab.hosts[index]->forget_keys();
  std::barrier start(static_cast<std::ptrdiff_t>(keyboards));
  std::vector<std::thread> typists;
  for (std::size_t index = 0; index < keyboards; ++index) {
    typists.emplace_back([&, index] {
      const std::string text = text_for(index, length);
      start.arrive_and_wait();
      const auto answer = lab.typists[index].ask("type " + text);
      if (!answer) {
        failures[index] = answer.error();
      } else if (*answer != fmt::format("ok {}", length)) {
        failures[index] = fmt::format("the text was answered `{}`", *answer);
      }
    });
  }
  for (std::thread& typist : typists) typist.join();
  for (std::size_t index = 0; index < keyboards && arrivals.failure.empty(); ++index) {
    const auto keys = lab.hosts[index]->wait_for(length, 60s);
    std::string wrong = failures[index].empty() ? check_keys(keys, text_for(index, length)) : failures[index];
    if (!wrong.empty()) {
      arrivals.failure = fmt::format("keyboard {}: {} {}", usbip_load::lab_bus_id(index), wrong,
                                     lab.hosts[index]->failure());
      break;
    }
    arrivals.first = std::min(arrivals.first, keys.front().arrived);
    arrivals.last = std::max(arrivals.last, keys.back().arrived);
  }
  return arrivals;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: lab_typing_bench --socket PATH --keyboards 1..{} [--port N] [--smoke]\n",
               usbip_load::most_keyboards);
    return 2;
  }
  auto lab = set_up(*options);
  if (!lab) {
    fmt::print("typing into {} keyboards: FAILED: {}\n", options->keyboards, lab.error());
    return 1;
  }
  const std::size_t length = options->smoke ? 100 : 4000;
  const Arrivals alone = type_at_once(*lab, 1, length);
  const Arrivals together = alone.failure.empty() ? type_at_once(*lab, options->keyboards, length) : alone;
  if (!together.failure.empty()) {
    fmt::print("typing into {} keyboards: FAILED: {}\n", options->keyboards, together.failure);
    return 1;
  }
  const double alone_seconds = std::chrono::duration<double>(alone.last - alone.first).count();
  const double alone_rate = static_cast<double>(length - 1) / alone_seconds;
  const double seconds = std::chrono::duration<double>(together.last - together.first).count();
  const double rate = static_cast<double>(options->keyboards * length - 1) / seconds;
  fmt::print("typing into one keyboard alone, pace 0: {} keys in {:.3f} s: {:.0f} keys/s\n", length,
             alone_seconds, alone_rate);
  fmt::print(
      "typing into {} keyboards at once, each from its own control client: {} x {} keys in {:.3f} s: "
      "{:.0f} keys/s all hosts together, {:.2f} x one keyboard alone (goal >= 4 with 8 worker threads)\n",
      options->keyboards, options->keyboards, length, seconds, rate, rate / alone_rate);
  return 0;
}
