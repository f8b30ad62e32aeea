// The control protocol against a real keyboard handler: command lines in, answer lines out, and what
// the host's polls take meanwhile.

#include "typing/control_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "device_service/device/control_requests.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "support/chord.hpp"
#include "typing/control_protocol.hpp"

namespace typing {
namespace {

using namespace std::chrono_literals;

// Each act is one case of the switch in ControlSessionTest::run, and a scenario is a list of them.
// Everything runs on one thread with a clock moved by hand, so how command lines, host polls and
// passing time interleave is exactly the order of the steps. A new act needs an enumerator here, a
// builder below and a case in run.
enum class Act {
  attach,  // a host imports the keyboard (`keyboard` names which, as every act of a host does)
  detach,  // and lets go of it
  send,    // a connection sends a line; `expect` is its answer, "..." while typing, "pause" for a paced pause
  // Unlike the other acts it also demands that the connection's typed signal has rung since it was
  // last asked, unless the expected answer is "...".
  check,   // asks again after a ring; the same
  // The one to use where time rather than a poll changes the answer, as check would insist on a
  // ring. It also lets the session notice progress: with one key taken at 0 s and ticks at 4 s, 8
  // s and 9 s, the 5 s stall is counted from the tick at 4 s that first saw the key, so only the
  // last one fails.
  tick,    // asks again without a ring, as a running command does now and then
  resume,  // a paced pause is over
  close,   // the connection goes away
  // "type aB" gives "04 - 02:05" for three polls: a down, all up, shift with b. The fourth poll
  // takes the last release, and the ones after it show ".".
  polls,   // `count` polls; `expect` shows each: the keys' usages joined by "+" (with "MM:" for
           // modifiers), "-" for all keys up, "." for nothing
  chord,   // the key loop's chord is due
  later,   // `count` seconds pass
};

// Fields an act has no use for keep their defaults and are not looked at, except `keyboard`, which
// must be in range for every act.
struct Step {
  Act act;
  // A number the scenario picks freely. The first line sent under it opens the session.
  int connection = 0;
  // For attach the holder's address, for send the command line without its LF.
  std::string text;
  // Compared as a whole string with what shown() makes of the answer, so wording and spacing
  // count.
  std::string expect;
  // A number of polls, or of seconds for later.
  int count = 0;
  std::size_t keyboard = 0;  // of the server's keyboards, for a host's acts and the chord
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  // Steps may only name a keyboard below this number.
  std::size_t keyboards = 1;  // 0-0-0, 0-0-1, ...
};

// A host imports the keyboard from this address and port.
Step attach(std::string host = "192.0.2.15:50712") {
  // An empty address still makes a holder, one that status reports as "unknown" rather than
  // "none".
  return {Act::attach, 0, std::move(host), {}, 0};
}
Step detach() {
  return {Act::detach, 0, {}, {}, 0};
}
// The same on another of the keyboards.
Step on(std::size_t keyboard, Step step) {
  // Wraps another builder, as in on(1, polls(1, "06")). Around a send it would change nothing,
  // because a connection picks its keyboard with the keyboard command.
  step.keyboard = keyboard;
  return step;
}
// A trailing CR is passed on as it stands, so that the session's own dropping of it is tested.
Step send(int connection, std::string line, std::string expect) {
  return {Act::send, connection, std::move(line), std::move(expect), 0};
}
Step check(int connection, std::string expect) {
  return {Act::check, connection, {}, std::move(expect), 0};
}
Step tick(int connection, std::string expect) {
  return {Act::tick, connection, {}, std::move(expect), 0};
}
// The connection must have sent a line before, since run calls straight into its session.
Step resume(int connection) {
  return {Act::resume, connection, {}, {}, 0};
}
Step close(int connection) {
  return {Act::close, connection, {}, {}, 0};
}
// `count` has to match the number of marks in `expect`, because the joined result is compared in
// one piece.
Step polls(int count, std::string expect) {
  return {Act::polls, 0, {}, std::move(expect), count};
}
Step chord() {
  return {Act::chord, 0, {}, {}, 0};
}
// Moves only the clock that the sessions are handed. Nothing sleeps.
Step later(int seconds) {
  return {Act::later, 0, {}, {}, seconds};
}

// The longest text a line can carry after "type ".
const std::string long_text(max_line_length - 5, 'a');

// A layout other than the US one, and the keys it types z and y with; Windows knows the US layout
// only.
#ifdef _WIN32
const std::string other_layout = "us";
// Here z and y keep their US usages, so the scenario still checks that the settings follow the
// connection, but cannot tell one layout from another.
const std::string other_z = "1D";
const std::string other_y = "1C";
#else
// The German layout has z and y swapped against the US one, so typing z must press 1C, the key
// where US has y. That shows whether the layout was applied after a change of keyboard.
const std::string other_layout = "de";
const std::string other_z = "1C";
const std::string other_y = "1D";
#endif

// The table uses long_text and the other_ strings while it is being built, so they must stay
// defined above it. The bound on waiting keys works out as follows: a line holds 65536 bytes, less
// 5 for "type " leaves 65531 keys, and four such commands make 262124. Against the limit of 262144
// that leaves room for 20 more, so 21 are refused and 20 accepted.
const std::vector<Scenario> scenarios{
    {"nothing is queued without a host",
     {send(0, "type hi", "error no host holds the keyboard"), attach(), polls(1, ".")}},
    {"a command is answered once its last key is up",
     {attach(), send(0, "type aB", "..."), polls(3, "04 - 02:05"), check(0, "..."), polls(2, "- ."),
      check(0, "ok 2")}},
    {"keys press chords in turn",
     {attach(), send(0, "keys ctrl+alt+delete alt+tab enter", "..."), polls(7, "05:4C - 04:2B - 28 - ."),
      check(0, "ok 3")}},
    {"a repeated letter types twice",
     {attach(), send(0, "type aa", "..."), polls(5, "04 - 04 - ."), check(0, "ok 2")}},
    {"the host lets go half-way: the rest is dropped, never typed into the next host",
     {attach(), send(0, "type abc", "..."), polls(3, "04 - 05"), detach(),
      check(0, "error the host let go after 2 of 3 keys"), attach(), polls(2, "- .")}},
    {"once the host has let go, nothing is queued until one attaches again",
     {attach(), send(0, "type a", "..."), detach(), check(0, "error the host let go after 0 of 1 keys"),
      send(0, "type b", "error no host holds the keyboard"), attach(), polls(1, ".")}},
    {"a chord due during a command waits for it, and only the latest chord waits",
     {attach(), send(0, "type ab", "..."), polls(1, "04"), chord(), chord(), polls(4, "- 05 - 04:35"),
      check(0, "ok 2"), polls(4, "- - - .")}},
    {"a chord already begun is finished before a command starts",
     {attach(), chord(), polls(1, "04:35"), send(0, "type a", "..."), polls(4, "- 04 - -"), check(0, "ok 1"),
      polls(2, "- .")}},
    {"two connections at once are typed one after the other",
     {attach(), send(0, "type ab", "..."), send(1, "type cd", "..."), polls(4, "04 - 05 -"), check(0, "ok 2"),
      check(1, "..."), polls(5, "06 - 07 - ."), check(1, "ok 2")}},
    {"a connection that ends half-way drops what it did not type, and the next command goes on",
     {attach(), send(0, "type abc", "..."), send(1, "type d", "..."), polls(1, "04"), close(0),
      polls(4, "- 07 - ."), check(1, "ok 1")}},
    {"refused lines type nothing",
     {attach(), send(0, "type a\x01", "error at character 2: this character is not on the US layout"),
      send(0, "keys ctrl+foo", "error at character 6: unknown key 'foo'"),
      send(0, "type caf\xC3\xA9!", "error at character 4: this character is not on the US layout"),
      send(0, "hello", "error unknown command 'hello': use type, keys, down, up, pace, layout, expect, keyboard or status"),
      send(0, "", "error empty command: use type, keys, down, up, pace, layout, expect, keyboard or status"),
      polls(1, ".")}},
    {"what an answer repeats of the line is quoted",
     {send(0, "keys \x1b]0;pwned\x07", "error at character 1: unknown key '\\x1B]0;pwned\\x07'"),
      send(0, std::string("hel\0lo\xC3\xA9\\", 9), "error unknown command 'hel\\x00lo\\xC3\\xA9\\': use type, keys, down, up, pace, layout, expect, keyboard or status")}},
    {"a CR before the LF is dropped",
     {attach(), send(1, "type b\r", "..."), polls(3, "05 - ."), check(1, "ok 1")}},
    {"an empty text is typed at once", {attach(), send(0, "type ", "ok 0"), polls(1, ".")}},
    {"down holds keys with no filler, typed keys go down with them, and up lets them go",
     {attach(), send(0, "down shift", "..."), polls(2, "02:00 ."), check(0, "ok 1"), send(0, "type a", "..."),
      polls(3, "02:04 02:00 ."), check(0, "ok 1"), send(0, "down ctrl+c", "..."), polls(2, "03:06 ."),
      check(0, "ok 1"), send(0, "up shift", "..."), polls(2, "01:06 ."), check(0, "ok"),
      send(0, "up", "..."), polls(2, "- ."), check(0, "ok"), send(0, "up", "ok"), send(0, "type b", "..."),
      polls(3, "05 - ."), check(0, "ok 1")}},
    {"while one connection holds keys, the others and the chord wait, for as long as it takes",
     {attach(), send(0, "down alt", "..."), polls(1, "04:00"), check(0, "ok 1"), send(1, "type b", "..."),
      chord(), polls(1, "."), later(9), tick(1, "..."), send(0, "keys tab", "..."), polls(3, "04:2B 04:00 ."),
      check(0, "ok 1"), send(0, "up", "..."), polls(5, "- 05 - 04:35 -"), check(0, "ok"), check(1, "ok 1")}},
    {"a connection that goes away lets go of what it holds, before anything else is typed",
     {attach(), send(0, "down ctrl+c", "..."), polls(1, "01:06"), check(0, "ok 1"), send(1, "type d", "..."),
      close(0), polls(4, "- 07 - ."), check(1, "ok 1")}},
    {"a command cancelled for a host that takes no key lets go of the held keys too",
     {attach(), send(0, "down shift", "..."), polls(1, "02:00"), check(0, "ok 1"), send(0, "type ab", "..."),
      polls(1, "02:04"), tick(0, "..."), later(5), tick(0, "error the host took no key for 5 s after 1 of 2 keys"),
      polls(2, "- .")}},
    {"a host that lets go takes the held keys with it: the next host sees none",
     {attach(), send(0, "down a", "..."), polls(1, "04"), check(0, "ok 1"), detach(), attach(), polls(1, "."),
      send(0, "type b", "..."), polls(3, "05 - ."), check(0, "ok 1")}},
    {"down and up take one chord, and no more keys than a report holds",
     {send(0, "down shift", "error no host holds the keyboard"), attach(),
      send(0, "down", "error down takes one chord: shift, ctrl+alt, ctrl+c"),
      send(0, "up a b", "error up takes one chord: shift, ctrl+alt, ctrl+c"),
      send(0, "up foo", "error at character 1: unknown key 'foo'"), send(0, "down a+b+c+d+e+f", "..."),
      polls(2, "04+05+06+07+08+09 ."), check(0, "ok 1"),
      send(0, "down g", "error more keys would be down at once than the 6 a keyboard report holds"),
      send(0, "type g", "error more keys would be down at once than the 6 a keyboard report holds"),
      send(0, "down a", "ok 0"), send(0, "type a", "error a key to type is held down already: let it go first"),
      send(0, "up c+x", "..."), polls(2, "04+05+07+08+09 ."), check(0, "ok")}},
    {"pace pauses between one key's release and the next key, and the chord still waits",
     {attach(), send(0, "pace 20ms", "ok"), send(0, "type ab", "..."), polls(2, "04 -"), check(0, "pause"),
      chord(), polls(1, "."), resume(0), check(0, "..."), polls(3, "05 - 04:35"), check(0, "ok 2")}},
    {"pace refuses what is not a duration up to 10 s",
     {send(0, "pace 11s",
           "error pace takes a duration from 0 to 10s, a whole number with ms, s or m: 20ms, 1s"),
      send(0, "pace fast",
           "error pace takes a duration from 0 to 10s, a whole number with ms, s or m: 20ms, 1s"),
      send(0, "pace 0", "ok")}},
    {"layout needs a name, and us types as without it",
     {attach(), send(0, "layout", "error layout takes a name: us, de, fr, ch:fr, de:nodeadkeys"),
      send(0, "layout us", "ok"), send(0, "type zY", "..."), polls(5, "1D - 02:1C - ."), check(0, "ok 2")}},
    {"expect types only into the host named, by address or by address and port",
     {attach("10.0.0.7:4000"), send(0, "expect 10.0.0.5", "ok"),
      send(0, "type a", "error 10.0.0.7 holds the keyboard, not 10.0.0.5"), polls(1, "."),
      send(0, "expect 10.0.0.7:4001", "ok"),
      send(0, "type a", "error 10.0.0.7:4000 holds the keyboard, not 10.0.0.7:4001"),
      send(0, "expect 10.0.0.7", "ok"), send(0, "type a", "..."), polls(3, "04 - ."), check(0, "ok 1"),
      detach(), send(0, "type a", "error no host holds the keyboard"),
      send(0, "expect 10.0.0.300", "error expect takes an IPv4 address, with a port if need be: 10.0.0.5, 10.0.0.5:4000"),
      send(0, "expect 10.0.0.5:0", "error expect takes an IPv4 address, with a port if need be: 10.0.0.5, 10.0.0.5:4000")}},
    {"status tells the holder, the connection's layout and pace, and the keys waiting",
     {send(0, "status", "ok holder=none layout=us pace=0ms waiting=0"), attach("10.0.0.7:4000"),
      send(1, "type abc", "..."), send(0, "pace 20ms", "ok"), send(0, "expect 10.0.0.7", "ok"),
      send(0, "status x", "error status takes nothing after it")}},
    {"the keys waiting are bounded",
     {attach(), send(0, "type " + long_text, "..."), send(1, "type " + long_text, "..."),
      send(2, "type " + long_text, "..."), send(3, "type " + long_text, "..."),
      send(4, "type " + std::string(21, 'a'), "error too many keys waiting: at most 262144"),
      send(4, "type " + std::string(20, 'a'), "...")}},
    {"a command its client abandoned gives its keys back to the bound",
     {attach(), send(0, "type " + long_text, "..."), send(1, "type " + long_text, "..."),
      send(2, "type " + long_text, "..."), send(3, "type " + long_text, "..."), polls(1, "04"), close(0),
      close(1), close(2), close(3), send(4, "type " + long_text, "..."), send(5, "type " + long_text, "..."),
      send(6, "type " + long_text, "..."), send(7, "type " + long_text, "...")}},
    {"a host that owes a key and takes none for 5 s ends the command, and the rest is dropped",
     {attach(), send(0, "type abc", "..."), polls(1, "04"), later(4), tick(0, "..."), later(4),
      tick(0, "..."), later(1), tick(0, "error the host took no key for 5 s after 1 of 3 keys"),
      polls(2, "- ."), send(0, "type d", "..."), polls(3, "07 - ."), check(0, "ok 1")}},
    {"neither a pace's pause nor a wait behind another's pause counts as the host's",
     {attach(), send(0, "pace 1s", "ok"), send(0, "type ab", "..."), polls(2, "04 -"), check(0, "pause"),
      send(1, "type c", "..."), later(9), tick(1, "..."), resume(0), later(4), tick(0, "..."), tick(1, "..."),
      polls(2, "05 -"), check(0, "ok 2"), polls(2, "06 -"), later(6), check(1, "ok 1")}},
    {"keyboard names one of the server's keyboards, and a connection has none other",
     {send(0, "keyboard", "error keyboard takes one bus id, as 0-0-1"),
      send(0, "keyboard 0-0-0 0-0-1", "error keyboard takes one bus id, as 0-0-1"),
      send(0, "keyboard 0-0-1", "error no keyboard '0-0-1': this server has 0-0-0"),
      send(0, "keyboard \x1b[2J", "error no keyboard '\\x1B[2J': this server has 0-0-0"),
      send(0, "keyboard 0-0-0", "ok"), attach(), send(0, "type a", "..."), polls(3, "04 - ."), check(0, "ok 1")}},
    {"a connection types into the keyboard it chose only, its pace, layout and expectation with it",
     {attach("10.0.0.5:4000"), on(1, attach("10.0.0.6:4000")), on(2, attach("10.0.0.7:4000")),
      send(0, "keyboard 0-0-3", "error no keyboard '0-0-3': this server has 0-0-0 to 0-0-2"),
      send(0, "layout " + other_layout, "ok"), send(0, "expect 10.0.0.7", "ok"), send(0, "keyboard 0-0-2", "ok"),
      send(0, "type z", "..."), polls(1, "."), on(1, polls(1, ".")), on(2, polls(3, other_z + " - .")),
      check(0, "ok 1"),
      send(0, "keyboard 0-0-1", "ok"), send(0, "type z", "error 10.0.0.6 holds the keyboard, not 10.0.0.7"),
      send(0, "keyboard 0-0-0", "ok"), send(0, "expect 10.0.0.5", "ok"), send(0, "type y", "..."),
      polls(3, other_y + " - ."), on(2, polls(1, ".")), check(0, "ok 1")},
     3},
    {"commands into two keyboards run at once, each host taking its own keys",
     {attach(), on(1, attach()), send(1, "keyboard 0-0-1", "ok"), send(0, "type ab", "..."),
      send(1, "type cd", "..."), polls(1, "04"), on(1, polls(1, "06")), on(1, chord()), polls(2, "- 05"),
      on(1, polls(2, "- 07")), polls(2, "- ."), check(0, "ok 2"), check(1, "..."), on(1, polls(3, "- 04:35 -")),
      check(1, "ok 2"), send(2, "type e", "..."), polls(3, "08 - ."), on(1, polls(1, "-")), check(2, "ok 1")},
     2},
    {"keys held down keep their connection on their keyboard until they are let go, and go with it",
     {attach(), on(1, attach()), send(0, "down shift", "..."), polls(2, "02:00 ."), check(0, "ok 1"),
      send(0, "keyboard 0-0-1", "error keys are held down on 0-0-0: let them go first"),
      send(0, "keyboard 0-0-0", "ok"), send(0, "type a", "..."), polls(3, "02:04 02:00 ."), check(0, "ok 1"),
      send(0, "up", "..."), polls(2, "- ."), check(0, "ok"), send(0, "keyboard 0-0-1", "ok"),
      send(0, "down alt", "..."), on(1, polls(1, "04:00")), check(0, "ok 1"), polls(1, "."),
      send(1, "keyboard 0-0-1", "ok"), send(1, "type b", "..."), close(0), on(1, polls(4, "- 05 - .")),
      check(1, "ok 1")},
     2},
    {"status lists every keyboard's holder, after the chosen keyboard's own fields",
     {attach("10.0.0.7:4000"), on(2, attach("")), send(0, "keyboard 0-0-1", "ok"), send(0, "pace 20ms", "ok"),
      send(0, "status",
           "ok holder=none layout=us pace=20ms waiting=0 keyboard=0-0-1 "
           "keyboards=0-0-0=10.0.0.7:4000,0-0-1=none,0-0-2=unknown"),
      on(2, detach()), send(0, "keyboard 0-0-2", "ok"), send(0, "expect 10.0.0.7", "ok"),
      send(0, "status",
           "ok holder=none layout=us pace=20ms waiting=0 expect=10.0.0.7 keyboard=0-0-2 "
           "keyboards=0-0-0=10.0.0.7:4000,0-0-1=none,0-0-2=none")},
     3},
};

// Turns a report into the notation of the polls steps, so that a table row can be read against the
// keys typed.
std::string shown(const device_service::Bytes& data) {
  // This has to come before the all-zero test: all_of is true for an empty range, and a poll that
  // got nothing would pass for a release of all keys.
  if (data.empty()) return ".";
  if (std::ranges::all_of(data, [](std::uint8_t byte) { return byte == 0; })) return "-";
  std::vector<std::string> keys;
  // Byte 0 of a keyboard report holds the modifier bits and byte 1 is reserved, so the key slots
  // begin at 2.
  for (std::size_t slot = 2; slot < data.size(); ++slot) {
    // A zero slot is an unused one, not a key.
    if (data[slot] != 0) keys.push_back(fmt::format("{:02X}", data[slot]));
  }
  // With only modifiers down there is no usage to join: shift alone becomes "02:00", which keeps
  // it apart from "-".
  const std::string down = keys.empty() ? "00" : fmt::format("{}", fmt::join(keys, "+"));
  // Ctrl and alt are bits 01 and 04, so ctrl+alt+delete reads "05:4C", while a plain a is just
  // "04".
  return data[0] == 0 ? down : fmt::format("{:02X}:{}", data[0], down);
}

// Brings the three outcomes of a session's step to one string, so that send, check and tick can
// share a single comparison.
std::string shown(const ControlStep& step) {
  if (const auto* answer = std::get_if<ControlAnswer>(&step)) return answer->line;
  if (std::holds_alternative<PauseTyping>(step)) return "pause";
  // Whatever is neither an answer nor a pause counts as typing still under way.
  return "...";
}

// Holds both ends for one scenario: the sessions that queue keys and the attachments through which
// a host polls them out. Each scenario gets a fresh fixture, so no keys, holders or settings carry
// over from one to the next.
class ControlSessionTest : public testing::TestWithParam<Scenario> {
 protected:
  ControlSessionTest() {
    for (std::size_t index = 0; index < GetParam().keyboards; ++index) {
      // The same handler goes into the device, which the polls read from, and into the typed list,
      // which the sessions write to. That sharing is what lets a typed line show up in a poll.
      auto keyboard = std::make_shared<device_service::LockedKeyboard>();
      devices.push_back(device_service::build_keyboard_device(keyboard, static_cast<std::uint32_t>(index)).value());
      // The bus id is made from the same index as the device, so "keyboard 0-0-1" and on(1, ...)
      // mean the same keyboard. The input signal goes along so that a session can wake polls that
      // are being held.
      typed->push_back({device_service::keyboard_bus_id(static_cast<std::uint32_t>(index)), keyboard,
                        devices.back().interfaces().front().input_signal});
    }
    // One state for each device at the same index. A state is of use only after an attach step has
    // filled it.
    attachments.resize(devices.size());
  }

