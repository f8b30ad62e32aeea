// Drives the control protocol with no socket: arbitrary bytes become the acts of a few control
// connections (lines, looks after a ring, the end of a pause, going away), of the hosts (attaching,
// letting go, polls) and of the key loop (its chord) and the clock, against three keyboards, which
// the connections choose among. It checks what must hold whatever the order:
// - every answer is "ok", "ok N", the status line or "error ", and printable ASCII;
// - "ok N" is never more than the presses the host of the connection's keyboard took since the
//   command started;
// - a press (a report with a key down that the one before did not have) that follows a press keeps
//   every key of it down: a key is released before another is pressed, unless it is held;
// - a press reaches a host only while a command is under way on its keyboard or its chord waits;
// - once every connection has ended, no key is left down on any keyboard, held or not: at most the
//   owed release, then nothing.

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
#include "typing/typed_keyboard.hpp"

namespace typing {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t connections = 3;
constexpr std::size_t keyboard_count = 3;
// The command words a line starts with, so that the fuzzer reaches past the parser at once; a
// keyboard's bus id needs only its last digit.
constexpr std::array<std::string_view, 9> words{"type ",   "keys ",  "down ",         "up", "pace ",
                                                "expect ", "status", "keyboard 0-0-", ""};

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

// One of the server's keyboards and what its host has seen.
struct Board {
  explicit Board(std::uint32_t index)
      : device(device_service::build_keyboard_device(keyboard, index).value()) {}

  std::shared_ptr<device_service::LockedKeyboard> keyboard = std::make_shared<device_service::LockedKeyboard>();
  device_service::VirtualDevice device;
  std::optional<device_service::AttachmentState> attachment;
  std::size_t presses = 0;
  Report last{};  // what the host last got
  bool last_pressed = false;
};

struct Harness {
  Harness() {
    auto typed = std::make_shared<TypedKeyboards>();
    for (std::uint32_t index = 0; index < boards.size(); ++index) {
      boards[index] = std::make_unique<Board>(index);
      typed->push_back({device_service::keyboard_bus_id(index), boards[index]->keyboard,
                        boards[index]->device.interfaces().front().input_signal});
    }
    keyboards = std::move(typed);
  }

  std::array<std::unique_ptr<Board>, keyboard_count> boards;
  std::shared_ptr<const TypedKeyboards> keyboards;
  std::array<std::unique_ptr<ControlSession>, connections> sessions;
  std::array<std::optional<ControlStep>, connections> steps;  // the last step of a command under way
  std::array<std::size_t, connections> board_of{};             // the keyboard each connection chose
  std::array<std::size_t, connections> presses_at_start{};
  std::chrono::steady_clock::time_point now;

  // Whether a command is under way on the keyboard.
  [[nodiscard]] bool under_way(std::size_t board) const {
    for (std::size_t connection = 0; connection < connections; ++connection) {
      if (steps[connection] && board_of[connection] == board) return true;
    }
    return false;
  }

  void take(std::size_t connection, ControlStep step) {
    if (const auto* answer = std::get_if<ControlAnswer>(&step)) {
      require(well_formed(answer->line));
      if (is_count(answer->line)) {
        const std::size_t presses = boards[board_of[connection]]->presses;
        require(std::stoull(answer->line.substr(3)) <= presses - presses_at_start[connection]);
      }
      steps[connection].reset();
    } else {
      steps[connection] = step;
    }
  }

  ControlSession& session(std::size_t connection) {
    auto& held = sessions[connection];
    if (!held) {
      held = std::make_unique<ControlSession>(keyboards);
      board_of[connection] = 0;
    }
    return *held;
  }

  void send(std::size_t connection, std::string_view line) {
    if (steps[connection]) return;  // a connection reads its next line once the last is answered
    ControlSession& typist = session(connection);
    presses_at_start[connection] = boards[board_of[connection]]->presses;
    const ControlStep step = typist.start(line, now);
    // A keyboard chosen is where the connection's next commands type.
    const auto* answer = std::get_if<ControlAnswer>(&step);
    if (answer != nullptr && answer->line == "ok" && line.starts_with("keyboard ")) {
      std::string_view bus_id = line.substr(9);
      if (bus_id.ends_with('\r')) bus_id.remove_suffix(1);
      const auto chosen = std::ranges::find(*keyboards, bus_id, &TypedKeyboard::bus_id);
      require(chosen != keyboards->end());
      board_of[connection] = static_cast<std::size_t>(chosen - keyboards->begin());
    }
    take(connection, step);
  }

  void look(std::size_t connection) {
    if (!steps[connection]) return;
    if (std::holds_alternative<PauseTyping>(*steps[connection])) session(connection).resume(now);
    take(connection, session(connection).progress(now));
  }

  void poll(std::size_t index) {
    Board& board = *boards[index];
    if (!board.attachment) return;
    const bool chord_waits = !(*board.keyboard->lock())->pending_reports().empty();
    const auto& interface = board.device.interfaces().front();
    const auto answer = device_service::handle_interrupt_poll(*board.attachment, interface.endpoints.front(),
                                                              interface, 8, {}, device_service::PollAsk::first);
    require(answer.data.has_value());
    const device_service::Bytes& data = *answer.data;
    if (data.empty()) return;
    require(data.size() == 8);
    Report report{};
    std::copy(data.begin(), data.end(), report.begin());
    const bool press = adds_keys(board.last, report);
    if (press) {
      require(!board.last_pressed || !adds_keys(report, board.last));
      require(under_way(index) || (chord_waits && data == device_service::test_support::chord_bytes));
      ++board.presses;
    }
    board.last = report;
    board.last_pressed = press;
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
    Board& board = *harness.boards[(act >> 4) % keyboard_count];
    switch (act & 0x0F) {
      case 0:
        if (!board.attachment) board.attachment = device_service::start_attachment(board.device);
        break;
      case 1:
        if (board.attachment) device_service::end_attachment(board.device);
        board.attachment.reset();
        // What that host saw down went with it.
        board.last = {};
        board.last_pressed = false;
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
        device_service::test_support::type_chord(*board.keyboard, *board.device.interfaces().front().input_signal);
        break;
      case 7:
        harness.now += std::chrono::seconds(act >> 4);
        break;
      default:
        for (int polls = 0; polls < (act & 0x07) + 1; ++polls) harness.poll((act >> 4) % keyboard_count);
        break;
    }
  }
  // Every connection ends; with the chords gone too, each host gets at most the release it is owed.
  for (std::size_t connection = 0; connection < connections; ++connection) harness.end(connection);
  for (std::size_t index = 0; index < keyboard_count; ++index) {
    Board& board = *harness.boards[index];
    (*board.keyboard->lock())->queue_cycle({});
    if (!board.attachment) board.attachment = device_service::start_attachment(board.device);
    harness.poll(index);
    harness.poll(index);
    require(board.last == Report{});
  }
}

}  // namespace
}  // namespace typing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  typing::run(std::span<const std::uint8_t>(data, size));
  return 0;
}
