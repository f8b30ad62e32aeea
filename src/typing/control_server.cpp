#include "typing/control_server.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "console_log/log.hpp"
#include "typing/control_protocol.hpp"
#include "typing/control_session.hpp"
#include "typing/signal_wait.hpp"

namespace typing {

using asio::local::stream_protocol;

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view target = "tapwick";
// An accept that fails for want of resources is not tried again at once.
constexpr std::chrono::milliseconds accept_failure_pause{100};

std::expected<void, std::string> clear_stale_socket(const asio::any_io_executor& executor, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return {};
  if (!fs::is_socket(status)) return std::unexpected(std::string("a file that is not a socket is in the way"));
  stream_protocol::socket probe(executor);
  probe.connect(stream_protocol::endpoint(path), error);
  if (!error) return std::unexpected(std::string("another program listens on it"));
  if (!fs::remove(path, error) && error) {
    return std::unexpected(fmt::format("the socket left by an earlier run cannot be removed: {}", error.message()));
  }
  return {};
}

std::expected<void, std::error_code> bind_owner_and_group_only(ControlAcceptor& acceptor, const std::string& path) {
  std::error_code error;
#ifndef _WIN32
  // The file is made with no access for others at all, rather than narrowed after it is made.
  const mode_t earlier = ::umask(0117);
  acceptor.bind(stream_protocol::endpoint(path), error);
  ::umask(earlier);
  if (!error && ::chmod(path.c_str(), 0660) != 0) error = std::error_code(errno, std::generic_category());
#else
  acceptor.bind(stream_protocol::endpoint(path), error);
#endif
  if (error) return std::unexpected(error);
  return {};
}

asio::awaitable<bool> write_line(stream_protocol::socket& socket, std::string line) {
  line.push_back('\n');
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(line), as_result);
  co_return !error;
}

// Runs the line's command to its answer.
asio::awaitable<ControlAnswer> answer(ControlSession& session, SignalWait& wait, asio::steady_timer& pause,
                                    std::string_view line) {
  device_service::InputSignal& typed = session.typed_signal();
  auto seen = typed.generation();
  ControlStep step = session.start(line);
  for (;;) {
    if (auto* done = std::get_if<ControlAnswer>(&step)) co_return std::move(*done);
    if (const auto* paced = std::get_if<PauseTyping>(&step)) {
      pause.expires_after(paced->pause);
      co_await pause.async_wait(as_result);
      session.resume();
    } else {
      co_await wait.wait(typed, seen);
    }
    seen = typed.generation();
    step = session.progress();
  }
}

asio::awaitable<void> serve_connection(stream_protocol::socket socket, ControlSession& session,
                                       const KeysTyped& keys_typed) {
  SignalWait wait(socket.get_executor());
  asio::steady_timer pause(socket.get_executor());
  std::string buffer;
  std::array<char, 1024> chunk{};
  for (;;) {
    const std::size_t end = buffer.find('\n');
    if (end == std::string::npos && buffer.size() <= max_line_length) {
      auto [error, read] = co_await socket.async_read_some(asio::buffer(chunk), as_result);
      if (error) co_return;
      buffer.append(chunk.data(), read);
      continue;
    }
    // A line that does not end in time cannot be told from the next one: the connection ends.
    if (end == std::string::npos || end > max_line_length) {
      co_await write_line(socket, line_too_long_answer());
      co_return;
    }
    ControlAnswer reply = co_await answer(session, wait, pause, std::string_view(buffer).substr(0, end));
    buffer.erase(0, end + 1);
    if (reply.keys_typed > 0 && keys_typed) keys_typed(reply.keys_typed);
    if (!co_await write_line(socket, std::move(reply.line))) co_return;
  }
}

asio::awaitable<void> run_connection(stream_protocol::socket socket, std::shared_ptr<std::size_t> open,
                                     KeysTyped keys_typed, std::shared_ptr<device_service::LockedKeyboard> keyboard,
                                     std::shared_ptr<device_service::InputSignal> input, TypingDefaults defaults) {
  try {
    if (*open >= max_control_connections) {
      co_await write_line(socket, error_answer(fmt::format("too many control connections: at most {}",
                                                           max_control_connections)));
      co_return;
    }
    ++*open;
    struct Count {
      std::size_t& open;
      ~Count() { --open; }
    } count{*open};
    ControlSession session(std::move(keyboard), std::move(input), std::move(defaults));
    co_await serve_connection(std::move(socket), session, keys_typed);
  } catch (const std::exception& error) {
    // Out of memory, most likely: this connection ends, and what it was typing is dropped.
    console_log::log_warn(target, "A control connection failed: {}", error.what());
  }
}

}  // namespace

std::expected<ControlAcceptor, std::string> open_control_socket(const asio::any_io_executor& executor,
                                                               const std::string& path) {
  const auto refused = [&path](std::string_view why) {
    return std::unexpected(fmt::format("{}={}: the control socket cannot be made: {}", control_variable, path, why));
  };
  try {
    if (auto cleared = clear_stale_socket(executor, path); !cleared) return refused(cleared.error());
    ControlAcceptor acceptor(executor);
    std::error_code error;
    acceptor.open(stream_protocol(), error);
    if (!error) {
      if (auto bound = bind_owner_and_group_only(acceptor, path); !bound) error = bound.error();
    }
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return refused(fmt::format("{} (os error {})", error.message(), error.value()));
    return acceptor;
  } catch (const std::system_error& error) {
    // A path too long for a socket address, most likely.
    return refused(fmt::format("{} (os error {})", error.code().message(), error.code().value()));
  }
}

asio::awaitable<void> serve_control(ControlAcceptor acceptor, std::shared_ptr<device_service::LockedKeyboard> keyboard,
                                    std::shared_ptr<device_service::InputSignal> input, TypingDefaults defaults,
                                    KeysTyped keys_typed) {
  const auto open = std::make_shared<std::size_t>(0);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    bool failed = false;
    try {
      auto [error, socket] = co_await acceptor.async_accept(as_result);
      if (error == asio::error::operation_aborted) co_return;
      if (error) {
        console_log::log_warn(target, "Control socket: got error {}", error.message());
        failed = true;
      } else {
        asio::co_spawn(acceptor.get_executor(), run_connection(std::move(socket), open, keys_typed, keyboard, input, defaults),
                       asio::detached);
      }
    } catch (const std::exception& error) {
      console_log::log_warn(target, "Control socket: got error {}", error.what());
      failed = true;
    }
    if (failed) {
      pause.expires_after(accept_failure_pause);
      co_await pause.async_wait(as_result);
    }
  }
}

}  // namespace typing
