#include "keys/layout_catalogue.hpp"

#include "keys/us_layout.hpp"

#ifdef _WIN32
#include <fmt/format.h>
#else
#include <functional>
#include <map>
#include <mutex>

#include "keys/xkb_layout.hpp"
#endif

namespace keys {

namespace {

#ifndef _WIN32
// Layouts compiled so far. Refusals are not kept: the names that compile are bounded by xkb-data,
// the ones that do not are not.
struct CompiledLayouts {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const Layout>, std::less<>> layouts;
};

CompiledLayouts& compiled_layouts() {
  static CompiledLayouts compiled;
  return compiled;
}
#endif

}  // namespace

std::expected<std::shared_ptr<const Layout>, std::string> find_layout(std::string_view name) {
  // The built-in layout lives as long as the process.
  if (name == "us") return std::shared_ptr<const Layout>(std::shared_ptr<void>(), &us_layout());
#ifdef _WIN32
  return std::unexpected(fmt::format("unknown layout '{}': on Windows tapwick types through the US layout only", name));
#else
  CompiledLayouts& compiled = compiled_layouts();
  {
    const std::lock_guard lock(compiled.mutex);
    if (const auto kept = compiled.layouts.find(name); kept != compiled.layouts.end()) return kept->second;
  }
  // Compiled without the lock: it takes milliseconds. Two first uses may both compile; the first
  // kept is the one every later use gets.
  auto layout = compile_xkb_layout(name);
  if (!layout) return std::unexpected(std::move(layout.error()));
  auto shared = std::make_shared<const Layout>(std::move(*layout));
  const std::lock_guard lock(compiled.mutex);
  return compiled.layouts.try_emplace(std::string(name), std::move(shared)).first->second;
#endif
}

}  // namespace keys
