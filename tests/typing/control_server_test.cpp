// The control socket in one process: its coroutines on a server thread, the host's polls on
// another, and clients that speak to it through a Unix domain socket.

#include "typing/control_server.hpp"

#include "typing/control_protocol.hpp"
#include "typing/control_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "console_log/testing/log_capture.hpp"
#include "device_service/device/control_requests.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"

namespace typing {
namespace {

using asio::local::stream_protocol;
using namespace std::chrono_literals;

using console_log::LogLevel;
using console_log::testing::CapturedRecord;

// How long a test waits for an answer before it calls the server wrong.
constexpr auto answer_deadline = 5s;

class ControlServerTest : public testing::Test {
 protected:
  void SetUp() override {
    attachment = device_service::start_attachment(device);
    auto typed = std::make_shared<TypedKeyboards>();
    typed->push_back({"0-0-0", keyboard, device.interfaces().front().input_signal});
    for (std::size_t index = 1; index < keyboard_count; ++index) {
      others.push_back(std::make_unique<OtherKeyboard>(static_cast<std::uint32_t>(index)));
      typed->push_back({device_service::keyboard_bus_id(static_cast<std::uint32_t>(index)), others.back()->keyboard,
                        others.back()->device.interfaces().front().input_signal});
    }
    auto acceptor = open_control_socket(server_context.get_executor(), path);
    ASSERT_TRUE(acceptor) << acceptor.error();
    asio::co_spawn(server_context,
                   serve_control(std::move(*acceptor), std::move(typed), {},
                                 [this](std::size_t keys) { keys_reported += keys; }, idle_limit),
                   asio::detached);
    server = std::thread([this] { server_context.run(); });
    // The host polls as fast as it can, from a thread of its own, while `polling`, and counts what
    // has a key down.
    host = std::thread([this] {
      const auto& interface = device.interfaces().front();
      while (!stopping) {
        if (!polling) {
          std::this_thread::sleep_for(100us);
          continue;
        }
        const auto answer = device_service::handle_interrupt_poll(
            attachment, interface.endpoints.front(), interface, 8, {}, device_service::PollAsk::first);
        if (answer.data && answer.data->size() == 8 && (*answer.data)[2] != 0) keys_taken += 1;
        if (answer.data && answer.data->size() == 8) down = (*answer.data)[0] << 8 | (*answer.data)[2];
        if (answer.data && answer.data->empty()) std::this_thread::sleep_for(100us);
      }
    });
    for (const auto& other : others) {
      other_hosts.emplace_back([this, &other = *other] { other.host(stopping); });
    }
  }
  void TearDown() override {
    stopping = true;
    if (host.joinable()) host.join();
    for (std::thread& other : other_hosts) other.join();
    server_context.stop();
    if (server.joinable()) server.join();
    std::filesystem::remove(path);
  }

  // One control connection. A read may bring more than the line waited for (a second answer that
  // came at once): that is kept for the next.
  struct Client {
    asio::io_context& context;
    stream_protocol::socket socket;
    std::string pending;

    std::string ask(const std::string& line) {
      asio::write(socket, asio::buffer(line));
      return answer();
    }
    // The next answer line, or what came instead: the end of the stream, or nothing in time.
    std::string answer(std::chrono::steady_clock::duration deadline = answer_deadline) {
      std::error_code error = asio::error::timed_out;
      std::size_t end = 0;
      asio::async_read_until(socket, asio::dynamic_buffer(pending), '\n',
                             [&](std::error_code read_error, std::size_t read) {
                               error = read_error;
                               end = read;
                             });
      context.restart();
      context.run_for(deadline);
      if (!context.stopped()) {
        socket.cancel();
        context.run();
        return "(no answer in time)";
      }
      if (error) return "(" + error.message() + ")";
      std::string line = pending.substr(0, end - 1);
      pending.erase(0, end);
      return line;
    }
  };

  Client client() {
    stream_protocol::socket socket(client_context);
    socket.connect(stream_protocol::endpoint(path));
    return Client{client_context, std::move(socket), {}};
  }

