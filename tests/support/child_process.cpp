/*
 * Starts a child with a chosen environment and chosen output streams, then gathers its output
 * through non-inheritable pipes. The constructor prepares everything that allocates before it
 * forks. Afterwards read_until and wait both pull output through drain, which appends to the
 * stored texts and marks a stream as ended by setting its descriptor to -1. The exit status is
 * stored once the child is reaped, and kill and later waits rely on it.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace tapwick::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Inherited entries are dropped when their name is removed or set anew, so an added variable
// replaces the old one and does not appear twice. The added entries go in last and are not
// filtered.
std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool removed = false;
    for (const std::string& gone : options.removed_environment) removed |= (name == gone);
    for (const std::string& added : options.extra_environment) {
      removed |= std::string_view(added).substr(0, added.find('=')) == name;
    }
    if (!removed) environment.emplace_back(text);
  }
  environment.insert(environment.end(), options.extra_environment.begin(), options.extra_environment.end());
  return environment;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged until exec.
// The closing null ends the array, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Prepares the descriptor the child gets for one stream; returns {child side, parent side}.
std::pair<int, int> open_stream(Stream stream) {
  switch (stream) {
    case Stream::Pipe: {
      int ends[2];
      // Close-on-exec keeps these ends out of other programs the test starts. The copy that dup2
      // makes for the child does not carry the flag.
      if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      return {ends[1], ends[0]};
    }
    case Stream::BrokenPipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      ::close(ends[0]);
      return {ends[1], -1};
    }
    case Stream::DevFull:
      return {::open("/dev/full", O_WRONLY | O_CLOEXEC), -1};
    case Stream::Closed:
      return {-1, -1};
  }
  return {-1, -1};
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> environment = child_environment(options);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> environment_pointers = pointers(environment);

  const auto [child_out, parent_out] = open_stream(options.stdout_stream);
  const auto [child_err, parent_err] = open_stream(options.stderr_stream);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // The argument and environment arrays are complete by now, since allocating in the child of a
  // threaded process could deadlock.
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(null_in, STDIN_FILENO);
    if (child_out >= 0) ::dup2(child_out, STDOUT_FILENO); else ::close(STDOUT_FILENO);
    if (child_err >= 0) ::dup2(child_err, STDERR_FILENO); else ::close(STDERR_FILENO);
    // Only the three standard descriptors pass to the program: descriptors the test runner left
    // open would count against the program's limits.
    ::close_range(3, ~0U, 0);
    ::setpgid(0, 0);
    ::execve(argv_pointers[0], argv_pointers.data(), environment_pointers.data());
    ::execvpe(argv_pointers[0], argv_pointers.data(), environment_pointers.data());
    ::_exit(127);
  }
  // The parent must give up its copies of the writing ends, or the pipes would never report their
  // end.
  for (int fd : {child_out, child_err, null_in}) {
    if (fd >= 0) ::close(fd);
  }
  out_fd_ = parent_out;
  err_fd_ = parent_err;
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

// Killing comes first and also reaps the child, so no zombie stays behind; the pipes are closed
// after its last output is collected.
ChildProcess::~ChildProcess() {
  kill();
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Makes at most one read of 4096 bytes per stream, so callers loop. poll skips a negative
// descriptor, which lets an ended stream stay in the array.
void ChildProcess::drain(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  for (auto [index, text] : {std::pair{0, &out_}, std::pair{1, &err_}}) {
    // A hangup can come with data still in the pipe, so it is read like ordinary input until read
    // returns 0.
    if (fds[index].fd < 0 || (fds[index].revents & (POLLIN | POLLHUP)) == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fds[index].fd, buffer, sizeof buffer);
    if (got > 0) {
      text->append(buffer, static_cast<std::size_t>(got));
    } else {
      ::close(fds[index].fd);
      (index == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool ChildProcess::read_until(const std::function<bool(const std::string&, const std::string&)>& done,
                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the clock, so output that has already arrived counts even with
  // a timeout of zero.
  while (!done(out_, err_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (out_fd_ < 0 && err_fd_ < 0) {
      ::usleep(10'000);
    } else {
      // The 50 ms cap has the condition tested again even when the child stays silent.
      drain(std::min(left, std::chrono::milliseconds(50)));
    }
  }
  return true;
}

// Keeps draining while it waits, because a child that fills its pipe would block and never end.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Exit code 1 gives 1 and death by SIGKILL gives -9. Once stored, the status also keeps
      // waitpid from being called again for a reaped child.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) break;
    if (out_fd_ >= 0 || err_fd_ >= 0) drain(std::chrono::milliseconds(20)); else ::usleep(10'000);
  }
  // Collect what the child wrote before it ended.
  const auto collect_deadline = Clock::now() + std::chrono::seconds(2);
  // The two-second limit matters when a descendant of the child still holds a pipe open, as its
  // end would then not come.
  while (status_ && (out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < collect_deadline) {
    drain(std::chrono::milliseconds(100));
  }
  return status_;
}

void ChildProcess::kill() {
  // After reaping, the process id may belong to another process, so no signal is sent once a
  // status is stored.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

std::vector<std::string> in_own_network_namespace(std::vector<std::string> argv) {
  // The shell takes the program as $0 and its arguments as "$@", so they need no quoting. exec
  // then replaces the shell, and signals and exit status are the program's own.
  std::vector<std::string> wrapped{"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                                   "ip link set lo up && exec \"$0\" \"$@\""};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

}  // namespace tapwick::testing
