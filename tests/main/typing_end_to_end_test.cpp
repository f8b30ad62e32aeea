// Typing on request end to end: the program with its control socket, a host that imports the
// keyboard and polls over TCP, and tapwick-type.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/hex.hpp"
#include "support/needs_root.hpp"
#include "support/usbip_test_client.hpp"
#include "main/typing_program_test.hpp"
#include "keys/us_layout.hpp"

namespace tapwick {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;

class TypingEndToEndTest : public testing::TypingProgramTest {
 protected:
  // Waits until the program accepts USB/IP connections and a host has imported the keyboard.
  static std::optional<testing::UsbIpTestClient> attached_host() {
    for (const auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      auto client = testing::UsbIpTestClient::connect(usbip_port);
      if (!client) continue;
      if (!client->send(testing::import_request("0-0-0"))) return std::nullopt;
      if (client->read_import_reply().value_or(testing::Bytes{}).size() != 320u) return std::nullopt;
      return std::move(*client);
    }
    return std::nullopt;
  }
};

TEST_F(TypingEndToEndTest, HostReceivesEveryPrintableAsciiCharacterAndEnterInOrder) {
  ChildProcess server(program({"TAPWICK_CHORD=none"}));
  ASSERT_TRUE(wait_for_socket(socket_path)) << server.err();
  server.read_until([](const std::string& out, const std::string&) { return out.ends_with('\n'); }, 5s);
  EXPECT_EQ(server.out(), "Value: [0, 0, 0, 0, 0, 0, 0, 0]\n");
  struct stat info {};
  ASSERT_EQ(::stat(socket_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  {
    ChildProcess refused(type({"x"}));
    EXPECT_EQ(refused.wait(10s), 3);
    EXPECT_EQ(refused.err(), "tapwick-type: no host holds the keyboard\n");
  }

  auto host = attached_host();
  ASSERT_TRUE(host) << server.err();
  std::string text;
  for (char c = ' '; c <= '~'; ++c) text.push_back(c);
  ChildProcess typist(type({text}));

  std::vector<testing::Bytes> expected;
  for (const char c : text) {
    const auto key = keys::us_key(c);
    ASSERT_TRUE(key) << c;
    const auto wire = key->wire_form();
    expected.emplace_back(wire.begin(), wire.end());
    expected.emplace_back(8, 0);  // the filler that releases it
  }
  std::vector<testing::Bytes> received;
  for (std::uint32_t seqnum = 1; received.size() < expected.size(); ++seqnum) {
    ASSERT_TRUE(host->send(testing::submit_request(seqnum, testing::direction_in, 1, 8, {})));
    const auto reply = host->read_submit_reply();
    ASSERT_TRUE(reply) << testing::to_string(reply.error()) << " after " << received.size() << " reports";
    ASSERT_EQ(reply->status, 0);
    received.push_back(reply->data);
  }
  EXPECT_EQ(received, expected);
  EXPECT_EQ(typist.wait(10s), 0) << typist.err();

  ChildProcess enter(type({"--keys", "enter"}));
  for (const testing::Bytes& report : {testing::Bytes{0, 0, 0x28, 0, 0, 0, 0, 0}, testing::Bytes(8, 0)}) {
    ASSERT_TRUE(host->send(testing::submit_request(1000, testing::direction_in, 1, 8, {})));
    const auto reply = host->read_submit_reply();
    ASSERT_TRUE(reply) << testing::to_string(reply.error());
    EXPECT_EQ(reply->data, report);
  }
  EXPECT_EQ(enter.wait(10s), 0) << enter.err();
}

TEST_F(TypingEndToEndTest, AGermanHostGetsTheKeysOfItsLayoutAtTheDefaultPace) {
  using device_service::test_support::operator""_hex;
  ChildProcess server(program({"TAPWICK_CHORD=none"}));
  ASSERT_TRUE(wait_for_socket(socket_path)) << server.err();
  auto host = attached_host();
  ASSERT_TRUE(host) << server.err();
  const auto started = std::chrono::steady_clock::now();
  ChildProcess typist(type({"--layout", "de", "Grüße, Zoë! @€ ~ y z"}));
  // Z and Y change places, AltGr (40) types @, the euro sign and the tilde, and the diaeresis is
  // a dead key (AltGr on the key of ü) before its base.
  const std::vector<testing::Bytes> keys{
      "02 00 0A 00 00 00 00 00"_hex, "00 00 15 00 00 00 00 00"_hex, "00 00 2F 00 00 00 00 00"_hex,
      "00 00 2D 00 00 00 00 00"_hex, "00 00 08 00 00 00 00 00"_hex, "00 00 36 00 00 00 00 00"_hex,
      "00 00 2C 00 00 00 00 00"_hex, "02 00 1C 00 00 00 00 00"_hex, "00 00 12 00 00 00 00 00"_hex,
      "40 00 2F 00 00 00 00 00"_hex, "00 00 08 00 00 00 00 00"_hex, "02 00 1E 00 00 00 00 00"_hex,
      "00 00 2C 00 00 00 00 00"_hex, "40 00 14 00 00 00 00 00"_hex, "40 00 08 00 00 00 00 00"_hex,
      "00 00 2C 00 00 00 00 00"_hex, "40 00 30 00 00 00 00 00"_hex, "00 00 2C 00 00 00 00 00"_hex,
      "00 00 1D 00 00 00 00 00"_hex, "00 00 2C 00 00 00 00 00"_hex, "00 00 1C 00 00 00 00 00"_hex,
  };
  std::vector<testing::Bytes> expected;
  for (const auto& key : keys) {
    expected.push_back(key);
    expected.emplace_back(8, 0);
  }
  EXPECT_EQ(reports(*host, expected.size()), expected);
  EXPECT_EQ(typist.wait(10s), 0) << typist.err();
  // Without a pace of its own the connection keeps the server's: 10 ms after each key's release.
  EXPECT_GE(std::chrono::steady_clock::now() - started, (keys.size() - 1) * 10ms);
}

TEST_F(TypingEndToEndTest, AScriptRunsItsLinesInTurnAndTheExitStatusSaysWhyItStopped) {
  using device_service::test_support::operator""_hex;
  const std::string script = socket_path + ".script";
  const auto write_script = [&](std::string_view text) { std::ofstream(script) << text; };
  ChildProcess server(program({"TAPWICK_CHORD=none", "TAPWICK_PACE=0"}));
  ASSERT_TRUE(wait_for_socket(socket_path)) << server.err();
  {
    ChildOptions elsewhere;
    elsewhere.argv = {TAPWICK_TYPE_BINARY, "--socket", socket_path + ".none", "x"};
    ChildProcess unreachable(elsewhere);
    EXPECT_EQ(unreachable.wait(10s), 5);
    ChildProcess delay(type({"--delay", "fast", "x"}));
    EXPECT_EQ(delay.wait(10s), 1);
    EXPECT_EQ(delay.err(), "tapwick-type: --delay: pace takes a duration from 0 to 10s, a whole number with ms, s or m: "
                           "20ms, 1s\n");
    // A line that is no command is found before anything is sent.
    write_script("type a\nfrobnicate\n");
    ChildProcess wrong(type({"--script", script}));
    EXPECT_EQ(wrong.wait(10s), 2);
    EXPECT_EQ(wrong.err(), "tapwick-type: " + script +
                               " line 2: unknown command 'frobnicate': use type, keys, down, up, pace, layout, expect, keyboard, status or sleep\n");
  }
  auto host = attached_host();
  ASSERT_TRUE(host) << server.err();
  write_script("# the layout first\nlayout de\ntype z\n  sleep 20ms\n\nkeys ctrl+z\ntype \\n\n"
               "down shift\ntype a\nup\n");
  ChildProcess runner(type({"--script", script}));
  // Shift held down: the key typed goes down with it, and its filler leaves shift down.
  EXPECT_EQ(reports(*host, 10), (std::vector<testing::Bytes>{"00 00 1C 00 00 00 00 00"_hex, testing::Bytes(8, 0),
                                                            "01 00 1C 00 00 00 00 00"_hex, testing::Bytes(8, 0),
                                                            "00 00 28 00 00 00 00 00"_hex, testing::Bytes(8, 0),
                                                            "02 00 00 00 00 00 00 00"_hex, "02 00 04 00 00 00 00 00"_hex,
                                                            "02 00 00 00 00 00 00 00"_hex, testing::Bytes(8, 0)}));
  EXPECT_EQ(runner.wait(10s), 0) << runner.err();

  // The holder as tapwick sees it, and a text refused because another host holds the keyboard.
  ChildProcess status(type({"--keyboard", "0-0-0", "--layout", "de", "--status"}));
  EXPECT_EQ(status.wait(10s), 0) << status.err();
  EXPECT_TRUE(status.out().starts_with("holder=127.0.0.1:")) << status.out();
  EXPECT_TRUE(status.out().ends_with(" layout=de pace=0ms waiting=0\n")) << status.out();
  ChildProcess elsewhere(type({"--host", "192.0.2.1", "x"}));
  EXPECT_EQ(elsewhere.wait(10s), 3);
  EXPECT_EQ(elsewhere.err(), "tapwick-type: 127.0.0.1 holds the keyboard, not 192.0.2.1\n");
  // A keyboard the server does not have is a refused setting, and nothing is typed.
  ChildProcess unknown(type({"--keyboard", "0-0-1", "x"}));
  EXPECT_EQ(unknown.wait(10s), 1);
  EXPECT_EQ(unknown.err(), "tapwick-type: --keyboard: no keyboard '0-0-1': this server has 0-0-0\n");

  // Standard input names the line tapwick refused, and nothing after it is typed.
  ChildOptions lines;
  lines.argv = {"/bin/sh", "-c",
                "printf 'a\\n\\342\\202\\254\\nb\\n' | " + std::string(TAPWICK_TYPE_BINARY) + " --socket " + socket_path};
  ChildProcess typist(lines);
  EXPECT_EQ(reports(*host, 4), (std::vector<testing::Bytes>{"00 00 04 00 00 00 00 00"_hex, testing::Bytes(8, 0),
                                                           "00 00 28 00 00 00 00 00"_hex, testing::Bytes(8, 0)}));
  EXPECT_EQ(typist.wait(10s), 1);
  EXPECT_EQ(typist.err(), "tapwick-type: line 2: at character 1: this character is not on the US layout\n");
  std::filesystem::remove(script);
}

TEST_F(TypingEndToEndTest, AHostThatLetsGoHalfWayEndsTheCommandAndTheNextHostGetsNoneOfIt) {
  ChildProcess server(program({"TAPWICK_CHORD=none"}));
  ASSERT_TRUE(wait_for_socket(socket_path)) << server.err();
  {
    auto host = attached_host();
    ASSERT_TRUE(host) << server.err();
    ChildProcess typist(type({"abc"}));
    ASSERT_TRUE(host->send(testing::submit_request(1, testing::direction_in, 1, 8, {})));
    const auto reply = host->read_submit_reply();
    ASSERT_TRUE(reply) << testing::to_string(reply.error());
    EXPECT_EQ(reply->data, (testing::Bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
    host->close();
    EXPECT_EQ(typist.wait(10s), 4);
    EXPECT_EQ(typist.err(), "tapwick-type: the host let go after 1 of 3 keys\n");
  }
  auto next = attached_host();
  ASSERT_TRUE(next) << server.err();
  // The filler owed for the key the first host took, then nothing.
  ASSERT_TRUE(next->send(testing::submit_request(1, testing::direction_in, 1, 8, {})));
  EXPECT_EQ(next->read_submit_reply().value().data, testing::Bytes(8, 0));
  ASSERT_TRUE(next->send(testing::submit_request(2, testing::direction_in, 1, 8, {})));
  next->set_timeout(500ms);
  EXPECT_FALSE(next->read_exact(1).has_value());
}

// A text is one command, typed whole or not at all; and Ctrl+C on tapwick-type stops the typing.
TEST_F(TypingEndToEndTest, ALongTextIsRefusedWholeAndAnInterruptedOneStops) {
  ChildProcess server(program({"TAPWICK_CHORD=none"}));
  ASSERT_TRUE(wait_for_socket(socket_path)) << server.err();
  auto host = attached_host();
  ASSERT_TRUE(host) << server.err();
  ChildProcess refused(type({std::string(5000, 'a') + "\xC3\xA9"}));
  EXPECT_EQ(refused.wait(10s), 1);
  EXPECT_EQ(refused.err(), "tapwick-type: at character 5001: this character is not on the US layout\n");

  ChildProcess typist(type({"abcdef"}));
  ASSERT_TRUE(host->send(testing::submit_request(1, testing::direction_in, 1, 8, {})));
  EXPECT_EQ(host->read_submit_reply().value().data, (testing::Bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
  ::kill(typist.pid(), SIGINT);
  EXPECT_NE(typist.wait(10s), 0);
  // The filler owed for the key taken, then nothing: the rest was dropped.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(host->send(testing::submit_request(2, testing::direction_in, 1, 8, {})));
  EXPECT_EQ(host->read_submit_reply().value().data, testing::Bytes(8, 0));
  ASSERT_TRUE(host->send(testing::submit_request(3, testing::direction_in, 1, 8, {})));
  host->set_timeout(500ms);
  EXPECT_FALSE(host->read_exact(1).has_value());
}

TEST_F(TypingEndToEndTest, StaleSocketIsReplacedAndALiveOneIsLeftAlone) {
  {
    asio::io_context context;
    // Constructing the acceptor binds and listens, which creates the socket file and makes it a
    // live one for as long as this scope lasts.
    asio::local::stream_protocol::acceptor left(context, asio::local::stream_protocol::endpoint(socket_path));
    ChildProcess refused(program({}));
    EXPECT_EQ(refused.wait(10s), 101);
    EXPECT_NE(refused.err().find(": the control socket cannot be made: another program listens on it"),
              std::string::npos)
        << refused.err();
  }
  // The acceptor is closed; its file stays, as a program that was killed leaves it.
  ASSERT_TRUE(std::filesystem::is_socket(socket_path));
  ChildProcess server(program({}));
  // Waiting for the socket file would prove nothing here, as the stale one is already there. A
  // completed import shows that the program has really started.
  ASSERT_TRUE(attached_host()) << server.err();
  ChildProcess typist(type({"--help"}));
  EXPECT_EQ(typist.wait(10s), 0);
  EXPECT_NE(typist.out().find("Usage: tapwick-type"), std::string::npos);
  ChildProcess bad(type({"--keys", "ctrl+alt+dlete"}));
  EXPECT_EQ(bad.wait(10s), 1);
  // Characters count from 1: "ctrl+" takes 1 to 5 and "alt+" 6 to 9, so the unknown name begins at
  // 10.
  EXPECT_EQ(bad.err(), "tapwick-type: at character 10: unknown key 'dlete'\n");
  ChildProcess usage(type({"--keys"}));
  EXPECT_EQ(usage.wait(10s), 2);
  // With no time to wait, the child is asked about once; an empty result means that it still runs.
  EXPECT_EQ(server.wait(0ms), std::nullopt) << server.err();
}

}  // namespace
}  // namespace tapwick
