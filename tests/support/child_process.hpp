#pragma once

// Starts the program under test as a child process and talks to it through pipes.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tapwick::testing {

// What each standard descriptor of the child is connected to.
enum class Stream {
  Pipe,        // a pipe the test reads (for stdin: the null device)
  Closed,      // closed when the program starts
  DevFull,     // /dev/full: every write fails with ENOSPC
  BrokenPipe,  // a pipe whose reading end is already closed
};

struct ChildOptions {
  std::vector<std::string> argv;
  std::vector<std::string> extra_environment;  // "NAME=value", added to the test's own environment
  std::vector<std::string> removed_environment;
  Stream stdout_stream = Stream::Pipe;
  Stream stderr_stream = Stream::Pipe;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills the child if it still runs

  // Reads what arrives until done(stdout, stderr) holds or the time is up; returns whether it held.
  bool read_until(const std::function<bool(const std::string&, const std::string&)>& done,
                  std::chrono::milliseconds timeout);

  // Waits for the child to end; its exit status, or -signal, or nothing when it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  void kill();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  void drain(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// The argv that runs a program in a network namespace of its own with its loopback up.
std::vector<std::string> in_own_network_namespace(std::vector<std::string> argv);

}  // namespace tapwick::testing
