// tapwick-type: has tapwick's keyboard type text or keys through its control socket.

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "type_client/type_arguments.hpp"

namespace {

using asio::local::stream_protocol;
using type_client::Invocation;
using type_client::Mode;

constexpr int typed = 0;
constexpr int not_typed = 1;
constexpr int usage_error = 2;

class ControlConnection {
 public:
  explicit ControlConnection(stream_protocol::socket socket) : socket_(std::move(socket)) {}

  // Sends one line and reads its answer; a failure is its text.
  std::string ask(const std::string& line, std::error_code& error) {
    asio::write(socket_, asio::buffer(line + "\n"), error);
    if (error) return {};
    const std::size_t end = asio::read_until(socket_, asio::dynamic_buffer(pending_), '\n', error);
    if (error) return {};
    std::string answer = pending_.substr(0, end - 1);
    pending_.erase(0, end);
    return answer;
  }

 private:
  stream_protocol::socket socket_;
  std::string pending_;
};

// Sends each line in turn and stops at the first that is not typed.
int send(ControlConnection& connection, const std::vector<std::string>& lines, const std::string& socket_path) {
  for (const std::string& line : lines) {
    std::error_code error;
    const std::string answer = connection.ask(line, error);
    if (error) {
      std::cerr << "tapwick-type: the control socket " << socket_path << " failed: " << error.message() << '\n';
      return not_typed;
    }
    if (answer.starts_with("error ")) {
      std::cerr << "tapwick-type: " << answer.substr(6) << '\n';
      return not_typed;
    }
    if (answer != "ok" && !answer.starts_with("ok ")) {
      std::cerr << "tapwick-type: unexpected answer: " << answer << '\n';
      return not_typed;
    }
  }
  return typed;
}

// The command of a text or of chords, built before anything is sent; none for an empty text.
std::expected<std::vector<std::string>, std::string> command_lines(const Invocation& invocation) {
  if (invocation.mode == Mode::keys) {
    auto line = type_client::keys_line(invocation.words);
    if (!line) return std::unexpected(line.error());
    return std::vector<std::string>{std::move(*line)};
  }
  std::string text;
  for (const std::string& word : invocation.words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  if (text.empty()) return std::vector<std::string>{};
  auto line = type_client::type_line(text, false);
  if (!line) return std::unexpected(line.error());
  return std::vector<std::string>{std::move(*line)};
}

int run(const Invocation& invocation) {
  std::vector<std::string> lines;
  if (invocation.mode != Mode::standard_input) {
    auto command = command_lines(invocation);
    if (!command) {
      std::cerr << "tapwick-type: " << command.error() << '\n';
      return not_typed;
    }
    lines = std::move(*command);
  }
  asio::io_context context;
  stream_protocol::socket socket(context);
  std::error_code error;
  try {
    socket.connect(stream_protocol::endpoint(invocation.socket), error);
  } catch (const std::system_error& failure) {
    error = failure.code();  // a path too long for a socket address
  }
  if (error) {
    std::cerr << "tapwick-type: cannot reach tapwick at " << invocation.socket << ": " << error.message() << '\n';
    return not_typed;
  }
  ControlConnection connection(std::move(socket));
  if (invocation.delay) {
    if (const int status = send(connection, {"pace " + *invocation.delay}, invocation.socket); status != typed) {
      return status;
    }
  }
  if (invocation.mode != Mode::standard_input) return send(connection, lines, invocation.socket);
  // Line by line, so that each line is typed as soon as it is read.
  for (std::string line; std::getline(std::cin, line);) {
    if (line.ends_with('\r')) line.pop_back();
    const auto command = type_client::type_line(line, true);
    if (!command) {
      std::cerr << "tapwick-type: " << command.error() << '\n';
      return not_typed;
    }
    if (const int status = send(connection, {*command}, invocation.socket); status != typed) return status;
  }
  return typed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const char* control = std::getenv("TAPWICK_CONTROL");
  const auto invocation =
      type_client::parse_arguments(arguments, control != nullptr && *control != '\0' ? std::optional<std::string_view>(control)
                                                                                      : std::nullopt);
  if (!invocation) {
    std::cerr << "tapwick-type: " << invocation.error() << "\n\n" << type_client::usage_text();
    return usage_error;
  }
  if (invocation->mode == Mode::help) {
    std::cout << type_client::usage_text();
    return typed;
  }
  return run(*invocation);
}
