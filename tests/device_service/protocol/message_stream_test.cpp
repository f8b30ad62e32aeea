#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_log/testing/log_capture.hpp"
#include "device_service/log_targets.hpp"
#include "device_service/protocol/body_budget.hpp"
#include "device_service/protocol/reply_builders.hpp"
#include "device_service/protocol/reply_writer.hpp"
#include "device_service/protocol/request_reader.hpp"
#include "request_tables.hpp"
#include "support/wire_bytes.hpp"

namespace device_service::testing {
namespace {

using ::console_log::LogLevel;
using ::console_log::testing::CapturedRecord;
using ::console_log::testing::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Le;
using Socket = asio::local::stream_protocol::socket;
using ReadResult = std::expected<UsbIpRequest, IoError>;

// The server end is read by the code under test; the test writes as the client would.
struct SocketPair {
  asio::io_context io;
  Socket server{io};
  Socket client{io};

  SocketPair() { asio::local::connect_pair(server, client); }

  void send(const Bytes& bytes) { asio::write(client, asio::buffer(bytes)); }
  void close_client() { client.close(); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
      if (error) std::rethrow_exception(error);
      result = std::move(value);
    });
    io.restart();
    io.run();
    return std::move(*result);
  }
};

template <typename Stream>
std::vector<ReadResult> read_until_error(SocketPair& pair, RequestReader<Stream>& reader) {
  std::vector<ReadResult> results;
  do {
    results.push_back(pair.run(read_request(reader)));
  } while (results.back().has_value());
  return results;
}

Bytes all_requests() {
  Bytes stream;
  for (const RequestCase& row : request_cases())
    stream.insert(stream.end(), row.wire.begin(), row.wire.end());
  return stream;
}

void expect_all_requests_then_end(const std::vector<ReadResult>& results) {
  const std::vector<RequestCase> cases = request_cases();
  ASSERT_EQ(results.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(results[i].has_value()) << render(results[i].error());
    EXPECT_EQ(*results[i], cases[i].request);
  }
  ASSERT_FALSE(results.back().has_value());
  EXPECT_EQ(results.back().error().kind, IoErrorKind::end_of_stream);
}

TEST(RequestReaderTest, RequestsSentTogetherAreEachReturnedInOrder) {
  SocketPair pair;
  const Bytes stream = all_requests();
  pair.send(stream);
  pair.close_client();
  RequestReader reader(pair.server);

  ASSERT_TRUE(pair.run(read_request(reader)).has_value());
  // The first read took the whole segment; the rest waits in the reader for the next calls.
  EXPECT_EQ(reader.buffer().pending().size(), stream.size() - request_cases().front().wire.size());

  std::vector<ReadResult> results{ReadResult{request_cases().front().request}};
  for (ReadResult& result : read_until_error(pair, reader)) results.push_back(std::move(result));
  expect_all_requests_then_end(results);
}

TEST(RequestReaderTest, RequestsArrivingOneByteAtATimeReadTheSame) {
  SocketPair pair;
  pair.send(all_requests());
  pair.close_client();
  RequestReader reader(pair.server, 1);
  expect_all_requests_then_end(read_until_error(pair, reader));
}

// A reader told to wait for readiness before a read must still see every byte, whether the client
// sends a byte at a time while it waits or everything at once, and whatever the read's room.
TEST(RequestReaderTest, WaitingForReadinessFirstReadsPiecesAndBurstsAlike) {
  for (const std::size_t read_size : {std::size_t{1}, std::size_t{7}, RequestBuffer::default_read_size}) {
    SCOPED_TRACE("read size " + std::to_string(read_size));
    SocketPair pair;
    pair.server.non_blocking(true);
    RequestReader reader(pair.server, read_size);
    const Bytes stream = all_requests();
    const std::size_t trickled = stream.size() / 2;
    std::thread client([&] {
      for (std::size_t i = 0; i < trickled; ++i) {
        asio::write(pair.client, asio::buffer(&stream[i], 1));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      asio::write(pair.client, asio::buffer(stream.data() + trickled, stream.size() - trickled));
      pair.client.shutdown(Socket::shutdown_send);
    });
    std::vector<ReadResult> results;
    do {
      reader.wait_before_next_read();
      results.push_back(pair.run(read_request(reader)));
    } while (results.back().has_value());
    client.join();
    expect_all_requests_then_end(results);
  }
}

TEST(RequestReaderTest, AStreamEndingAnywhereInARequestIsTheEndOfStream) {
  for (const RequestCase& row : request_cases()) {
    for (std::size_t size = 0; size < row.wire.size(); ++size) {
      SCOPED_TRACE(row.name + ", ending after " + std::to_string(size) + " bytes");
      SocketPair pair;
      pair.send(Bytes(row.wire.begin(), row.wire.begin() + static_cast<std::ptrdiff_t>(size)));
      pair.close_client();
      RequestReader reader(pair.server);
      const ReadResult result = pair.run(read_request(reader));
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, IoErrorKind::end_of_stream);
    }
  }
}

