// The program end to end, as a host on the network meets it. The test process moves into a network
// namespace of its own, so the program's port 3240 and loopback belong to this test alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/chord.hpp"
#include "support/needs_root.hpp"
#include "support/usbip_test_client.hpp"

namespace tapwick {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;

constexpr unsigned short usbip_port = 3240;

// The helpers are static, so the tests' captureless lambdas can call count() without an object,
// which matters where such a lambda is handed to read_until().
class EndToEndTest : public testing::OwnNetworkTest {
 protected:
  // Settings inherited from the shell that runs the tests are listed for removal, so that a run
  // depends only on what its test passes. program() asks for info logging, while program({})
  // passes an empty list and leaves all three variables unset.
  static ChildOptions program(std::vector<std::string> environment = {"TAPWICK_LOG=info"}) {
    ChildOptions options;
    options.argv = {TAPWICK_BINARY};
    options.removed_environment = {"TAPWICK_LOG", "TAPWICK_LOG_STYLE", "TAPWICK_WORKER_THREADS"};
    options.extra_environment = std::move(environment);
    return options;
  }

  static auto contains(std::string text) {
    // The text is captured by value because the predicate is used after contains() has returned.
    // Only standard error is searched; the unnamed first argument is standard output.
    return [text](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; };
  }

  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // The search resumes one character past the start of the last match, so overlapping matches
    // count too: "aa" is found twice in "aaa", at 0 and at 1.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
  }

