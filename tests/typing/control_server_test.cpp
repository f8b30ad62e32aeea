// The control socket in one process: its coroutines on a server thread, the host's polls on
// another, and clients that speak to it through a Unix domain socket.

#include "typing/control_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "device_service/device/control_requests.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"

namespace typing {
namespace {

using asio::local::stream_protocol;
using namespace std::chrono_literals;

class ControlServerTest : public testing::Test {
 protected:
  void SetUp() override {
    attachment = device_service::start_attachment(device);
    auto acceptor = open_control_socket(server_context.get_executor(), path);
    ASSERT_TRUE(acceptor) << acceptor.error();
    asio::co_spawn(server_context,
                   serve_control(std::move(*acceptor), keyboard, device.interfaces().front().input_signal,
                                 {}, [this](std::size_t keys) { keys_reported += keys; }),
                   asio::detached);
    server = std::thread([this] { server_context.run(); });
    // The host polls as fast as it can, from a thread of its own, and keeps what has a key down.
    host = std::thread([this] {
      const auto& interface = device.interfaces().front();
      while (!stopping) {
        const auto answer = device_service::handle_interrupt_poll(
            attachment, interface.endpoints.front(), interface, 8, {}, device_service::PollAsk::first);
        if (answer.data && answer.data->size() == 8 && (*answer.data)[2] != 0) keys_taken += 1;
        if (answer.data && answer.data->empty()) std::this_thread::sleep_for(100us);
      }
    });
  }
  void TearDown() override {
    stopping = true;
    if (host.joinable()) host.join();
    server_context.stop();
    if (server.joinable()) server.join();
    std::filesystem::remove(path);
  }

  // One control connection. A read may bring more than the line waited for (a second answer that
  // came at once): that is kept for the next.
  struct Client {
    stream_protocol::socket socket;
    std::string pending;

    std::string ask(const std::string& line) {
      asio::write(socket, asio::buffer(line));
      return answer();
    }
    std::string answer() {
      std::error_code error;
      const std::size_t end = asio::read_until(socket, asio::dynamic_buffer(pending), '\n', error);
      if (error) return "(" + error.message() + ")";
      std::string line = pending.substr(0, end - 1);
      pending.erase(0, end);
      return line;
    }
  };

  Client client() {
    stream_protocol::socket socket(client_context);
    socket.connect(stream_protocol::endpoint(path));
    return Client{std::move(socket), {}};
  }

  std::string path = "/tmp/tapwick-control-test-" + std::to_string(::getpid()) + ".sock";
  std::shared_ptr<device_service::LockedKeyboard> keyboard =
      std::make_shared<device_service::LockedKeyboard>();
  device_service::VirtualDevice device = device_service::build_keyboard_device(keyboard).value();
  device_service::AttachmentState attachment;
  asio::io_context server_context{1};
  asio::io_context client_context;
  std::thread server;
  std::thread host;
  std::atomic<bool> stopping = false;
  std::atomic<int> keys_taken = 0;
  std::atomic<std::size_t> keys_reported = 0;  // what the server says it typed, for the service's status
};

TEST_F(ControlServerTest, AnswersOnceTheHostHasTakenEveryKey) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  auto first = client();
  auto second = client();
  EXPECT_EQ(first.ask("type hello\nkeys ctrl+alt+delete\n"), "ok 5");
  EXPECT_EQ(first.answer(), "ok 1");
  EXPECT_EQ(second.ask("pace 1ms\n"), "ok");
  EXPECT_EQ(second.ask("type abc\r\n"), "ok 3");
  EXPECT_EQ(keys_taken, 9);
  EXPECT_EQ(keys_reported, 9u);
  EXPECT_EQ(second.ask("type \xC3\xA9\n"), "error at character 1: this character is not on the US layout");
}

TEST_F(ControlServerTest, ALineTooLongIsAnsweredAndItsConnectionClosed) {
  auto socket = client();
  EXPECT_EQ(socket.ask("type " + std::string(5000, 'a')), "error line longer than 4096 bytes");
  EXPECT_EQ(socket.answer(), "(End of file)");
  EXPECT_EQ(keys_taken, 0);
  auto next = client();
  EXPECT_EQ(next.ask("type a\n"), "ok 1");
}

TEST_F(ControlServerTest, ConnectionsBeyondTheBoundAreToldSoAndClosed) {
  std::vector<Client> open;
  for (std::size_t i = 0; i < max_control_connections; ++i) {
    open.push_back(client());
    EXPECT_EQ(open.back().ask("pace 0\n"), "ok");
  }
  auto refused = client();
  EXPECT_EQ(refused.answer(), "error too many control connections: at most 8");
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
}

TEST_F(ControlServerTest, AHostThatLetsGoEndsTheCommand) {
  stopping = true;
  host.join();  // the host polls no more
  const auto& interface = device.interfaces().front();
  auto socket = client();
  asio::write(socket.socket, asio::buffer(std::string("type abc\n")));
  std::optional<device_service::Bytes> first;
  for (int tries = 0; tries < 1000 && !first; ++tries, std::this_thread::sleep_for(1ms)) {
    auto answer = device_service::handle_interrupt_poll(attachment, interface.endpoints.front(), interface, 8,
                                                        {}, device_service::PollAsk::first);
    if (answer.data && !answer.data->empty()) first = *answer.data;
  }
  ASSERT_TRUE(first);
  device_service::end_attachment(device);
  EXPECT_EQ(socket.answer(), "error the host let go after 1 of 3 keys");
}

}  // namespace
}  // namespace typing