  // An ASSERT in here leaves only this step. The loop in the test still runs the ones after it.
  void run(const Step& step) {
    // Looked up for every act, so a wrong keyboard number throws even in a step that only concerns
    // a connection.
    const auto& device = devices.at(step.keyboard);
    const auto& interface = device.interfaces().front();
    switch (step.act) {
      case Act::attach:
        // The new state replaces that of the previous host, and the polls from here on are the new
        // host's.
        attachments[step.keyboard] = device_service::start_attachment(device, step.text);
        break;
      case Act::detach:
        // A check that follows expects a ring, so letting go has to wake a connection that waits
        // for its keys.
        device_service::end_attachment(device);
        break;
      case Act::send:
      case Act::check:
      case Act::tick: {
        auto& connection = connections[step.connection];
        // The map gives a null pointer for a number not seen yet, or one closed before, and a new
        // session with default settings takes its place.
        if (!connection) connection = std::make_unique<ControlSession>(typed);
        // Copied before the entry is overwritten below.
        const auto rings_before = rings_seen[step.connection];
        // Read before the session is asked, so that a ring set off by the asking itself cannot
        // pass for the one that woke the connection.
        const auto rings_now = connection->typed_signal().generation();
        const ControlStep answer =
            step.act == Act::send ? connection->start(step.text, now) : connection->progress(now);
        EXPECT_EQ(shown(answer), step.expect) << step.text;
        // The connection waits for a ring before it checks again: whatever it learns there was rung.
        if (step.act == Act::check && step.expect != "...") {
          // After "type aB" and three polls, the check for "..." needs no ring. The next one, for
          // "ok 2", does, and it must have come during the two polls in between, or a real
          // connection would go on waiting.
          EXPECT_NE(rings_now, rings_before) << "no ring";
        }
        // All three acts move this mark, so a later check needs a ring newer than the last time
        // the connection was asked, not just since its command began.
        rings_seen[step.connection] = connection->typed_signal().generation();
        break;
      }
      case Act::resume:
        // The session is told the time so that the pause is left out of the host's 5 s: after 9 s
        // of pause and 4 s more, a tick must still say "...", not count 13 s.
        connections[step.connection]->resume(now);
        break;
      case Act::close:
        // Destroys the session, possibly in the middle of a command, which is how a failed
        // connection looks from here. Its destructor has to drop the untyped keys and let go of
        // held ones.
        connections.erase(step.connection);
        break;
      case Act::polls: {
        std::vector<std::string> seen;
        for (int i = 0; i < step.count; ++i) {
          const auto answer =
              device_service::handle_interrupt_poll(attachments[step.keyboard], interface.endpoints.front(),
                                                    interface, 8, {}, device_service::PollAsk::first);
          // A failed poll is not the same as one with nothing to give: the latter has data of
          // length zero and shows as ".".
          ASSERT_TRUE(answer.data) << answer.data.error();
          seen.push_back(shown(*answer.data));
        }
        EXPECT_EQ(fmt::format("{}", fmt::join(seen, " ")), step.expect);
        break;
      }
      // Queued on the keyboard directly, past every session, as the key loop's chord does not come
      // from a connection. The lock is a temporary and is released at the end of the statement,
      // before the next poll needs it.
      case Act::chord: {
        (*typed->at(step.keyboard).keyboard->lock())->queue_cycle(device_service::test_support::chord_cycle);
        break;
      }
      case Act::later:
        now += std::chrono::seconds(step.count);
        break;
    }
  }

