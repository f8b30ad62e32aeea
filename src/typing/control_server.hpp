#pragma once

// The control socket: a Unix domain stream socket on which local clients have the keyboard type.
// One coroutine per connection reads a line, has its session run the command and writes the answer.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "device_service/device/input_signal.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "typing/control_session.hpp"

namespace typing {

inline constexpr const char* control_variable = "TAPWICK_CONTROL";
// Control connections served at once; one more is told so and closed.
inline constexpr std::size_t max_control_connections = 8;

using ControlAcceptor = asio::local::stream_protocol::acceptor;

// Listens at the path, the socket file readable and writable by its owner and group only. A socket
// file nobody listens on is left from an earlier run and replaced; any other file is left alone,
// and the result says why the socket could not be made.
[[nodiscard]] std::expected<ControlAcceptor, std::string> open_control_socket(const asio::any_io_executor& executor,
                                                                             const std::string& path);

// Told, on the acceptor's executor, how many keys each command had typed.
using KeysTyped = std::function<void(std::size_t keys)>;

// A connection with no command under way that sends nothing for this long is told so and closed.
inline constexpr std::chrono::seconds default_idle_limit{60};

// Serves control connections for ever, all on the acceptor's executor, which must run one handler at
// a time. The input signal is the keyboard interface's; each connection starts with the defaults. A
// client that goes away cancels its command.
asio::awaitable<void> serve_control(ControlAcceptor acceptor, std::shared_ptr<device_service::LockedKeyboard> keyboard,
                                    std::shared_ptr<device_service::InputSignal> input, TypingDefaults defaults = {},
                                    KeysTyped keys_typed = {}, std::chrono::seconds idle_limit = default_idle_limit);

}  // namespace typing
