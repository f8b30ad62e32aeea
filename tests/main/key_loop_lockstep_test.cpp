// The program's key loop typing into the service while a host polls it.

#include "main/key_loop.hpp"
#include "support/service_fixture.hpp"

namespace device_service::testing {
namespace {

// A host polls again the moment each completion comes back while the program's key loop types:
// the chords' reports and fillers are all it gets, never an empty completion. The loop's pause is
// shortened: its length is not the point.
TEST_F(ServiceTest, HostPollingInLockstepGetsTheChordsAndNothingElse) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  // The key loop on a thread of its own, as on the program's main thread; it runs two cycles, at
  // once and half a second later.
  asio::io_context main_context;
  asio::co_spawn(main_context, tapwick::run_key_loop({{keyboard, input}}, chord, 500ms), asio::detached);
  std::thread key_loop([&] { main_context.run_for(800ms); });

  client.set_timeout(3s);
  std::vector<std::string> completions;
  for (std::uint32_t seqnum = 1; completions.size() < 8; ++seqnum) {
    const SubmitReply reply = submit(client, submit_request(seqnum, direction_in, keyboard_ep, 8, no_setup));
    ASSERT_EQ(reply.status, 0);
    completions.push_back(hex(reply.data));
  }
  key_loop.join();
  const std::string press = hex(chord_bytes);
  const std::string zeros = hex(Bytes(8, 0));
  EXPECT_EQ(completions, (std::vector<std::string>{press, zeros, zeros, zeros, press, zeros, zeros, zeros}));
}

}  // namespace
}  // namespace device_service::testing