TEST(RequestReaderTest, AResetConnectionIsAnOsError) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  client.set_option(asio::socket_base::linger(true, 0));  // close sends a reset
  asio::write(client, asio::buffer("01 11 80"_hex));
  client.close();

  RequestReader reader(server);
  std::optional<ReadResult> result;
  asio::co_spawn(io, read_request(reader), [&](std::exception_ptr, ReadResult value) { result = value; });
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, IoErrorKind::os_error);
  EXPECT_EQ(result->error().code, std::error_code(asio::error::connection_reset));
}

std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Announced sizes cost nothing until their bytes arrive: the reader's buffer holds what was
// sent, however much the request announced.
TEST(RequestReaderTest, AnnouncedSizesAllocateNothingBeforeTheirBytesArrive) {
  struct Case {
    std::string name;
    Bytes wire;
    IoErrorKind kind;
  };
  const Bytes setup = zeros(8);
  const std::vector<Case> cases = {
      {"OUT of 0xFFFFFFFF bytes",
       concat({"00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00"_hex,
               "00 00 00 00  FF FF FF FF  00 00 00 00  00 00 00 00  00 00 00 00"_hex, setup}),
       IoErrorKind::other},
      {"OUT of 16 MiB, 100 bytes sent",
       concat({"00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00"_hex,
               "00 00 00 00  01 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"_hex, setup, zeros(100)}),
       IoErrorKind::end_of_stream},
      {"IN with 1024 isochronous packets, none sent",
       concat({"00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 01  00 00 00 01"_hex,
               "00 00 00 00  00 00 00 08  00 00 00 00  00 00 04 00  00 00 00 00"_hex, setup}),
       IoErrorKind::end_of_stream},
  };
  const std::size_t peak_before = peak_resident_kib();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    SocketPair pair;
    pair.send(row.wire);
    pair.close_client();
    RequestReader reader(pair.server);
    const ReadResult result = pair.run(read_request(reader));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, row.kind);
    EXPECT_THAT(reader.buffer().capacity(), Le(2 * RequestBuffer::default_read_size));
  }
  EXPECT_THAT(peak_resident_kib() - peak_before, Le(4 * 1024u));
}

TEST(RequestReaderTest, AnnouncesEachRequestCodeOnceUnderTheMessagesTarget) {
  LogCapture capture;
  SocketPair pair;
  pair.send(concat({"01 11 80 05 00 00 00 00"_hex, "00 00 00 03"_hex}));
  pair.close_client();
  RequestReader reader(pair.server, 1);
  const std::vector<ReadResult> results = read_until_error(pair, reader);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.back().error(), IoError::other("Unknown command: 0x03"));
  EXPECT_THAT(capture.records(),
              ElementsAre(CapturedRecord{LogLevel::Trace, std::string(messages_log_target),
                                         "Received command: 0x8005 (OP_REQ_DEVLIST), parsing..."},
                          CapturedRecord{LogLevel::Trace, std::string(messages_log_target),
                                         "Received command: 0x03 (Unknown), parsing..."}));
}

TEST(RequestReaderTest, AnUnknownVersionEndsReadingBeforeTheCodeIsAnnounced) {
  LogCapture capture;
  SocketPair pair;
  pair.send("01 10 80 05 00 00 00 00"_hex);
  RequestReader reader(pair.server);
  const ReadResult result = pair.run(read_request(reader));
  EXPECT_EQ(result, std::unexpected(IoError::other("Unknown version: 0x110")));
  EXPECT_THAT(capture.records(), IsEmpty());
}

// A USBIP_CMD_SUBMIT on endpoint 0 whose transfer_buffer_length is `length`, with `sent` bytes of
// OUT data after its header.
Bytes submit_start(std::uint32_t direction, std::uint32_t length, std::size_t sent) {
  Bytes fields;
  put_be32(fields, direction);
  put_be32(fields, 0);  // ep
  put_be32(fields, 0);  // transfer_flags
  put_be32(fields, length);
  return concat({"00 00 00 01  00 00 00 01  00 00 00 00"_hex, fields,
                 "00 00 00 00  00 00 00 00  00 00 00 00"_hex, zeros(8), Bytes(sent, 0xAB)});
}

Bytes out_transfer_start(std::uint32_t length, std::size_t sent) {
  return submit_start(0, length, sent);
}

