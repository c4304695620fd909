#pragma once
// A small work queue for data-parallel loops whose result must not depend on
// the number of threads.
//
//   auto done = common::for_each_index<MyError>(jobs, items.size(), [&](size_t i) -> std::expected<void, MyError> {
//     ... work on items[i], writing only to slot i of some output ...
//   });
//
// Indices are handed out one at a time in ascending order from one shared
// counter to `jobs` threads (the calling thread is one of them; the others are
// started for the call and joined before it returns, so everything the tasks
// wrote is visible to the caller afterwards). With jobs <= 1 it is a plain
// loop on the calling thread.
//
// Failures resolve the way a plain loop would: the error returned is the one
// of the lowest failing index, and every index below it has run to its end.
// Indices above it may have run too (they were already under way), but no
// index is started once a lower one is known to have failed. So a caller that
// reports the returned error reports what a one-thread run reports.
//
// Tasks must not throw; an exception that escapes one anyway is carried to
// the calling thread and rethrown there once all threads have stopped.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace common {

// The number of CPUs this process may run on (its affinity mask), at least 1:
// the default degree of parallelism.
unsigned available_cpus();

template <typename E, typename Task>
std::expected<void, E> for_each_index(unsigned jobs, size_t count, Task&& task) {
  if (jobs <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      auto result = task(i);
      if (!result) return std::unexpected(std::move(result).error());
    }
    return {};
  }

  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::atomic<size_t> next{0};
  // Lowest failing index seen so far; indices above it are not started.
  std::atomic<size_t> failed_at{kNone};
  std::mutex mutex;  // guards error and thrown
  std::optional<E> error;
  std::exception_ptr thrown;

  const auto work = [&] {
    try {
      for (;;) {
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count || i > failed_at.load(std::memory_order_acquire)) return;
        auto result = task(i);
        if (result) continue;
        const std::lock_guard lock(mutex);
        if (i < failed_at.load(std::memory_order_relaxed)) {
          error.emplace(std::move(result).error());
          failed_at.store(i, std::memory_order_release);
        }
      }
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!thrown) thrown = std::current_exception();
      // Stop everyone: nothing after this can change the outcome.
      failed_at.store(0, std::memory_order_release);
    }
  };

  const size_t threads = std::min<size_t>(jobs, count);
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    // A thread that cannot be started leaves the work to fewer threads.
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();

  if (thrown) std::rethrow_exception(thrown);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace common
