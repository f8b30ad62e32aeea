// Drives the control protocol with no socket: arbitrary bytes become the acts of a few control
// connections (lines, looks after a ring, the end of a pause, going away), of a host (attaching,
// letting go, polls) and of the key loop (its chord) and the clock, against one keyboard. It checks
// what must hold whatever the order:
// - every answer is "ok", "ok N", the status line or "error ", and printable ASCII;
// - "ok N" is never more than the presses the host took since the command started;
// - a press (a report with a key down that the one before did not have) that follows a press keeps
//   every key of it down: a key is released before another is pressed, unless it is held;
// - a press reaches a host only while a command is under way or the chord waits;
// - once every connection has ended, no key is left down, held or not: at most the owed release,
//   then nothing.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "device_service/device/control_requests.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "support/chord.hpp"
#include "typing/control_session.hpp"

namespace typing {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t connections = 3;
// The command words a line starts with, so that the fuzzer reaches past the parser at once.
constexpr std::array<std::string_view, 8> words{"type ", "keys ", "down ", "up", "pace ", "expect ", "status", ""};

using Report = std::array<std::uint8_t, 8>;

// Whether `now` has a key or a modifier down that `before` had not.
bool adds_keys(const Report& before, const Report& now) {
  if ((now[0] & ~before[0]) != 0) return true;
  for (std::size_t slot = 2; slot < now.size(); ++slot) {
    if (now[slot] != 0 && std::find(before.begin() + 2, before.end(), now[slot]) == before.end()) return true;
  }
  return false;
}

bool printable(std::string_view line) {
  for (const char c : line) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

// "ok N": the keys a command typed.
bool is_count(std::string_view line) {
  if (!line.starts_with("ok ")) return false;
  const std::string_view count = line.substr(3);
  return !count.empty() && count.find_first_not_of("0123456789") == std::string_view::npos;
}

bool well_formed(const std::string& line) {
  if (line == "ok" || is_count(line)) return true;
  if (!line.starts_with("error ") && !line.starts_with("ok holder=")) return false;
  return printable(line);
}

struct Harness {
  std::shared_ptr<device_service::LockedKeyboard> keyboard = std::make_shared<device_service::LockedKeyboard>();
  device_service::VirtualDevice device = device_service::build_keyboard_device(keyboard).value();
  std::optional<device_service::AttachmentState> attachment;
  std::array<std::unique_ptr<ControlSession>, connections> sessions;
  std::array<std::optional<ControlStep>, connections> steps;  // the last step of a command under way
  std::array<std::size_t, connections> presses_at_start{};
  std::size_t presses = 0;
  Report last{};  // what the host last got
  bool last_pressed = false;
  std::chrono::steady_clock::time_point now;

  [[nodiscard]] bool under_way() const {
    return std::ranges::any_of(steps, [](const auto& step) { return step.has_value(); });
  }


  void take(std::size_t connection, ControlStep step) {
    if (const auto* answer = std::get_if<ControlAnswer>(&step)) {
      require(well_formed(answer->line));
      if (is_count(answer->line)) {
        require(std::stoull(answer->line.substr(3)) <= presses - presses_at_start[connection]);
      }
      steps[connection].reset();
    } else {
      steps[connection] = step;
    }
  }

  ControlSession& session(std::size_t connection) {
    auto& held = sessions[connection];
    if (!held) held = std::make_unique<ControlSession>(keyboard, device.interfaces().front().input_signal);
    return *held;
  }

  void send(std::size_t connection, std::string_view line) {
    if (steps[connection]) return;  // a connection reads its next line once the last is answered
    presses_at_start[connection] = presses;
    take(connection, session(connection).start(line, now));
  }

  void look(std::size_t connection) {
    if (!steps[connection]) return;
    if (std::holds_alternative<PauseTyping>(*steps[connection])) session(connection).resume(now);
    take(connection, session(connection).progress(now));
  }

  void poll() {
    if (!attachment) return;
    const bool chord_waits = !(*keyboard->lock())->pending_reports().empty();
    const auto& interface = device.interfaces().front();
    const auto answer = device_service::handle_interrupt_poll(*attachment, interface.endpoints.front(), interface, 8,
                                                              {}, device_service::PollAsk::first);
    require(answer.data.has_value());
    const device_service::Bytes& data = *answer.data;
    if (data.empty()) return;
    require(data.size() == 8);
    Report report{};
    std::copy(data.begin(), data.end(), report.begin());
    const bool press = adds_keys(last, report);
    if (press) {
      require(!last_pressed || !adds_keys(report, last));
      require(under_way() || (chord_waits && data == device_service::test_support::chord_bytes));
      ++presses;
    }
    last = report;
    last_pressed = press;
  }

  void end(std::size_t connection) {
    sessions[connection].reset();
    steps[connection].reset();
  }
};

void run(std::span<const std::uint8_t> input) {
  Harness harness;
  while (!input.empty()) {
    const std::uint8_t act = input.front();
    input = input.subspan(1);
    const std::size_t connection = (act >> 4) % connections;
    switch (act & 0x0F) {
      case 0:
        if (!harness.attachment) harness.attachment = device_service::start_attachment(harness.device);
        break;
      case 1:
        if (harness.attachment) device_service::end_attachment(harness.device);
        harness.attachment.reset();
        // What that host saw down went with it.
        harness.last = {};
        harness.last_pressed = false;
        break;
      case 2:
      case 3: {
        // A line: a command word the next byte picks, then the bytes up to the next LF.
        if (input.empty()) break;
        const std::string_view word = words[input.front() % words.size()];
        input = input.subspan(1);
        std::string line(word);
        while (!input.empty() && input.front() != '\n') {
          line.push_back(static_cast<char>(input.front()));
          input = input.subspan(1);
        }
        if (!input.empty()) input = input.subspan(1);
        harness.send(connection, line);
        break;
      }
      case 4:
        harness.look(connection);
        break;
      case 5:
        harness.end(connection);
        break;
      case 6:
        device_service::test_support::type_chord(*harness.keyboard, *harness.device.interfaces().front().input_signal);
        break;
      case 7:
        harness.now += std::chrono::seconds(act >> 4);
        break;
      default:
        for (int polls = 0; polls < (act & 0x07) + 1; ++polls) harness.poll();
        break;
    }
  }
  // Every connection ends; with the chord gone too, the host gets at most the release it is owed.
  for (std::size_t connection = 0; connection < connections; ++connection) harness.end(connection);
  (*harness.keyboard->lock())->queue_cycle({});
  if (!harness.attachment) harness.attachment = device_service::start_attachment(harness.device);
  harness.poll();
  harness.poll();
  require(harness.last == Report{});
}

}  // namespace
}  // namespace typing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  typing::run(std::span<const std::uint8_t>(data, size));
  return 0;
}
