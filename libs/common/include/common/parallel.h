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

// The failure a plain loop would have met first, among failures reported
// from many threads: each carries its rank (its position in that loop), and
// the lowest rank wins. Thread-safe.
template <typename E>
class FirstFailure {
 public:
  // True once a failure ranked below `rank` is known: work at `rank` need
  // not start.
  bool beaten(size_t rank) const { return rank > rank_.load(std::memory_order_acquire); }
  void report(size_t rank, E error) {
    const std::lock_guard lock(mutex_);
    if (rank < rank_.load(std::memory_order_relaxed)) {
      error_.emplace(std::move(error));
      rank_.store(rank, std::memory_order_release);
    }
  }
  // Stops all further work (for an exception: nothing can change the outcome).
  void stop_all() { rank_.store(0, std::memory_order_release); }
  // The lowest-ranked failure; call after every reporter has finished.
  std::optional<E> take() { return std::move(error_); }

 private:
  std::atomic<size_t> rank_{std::numeric_limits<size_t>::max()};
  std::mutex mutex_;
  std::optional<E> error_;
};

// Runs work() on `threads` threads, the calling thread being one of them,
// and returns when all have finished; an exception escaping work() on any
// thread is rethrown here afterwards (the first one), `on_exception` having
// been called on the thread that caught it.
template <typename Work, typename OnException>
void run_on_threads(size_t threads, Work&& work, OnException&& on_exception) {
  std::mutex mutex;
  std::exception_ptr thrown;
  const auto guarded = [&] {
    try {
      work();
    } catch (...) {
      on_exception();
      const std::lock_guard lock(mutex);
      if (!thrown) thrown = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  if (threads > 1) helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    // A thread that cannot be started leaves the work to fewer threads.
    try {
      helpers.emplace_back(guarded);
    } catch (const std::system_error&) {
      break;
    }
  }
  guarded();
  for (std::thread& helper : helpers) helper.join();
  if (thrown) std::rethrow_exception(thrown);
}

template <typename E, typename Task>
std::expected<void, E> for_each_index(unsigned jobs, size_t count, Task&& task) {
  if (jobs <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      auto result = task(i);
      if (!result) return std::unexpected(std::move(result).error());
    }
    return {};
  }

  std::atomic<size_t> next{0};
  FirstFailure<E> failure;
  run_on_threads(
      std::min<size_t>(jobs, count),
      [&] {
        for (;;) {
          const size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= count || failure.beaten(i)) return;
          auto result = task(i);
          if (!result) failure.report(i, std::move(result).error());
        }
      },
      [&] { failure.stop_all(); });
  if (auto error = failure.take()) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace common
