// Layouts found by name: the built-in US layout, xkb-data's compiled once and kept.

#include "keys/layout_catalogue.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "keys/us_layout.hpp"

namespace keys {
namespace {

TEST(LayoutCatalogueTest, UsIsTheBuiltInLayoutAndOthersAreCompiledOnceAndKept) {
  const auto us = find_layout("us");
  ASSERT_TRUE(us);
  EXPECT_EQ(us->get(), &us_layout());

  const auto first = find_layout("de:nodeadkeys");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->name(), "de:nodeadkeys");
  const auto again = find_layout("de:nodeadkeys");
  ASSERT_TRUE(again);
  // Comparing addresses, not names, shows that the second lookup returned the kept object; an
  // equal layout compiled again would fail.
  EXPECT_EQ(again->get(), first->get());
  // A variant is a layout of its own.
  const auto de = find_layout("de");
  ASSERT_TRUE(de);
  EXPECT_NE(de->get(), first->get());
}

TEST(LayoutCatalogueTest, ARefusalIsTheCompilersAnswer) {
  const auto layout = find_layout("de:azerty");
  ASSERT_FALSE(layout);
  // rfind with position 0 can match only at the start, so this checks the beginning of the message
  // and leaves its ending free.
  EXPECT_EQ(layout.error().rfind("unknown variant 'azerty' of layout 'de'", 0), 0U) << layout.error();
}

TEST(LayoutCatalogueTest, TwoFirstUsesAtOnceGetTheSameLayout) {
  std::shared_ptr<const Layout> seen[2];
  std::thread other([&] { seen[0] = find_layout("fr:bepo").value_or(nullptr); });
  seen[1] = find_layout("fr:bepo").value_or(nullptr);
  // Joining comes before seen[0] is read, since the other thread writes it.
  other.join();
  // Without this check, two failed lookups would both be null and pass as equal.
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
}  // namespace keys
