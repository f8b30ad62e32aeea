// Clients importing, listing and leaving the keyboard, alone and many at once.

#include "support/import_cases.hpp"
#include "support/service_fixture.hpp"

namespace device_service::testing {
namespace {

// ---------------------------------------------------------------------------------------------
// Sessions: two clients, A and B, each step one request and its reply, or one way to end. Who
// holds the keyboard comes from the table the session's tests run too; the other scripts are about
// how a connection ends or stalls.

enum class Act { list, import, send, flood, end, reset, ended_by_server, given_back };

struct Step {
  Act act;
  std::size_t client = 0;  // 0 is A, 1 is B
  Bytes bytes{};           // the expected reply of list and import; what send sends
  Bytes busid = keyboard_bus_id;
};

Step list_gives(std::size_t client, Bytes reply) {
  return {Act::list, client, std::move(reply)};
}
Step import_gives(std::size_t client, Bytes reply) {
  return {Act::import, client, std::move(reply)};
}
Step sends(std::size_t client, Bytes bytes) {
  return {Act::send, client, std::move(bytes)};
}
Step floods(std::size_t client) {
  return {Act::flood, client};
}
Step resets(std::size_t client) {
  return {Act::reset, client};
}
Step is_ended_by_server(std::size_t client) {
  return {Act::ended_by_server, client};
}
Step keyboard_given_back() {
  return {Act::given_back};
}

struct ClientScript {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const ClientScript& session, std::ostream* out) {
  *out << session.name;
}

// A claim row as a client script: a client that ends closes its connection and connects anew, and
// the next step waits until the device it held is back.
ClientScript script_of(const ClaimCase& row) {
  ClientScript script{row.name, {}};
  std::array<bool, 2> holds{false, false};
  for (const ClaimStep& step : row.steps) {
    if (step.act == ClaimAct::list) {
      script.steps.push_back(list_gives(step.by, step.keyboard ? list_with_keyboard : empty_list));
    } else if (step.act == ClaimAct::import) {
      script.steps.push_back({Act::import, step.by, step.keyboard ? import_success : import_failure, step.busid});
      holds[step.by] = step.keyboard;
    } else {
      script.steps.push_back({Act::end, step.by});
      if (std::exchange(holds[step.by], false)) script.steps.push_back(keyboard_given_back());
    }
  }
  return script;
}

std::vector<ClientScript> claim_scripts() {
  std::vector<ClientScript> scripts;
  for (const ClaimCase& row : claim_cases()) scripts.push_back(script_of(row));
  return scripts;
}

class ClientScriptTest : public ServiceTest, public ::testing::WithParamInterface<ClientScript> {};

// Every reply must come within a bounded time: a connection that blocks another fails here.
TEST_P(ClientScriptTest, EachReplyIsTheExpectedBytes) {
  std::array<UsbIpTestClient, 2> clients{connect(answer_within, small_socket_buffers),
                                         connect(answer_within, small_socket_buffers)};
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    SCOPED_TRACE(fmt::format("step {} by {}", i + 1, step.client == A ? 'A' : 'B'));
    UsbIpTestClient& client = clients[step.client];
    switch (step.act) {
      case Act::list:
        EXPECT_EQ(hex(list(client)), hex(step.bytes));
        break;
      case Act::import:
        EXPECT_EQ(hex(import(client, step.busid)), hex(step.bytes));
        break;
      case Act::send:
        ASSERT_TRUE(client.send(step.bytes));
        break;
      case Act::flood:
        ASSERT_GT(client.send_until_full(flood_request, 200ms), 0u);
        break;
      case Act::end:
        client.close();
        client = connect(answer_within, small_socket_buffers);
        break;
      case Act::reset:
        client.reset();
        break;
      case Act::ended_by_server:
        EXPECT_TRUE(client.ended_by_server());
        break;
      case Act::given_back:
        ASSERT_TRUE(keyboard_offered_again());
        break;
    }
  }
}



INSTANTIATE_TEST_SUITE_P(Claims, ClientScriptTest, ::testing::ValuesIn(claim_scripts()),
                         [](const ::testing::TestParamInfo<ClientScript>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    ConnectionService, ClientScriptTest,
    ::testing::Values(
        ClientScript{"UnknownVersionEndsTheConnectionAndGivesTheDeviceBack",
                {import_gives(A, import_success), sends(A, "0110 8005 00000000"_hex), is_ended_by_server(A),
                 keyboard_given_back(), list_gives(B, list_with_keyboard), import_gives(B, import_success)}},
        ClientScript{"UnknownCommandEndsTheConnectionAndGivesTheDeviceBack",
                {import_gives(A, import_success), sends(A, "0000 0003"_hex), is_ended_by_server(A),
                 keyboard_given_back(), list_gives(B, list_with_keyboard), import_gives(B, import_success)}},
        ClientScript{"ResetGivesTheDeviceBack",
                {import_gives(A, import_success), resets(A), keyboard_given_back(),
                 import_gives(B, import_success)}},
        ClientScript{"ClientStalledInARequestBlocksNobody",
                {sends(A, half_an_import), list_gives(B, list_with_keyboard), import_gives(B, import_success),
                 list_gives(B, empty_list)}},
        ClientScript{"ImportedClientStalledInARequestBlocksNobody",
                {import_gives(A, import_success), sends(A, half_an_import), list_gives(B, empty_list),
                 import_gives(B, import_failure)}},
        // A's replies back up until the service cannot write; B is still answered, and A's reset
        // ends A's connection in the middle of a write, which gives the device back too.
        ClientScript{"ClientThatNeverReadsBlocksNobodyAndItsFailedWriteGivesTheDeviceBack",
                {import_gives(A, import_success), floods(A), list_gives(B, empty_list),
                 import_gives(B, import_failure), resets(A), keyboard_given_back(),
                 import_gives(B, import_success)}}),
    [](const ::testing::TestParamInfo<ClientScript>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Bus ids: the name ends at the first zero byte and must then match exactly.

class BusIdTest : public ServiceTest, public ::testing::WithParamInterface<BusIdCase> {};

TEST_P(BusIdTest, ImportSucceedsOnlyForTheExactName) {
  UsbIpTestClient client = connect();
  EXPECT_EQ(hex(import(client, GetParam().busid)),
            hex(GetParam().imported ? import_success : import_failure));
  // Either way the connection goes on.
  EXPECT_EQ(hex(list(client)), hex(GetParam().imported ? empty_list : list_with_keyboard));
}

INSTANTIATE_TEST_SUITE_P(ConnectionService, BusIdTest, ::testing::ValuesIn(bus_id_cases()),
                         [](const ::testing::TestParamInfo<BusIdCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Many clients at once.

// Each client sends all its requests before reading any reply, so the replies show both that
// every connection is served and that each gets its replies in the order of its own requests.
TEST_F(ServiceTest, TwentyClientsAtOnceEachGetTheirRepliesInOrder) {
  constexpr std::size_t client_count = 20;
  const auto requests_of = [](std::uint32_t base) {
    return concat({devlist_request(), unlink_request(base + 1, 0x2A),
                   submit_request(base + 2, direction_in, keyboard_ep, 8, no_setup),
                   unlink_request(base + 3, 0x2A), devlist_request()});
  };
  const auto replies_of = [](std::uint32_t base) {
    const auto unlink_reply = [](std::uint32_t seqnum) {
      return concat({"00000004"_hex, be32(seqnum), "00010002 00000001 00000001 00000000"_hex, zeros(24)});
    };
    const Bytes failed_poll = concat({"00000003"_hex, be32(base + 2), "00010002 00000001 00000001"_hex,
                                      "FFFFFFE0 00000000 00000000 00000000 00000000"_hex, zeros(8)});
    return concat({list_with_keyboard, unlink_reply(base + 1), failed_poll, unlink_reply(base + 3),
                   list_with_keyboard});
  };
  const std::size_t reply_size = replies_of(0).size();

  std::latch all_connected(client_count);
  std::vector<std::string> received(client_count);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < client_count; ++i) {
    threads.emplace_back([&, i] {
      bool arrived = false;
      try {
        UsbIpTestClient client = connect();
        arrived = true;
        all_connected.arrive_and_wait();
        must(client.send(requests_of(static_cast<std::uint32_t>(i * 0x100))), "send");
        received[i] = hex(must(client.read_exact(reply_size), "read"));
      } catch (const std::exception& error) {
        if (!arrived) all_connected.count_down();
        received[i] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < client_count; ++i) {
    SCOPED_TRACE(fmt::format("client {}", i));
    EXPECT_EQ(received[i], hex(replies_of(static_cast<std::uint32_t>(i * 0x100))));
  }
}

}  // namespace
}  // namespace device_service::testing
