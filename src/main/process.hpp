#pragma once

// What the program needs from its process and platform before anything else runs.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tapwick {

// Makes sure standard input, output and error are open (on the null device if they were closed),
// so that no socket or runtime descriptor can take their place; ignores SIGPIPE, so a write to a
// closed pipe or socket fails with an error instead of ending the process; raises the soft limit
// of open files to the hard limit, so thousands of clients can connect.
void prepare_process();

// Writes all of text to standard output; the error is a description of the failure.
[[nodiscard]] std::expected<void, std::string> write_stdout(std::string_view text);

// Writes all of text to standard error, ignoring failures.
void write_stderr(std::string_view text) noexcept;

// The logical processors this process may run on (its affinity mask, as taskset or a cgroup's
// cpuset leaves it), at least 1; the machine's count when the mask cannot be read.
[[nodiscard]] std::size_t available_processors() noexcept;

// This process's id.
[[nodiscard]] long process_id() noexcept;

// Ends the process at once with the given status, without running destructors.
[[noreturn]] void exit_now(int status) noexcept;

}  // namespace tapwick
