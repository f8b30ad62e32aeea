// Windows has no xkb-data: the US layout is the only one, and other names are refused as such.

#include <gtest/gtest.h>

#include <string>

#include "keys/layout_catalogue.hpp"
#include "keys/us_layout.hpp"

namespace keys {
namespace {

TEST(LayoutCatalogueTest, OnWindowsOnlyTheUsLayoutIsFound) {
  const auto us = find_layout("us");
  ASSERT_TRUE(us);
  EXPECT_EQ(us->get(), &us_layout());
  for (const char* name : {"de", "us:intl", "xx"}) {
    const auto layout = find_layout(name);
    ASSERT_FALSE(layout) << name;
    EXPECT_EQ(layout.error(), "unknown layout '" + std::string(name) + "': on Windows tapwick types through the US layout only")
        << name;
  }
}

}  // namespace
}  // namespace keys
