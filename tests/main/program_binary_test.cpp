// The program as a user starts it: a child process in a network namespace of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/needs_root.hpp"

namespace tapwick {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::Stream;

// The chord's report in decimal: 4 is the modifier byte with Left Alt held, and 53 is 0x35, the
// usage of the grave key.
constexpr const char* startup_line = "Value: [4, 0, 53, 0, 0, 0, 0, 0]\n";

// Options for a run that does not inherit the log and worker settings of the shell the tests run
// in; a test adds its own through extra_environment. With a network namespace for each child, the
// program can bind its port even while another copy runs on the machine.
ChildOptions program(std::vector<std::string> arguments = {}) {
  std::vector<std::string> argv{TAPWICK_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildOptions options;
  options.argv = testing::in_own_network_namespace(argv);
  options.removed_environment = {"TAPWICK_LOG", "TAPWICK_LOG_STYLE", "TAPWICK_WORKER_THREADS"};
  return options;
}

// Ends a read_until() once standard output holds a whole line, so that a test does not go on with
// half of the startup line. Standard error does not count.
bool has_line(const std::string& out, const std::string&) {
  return out.find('\n') != std::string::npos;
}

// Needed for its base class: making a network namespace takes root.
class ProgramTest : public testing::NeedsRootTest {};

TEST_F(ProgramTest, PrintsOnlyTheStartupLineAndKeepsRunning) {
  // These arguments must have no effect: --help prints no help, and an unknown word is no error.
  ChildProcess child(program({"--help", "-v", "anything"}));
  ASSERT_TRUE(child.read_until(has_line, 10s)) << child.err();
  // Nothing else follows, on either stream, and the program does not end by itself.
  EXPECT_EQ(child.wait(1500ms), std::nullopt);
  // Compared whole, not searched for a part, so one extra byte on standard output fails the test.
  EXPECT_EQ(child.out(), startup_line);
  EXPECT_EQ(child.err(), "");
}

TEST_F(ProgramTest, RunsOnWithStandardOutputClosed) {
  ChildOptions options = program();
  // With descriptor 1 closed, POSIX gives that number to the next file or socket opened, unless
  // something fills the place first. Text meant for standard output could then end up in a socket.
  options.stdout_stream = Stream::Closed;
  options.extra_environment = {"TAPWICK_LOG=info"};
  ChildProcess child(options);
  ASSERT_TRUE(child.read_until(
      [](const std::string&, const std::string& err) {
        // The startup line cannot be read in this test, so the log line of the first key event
        // shows that the program got past its start.
        return err.find("Simulate a key event") != std::string::npos;
      },
      10s))
      << child.err();
  // wait() gives nullopt when the time runs out with the child still running.
  EXPECT_EQ(child.wait(500ms), std::nullopt);
  // The log line went to standard error, not to a descriptor that took standard output's place.
  EXPECT_NE(child.err().find("INFO  tapwick] Simulate a key event\n"), std::string::npos) << child.err();
}

// One way to make the program stop at its start. The message is searched for within standard
// error, so a row may give only the beginning of a text, as the worker count rows do.
struct StopCase {
  std::string name;
  Stream stdout_stream;
  std::vector<std::string> environment;
  std::vector<std::string> wrapper;  // put before the program inside the namespace
  std::string message;
};

// Names the case in test names and messages, in place of its bytes.
void PrintTo(const StopCase& row, std::ostream* out) {
  *out << row.name;
}

class OrderlyStopTest : public testing::NeedsRootTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(OrderlyStopTest, EndsWithStatus101AndTheMessage) {
  const StopCase& c = GetParam();
  std::vector<std::string> argv = c.wrapper;
  argv.push_back(TAPWICK_BINARY);
  // program() supplies the cleaned environment, but its argv is replaced: the wrapper has to stand
  // directly before the binary, inside the namespace command. A limit set by prlimit thus applies
  // to the program and not to the command that makes the namespace.
  ChildOptions options = program();
  options.argv = testing::in_own_network_namespace(argv);
  options.stdout_stream = c.stdout_stream;
  options.extra_environment = c.environment;
  ChildProcess child(options);
  EXPECT_EQ(child.wait(10s), 101) << child.err();
  EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderlyStopTest,
    ::testing::Values(
        StopCase{
            "StdoutOnDevFull", Stream::DevFull, {}, {}, "failed printing to stdout: No space left on device"},
        StopCase{"StdoutReaderGone", Stream::BrokenPipe, {}, {}, "failed printing to stdout: Broken pipe"},
        StopCase{"WorkerCountZero",
                 Stream::Pipe,
                 {"TAPWICK_WORKER_THREADS=0"},
                 {},
                 "Failed building the Runtime: "},
        StopCase{"WorkerCountNotANumber",
                 Stream::Pipe,
                 {"TAPWICK_WORKER_THREADS=two"},
                 {},
                 "Failed building the Runtime: "},
        StopCase{"WorkerCountEmpty",
                 Stream::Pipe,
                 {"TAPWICK_WORKER_THREADS="},
                 {},
                 "Failed building the Runtime: "},
        StopCase{"ChordUnknownKey",
                 Stream::Pipe,
                 {"TAPWICK_CHORD=alt+tlide"},
                 {},
                 "TAPWICK_CHORD must be one chord of key names joined by '+', as alt+grave or ctrl+alt+delete, or "
                 "none, not 'alt+tlide' (at character 5: unknown key 'tlide')"},
        StopCase{"PeriodTooShort",
                 Stream::Pipe,
                 {"TAPWICK_PERIOD=10ms"},
                 {},
                 "TAPWICK_PERIOD must be a whole number with the unit ms, s, m or h, from 100ms to 24h, as 5s or "
                 "250ms, not '10ms'"},
        StopCase{"NoKeyboards",
                 Stream::Pipe,
                 {"TAPWICK_KEYBOARDS=0"},
                 {},
                 "TAPWICK_KEYBOARDS must be a whole number of keyboards from 1 to 1024, not '0'"},
        StopCase{"HostsNameAKeyboardNotServed",
                 Stream::Pipe,
                 {"TAPWICK_KEYBOARDS=2", "TAPWICK_HOSTS=0-0-2=127.0.0.1"},
                 {},
                 "TAPWICK_HOSTS must be entries [BUS_ID=]ADDRESS joined by ',', each ADDRESS an IPv4 address or "
                 "CIDR block (10.0.0.5, 192.168.7.0/24) and each BUS_ID one of 0-0-0 to 0-0-1 or *, as "
                 "0-0-0=10.0.0.5,*=192.168.7.0/24, not '0-0-2=127.0.0.1' (entry 1: '0-0-2' is not a served bus id)"},
        StopCase{"ControlPathIsNotASocket",
                 Stream::Pipe,
                 {"TAPWICK_CONTROL=/dev/null"},
                 {},
                 "TAPWICK_CONTROL=/dev/null: the control socket cannot be made: a file that is not a socket is in "
                 "the way"},
        StopCase{"ControlDirectoryMissing",
                 Stream::Pipe,
                 {"TAPWICK_CONTROL=/nonexistent/tapwick/control"},
                 {},
                 "TAPWICK_CONTROL=/nonexistent/tapwick/control: the control socket cannot be made: No such file or "
                 "directory (os error 2)"},
        StopCase{"TooFewFileDescriptors",
                 Stream::Pipe,
                 {},
                 {"prlimit", "--nofile=4:4", "--"},
                 "Failed building the Runtime: Too many open files"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// The program's threads once it has started, with the given worker setting.
std::size_t threads_with_workers(const std::string& workers) {
  // Gives 0 when the startup line does not come in time.
  ChildOptions options = program();
  options.extra_environment = {"TAPWICK_WORKER_THREADS=" + workers};
  ChildProcess child(options);
  if (!child.read_until(has_line, 10s)) return 0;
  std::size_t threads = 0;
  // Linux keeps one directory here for each thread of the process. They are counted after the
  // startup line, as the workers may not have started before it.
  const std::string tasks = "/proc/" + std::to_string(child.pid()) + "/task";
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tasks)) ++threads;
  return threads;
}

TEST_F(ProgramTest, WorkerCountSettingIsHonoured) {
  // Compared with each other, so threads of a sanitizer's own runtime do not count.
  const std::size_t one = threads_with_workers("1");
  const std::size_t three = threads_with_workers("3");
  // At least the main thread and one worker. This also catches a 0 from a child that did not
  // start.
  ASSERT_GE(one, 2u);
  // Two more workers must mean two more threads. The counts are unsigned, so a 0 for the second
  // child would wrap round to a huge number and fail as well.
  EXPECT_EQ(three - one, 2u);
}

}  // namespace
}  // namespace tapwick