  // Takes the first key of a command from the test's own thread while the host does not poll:
  // the command has then started.
  void take_first_key() {
    const auto& interface = device.interfaces().front();
    std::optional<device_service::Bytes> first;
    for (int tries = 0; tries < 1000 && !first; ++tries, std::this_thread::sleep_for(1ms)) {
      auto answer = device_service::handle_interrupt_poll(attachment, interface.endpoints.front(), interface, 8,
                                                          {}, device_service::PollAsk::first);
      if (answer.data && !answer.data->empty()) first = *answer.data;
    }
    ASSERT_TRUE(first);
  }

  std::vector<std::string> control_lines() const {
    std::vector<std::string> lines;
    for (const CapturedRecord& record : log.records()) {
      if (record.target == "tapwick") lines.push_back(record.message);
    }
    return lines;
  }

  // Whether the host gets to see these keys down within a second.
  bool host_sees(int keys) const {
    for (int tries = 0; tries < 1000 && down != keys; ++tries) std::this_thread::sleep_for(1ms);
    return down == keys;
  }

  // A keyboard after the first, imported by a host of its own that polls it from its own thread
  // while `polling` and notes each key it gets pressed.
  struct OtherKeyboard {
    explicit OtherKeyboard(std::uint32_t index)
        : device(device_service::build_keyboard_device(keyboard, index).value()),
          attachment(device_service::start_attachment(device)) {}

    void host(const std::atomic<bool>& stopping) {
      const auto& interface = device.interfaces().front();
      while (!stopping) {
        const auto answer = device_service::handle_interrupt_poll(
            attachment, interface.endpoints.front(), interface, 8, {}, device_service::PollAsk::first);
        if (answer.data && answer.data->size() == 8 && (*answer.data)[2] != 0) {
          const std::lock_guard hold(mutex);
          pressed.push_back((*answer.data)[2]);
        } else {
          std::this_thread::sleep_for(100us);
        }
      }
    }
    std::vector<std::uint8_t> taken() {
      const std::lock_guard hold(mutex);
      return pressed;
    }

    std::shared_ptr<device_service::LockedKeyboard> keyboard = std::make_shared<device_service::LockedKeyboard>();
    device_service::VirtualDevice device;
    device_service::AttachmentState attachment;
    std::mutex mutex;
    std::vector<std::uint8_t> pressed;  // guarded by mutex
  };

