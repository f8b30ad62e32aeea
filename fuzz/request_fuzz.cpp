// Feeds arbitrary bytes to the request parser directly and to the request reader over a local
// socket pair, and checks that both agree: the same requests in the same order, then the same
// error, where a stream that stops inside a request is the end of the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "device_service/protocol/request_parser.hpp"
#include "device_service/protocol/request_reader.hpp"

namespace device_service {
namespace {

struct Outcome {
  std::vector<UsbIpRequest> requests;
  IoError ending;
};

void require(bool condition) {
  if (!condition) std::abort();
}

Outcome parse_all(std::span<const std::uint8_t> input) {
  Outcome outcome;
  for (;;) {
    ParseResult result = parse_request(input);
    if (auto* parsed = std::get_if<ParsedRequest>(&result)) {
      require(parsed->consumed > 0 && parsed->consumed <= input.size());
      // A request is never settled before its last byte.
      require(std::holds_alternative<NeedMoreBytes>(parse_request(input.first(parsed->consumed - 1))));
      outcome.requests.push_back(std::move(parsed->request));
      input = input.subspan(parsed->consumed);
    } else if (auto* refused = std::get_if<RefusedRequest>(&result)) {
      require(refused->error.kind == IoErrorKind::other);
      outcome.ending = std::move(refused->error);
      return outcome;
    } else {
      outcome.ending = IoError{.kind = IoErrorKind::end_of_stream, .message = {}, .code = {}};
      return outcome;
    }
  }
}

using Socket = asio::local::stream_protocol::socket;

asio::awaitable<void> send_all(Socket& client, std::span<const std::uint8_t> input) {
  // The reader may stop early and close its end; the failed write then just ends this side.
  co_await asio::async_write(client, asio::buffer(input.data(), input.size()),
                             asio::experimental::as_tuple(asio::use_awaitable));
  client.close();
}

asio::awaitable<void> read_all(Socket& server, std::size_t read_size, Outcome& outcome) {
  RequestReader reader(server, read_size);
  for (;;) {
    auto result = co_await read_request(reader);
    if (!result) {
      outcome.ending = std::move(result.error());
      break;
    }
    outcome.requests.push_back(std::move(*result));
  }
  server.close();
}

Outcome read_over_stream(std::span<const std::uint8_t> input) {
  asio::io_context io;
  Socket server(io);
  Socket client(io);
  asio::local::connect_pair(server, client);
  Outcome outcome;
  // Small, varying reads cut the requests at many different places.
  const std::size_t read_size = 1 + input.size() % 61;
  asio::co_spawn(io, send_all(client, input), asio::detached);
  asio::co_spawn(io, read_all(server, read_size, outcome), asio::detached);
  io.run();
  return outcome;
}

}  // namespace
}  // namespace device_service

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace device_service;
  const std::span<const std::uint8_t> input(data, size);
  const Outcome parsed = parse_all(input);
  const Outcome read = read_over_stream(input);
  require(read.requests == parsed.requests);
  require(read.ending.kind == parsed.ending.kind);
  if (parsed.ending.kind == IoErrorKind::other) require(read.ending.message == parsed.ending.message);
  return 0;
}
