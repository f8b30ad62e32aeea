#include "device_service/service/worker_dealer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace device_service {
namespace {

struct DealCase {
  const char* name;
  std::size_t workers;
  std::vector<std::optional<std::size_t>> processors;
  std::vector<std::size_t> expected;
};

TEST(WorkerDealerTest, DealsEachProcessorsConnectionsOverAPairOfWorkers) {
  const std::vector<DealCase> cases{
      {"one processor keeps its pair", 15, {3, 3, 3, 3}, {6, 7, 6, 7}},
      {"a pair wraps past the last worker", 15, {7, 7, 7}, {14, 0, 14}},
      {"processors have pairs and turns of their own", 15, {0, 5, 0, 5, 0}, {0, 10, 1, 11, 0}},
      {"a processor beyond the worker count shares a smaller one's", 4, {1, 5, 1, 5}, {2, 3, 2, 3}},
      {"two workers: every processor takes both in turn", 2, {0, 1, 1, 0}, {0, 0, 1, 1}},
      {"one worker takes everything", 1, {0, 9, std::nullopt}, {0, 0, 0}},
      {"no processor: every worker in turn", 3, {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {0, 1, 2, 0}},
      {"known and unknown keep separate turns", 4, {std::nullopt, 0, std::nullopt, 0}, {0, 0, 1, 1}},
  };
  for (const DealCase& row : cases) {
    WorkerDealer dealer(row.workers);
    std::vector<std::size_t> dealt;
    for (const auto& processor : row.processors) dealt.push_back(dealer.next(processor));
    EXPECT_EQ(dealt, row.expected) << row.name;
  }
}

}  // namespace
}  // namespace device_service