  // Opens as many connections as the server serves, each answering, and checks that one more is
  // told so and closed, and that the place a connection frees is taken again.
  void expect_bound(std::size_t bound) {
    std::vector<Client> open;
    for (std::size_t i = 0; i < bound; ++i) {
      open.push_back(client());
      EXPECT_EQ(open.back().ask("pace 0\n"), "ok");
    }
    auto refused = client();
    EXPECT_EQ(refused.answer(), fmt::format("error too many control connections: at most {}", bound));
    EXPECT_EQ(refused.answer(), "(End of file)");
    open.pop_back();
    // The freed place is taken once the server has seen that connection end.
    std::string reply;
    for (int tries = 0; tries < 100 && reply != "ok 1"; ++tries) {
      auto again = client();
      reply = again.ask("type a\n");
      if (reply != "ok 1") std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(reply, "ok 1");
    const auto lines = control_lines();
    EXPECT_GE(std::ranges::count(lines, fmt::format("Control connection ({}) refused: {} are open already", peer, bound)),
              1);
    EXPECT_GE(std::ranges::count(lines, fmt::format("Control connection ({}) opened", peer)),
              static_cast<std::ptrdiff_t>(bound + 1));
    EXPECT_GE(std::ranges::count(lines, fmt::format("Control connection ({}) closed", peer)), 1);
  }

  console_log::testing::LogCapture log;
  std::size_t keyboard_count = 1;
  std::chrono::seconds idle_limit = default_idle_limit;
  std::string path = "/tmp/tapwick-control-test-" + std::to_string(::getpid()) + ".sock";
  std::string peer = fmt::format("uid {}, pid {}", ::getuid(), ::getpid());
  std::shared_ptr<device_service::LockedKeyboard> keyboard =
      std::make_shared<device_service::LockedKeyboard>();
  device_service::VirtualDevice device = device_service::build_keyboard_device(keyboard).value();
  device_service::AttachmentState attachment;
  asio::io_context server_context{1};
  asio::io_context client_context;
  std::thread server;
  std::thread host;
  std::vector<std::unique_ptr<OtherKeyboard>> others;  // 0-0-1, 0-0-2, ...
  std::vector<std::thread> other_hosts;
  std::atomic<bool> stopping = false;
  std::atomic<bool> polling = true;
  std::atomic<int> keys_taken = 0;
  std::atomic<int> down = 0;  // what the host last got: the modifier bits and the first key
  std::atomic<std::size_t> keys_reported = 0;  // what the server says it typed, for the service's status
};

TEST_F(ControlServerTest, AnswersOnceTheHostHasTakenEveryKey) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  auto first = client();
  auto second = client();
  // Two commands in one write: the server must answer them one by one and in order.
  EXPECT_EQ(first.ask("type hello\nkeys ctrl+alt+delete\n"), "ok 5");
  EXPECT_EQ(first.answer(), "ok 1");
  EXPECT_EQ(second.ask("pace 1ms\n"), "ok");
  EXPECT_EQ(second.ask("type abc\r\n"), "ok 3");
  // 5 letters, 1 chord and 3 letters. The host thread counts a press before it polls for the
  // release, and the answer waits for the last release, so the count is complete here.
  EXPECT_EQ(keys_taken, 9);
  EXPECT_EQ(keys_reported, 9u);
  // The two bytes are one UTF-8 character, and the position counts from the start of the text, not
  // of the line.
  EXPECT_EQ(second.ask("type \xC3\xA9\n"), "error at character 1: this character is not on the US layout");
}

// The limit is on the line without its CR LF; a whole text of that length is one command.
TEST_F(ControlServerTest, ALineTooLongIsAnsweredAndItsConnectionClosed) {
  const std::string longest(max_line_length - 5, 'a');
  auto taken = client();
  EXPECT_EQ(taken.ask("type " + longest + "\r\n"), fmt::format("ok {}", longest.size()));

  auto refused = client();
  EXPECT_EQ(refused.ask("type a" + longest + "\n"), "error line longer than 65536 bytes");
  EXPECT_EQ(refused.answer(), "(End of file)");
  auto unended = client();
  EXPECT_EQ(unended.ask("type a" + longest + "\r"), "error line longer than 65536 bytes");
  EXPECT_EQ(keys_taken, static_cast<int>(longest.size()));
  EXPECT_EQ(taken.ask("type a\n"), "ok 1");
  const auto lines = control_lines();
  EXPECT_EQ(std::ranges::count(lines, fmt::format("Control connection ({}) sent a line longer than 65536 bytes: closed", peer)), 2);
}

TEST_F(ControlServerTest, ConnectionsBeyondTheBoundAreToldSoAndClosed) {
  expect_bound(8);
}

TEST_F(ControlServerTest, AHostThatLetsGoEndsTheCommand) {
  polling = false;
  auto socket = client();
  asio::write(socket.socket, asio::buffer(std::string("type abc\n")));
  take_first_key();
  device_service::end_attachment(device);
  EXPECT_EQ(socket.answer(), "error the host let go after 1 of 3 keys");
}

// What a client that went away did not type is dropped, and the next client's command is typed.
TEST_F(ControlServerTest, AClientThatGoesAwayCancelsItsCommand) {
  polling = false;
  {
    auto gone = client();
    asio::write(gone.socket, asio::buffer(std::string("type abc\n")));
    take_first_key();
  }
  // The server sees the end at once, though it never reads another line: the next command waits
  // for nothing of the one before.
  std::this_thread::sleep_for(50ms);
  polling = true;
  auto next = client();
  EXPECT_EQ(next.ask("type d\n"), "ok 1");
  EXPECT_EQ(keys_taken, 1);
  // One that only shuts its sending side after its last line still gets its answers.
  auto done_sending = client();
  asio::write(done_sending.socket, asio::buffer(std::string("type ef\ntype g\n")));
  done_sending.socket.shutdown(stream_protocol::socket::shutdown_send);
  EXPECT_EQ(done_sending.answer(), "ok 2");
  EXPECT_EQ(done_sending.answer(), "ok 1");
  EXPECT_EQ(done_sending.answer(), "(End of file)");
  EXPECT_EQ(keys_taken, 4);
  const auto lines = control_lines();
  EXPECT_EQ(std::ranges::count(lines, fmt::format("Control connection ({}) closed: its client went away, its "
                                                   "command cancelled after 1 of 3 keys",
                                                   peer)),
            1);
}

TEST_F(ControlServerTest, AHostThatTakesNoKeyEndsTheCommandAfterFiveSeconds) {
  polling = false;
  auto stuck = client();
  const auto asked = std::chrono::steady_clock::now();
  asio::write(stuck.socket, asio::buffer(std::string("type ab\n")));
  EXPECT_EQ(stuck.answer(max_host_stall + 3s), "error the host took no key for 5 s after 0 of 2 keys");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, max_host_stall);
  polling = true;
  EXPECT_EQ(stuck.ask("type c\n"), "ok 1");
  EXPECT_EQ(keys_taken, 1);
}

class ControlServerIdleTest : public ControlServerTest {
 protected:
  ControlServerIdleTest() { idle_limit = 1s; }
};

TEST_F(ControlServerIdleTest, AnIdleConnectionIsToldSoAndClosed) {
  polling = false;
  auto busy = client();
  auto idle = client();
  // A command under way keeps its connection, however long the host takes.
  asio::write(busy.socket, asio::buffer(std::string("type a\n")));
  EXPECT_EQ(idle.ask("pace 0\n"), "ok");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.answer(), "error idle for 1 s");
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 1s);
  EXPECT_EQ(idle.answer(), "(End of file)");
  polling = true;
  EXPECT_EQ(busy.answer(), "ok 1");
  const auto lines = control_lines();
  EXPECT_EQ(std::ranges::count(lines, fmt::format("Control connection ({}) idle for 1 s: closed", peer)), 1);
}

