/*
 * Tests for_each_index. Every index runs exactly once for any job count, 0 included. The reported
 * failure is the lowest failing index, with all lower indices done. One job runs in order on the
 * caller's thread and stops at the first failure, and an exception thrown by a task reaches the
 * caller.
 */
#include "common/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace common {
namespace {

using Result = std::expected<void, std::string>;

TEST(ForEachIndex, RunsEveryIndexExactlyOnceForAnyThreadCount) {
  for (unsigned jobs : {0u, 1u, 2u, 3u, 8u}) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{5000}}) {
      // Counters are atomic, so a duplicate run on two threads is counted rather than lost.
      std::vector<std::atomic<int>> runs(count);
      std::vector<size_t> squares(count);
      const auto done = for_each_index<std::string>(jobs, count, [&](size_t i) -> Result {
        runs[i].fetch_add(1);
        squares[i] = i * i;  // each task owns its slot; the caller reads them after the call
        return {};
      });
      ASSERT_TRUE(done.has_value()) << "jobs " << jobs << " count " << count;
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(runs[i].load(), 1) << "jobs " << jobs << " count " << count << " index " << i;
        ASSERT_EQ(squares[i], i * i);
      }
    }
  }
}

TEST(ForEachIndex, ReportsTheLowestFailingIndexAfterEverythingBelowItRan) {
  // Index 3 fails late (it sleeps first) and index 40 fails at once; any
  // thread count must still report index 3, with 0..2 completed.
  for (unsigned jobs : {1u, 2u, 3u, 8u}) {
    // Only indices 0 to 2 are checked; runs above index 3 are not asserted either way.
    std::vector<std::atomic<int>> finished(200);
    const auto done = for_each_index<std::string>(jobs, finished.size(), [&](size_t i) -> Result {
      if (i == 3) {
        // The 30 ms sleep lets indices 40 and 150 fail first on other threads, so the result
        // cannot come from whichever failure happened earliest.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return std::unexpected("index 3");
      }
      if (i == 40 || i == 150) return std::unexpected("index " + std::to_string(i));
      finished[i].store(1);
      return {};
    });
    ASSERT_FALSE(done.has_value()) << "jobs " << jobs;
    EXPECT_EQ(done.error(), "index 3") << "jobs " << jobs;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(finished[i].load(), 1) << "jobs " << jobs << " index " << i;
  }
}

TEST(ForEachIndex, OneJobIsAPlainLoopThatStopsAtTheFirstFailure) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<size_t> order;
  const auto done = for_each_index<std::string>(1, 10, [&](size_t i) -> Result {
    // With one job, each task runs on the calling thread.
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
    if (i == 4) return std::unexpected("four");
    return {};
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "four");
  // Indices 5 to 9 never ran, because the loop ends at the first failure.
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(ForEachIndex, AnEscapedExceptionReachesTheCaller) {
  for (unsigned jobs : {1u, 4u}) {
    // Index 17 throws, and with both 1 and 4 jobs the exception comes out of for_each_index to
    // this caller.
    EXPECT_THROW((void)for_each_index<std::string>(jobs, 100,
                                                   [](size_t i) -> Result {
                                                     if (i == 17) throw std::runtime_error("boom");
                                                     return {};
                                                   }),
                 std::runtime_error)
        << "jobs " << jobs;
  }
}

TEST(AvailableCpus, IsAtLeastOne) { EXPECT_GE(available_cpus(), 1u); }

}  // namespace
}  // namespace common
