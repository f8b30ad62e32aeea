#include "typing/lab_typing.hpp"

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

namespace typing_bench {

namespace {

using namespace std::chrono_literals;
using Clock = PollingHost::Clock;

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
    if (keys[i].usage != usage_of(text[i]) || keys[i].modifiers != 0)
      return fmt::format("key {} arrived as usage {:#04x}, not {:#04x}", i, keys[i].usage, usage_of(text[i]));
  }
  return {};
}

struct Lab {
  std::vector<std::unique_ptr<PollingHost>> hosts;
  std::vector<ControlClient> typists;
};

// Every host attached and every control client choosing its keyboard, at full speed.
std::expected<Lab, std::string> set_up(const std::string& socket, std::uint16_t port, std::size_t keyboards) {
  Lab lab;
  const std::vector<int> processors = allowed_processors();
  for (std::size_t index = 0; index < keyboards; ++index) {
    const std::optional<int> processor =
        processors.empty() ? std::nullopt : std::optional(processors[index % processors.size()]);
    auto connection = attach_from(port, index, processor);
    if (!connection) return std::unexpected(fmt::format("host {}: {}", index, connection.error()));
    lab.hosts.push_back(std::make_unique<PollingHost>(std::move(*connection)));
  }
  for (std::size_t index = 0; index < keyboards; ++index) {
    auto typist = ControlClient::open(socket);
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

bool measure_lab_typing(const std::string& socket, std::uint16_t port, std::size_t keyboards, bool smoke) {
  auto lab = set_up(socket, port, keyboards);
  if (!lab) {
    fmt::print("typing into {} keyboards: FAILED: {}\n", keyboards, lab.error());
    return false;
  }
  const std::size_t length = smoke ? 100 : 4000;
  // One keyboard alone before and after all of them at once: the faster of the two is the one
  // keyboard's rate, so that a slow first command does not flatter the ratio.
  const Arrivals before = type_at_once(*lab, 1, length);
  const Arrivals together = before.failure.empty() ? type_at_once(*lab, keyboards, length) : before;
  const Arrivals after = together.failure.empty() ? type_at_once(*lab, 1, length) : together;
  if (!after.failure.empty()) {
    fmt::print("typing into {} keyboards: FAILED: {}\n", keyboards, after.failure);
    return false;
  }
  const auto seconds_of = [](const Arrivals& arrivals) {
    return std::chrono::duration<double>(arrivals.last - arrivals.first).count();
  };
  const double alone_rate = static_cast<double>(length - 1) / std::min(seconds_of(before), seconds_of(after));
  const double rate = static_cast<double>(keyboards * length - 1) / seconds_of(together);
  fmt::print(
      "typing into one keyboard alone, pace 0: {} keys in {:.3f} s before and {:.3f} s after: {:.0f} "
      "keys/s\n",
      length, seconds_of(before), seconds_of(after), alone_rate);
  fmt::print(
      "typing into {} keyboards at once, each from its own control client: {} x {} keys in {:.3f} s: "
      "{:.0f} keys/s all hosts together, {:.2f} x one keyboard alone (goal >= 4 with 8 worker threads)\n",
      keyboards, keyboards, length, seconds_of(together), rate, rate / alone_rate);
  return true;
}

}  // namespace typing_bench
