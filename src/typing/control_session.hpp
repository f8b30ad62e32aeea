#pragma once

// What one control connection decides, apart from its socket: a line starts a command on the
// keyboard, and the connection waits where the session says until the command's answer is known.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "device_service/device/input_signal.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "keys/layout.hpp"
#include "typing/control_protocol.hpp"
#include "typing/typed_keyboard.hpp"

namespace typing {

// A command whose next key the host has not taken for this long ends, what it did not type
// dropped; its own pace's pauses do not count, nor the time the host owes no key.
inline constexpr std::chrono::seconds max_host_stall{5};

// The answer line, its LF not included.
struct ControlAnswer {
  std::string line;
  std::size_t keys_typed = 0;  // keys the host took for this command
};
// Wait for the keyboard's typed signal to ring after `seen`, then ask progress(); ask it now and
// then anyway, so that a host that takes nothing is found out. `seen` was read before the keyboard
// was asked, so a command that ended meanwhile has rung past it.
struct AwaitTyping {
  device_service::InputSignal::Generation seen{};
};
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

// One per control connection, typing into one of the keyboards at a time. The time points are the
// connection's steady clock.
class ControlSession {
 public:
  // Starts on the first keyboard.
  explicit ControlSession(std::shared_ptr<const TypedKeyboards> keyboards, TypingDefaults defaults = {});
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;
  // A command still in progress is dropped where it stands, as by cancel().
  ~ControlSession();

  // A line without its CR LF.
  [[nodiscard]] ControlStep start(std::string_view line, std::chrono::steady_clock::time_point now);
  [[nodiscard]] ControlStep progress(std::chrono::steady_clock::time_point now);
  void resume(std::chrono::steady_clock::time_point now);
  // The client has gone: the command in progress is dropped, any key it has down still released,
  // and every key the connection holds let go. Returns where the command stood.
  device_service::TypingDone cancel() noexcept;
  // Whether the connection holds keys down (`down`) on its keyboard, as the host took them.
  [[nodiscard]] bool holds_keys() const;
  // Lets go of every key the connection holds, as when it has sent no command for too long.
  void let_go() noexcept;

  // The current keyboard's: a command waits on the signal of the keyboard it started on.
  [[nodiscard]] device_service::InputSignal& typed_signal() const noexcept { return *typed_signal_; }

 private:
  [[nodiscard]] device_service::LockedKeyboard& keyboard() const noexcept { return *current_->keyboard; }
  [[nodiscard]] std::string status_answer() const;
  // " keyboard=0-0-1 keyboards=0-0-0=HOLDER,0-0-1=none": the current keyboard and every holder.
  [[nodiscard]] std::string keyboards_status() const;
  [[nodiscard]] std::string choose_keyboard(std::string_view bus_id);
  void join_current();
  void wake_held_polls() noexcept;
  // Queues the command's keys, or a change of the keys held, and follows it to its answer.
  [[nodiscard]] ControlStep start_keys(const ControlCommand& command, std::chrono::steady_clock::time_point now);

  std::shared_ptr<const TypedKeyboards> keyboards_;
  const TypedKeyboard* current_;  // one of keyboards_
  std::shared_ptr<device_service::InputSignal> typed_signal_;
  std::shared_ptr<const keys::Layout> layout_;
  std::chrono::milliseconds pace_;
  std::optional<ExpectHost> expected_;  // none: whichever host holds the keyboard
  device_service::TypistId typist_ = 0;
  std::optional<device_service::TypingId> typing_;
  bool letting_go_ = false;  // the command in progress lets go of held keys: "ok" ends it
  // The host's takes when it last took a key, owed none or a pause ended, and when that was.
  std::optional<std::uint64_t> host_takes_;
  std::chrono::steady_clock::time_point host_moved_;
};

}  // namespace typing