  // Waits until the program accepts connections on port 3240.
  static bool wait_for_listener(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::io_context context;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each try gets a new socket, closed at the end of the pass. A successful probe is a real
      // connection that the program accepts and logs, so a test that counts or matches connection
      // lines has to reckon with it.
      asio::ip::tcp::socket probe(context);
      std::error_code error;
      probe.connect({asio::ip::address_v4::loopback(), usbip_port}, error);
      if (!error) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(EndToEndTest, StartsTypingAtOnceAndListens) {
  ChildProcess child(program());
  ASSERT_TRUE(child.read_until(contains("Simulate a key event"), 3s)) << child.err();
  EXPECT_EQ(child.out(), "Value: [4, 0, 53, 0, 0, 0, 0, 0]\n");
  EXPECT_TRUE(wait_for_listener(5s));
  // No other client connects in this test, so the logged connection is the probe made by
  // wait_for_listener() just above.
  EXPECT_TRUE(child.read_until(contains("Got connection from Ok(127.0.0.1:"), 3s)) << child.err();
}

TEST_F(EndToEndTest, RealClientListsTheKeyboard) {
  ChildProcess child(program({}));
  ASSERT_TRUE(wait_for_listener(5s));
  ChildOptions list;
  // The system's own usbip tool does the listing here, not the test client, so the program's
  // replies are read by an independent implementation of the protocol.
  list.argv = {"usbip", "list", "-r", "127.0.0.1"};
  ChildProcess client(list);
  ASSERT_EQ(client.wait(10s), 0) << client.err();
  EXPECT_NE(client.out().find("0-0-0"), std::string::npos) << client.out();
  // The bracketed numbers are matched because the names printed beside them come from a database
  // on the machine and may differ.
  EXPECT_NE(client.out().find("(0000:0000)"), std::string::npos) << client.out();
  EXPECT_NE(client.out().find("(03/00/00)"), std::string::npos) << client.out();
}

// USB/IP has no login: the host list is the server's only say in who imports the keyboard.
TEST_F(EndToEndTest, OnlyAHostInTheHostListListsAndImportsTheKeyboard) {
  ChildProcess child(program({"TAPWICK_LOG=info", "TAPWICK_HOSTS=0-0-0=127.0.0.2"}));
  ASSERT_TRUE(wait_for_listener(5s));
  ChildOptions list;
  list.argv = {"usbip", "list", "-r", "127.0.0.1"};
  ChildProcess outsider_list(list);
  ASSERT_NE(outsider_list.wait(10s), std::nullopt);
  EXPECT_NE(outsider_list.err().find("no exportable devices found on 127.0.0.1"), std::string::npos)
      << outsider_list.out() << outsider_list.err();
  auto outsider = testing::UsbIpTestClient::connect(usbip_port);
  ASSERT_TRUE(outsider.has_value()) << outsider.error();
  ASSERT_TRUE(outsider->send(testing::import_request("0-0-0")).has_value());
  const auto refused = outsider->read_import_reply();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (testing::Bytes{0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_TRUE(child.read_until(
      contains("INFO  device_service] Import of 0-0-0 refused: 127.0.0.1 is not among the hosts allowed to import it"),
      3s))
      << child.err();

  auto allowed = testing::UsbIpTestClient::connect_from("127.0.0.2", usbip_port);
  ASSERT_TRUE(allowed.has_value()) << allowed.error();
  ASSERT_TRUE(allowed->send(testing::devlist_request()).has_value());
  const auto listed = allowed->read_devlist_reply();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 328u);
  ASSERT_TRUE(allowed->send(testing::import_request("0-0-0")).has_value());
  const auto imported = allowed->read_import_reply();
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->size(), 320u);
}

TEST_F(EndToEndTest, AttachedClientReceivesTheChord) {
  ChildProcess child(program({"TAPWICK_LOG=device_service::hid_keyboard=info"}));
  ASSERT_TRUE(wait_for_listener(5s));
  auto client = testing::UsbIpTestClient::connect(usbip_port);
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(client->send(testing::import_request("0-0-0")).has_value());
  const auto imported = client->read_import_reply();
  ASSERT_TRUE(imported.has_value());
  // A granted import is answered with an 8-byte header and 312 bytes describing the device, 320 in
  // all. A refusal has no description, so the size alone tells the two apart.
  ASSERT_EQ(imported->size(), 320u);

  // The chord queued at start: press, filler, release, filler.
  const testing::Bytes zeros(8, 0);
  const std::vector<testing::Bytes> expected{device_service::test_support::chord_bytes, zeros, zeros, zeros};
  for (std::uint32_t poll = 0; poll < expected.size(); ++poll) {
    // Polls 0 to 3 get the numbers 100 to 103. The held poll below takes 104 and the unlink 105,
    // so no number is used twice on this connection. Each reply is read before the next poll is
    // sent, which ties every report to its place in the queue.
    const std::uint32_t seqnum = 100 + poll;
    ASSERT_TRUE(client->send(testing::submit_request(seqnum, testing::direction_in, 1, 8, {})).has_value());
    const auto reply = client->read_submit_reply();
    ASSERT_TRUE(reply.has_value()) << testing::to_string(reply.error());
    EXPECT_EQ(reply->seqnum, seqnum);
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->data, expected[poll]) << "poll " << poll;
  }
  // Then nothing, which the keyboard holds, as a device NAKs, until the host speaks.
  ASSERT_TRUE(client->send(testing::submit_request(104, testing::direction_in, 1, 8, {})).has_value());
  // Silence is the expected result, so the wait is cut to one second, and a single byte would be
  // enough to show that a reply came. The usual timeout is put back before the next reply is
  // awaited.
  client->set_timeout(1s);
  const auto early = client->read_exact(1);
  EXPECT_FALSE(early.has_value());
  client->set_timeout(testing::UsbIpTestClient::default_timeout);
  // Request 105 names poll 104 as the one to give up. The next message is expected to be the
  // submit reply to 104 with no data; the answer to the unlink itself is not read.
  ASSERT_TRUE(client->send(testing::unlink_request(105, 104)).has_value());
  const auto held = client->read_submit_reply();
  ASSERT_TRUE(held.has_value()) << testing::to_string(held.error());
  EXPECT_EQ(held->seqnum, 104u);
  EXPECT_TRUE(held->data.empty());
  EXPECT_TRUE(child.read_until(
      [](const std::string&, const std::string& err) {
        // One press and one release of the chord log two lines of each kind. The log may arrive
        // after the replies, so the counts are awaited, not checked once.
        return count(err, "HID key down") == 2 && count(err, "HID key up") == 2;
      },
      3s))
      << child.err();
}

TEST_F(EndToEndTest, TakenPortLeavesTheProgramTyping) {
  asio::io_context context;
  // The acceptor is bound and listening once constructed, so it has to come before the child for
  // the child's bind to fail. It never accepts anything; holding the port is enough.
  asio::ip::tcp::acceptor squatter(context, {asio::ip::address_v4::any(), usbip_port});
  ChildProcess child(program());
  ASSERT_TRUE(child.read_until(contains("bind to addr: "), 5s)) << child.err();
  EXPECT_NE(child.err().find("Address already in use"), std::string::npos) << child.err();
  // The second cycle comes five seconds after the first.
  EXPECT_TRUE(child.read_until(
      [](const std::string&, const std::string& err) { return count(err, "Simulate a key event") >= 2; }, 8s))
      << child.err();
  // A wait of no length that yields no exit code means the process is still running.
  EXPECT_EQ(child.wait(0ms), std::nullopt);
}

// A restarted program takes over port 3240 at once, though the connection of the host that held
// the keyboard still waits in FIN-WAIT on it.
TEST_F(EndToEndTest, RestartWhileAHostHoldsTheKeyboardListensAgainAtOnce) {
  // Declared outside the block so that the host's end of the connection stays open after the first
  // program is gone. Were it closed too, the old connection would not linger in FIN-WAIT and the
  // restart would prove nothing.
  std::optional<testing::UsbIpTestClient> host;
  {
    ChildProcess first(program());
    ASSERT_TRUE(wait_for_listener(5s)) << first.err();
    auto client = testing::UsbIpTestClient::connect(usbip_port);
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE(client->send(testing::import_request("0-0-0")).has_value());
    // A failed read becomes an empty reply of size 0, which fails the comparison without touching
    // a missing value.
    ASSERT_EQ(client->read_import_reply().value_or(testing::Bytes{}).size(), 320u);
    host = std::move(*client);
  }
  ChildProcess second(program());
  ASSERT_TRUE(wait_for_listener(5s)) << second.err();
  auto client = testing::UsbIpTestClient::connect(usbip_port);
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(client->send(testing::import_request("0-0-0")).has_value());
  EXPECT_EQ(client->read_import_reply().value_or(testing::Bytes{}).size(), 320u);
}

// With more clients than descriptors, the listener waits between failed accepts instead of
// spinning; the connections it holds are served meanwhile, and the waiting clients are served
// once others leave.
TEST_F(EndToEndTest, OutOfDescriptorsTheListenerBacksOffAndServesAgainOnceClientsLeave) {
  // With a single worker thread, a listener that blocked it between accepts would stall the
  // connections already held, and the check on served.front() would show it.
  ChildOptions options = program({"TAPWICK_LOG=warn", "TAPWICK_WORKER_THREADS=1"});
  // prlimit sets the limit and then becomes the program, so the 32 descriptors cover its standard
  // streams, listener and connections alike.
  options.argv = {"prlimit", "--nofile=32", "--", TAPWICK_BINARY};
  ChildProcess child(options);
  ASSERT_TRUE(wait_for_listener(5s)) << child.err();

  std::vector<testing::UsbIpTestClient> served;
  std::optional<testing::UsbIpTestClient> waiting;
  // The kernel completes connections into the listen queue even when the program cannot accept
  // them, so connect() still succeeds and only a missing reply shows that the limit is reached.
  // The cap of 64, twice the descriptor limit, ends the loop if that never happens.
  while (!waiting && served.size() < 64) {
    auto client = testing::UsbIpTestClient::connect(usbip_port, 1s);
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE(client->send(testing::devlist_request()).has_value());
    if (client->read_devlist_reply().has_value()) {
      served.push_back(std::move(*client));
    } else {
      // This client's request is already sent and stays queued, so its reply is read later without
      // sending again.
      waiting = std::move(*client);
    }
  }
  ASSERT_TRUE(waiting.has_value()) << "all " << served.size() << " clients were served";
  ASSERT_FALSE(served.empty());

  // Lines logged while the clients connected are read first, so the span counts only its own.
  const auto never = [](const std::string&, const std::string&) { return false; };
  child.read_until(never, 500ms);
  const std::size_t errors_before = count(child.err(), "Got error");
  const auto start = std::chrono::steady_clock::now();
  // A predicate that is never true makes read_until() collect output for the whole span. The span
  // is then measured, so the bound follows the time really taken: about 45 errors for 3 seconds.
  child.read_until(never, 3s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t errors = count(child.err(), "Got error") - errors_before;
  EXPECT_GE(errors, 1u) << child.err();
  EXPECT_LE(static_cast<double>(errors), 15 * seconds)
      << errors << " failed accepts logged in " << seconds << " s";
  const std::string logged =
      R"(Got error IoError { kind: os error, code: 24, message: "Too many open files" })";
  EXPECT_NE(child.err().find(logged), std::string::npos) << child.err();

  ASSERT_TRUE(served.front().send(testing::devlist_request()).has_value());
  EXPECT_TRUE(served.front().read_devlist_reply().has_value());

  // Destroying the clients closes their sockets, which lets the program free descriptors. The
  // waiting client gets a longer timeout since the listener may still be pausing before its next
  // accept.
  served.clear();
  waiting->set_timeout(5s);
  EXPECT_TRUE(waiting->read_devlist_reply().has_value());
  auto late = testing::UsbIpTestClient::connect(usbip_port);
  ASSERT_TRUE(late.has_value()) << late.error();
  ASSERT_TRUE(late->send(testing::devlist_request()).has_value());
  EXPECT_TRUE(late->read_devlist_reply().has_value());
}

// Runs make() on a thread of its own inside the network namespace at the path; sockets made there
// stay in that namespace.
template <typename Make>
auto in_network_namespace(const std::string& path, Make make) -> decltype(make()) {
  std::optional<decltype(make())> result;
  // setns() moves only the calling thread, so a short-lived thread enters the namespace and the
  // test's thread stays where it is. Joining before the return keeps the captured references
  // valid.
  std::thread([&] {
    const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target >= 0 && ::setns(target, CLONE_NEWNET) == 0) result.emplace(make());
    if (target >= 0) ::close(target);
  }).join();
  // A failed open and a failed setns() both end here, with make() never run. The type make()
  // returns must therefore be an std::expected that can take a string as its error.
  if (!result) return std::unexpected("cannot enter the network namespace " + path);
  return std::move(*result);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  // Inode and device together identify a namespace, whatever path leads to it. The answer is also
  // false when either path cannot be examined.
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_ino == second.st_ino &&
         first.st_dev == second.st_dev;
}

// A host on another network imports the keyboard and its network vanishes without a word. The
// server's keepalive gives up on it, and the keyboard is offered again, within a minute.
TEST_F(EndToEndTest, AHostWhoseNetworkVanishesGivesTheKeyboardBackWithinAMinute) {
  ChildOptions host_namespace;
  // The sleeping process keeps the namespace alive. unshare turns into sleep without forking, so
  // holder.pid() names the process inside it.
  host_namespace.argv = {"unshare", "--net", "--", "sleep", "300"};
  ChildProcess holder(host_namespace);
  const std::string host_net = "/proc/" + std::to_string(holder.pid()) + "/ns/net";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Until unshare has done its work, the child still shares the test's namespace, and the link's
  // far end would be put on the wrong side.
  while (same_file(host_net, "/proc/self/ns/net") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(same_file(host_net, "/proc/self/ns/net")) << "the host's namespace was not made";
  const std::string link_up =
      "ip link add tw-server type veth peer name tw-host netns " + std::to_string(holder.pid()) +
      " && ip addr add 10.203.0.1/24 dev tw-server && ip link set tw-server up"
      " && nsenter --net=" +
      host_net + " sh -c 'ip addr add 10.203.0.2/24 dev tw-host && ip link set tw-host up'";
  ASSERT_EQ(std::system(link_up.c_str()), 0);

  ChildProcess child(program());
  ASSERT_TRUE(wait_for_listener(5s)) << child.err();
  auto host = in_network_namespace(
      host_net, [] { return testing::UsbIpTestClient::connect_to("10.203.0.1", usbip_port); });
  ASSERT_TRUE(host.has_value()) << host.error();
  ASSERT_TRUE(host->send(testing::import_request("0-0-0")).has_value());
  ASSERT_EQ(host->read_import_reply().value_or(testing::Bytes{}).size(), 320u);

  // Deleting one end of a veth pair removes the other as well, so no FIN or RST can reach the
  // program, although the host's socket is still open.
  ASSERT_EQ(std::system("ip link del tw-server"), 0);
  const auto vanished = std::chrono::steady_clock::now();
  bool imported = false;
  while (!imported && std::chrono::steady_clock::now() - vanished < 60s) {
    std::this_thread::sleep_for(1s);
    auto local = testing::UsbIpTestClient::connect(usbip_port);
    ASSERT_TRUE(local.has_value()) << local.error();
    ASSERT_TRUE(local->send(testing::import_request("0-0-0")).has_value());
    // Each try is a new connection over loopback, which the lost link does not affect. While the
    // keyboard is held the reply is shorter than 320 bytes, and the loop goes on.
    imported = local->read_import_reply().value_or(testing::Bytes{}).size() == 320u;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - vanished).count();
  EXPECT_TRUE(imported) << "still held after " << seconds << " s\n" << child.err();
  std::cout << "offered again " << seconds << " s after the host's network vanished\n";
  // Code 110 is ETIMEDOUT on Linux, which shows that the connection ended by timing out and not by
  // a close from the host.
  EXPECT_TRUE(child.read_until(contains("Handler ended with Err(IoError { kind: os error, code: 110,"), 3s))
      << child.err();
}

}  // namespace
}  // namespace tapwick