// Runs what is ready on the pair until the condition holds; false when it does not within seconds.
bool run_until(SocketPair& pair, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pair.io.restart();
    pair.io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A body still arriving holds its announced size of the budget that all readers share; a body
// that does not fit in what the others leave ends its own connection, with a warning that says
// what is held, and the others go on. An IN request's buffer is the host's, not a body.
TEST(RequestReaderTest, ABodyOverTheSharedBudgetEndsOnlyItsOwnConnection) {
  BodyBudget budget(100'000);
  SocketPair slow;
  RequestReader slow_reader(slow.server, RequestBuffer::default_read_size, budget);
  std::optional<ReadResult> slow_result;
  asio::co_spawn(slow.io, read_request(slow_reader),
                 [&](std::exception_ptr, ReadResult value) { slow_result = std::move(value); });
  slow.send(out_transfer_start(60'000, 1000));
  ASSERT_TRUE(run_until(slow, [&] { return budget.held() == 60'000; })) << budget.held();

  struct Case {
    std::string name;
    Bytes request;
    std::optional<std::string> refusal;  // the warning and the error, when refused
    std::size_t held_while_answered;
  };
  const std::vector<Case> cases{
      {"over what the other leaves", out_transfer_start(50'000, 50'000),
       "Request body of 50000 bytes does not fit the memory budget for request bodies: "
       "60000 of 100000 bytes are held",
       60'000},
      {"exactly what the other leaves", out_transfer_start(40'000, 40'000), std::nullopt, 100'000},
      {"a large IN buffer", submit_start(1, 50'000, 0), std::nullopt, 60'000},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    SocketPair other;
    RequestReader other_reader(other.server, RequestBuffer::default_read_size, budget);
    std::optional<ReadResult> result;
    asio::co_spawn(other.io, read_request(other_reader),
                   [&](std::exception_ptr, ReadResult value) { result = std::move(value); });
    other.send(row.request);
    ASSERT_TRUE(run_until(other, [&] { return result.has_value(); }));
    if (row.refusal) {
      EXPECT_EQ(*result, std::unexpected(IoError::other(*row.refusal)));
      EXPECT_THAT(capture.records(),
                  Contains(CapturedRecord{LogLevel::Warn, std::string(messages_log_target), *row.refusal}));
    } else {
      EXPECT_TRUE(result->has_value()) << render(result->error());
    }
    EXPECT_EQ(budget.held(), row.held_while_answered);
  }

  slow.send(Bytes(59'000, 0xAB));
  ASSERT_TRUE(run_until(slow, [&] { return slow_result.has_value(); }));
  ASSERT_TRUE(slow_result->has_value()) << render(slow_result->error());
  EXPECT_EQ(std::get<UsbIpCmdSubmit>(**slow_result).transfer_buffer, Bytes(60'000, 0xAB));
  // The body is held while its request is answered, until the next request is read.
  EXPECT_EQ(budget.held(), 60'000u);
  slow.send("01 11 80 05 00 00 00 00"_hex);
  EXPECT_TRUE(slow.run(read_request(slow_reader)).has_value());
  EXPECT_EQ(budget.held(), 0u);
}

TEST(RequestReaderTest, AReaderGivesItsBodyBackWhenItsConnectionEnds) {
  BodyBudget budget(100'000);
  {
    SocketPair pair;
    pair.send(out_transfer_start(60'000, 1000));
    pair.close_client();
    RequestReader reader(pair.server, RequestBuffer::default_read_size, budget);
    EXPECT_EQ(pair.run(read_request(reader)).error().kind, IoErrorKind::end_of_stream);
    EXPECT_EQ(budget.held(), 60'000u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ReplyWriterTest, WritesTheWholeReplyInOneWriteAll) {
  SocketPair pair;
  const UsbIpHeader header{.command = 1, .seqnum = 0x2A, .devid = 2, .direction = 1, .ep = 1};
  const UsbIpReply reply = submit_reply_success(header, 8, "04 00 35 00 00 00 00 00"_hex);
  ASSERT_TRUE(pair.run(write_reply(pair.server, reply)).has_value());

  Bytes received(56);
  asio::read(pair.client, asio::buffer(received));
  EXPECT_EQ(received, encode_reply(reply));
}

// The connection puts its socket in non-blocking mode so a reply is handed over at once; what
// does not fit the send buffer must still follow, in order.
TEST(ReplyWriterTest, AReplyLargerThanTheSendBufferArrivesWholeInEitherMode) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    SocketPair pair;
    pair.server.non_blocking(non_blocking);
    pair.server.set_option(asio::socket_base::send_buffer_size(4096));
    const UsbIpHeader header{.command = 1, .seqnum = 0x2A, .devid = 2, .direction = 1, .ep = 1};
    Bytes data(1024 * 1024);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    const UsbIpReply reply = submit_reply_success(header, static_cast<std::uint32_t>(data.size()), data);
    const Bytes expected = encode_reply(reply);

    // The client reads everything until the server closes, so a reply with bytes to spare shows.
    Bytes received;
    std::error_code read_error;
    asio::async_read(pair.client, asio::dynamic_buffer(received),
                     [&](std::error_code error, std::size_t) { read_error = error; });
    const auto write_then_close = [&]() -> asio::awaitable<std::expected<void, std::error_code>> {
      auto written = co_await write_reply(pair.server, reply);
      pair.server.close();
      co_return written;
    };
    ASSERT_TRUE(pair.run(write_then_close()).has_value());
    EXPECT_EQ(read_error, asio::error::eof);
    EXPECT_TRUE(received == expected) << received.size() << " bytes received, " << expected.size() << " sent";
  }
}

TEST(ReplyWriterTest, AClosedPeerGivesTheStreamsErrorInEitherMode) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    SocketPair pair;
    pair.server.non_blocking(non_blocking);
    pair.close_client();
    const auto written = pair.run(write_reply(pair.server, UsbIpReply{import_reply_failure()}));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::error_code(asio::error::broken_pipe));
  }
}

}  // namespace
}  // namespace device_service::testing
