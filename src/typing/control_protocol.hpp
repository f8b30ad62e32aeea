#pragma once

// The control socket's commands, one line each: "type TEXT", "keys CHORD...", "down CHORD",
// "up [CHORD]", "pace DURATION", "layout NAME", "expect HOST", "keyboard BUSID", "status". Pure: a
// line in, the command or the answer that refuses it out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device_service/keyboard/keyboard_report.hpp"
#include "keys/layout.hpp"

namespace typing {

// The longest line a client may send, its CR LF not counted: a whole text is one command.
inline constexpr std::size_t max_line_length = 65536;
// The longest pause between keys a connection may ask for.
inline constexpr std::chrono::seconds max_pace{10};

// Keys to type, each pressed and then released.
struct TypeKeys {
  std::vector<device_service::KeyboardReport> keys;
};
// Keys pressed and held down, with those the connection holds already.
struct HoldKeys {
  device_service::KeyboardReport keys;
};
// Held keys let go: these, or all of them.
struct LetGoKeys {
  std::optional<device_service::KeyboardReport> keys;
};
// The pause between one key's release and the next key, for the rest of the connection.
struct SetPace {
  std::chrono::milliseconds pace{};
};
// The layout text and character key names are typed through, for the rest of the connection.
struct SetLayout {
  std::string name;
};
// Type only while this host holds the keyboard, for the rest of the connection: its address, and
// its port when given.
struct ExpectHost {
  std::string address;
  std::optional<std::uint16_t> port;
};
// The keyboard to type into, by its bus id, for the rest of the connection.
struct ChooseKeyboard {
  std::string bus_id;
};
// Where the keyboard and the connection's settings stand.
struct QueryStatus {};
using ControlCommand =
    std::variant<TypeKeys, HoldKeys, LetGoKeys, SetPace, SetLayout, ExpectHost, ChooseKeyboard, QueryStatus>;

// The command a line asks for, text and keys read through the connection's layout, or the error
// answer. A CR before the LF is allowed.
[[nodiscard]] std::expected<ControlCommand, std::string> parse_command(std::string_view line,
                                                                      const keys::Layout& layout);

[[nodiscard]] std::string ok_answer(std::size_t keys);
// What the answer repeats of the client's line is quoted: printable ASCII as it is, any other
// byte as \xHH, so that no control character or escape sequence reaches a terminal.
[[nodiscard]] std::string error_answer(std::string_view why);
[[nodiscard]] std::string line_too_long_answer();

}  // namespace typing
