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
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#endif

#include "console_log/log.hpp"
#include "typing/control_protocol.hpp"
#include "typing/control_session.hpp"
#include "device_service/device/signal_wait.hpp"
#include "device_service/log_targets.hpp"

namespace typing {

using asio::local::stream_protocol;

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);
// How long the stale-socket probe waits for a connect left in progress.
constexpr std::chrono::milliseconds probe_bound{200};
// How often a running command asks whether the host has taken a key meanwhile.
constexpr std::chrono::seconds stall_check_period{1};
// An accept that fails for want of resources is not tried again at once.
constexpr std::chrono::milliseconds accept_failure_pause{100};

// Whether a program listens at the socket, accepting or not. The probe never blocks: a listener
// whose backlog is full (a Unix socket's connect then fails at once with EAGAIN, or is left in
// progress elsewhere) is as much in use as one that accepts.
bool someone_listens(const asio::any_io_executor& executor, const std::string& path) {
  stream_protocol::socket probe(executor);
  std::error_code error;
#ifndef _WIN32
  probe.open(stream_protocol(), error);
  if (!error) probe.non_blocking(true, error);
  if (error) return false;
  const stream_protocol::endpoint endpoint(path);
  if (::connect(probe.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
  if (errno != EINPROGRESS) return false;
  pollfd writable{probe.native_handle(), POLLOUT, 0};
  if (::poll(&writable, 1, static_cast<int>(probe_bound.count())) != 1) return true;
  int failure = 0;
  socklen_t size = sizeof failure;
  return ::getsockopt(probe.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure == 0;
#else
  probe.connect(stream_protocol::endpoint(path), error);
  return !error;
#endif
}

std::expected<void, std::string> clear_stale_socket(const asio::any_io_executor& executor, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return {};
  if (!fs::is_socket(status)) return std::unexpected(std::string("a file that is not a socket is in the way"));
  if (someone_listens(executor, path)) return std::unexpected(std::string("another program listens on it"));
  if (!fs::remove(path, error) && error) {
    return std::unexpected(fmt::format("the socket left by an earlier run cannot be removed: {}", error.message()));
  }
  return {};
}

std::expected<void, std::error_code> bind_owner_and_group_only(ControlAcceptor& acceptor, const std::string& path) {
  std::error_code error;
#ifndef _WIN32
  // The file is made 0660 by the umask alone: nothing may resolve the path once it exists, as
  // whoever can write its directory can put a symlink there in the meantime.
  const mode_t earlier = ::umask(0117);
  acceptor.bind(stream_protocol::endpoint(path), error);
  ::umask(earlier);
#else
  acceptor.bind(stream_protocol::endpoint(path), error);
#endif
  if (error) return std::unexpected(error);
  return {};
}

// The line is taken by value so that it lives in the coroutine's frame until the write completes.
// False means the client can no longer be written to.
asio::awaitable<bool> write_line(stream_protocol::socket& socket, std::string line) {
  line.push_back('\n');
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(line), as_result);
  co_return !error;
}

// Who is at the other end, as the system vouches for it.
std::string peer_of(stream_protocol::socket& socket) {
#ifdef __linux__
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
    return fmt::format("uid {}, pid {}", credentials.uid, credentials.pid);
  }
#else
  (void)socket;
#endif
  return "peer unknown";
}

// What the client sent and has not been read as a line yet. The socket is read all the time, a
// command running or not, so that a client that goes away is noticed at once; the read's handler
// may run after its connection has ended, and then wakes nothing.
struct Inbox {
  std::string bytes;
  std::array<char, 1024> chunk{};
  bool reading = false;
  bool ended = false;   // no more bytes come: the client shut its sending side, or went
  bool failed = false;  // and not by an orderly end of its stream
  std::chrono::steady_clock::time_point heard;  // when the last bytes came
  std::shared_ptr<device_service::SignalWait::Waker> waker;
};

// Reads on, unless a line that is too long is already certain: a line and its CR LF, and one
// byte more, is all the inbox ever needs to hold beyond a line it has.
void read_on(stream_protocol::socket& socket, const std::shared_ptr<Inbox>& inbox) {
  if (inbox->reading || inbox->ended || inbox->bytes.size() > max_line_length + 2) return;
  socket.async_read_some(asio::buffer(inbox->chunk), [inbox](std::error_code error, std::size_t read) {
    inbox->reading = false;
    if (error) {
      inbox->ended = true;
      inbox->failed = error != asio::error::eof;
    } else {
      inbox->bytes.append(inbox->chunk.data(), read);
      inbox->heard = std::chrono::steady_clock::now();
    }
    inbox->waker->wake();
  });
  inbox->reading = true;
}

// Whether the client has gone, not only shut its sending side: one that did so after its last
// line (as socat does) still reads the answers. Its socket hangs up once it has closed it.
bool client_gone(stream_protocol::socket& socket, const Inbox& inbox) {
  if (!inbox.ended) return false;
#ifndef _WIN32
  if (!inbox.failed) {
    pollfd state{socket.native_handle(), 0, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
  }
#endif
  return true;
}

// The next line without its CR LF, taken from the inbox; none if it has no whole line yet.
std::optional<std::string> take_line(Inbox& inbox) {
  const std::size_t end = inbox.bytes.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = inbox.bytes.substr(0, end);
  inbox.bytes.erase(0, end + 1);
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

struct Connection {
  stream_protocol::socket socket;
  ControlSession& session;
  std::string peer;
  device_service::InputSignal quiet;  // never rung: a wait for the client alone; outlives the wait
  device_service::SignalWait wait;
  std::shared_ptr<Inbox> inbox;
};

// Runs the line's command to its answer; if the client goes away first, the command is cancelled
// and the result says where it stood.
asio::awaitable<std::expected<ControlAnswer, device_service::TypingDone>> answer(Connection& connection,
                                                                                std::string_view line) {
  using clock = std::chrono::steady_clock;
  ControlSession& session = connection.session;
  ControlStep step = session.start(line, clock::now());
  // The keyboard the command started on: `keyboard` chooses another only for the next command.
  device_service::InputSignal& typed_signal = session.typed_signal();
  std::optional<clock::time_point> pause_ends;
  for (;;) {
    if (auto* done = std::get_if<ControlAnswer>(&step)) co_return std::move(*done);
    if (client_gone(connection.socket, *connection.inbox)) co_return std::unexpected(session.cancel());
    read_on(connection.socket, connection.inbox);
    if (const auto* paced = std::get_if<PauseTyping>(&step); paced != nullptr && !pause_ends) {
      pause_ends = clock::now() + paced->pause;
    }
    if (pause_ends) {
      if (clock::now() < *pause_ends) {
        co_await connection.wait.wait(connection.quiet, connection.quiet.generation(), *pause_ends);
        continue;
      }
      pause_ends.reset();
      session.resume(clock::now());
    } else {
      const auto seen = std::get<AwaitTyping>(step).seen;
      co_await connection.wait.wait(typed_signal, seen, clock::now() + stall_check_period);
    }
    step = session.progress(clock::now());
  }
}

// Serves the connection to its end; the command its client's going away cancelled, if any.
asio::awaitable<std::optional<device_service::TypingDone>> serve_connection(Connection& connection,
                                                                           const KeysTyped& keys_typed,
                                                                           std::chrono::seconds idle_limit) {
  using clock = std::chrono::steady_clock;
  Inbox& inbox = *connection.inbox;
  auto idle_since = clock::now();
  auto last_answer = idle_since;
  for (;;) {
    if (std::optional<std::string> line = take_line(inbox); line && line->size() <= max_line_length) {
      auto reply = co_await answer(connection, *line);
      if (!reply) co_return reply.error();
      if (reply->keys_typed > 0 && keys_typed) keys_typed(reply->keys_typed);
      if (!co_await write_line(connection.socket, std::move(reply->line))) co_return std::nullopt;
      idle_since = last_answer = clock::now();
      continue;
    } else if (line || inbox.bytes.size() > max_line_length + 1) {
      // A line that does not end in time cannot be told from the next one: the connection ends.
      console_log::log_warn(device_service::program_log_target,
                            "Control connection ({}) sent a line longer than {} bytes: closed", connection.peer,
                            max_line_length);
      co_await write_line(connection.socket, line_too_long_answer());
      co_return std::nullopt;
    }
    if (inbox.ended) co_return std::nullopt;
    idle_since = std::max(idle_since, inbox.heard);
    // Keys held down are a command under way, one that ends when no command follows it in time.
    const bool holding = connection.session.holds_keys();
    if (holding && clock::now() - last_answer >= idle_limit) {
      connection.session.let_go();
      console_log::log_warn(device_service::program_log_target,
                            "Control connection ({}) held keys for {} s without a command: let go", connection.peer,
                            idle_limit.count());
      const std::string told = error_answer(fmt::format("held keys released after {} s", idle_limit.count()));
      if (!co_await write_line(connection.socket, told)) co_return std::nullopt;
      idle_since = last_answer = clock::now();
      continue;
    }
    if (!holding && clock::now() - idle_since >= idle_limit) {
      console_log::log_warn(device_service::program_log_target, "Control connection ({}) idle for {} s: closed",
                            connection.peer, idle_limit.count());
      co_await write_line(connection.socket, error_answer(fmt::format("idle for {} s", idle_limit.count())));
      co_return std::nullopt;
    }
    read_on(connection.socket, connection.inbox);
    co_await connection.wait.wait(connection.quiet, connection.quiet.generation(),
                                  (holding ? last_answer : idle_since) + idle_limit);
  }
}

asio::awaitable<void> run_connection(stream_protocol::socket socket, std::shared_ptr<std::size_t> open,
                                     KeysTyped keys_typed, std::shared_ptr<const TypedKeyboards> keyboards,
                                     TypingDefaults defaults, std::chrono::seconds idle_limit) {
  std::string peer;
  try {
    peer = peer_of(socket);
    const std::size_t bound = control_connection_bound(keyboards->size());
    if (*open >= bound) {
      console_log::log_warn(device_service::program_log_target,
                            "Control connection ({}) refused: {} are open already", peer, bound);
      co_await write_line(socket, error_answer(fmt::format("too many control connections: at most {}", bound)));
      co_return;
    }
    ++*open;
    struct Count {
      std::size_t& open;
      ~Count() { --open; }
    } count{*open};
    ControlSession session(std::move(keyboards), std::move(defaults));
    const auto executor = socket.get_executor();
    Connection connection{std::move(socket), session, peer, {}, device_service::SignalWait(executor),
                          std::make_shared<Inbox>()};
    connection.inbox->waker = connection.wait.waker();
    console_log::log_info(device_service::program_log_target, "Control connection ({}) opened", peer);
    if (const auto cancelled = co_await serve_connection(connection, keys_typed, idle_limit)) {
      console_log::log_info(device_service::program_log_target,
                            "Control connection ({}) closed: its client went away, its command cancelled after "
                            "{} of {} keys",
                            peer, cancelled->typed, cancelled->total);
    } else {
      console_log::log_info(device_service::program_log_target, "Control connection ({}) closed", peer);
    }
  } catch (const std::exception& error) {
    // Out of memory, most likely: this connection ends, and what it was typing is dropped.
    console_log::log_warn(device_service::program_log_target, "A control connection ({}) failed: {}", peer,
                          error.what());
  }
}

}  // namespace

std::expected<ControlAcceptor, std::string> open_control_socket(const asio::any_io_executor& executor,
                                                               const std::string& path) {
  const auto refused = [&path](std::string_view why) {
    return std::unexpected(fmt::format("{}={}: the control socket cannot be made: {}", control_variable, path, why));
  };
  try {
    // Binding fails while a file exists at the path, so a stale socket has to go first.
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

asio::awaitable<void> serve_control(ControlAcceptor acceptor, std::shared_ptr<const TypedKeyboards> keyboards,
                                    TypingDefaults defaults, KeysTyped keys_typed, std::chrono::seconds idle_limit) {
  const auto open = std::make_shared<std::size_t>(0);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    bool failed = false;
    try {
      auto [error, socket] = co_await acceptor.async_accept(as_result);
      if (error == asio::error::operation_aborted) co_return;
      if (error) {
        console_log::log_warn(device_service::program_log_target, "Control socket: got error {}", error.message());
        failed = true;
      } else {
        asio::co_spawn(acceptor.get_executor(),
                       run_connection(std::move(socket), open, keys_typed, keyboards, defaults, idle_limit),
                       asio::detached);
      }
    } catch (const std::exception& error) {
      console_log::log_warn(device_service::program_log_target, "Control socket: got error {}", error.what());
      failed = true;
    }
    if (failed) {
      pause.expires_after(accept_failure_pause);
      co_await pause.async_wait(as_result);
    }
  }
}

}  // namespace typing
