#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/service/host_allow_list.hpp"
#include "main/key_chord.hpp"
#include "main/key_loop.hpp"
#include "main/keyboard_settings.hpp"
#include "typing/control_session.hpp"

namespace tapwick {

class Runtime;

inline constexpr unsigned short usbip_port = 3240;

// What the program fixes in code, or takes from the environment; tests run it on a loopback port
// of their own and type faster.
struct ProgramSettings {
  asio::ip::tcp::endpoint listen_address{asio::ip::address_v4::any(), usbip_port};
  std::chrono::milliseconds key_pause = key_event_pause;
  std::optional<device_service::KeyboardReport> chord = chord_report();  // none: no periodic chord
  std::optional<std::string> control_path;                                 // none: no control socket
  std::size_t keyboards = 1;                                               // bus ids 0-0-0, 0-0-1, ...
  std::optional<device_service::HostAllowList> hosts = std::nullopt;       // none: every host
  // What each control connection types with until it asks for another layout or pace.
  typing::TypingDefaults typing{.layout = nullptr, .pace = default_pace};
};

// The program's entry: prepares the process, installs the abort report, takes the chord, its
// period, the keyboards, the control socket and its layout and pace from the environment, builds
// the runtime and runs the main task on this thread; returns only if the main task's context runs out of work, which it never does but by
// an orderly stop that ends the process.
int run_program(const ProgramSettings& settings = {});

// The program's main task: brings the system up in order, then types the chord on every keyboard
// for ever.
asio::awaitable<void> main_task(Runtime& runtime, ProgramSettings settings = {});

// The completion of the main task. It never ends but by an exception, which is an orderly stop
// with the exception's text.
void main_task_ended(const std::exception_ptr& exception, Runtime& runtime);

}  // namespace tapwick
