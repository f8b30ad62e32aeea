#include "keys/layout_catalogue.hpp"

#include <fmt/format.h>

#include "keys/us_layout.hpp"

namespace keys {

std::expected<std::shared_ptr<const Layout>, std::string> find_layout(std::string_view name) {
  // The built-in layout lives as long as the process.
  if (name == "us") return std::shared_ptr<const Layout>(std::shared_ptr<void>(), &us_layout());
  return std::unexpected(fmt::format("unknown layout '{}': this build types through the US layout only", name));
}

}  // namespace keys
