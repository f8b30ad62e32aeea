#pragma once

// The control socket: a Unix domain stream socket on which local clients have the keyboard type.
// One coroutine per connection reads a line, has its session run the command and writes the answer.
// Each connection types into one keyboard at a time, which it chooses by name.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "typing/control_session.hpp"
#include "typing/typed_keyboard.hpp"

namespace typing {

inline constexpr const char* control_variable = "TAPWICK_CONTROL";
// Control connections served at once: this many, or one for each keyboard where there are more, so
// that every keyboard can be typed into at once. One more is told so and closed.
inline constexpr std::size_t fewest_control_connections = 8;
[[nodiscard]] constexpr std::size_t control_connection_bound(std::size_t keyboards) noexcept {
  return std::max(fewest_control_connections, keyboards);
}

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
// a time. Each connection starts on the first keyboard, with the defaults. A client that goes away
// cancels its command.
asio::awaitable<void> serve_control(ControlAcceptor acceptor, std::shared_ptr<const TypedKeyboards> keyboards,
                                    TypingDefaults defaults = {}, KeysTyped keys_typed = {},
                                    std::chrono::seconds idle_limit = default_idle_limit);

}  // namespace typing