  std::vector<device_service::VirtualDevice> devices;
  // Filled in the constructor, before the first send opens a session with it.
  std::shared_ptr<TypedKeyboards> typed = std::make_shared<TypedKeyboards>();
  std::vector<device_service::AttachmentState> attachments;
  // Declared after the keyboards, so the sessions are destroyed first and can still drop
  // unfinished commands on keyboards that exist.
  std::map<int, std::unique_ptr<ControlSession>> connections;
  // For each connection, the generation of its typed signal when it was last asked.
  std::map<int, device_service::InputSignal::Generation> rings_seen;
  // Starts at the clock's epoch and changes only in later steps. Sessions are given it in place of
  // the real time.
  std::chrono::steady_clock::time_point now;
};

TEST_P(ControlSessionTest, AnswersEachLineAsTheHostTakesTheKeys) {
  const Scenario& scenario = GetParam();
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    // Steps are counted from 1 in the trace. Once one has failed, the failures after it in the
    // same scenario are often only its consequences, so read the first.
    SCOPED_TRACE(fmt::format("{}, step {}", scenario.name, i + 1));
    run(scenario.steps[i]);
  }
}

// A server's one keyboard.
std::shared_ptr<const TypedKeyboards> sole(const std::shared_ptr<device_service::LockedKeyboard>& keyboard,
                                           const device_service::VirtualDevice& device) {
  // The bus id is the one that the first keyboard of a server gets, as in the scenarios.
  return std::make_shared<const TypedKeyboards>(
      TypedKeyboards{{"0-0-0", keyboard, device.interfaces().front().input_signal}});
}

// A session that ends with its command under way (its connection failed) wakes the held polls:
// the next command's keys, or the chord that waited, are theirs now.
TEST(ControlSessionEndTest, DroppingACommandRingsTheInputSignal) {
  const auto keyboard = std::make_shared<device_service::LockedKeyboard>();
  const device_service::VirtualDevice device = device_service::build_keyboard_device(keyboard).value();
  // Never polled, but without a host the command would be refused and nothing would be under way.
  [[maybe_unused]] const auto attachment = device_service::start_attachment(device);
  const auto& input = *device.interfaces().front().input_signal;
  auto session = std::make_unique<ControlSession>(sole(keyboard, device));
  // Makes sure that there is a command to drop. An answer at this point would leave the rest of
  // the test proving nothing.
  ASSERT_EQ(shown(session->start("type ab", {})), "...");
  // Taken after start, which may ring for the keys it queues, so that only the session's end can
  // account for a change.
  const auto before = input.generation();
  session.reset();
  EXPECT_NE(input.generation(), before);
}

// The session reads the typed signal before it asks the keyboard, so a ring that comes while it
// waits for the keyboard's lock (a poll ended the command meanwhile) ends its wait at once.
TEST(ControlSessionEndTest, ARingWhileTheKeyboardIsAskedIsNotLost) {
  const auto keyboard = std::make_shared<device_service::LockedKeyboard>();
  const device_service::VirtualDevice device = device_service::build_keyboard_device(keyboard).value();
  [[maybe_unused]] const auto attachment = device_service::start_attachment(device);
  ControlSession session(sole(keyboard, device));
  ASSERT_EQ(shown(session.start("type a", {})), "...");
  device_service::InputSignal& typed_signal = session.typed_signal();
  ControlStep step;
  // Kept in an optional so that the lock can be released in the middle of the test, after the
  // ring.
  std::optional guard = keyboard->lock();  // a poll holds the keyboard
  // Needs its own thread because progress blocks on the lock held here. `step` is read only after
  // the join.
  std::thread asking([&] { step = session.progress({}); });
  std::this_thread::sleep_for(100ms);  // long enough for the session to reach the lock
  // The ring must fall between the session's reading of the signal and its getting the lock, hence
  // before the guard is released.
  typed_signal.ring();
  guard.reset();
  asking.join();
  // No poll has taken the key, so the session can only say that it still waits, and it hands back
  // the generation to wait from.
  const auto* awaiting = std::get_if<AwaitTyping>(&step);
  ASSERT_NE(awaiting, nullptr);
  // An older generation than the current one means that a wait starting from it ends at once. Had
  // the session read the signal after getting the lock, both would be equal and the ring would be
  // lost.
  EXPECT_NE(awaiting->seen, typed_signal.generation());
}

// One session types and another asks, so waiting=3 shows that the count belongs to the keyboard
// and not to the connection asking.
TEST(ControlSessionStatusTest, TellsTheHolderSinceItsImportTheSettingsAndTheKeysWaiting) {
  const auto keyboard = std::make_shared<device_service::LockedKeyboard>();
  const device_service::VirtualDevice device = device_service::build_keyboard_device(keyboard).value();
  // Read before the import, so that it is a lower bound for the time reported.
  const auto before = std::chrono::system_clock::now();
  [[maybe_unused]] const auto attachment = device_service::start_attachment(device, "10.0.0.7:4000");
  ControlSession typist(sole(keyboard, device));
  ASSERT_EQ(shown(typist.start("type abc", {})), "...");
  // Given a list of its own, yet it sees the first session's keys, since both lists hold the same
  // keyboard. No layout set is reported as "us".
  ControlSession asking(sole(keyboard, device), {.layout = nullptr, .pace = 20ms});
  ASSERT_EQ(shown(asking.start("expect 10.0.0.7", {})), "ok");
  const std::string answer = shown(asking.start("status", {}));
  const std::string head = "ok holder=10.0.0.7:4000 since=";
  const std::string tail = " layout=us pace=20ms waiting=3 expect=10.0.0.7";
  // Pins down everything but the time, which is then cut out by the lengths of the two ends.
  ASSERT_TRUE(answer.starts_with(head) && answer.ends_with(tail)) << answer;
  // The import's own second, as UTC: "2027-01-04T17:20:03Z".
  const std::string since = answer.substr(head.size(), answer.size() - head.size() - tail.size());
  const std::time_t imported = std::chrono::system_clock::to_time_t(before);
  std::array<char, 32> expected{};
  // Same form and time zone as the answer, so that the two can be compared as text.
  std::strftime(expected.data(), expected.size(), "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&imported));
  // The form has exactly 20 characters. A fixed width is also what makes the comparison below
  // valid.
  EXPECT_EQ(since.size(), 20U) << since;
  // With the largest unit first, text order is time order. It is not a test for equality because a
  // new second may begin between reading the clock and the import.
  EXPECT_GE(since, std::string(expected.data()));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ControlSessionTest, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           // Test names allow only letters, digits and underscores, which the
                           // scenario names do not keep to, so the index stands in: S0 is the
                           // first. Inserting a scenario renumbers those after it, and the
                           // readable name is in the failure trace.
                           return fmt::format("S{}", info.index);
                         });

}  // namespace
}  // namespace typing
