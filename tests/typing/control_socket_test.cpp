// Making the control socket: its file's mode, and what is already at its path.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "typing/control_server.hpp"

namespace {

// The victim's path while a test plays the user who can write the socket's directory: every
// chmod of the socket's path finds a symlink to the victim there, as if that user had won the
// race between bind and chmod.
std::string swapped_socket;
std::string victim;

}  // namespace

extern "C" int chmod(const char* path, mode_t mode) {
  using Chmod = int (*)(const char*, mode_t);
  static const auto real = reinterpret_cast<Chmod>(::dlsym(RTLD_NEXT, "chmod"));
  if (!swapped_socket.empty() && swapped_socket == path) {
    ::unlink(path);
    if (::symlink(victim.c_str(), path) != 0) return -1;
  }
  return real(path, mode);
}

namespace typing {
namespace {

using namespace std::chrono_literals;

class ControlSocketTest : public testing::Test {
 protected:
  void TearDown() override {
    swapped_socket.clear();
    if (listener >= 0) ::close(listener);
    for (const int client : clients) ::close(client);
    std::filesystem::remove(path);
    std::filesystem::remove(victim_path);
  }

  // A socket at the path that a program listens on with a backlog of one, `waiting` connections
  // in it (a full backlog once there are two: Linux lets one more in than the backlog says).
  void listen_at_path(int waiting) {
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    for (int i = 0; i < waiting; ++i) {
      const int client = clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    }
  }

  // What open_control_socket says, or that it did not say within a second (the listener is then
  // closed, which ends a connect that waits for it).
  std::string opened() {
    auto result = std::async(std::launch::async, [this] {
      auto acceptor = open_control_socket(context.get_executor(), path);
      return acceptor ? std::string("listening") : acceptor.error();
    });
    if (result.wait_for(1s) == std::future_status::timeout) {
      ::close(std::exchange(listener, -1));
      result.wait();
      return "(blocked)";
    }
    return result.get();
  }

  std::string path = "/tmp/tapwick-socket-test-" + std::to_string(::getpid()) + ".sock";
  std::string victim_path = "/tmp/tapwick-socket-test-" + std::to_string(::getpid()) + ".victim";
  asio::io_context context;
  int listener = -1;
  std::vector<int> clients;
};

// Whoever can write the socket's directory cannot have tapwick change another file's mode: once
// the socket exists, nothing resolves its path again.
TEST_F(ControlSocketTest, TheModeIsGivenAtBindAndNeverThroughThePath) {
  const int file = ::open(victim_path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  ASSERT_EQ(::chmod(victim_path.c_str(), 0600), 0);
  swapped_socket = path;
  victim = victim_path;

  EXPECT_EQ(opened(), "listening");
  struct stat info {};
  ASSERT_EQ(::stat(victim_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  ASSERT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(ControlSocketTest, ASocketSomeoneListensOnIsLeftAloneEvenWhenTheyDoNotAccept) {
  const std::string in_use =
      "TAPWICK_CONTROL=" + path + ": the control socket cannot be made: another program listens on it";
  for (const int waiting : {0, 2}) {
    SCOPED_TRACE(waiting);
    listen_at_path(waiting);
    EXPECT_EQ(opened(), in_use);
    ::close(std::exchange(listener, -1));
    std::filesystem::remove(path);
  }
}

TEST_F(ControlSocketTest, ASocketNobodyListensOnIsReplaced) {
  listen_at_path(0);
  ::close(std::exchange(listener, -1));
  ASSERT_TRUE(std::filesystem::is_socket(path));
  EXPECT_EQ(opened(), "listening");
}

}  // namespace
}  // namespace typing
