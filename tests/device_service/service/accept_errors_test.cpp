/*
 * Checks which accept errors is_resource_exhaustion counts as running out of resources. One error
 * comes from a real accept made after the process has used up its file descriptors; the other rows
 * use ready-made codes. The descriptor limit belongs to the whole process, so the helper restores
 * it and closes its fillers before it returns.
 */
#include "device_service/service/accept_errors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <string>
#include <vector>

namespace device_service {
namespace {

// An accept that finds the process out of descriptors, with the error code exactly as Asio
// reports it: in Asio's own system category.
std::error_code accept_without_descriptors() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // The kernel completes this connection into the listen backlog, so one thread suffices and the
  // later accept has a client waiting. It has to come before the filling, since the client socket
  // needs a descriptor too.
  client.connect(acceptor.local_endpoint());

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit original = limit;
  // Only the soft limit is lowered; the hard one stays, which lets the original be restored
  // without privileges.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 4096);  // keeps the filling quick
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  std::error_code error;
  // This overload reports the failure instead of throwing, so the cleanup below still runs.
  acceptor.accept(error);
  for (const int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &original);
  return error;
}

TEST(AcceptErrorsTest, ExhaustionIsToldFromFailuresThatRetryingClears) {
  struct Case {
    std::string name;
    std::error_code error;
    bool exhaustion;
  };
  const std::vector<Case> cases{
      {"out of descriptors, from a real accept", accept_without_descriptors(), true},
      {"system file table full", std::error_code(ENFILE, asio::error::get_system_category()), true},
      {"no socket buffers", asio::error::no_buffer_space, true},
      {"no memory", asio::error::no_memory, true},
      {"client gone before the accept", asio::error::connection_aborted, false},
      {"interrupted", asio::error::interrupted, false},
      {"no error", {}, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name + ": " + row.error.category().name() + " " + std::to_string(row.error.value()));
    EXPECT_EQ(is_resource_exhaustion(row.error), row.exhaustion);
  }
  // Confirms that the first row failed for lack of process descriptors and not with another code
  // that also counts as exhaustion.
  EXPECT_EQ(cases.front().error.value(), EMFILE);
}

}  // namespace
}  // namespace device_service