TEST_F(ControlServerIdleTest, HeldKeysAreLetGoWhenNoCommandFollowsInTimeOrWhenTheClientGoes) {
  auto holder = client();
  EXPECT_EQ(holder.ask("down shift\n"), "ok 1");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(host_sees(0x0200));
  // Holding is a command under way: the connection is not closed as idle, only its keys let go.
  EXPECT_EQ(holder.answer(), "error held keys released after 1 s");
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 1s);
  EXPECT_TRUE(host_sees(0));
  EXPECT_EQ(holder.ask("down ctrl+c\n"), "ok 1");
  EXPECT_TRUE(host_sees(0x0106));
  holder.socket.close();
  EXPECT_TRUE(host_sees(0));
  const auto lines = control_lines();
  EXPECT_EQ(std::ranges::count(lines, fmt::format("Control connection ({}) held keys for 1 s without a command: let go",
                                                   peer)),
            1);
}

class ControlServerKeyboardsTest : public ControlServerTest {
 protected:
  ControlServerKeyboardsTest() { keyboard_count = 10; }
};

// A lab script types into every keyboard at once.
TEST_F(ControlServerKeyboardsTest, ServesAConnectionForEachKeyboard) {
  expect_bound(10);
}

// The command into 0-0-1 waits for nothing of the one into 0-0-0, whose host takes no key meanwhile.
TEST_F(ControlServerKeyboardsTest, CommandsIntoTwoKeyboardsRunAtOnce) {
  polling = false;
  auto first = client();
  auto second = client();
  auto third = client();
  asio::write(first.socket, asio::buffer(std::string("type abc\n")));
  EXPECT_EQ(second.ask("keyboard 0-0-1\n"), "ok");
  EXPECT_EQ(third.ask("keyboard 0-0-2\n"), "ok");
  asio::write(third.socket, asio::buffer(std::string("type yz\n")));
  EXPECT_EQ(second.ask("type xyz\n"), "ok 3");
  EXPECT_EQ(third.answer(), "ok 2");
  EXPECT_EQ(others[0]->taken(), (std::vector<std::uint8_t>{0x1B, 0x1C, 0x1D}));
  EXPECT_EQ(others[1]->taken(), (std::vector<std::uint8_t>{0x1C, 0x1D}));
  EXPECT_EQ(keys_taken, 0);
  polling = true;
  EXPECT_EQ(first.answer(), "ok 3");
  EXPECT_EQ(keys_taken, 3);
  EXPECT_EQ(keys_reported, 8U);
  EXPECT_EQ(others[0]->taken().size(), 3U);
}

}  // namespace
}  // namespace typing
