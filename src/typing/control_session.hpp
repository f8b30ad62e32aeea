#pragma once

// What one control connection decides, apart from its socket: a line starts a command on the
// keyboard, and the connection waits where the session says until the command's answer is known.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "device_service/device/input_signal.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "keys/layout.hpp"

namespace typing {

// The answer line, its LF not included.
struct ControlAnswer {
  std::string line;
  std::size_t keys_typed = 0;  // keys the host took for this command
};
// Wait for the keyboard's typed signal, then ask progress().
struct AwaitTyping {};
// Wait this long, then call resume().
struct PauseTyping {
  std::chrono::milliseconds pause;
};
using ControlStep = std::variant<ControlAnswer, AwaitTyping, PauseTyping>;

// What a connection types with until it asks for something else: the server's settings.
struct TypingDefaults {
  std::shared_ptr<const keys::Layout> layout;  // the US layout when none is given
  std::chrono::milliseconds pace{0};
};

// One per control connection. A connection reads the typed signal's generation before start() and
// progress(), and waits only if no ring came since, so a command that ends meanwhile is not missed.
class ControlSession {
 public:
  // The input signal is the keyboard interface's: rung when keys are queued, it wakes a held poll.
  ControlSession(std::shared_ptr<device_service::LockedKeyboard> keyboard,
                 std::shared_ptr<device_service::InputSignal> input, TypingDefaults defaults = {});
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;
  // A command still in progress is dropped where it stands.
  ~ControlSession();

  // A line without its LF.
  [[nodiscard]] ControlStep start(std::string_view line);
  [[nodiscard]] ControlStep progress();
  void resume();

  [[nodiscard]] device_service::InputSignal& typed_signal() const noexcept { return *typed_signal_; }

 private:
  std::shared_ptr<device_service::LockedKeyboard> keyboard_;
  std::shared_ptr<device_service::InputSignal> input_;
  std::shared_ptr<device_service::InputSignal> typed_signal_;
  std::shared_ptr<const keys::Layout> layout_;
  std::chrono::milliseconds pace_;
  std::optional<device_service::TypingId> typing_;
};

}  // namespace typing
