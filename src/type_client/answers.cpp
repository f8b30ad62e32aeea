#include "type_client/answers.hpp"

namespace type_client {

Outcome outcome_of(std::string_view answer) noexcept {
  if (answer == "ok" || answer.starts_with("ok ")) return Outcome::typed;
  if (!answer.starts_with("error ")) return Outcome::unreachable;  // not tapwick's protocol
  const std::string_view why = answer.substr(6);
  if (why == "no host holds the keyboard" || why.find(" holds the keyboard, not ") != std::string_view::npos)
    return Outcome::no_host;
  if (why.starts_with("the host let go after ") || why.starts_with("the host took no key ") ||
      why.starts_with("held keys released after ")) {
    return Outcome::not_finished;
  }
  return Outcome::refused;
}

}  // namespace type_client
