// tapwick-type: has tapwick's keyboard type text or keys through its control socket.

#include <array>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "type_client/answers.hpp"
#include "type_client/script.hpp"
#include "type_client/type_arguments.hpp"

namespace {

using asio::local::stream_protocol;
using type_client::exit_status;
using type_client::Invocation;
using type_client::Mode;
using type_client::Outcome;

// Holds one connection on which questions and answers strictly alternate, so an answer belongs to
// the line just sent.
class ControlConnection {
 public:
  explicit ControlConnection(stream_protocol::socket socket) : socket_(std::move(socket)) {}

  // Sends one line and reads its answer; a failure is its text.
  std::string ask(const std::string& line, std::error_code& error) {
    asio::write(socket_, asio::buffer(line + "\n"), error);
    if (error) return {};
    // The read may bring in bytes beyond the line feed; pending_ keeps them for the next call. The
    // returned length includes the line feed: for "ok 3" it is 5, so the answer is the first 4
    // characters.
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

// Sends one command and tells what its answer means; `where` says, in a failure's line, what the
// command came from ("line 3: ", "--delay: ").
Outcome send(ControlConnection& connection, const std::string& line, const std::string& socket_path,
             const std::string& where = {}) {
  std::error_code error;
  const std::string answer = connection.ask(line, error);
  if (error) {
    std::cerr << "tapwick-type: " << where << "the control socket " << socket_path
              << " failed: " << error.message() << '\n';
    return Outcome::unreachable;
  }
  const Outcome outcome = type_client::outcome_of(answer);
  if (outcome == Outcome::typed) {
    // What a status line asks for is the answer itself.
    if (line == "status") std::cout << answer.substr(3) << '\n';
  } else if (answer.starts_with("error ")) {
    std::cerr << "tapwick-type: " << where << answer.substr(6) << '\n';
  } else {
    std::cerr << "tapwick-type: " << where << "unexpected answer: " << answer << '\n';
  }
  return outcome;
}

// The script's text, from its file or standard input.
std::optional<std::string> read_script(const std::string& path) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

Outcome run_script(ControlConnection& connection, const Invocation& invocation,
                   const std::vector<type_client::ScriptStepAt>& steps) {
  for (const auto& [line_number, step] : steps) {
    if (const auto* sleep = std::get_if<type_client::Sleep>(&step)) {
      std::this_thread::sleep_for(sleep->pause);
      continue;
    }
    const std::string where = invocation.script + " line " + std::to_string(line_number) + ": ";
    const Outcome outcome =
        send(connection, std::get<type_client::SendLine>(step).line, invocation.socket, where);
    if (outcome != Outcome::typed) return outcome;
  }
  return Outcome::typed;
}

// The command of a text or of chords, built before anything is sent; none for an empty text.
std::expected<std::optional<std::string>, std::string> command_line(const Invocation& invocation) {
  if (invocation.mode == Mode::keys) return type_client::keys_line(invocation.words);
  std::string text;
  for (const std::string& word : invocation.words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  if (text.empty()) return std::nullopt;
  return type_client::type_line(text, false);
}

Outcome run(const Invocation& invocation) {
  std::optional<std::string> text_or_keys;
  if (invocation.mode == Mode::text || invocation.mode == Mode::keys) {
    auto line = command_line(invocation);
    if (!line) {
      std::cerr << "tapwick-type: " << line.error() << '\n';
      return Outcome::refused;
    }
    text_or_keys = std::move(*line);
  }
  std::vector<type_client::ScriptStepAt> script;
  if (invocation.mode == Mode::script) {
    // The whole script is read first: one that is wrong types nothing.
    const auto text = read_script(invocation.script);
    if (!text) {
      std::cerr << "tapwick-type: cannot read the script " << invocation.script << '\n';
      return Outcome::usage;
    }
    auto steps = type_client::parse_script(*text);
    if (!steps) {
      std::cerr << "tapwick-type: " << invocation.script << " " << steps.error() << '\n';
      return Outcome::usage;
    }
    script = std::move(*steps);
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
    std::cerr << "tapwick-type: cannot reach tapwick at " << invocation.socket << ": " << error.message()
              << '\n';
    return Outcome::unreachable;
  }
  ControlConnection connection(std::move(socket));
  // The options' settings first, each refusal naming its option; an unknown keyboard before all.
  const std::array<std::tuple<const std::optional<std::string>&, std::string_view, std::string_view>, 4>
      settings{{
          {invocation.keyboard, "keyboard ", "--keyboard: "},
          {invocation.host, "expect ", "--host: "},
          {invocation.layout, "layout ", "--layout: "},
          {invocation.delay, "pace ", "--delay: "},
      }};
  for (const auto& [value, command_word, option] : settings) {
    if (!value) continue;
    const Outcome set =
        send(connection, std::string(command_word) + *value, invocation.socket, std::string(option));
    if (set != Outcome::typed) return set;
  }
  if (invocation.mode == Mode::text || invocation.mode == Mode::keys) {
    return text_or_keys ? send(connection, *text_or_keys, invocation.socket) : Outcome::typed;
  }
  if (invocation.mode == Mode::script) return run_script(connection, invocation, script);
  if (invocation.mode == Mode::status) return send(connection, "status", invocation.socket);
  // Line by line, so that each line is typed as soon as it is read.
  std::size_t number = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.ends_with('\r')) line.pop_back();
    const std::string where = "line " + std::to_string(++number) + ": ";
    const auto command = type_client::type_line(line, true);
    if (!command) {
      std::cerr << "tapwick-type: " << where << command.error() << '\n';
      return Outcome::refused;
    }
    const Outcome outcome = send(connection, *command, invocation.socket, where);
    if (outcome != Outcome::typed) return outcome;
  }
  return Outcome::typed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const char* control = std::getenv("TAPWICK_CONTROL");
  const auto invocation = type_client::parse_arguments(
      arguments,
      control != nullptr && *control != '\0' ? std::optional<std::string_view>(control) : std::nullopt);
  if (!invocation) {
    std::cerr << "tapwick-type: " << invocation.error() << "\n\n" << type_client::usage_text();
    return exit_status(Outcome::usage);
  }
  if (invocation->mode == Mode::help) {
    std::cout << type_client::usage_text();
    return exit_status(Outcome::typed);
  }
  if (invocation->mode == Mode::version) {
    std::cout << "tapwick-type " << TAPWICK_VERSION << '\n';
    return exit_status(Outcome::typed);
  }
  return exit_status(run(*invocation));
}
