#pragma once
// MemoryBudget: the bytes one run may hold of what its input asks for.
//
// Every allocation whose size comes from the input (a record body, a
// decompression buffer, a directory or index table) is charged here before it
// is made, so a hostile size ends the run with a clear message instead of an
// allocation failure. The counter is atomic: worker threads charge the same
// budget.
#include <atomic>
#include <cstdint>
#include <string>

namespace common {

class MemoryBudget {
 public:
  // A budget of `limit` bytes; UINT64_MAX is unlimited.
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes`; false, taking nothing, when that would pass the limit.
  bool try_charge(uint64_t bytes) {
    uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  // Gives back bytes taken earlier (never more than were taken).
  void release(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  uint64_t limit() const { return limit_; }
  uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }

  // "needs N bytes, over the memory budget of L bytes (U bytes already in use)";
  // the last part only when something is in use.
  std::string refusal(uint64_t needed) const;

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// Charges `bytes` while alive unless kept (keep() hands the bytes to whoever
// now holds the allocation). A charge that failed holds nothing.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  BudgetCharge(MemoryBudget* budget, uint64_t bytes)
      : budget_(budget), bytes_(budget != nullptr && budget->try_charge(bytes) ? bytes : 0),
        ok_(budget == nullptr || bytes_ == bytes) {}
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  ~BudgetCharge() {
    if (budget_ != nullptr && bytes_ != 0) budget_->release(bytes_);
  }

  // False when the budget refused the bytes (always true without a budget).
  explicit operator bool() const { return ok_; }
  void keep() { bytes_ = 0; }

 private:
  MemoryBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
  bool ok_ = true;
};

// The budget a run gets when none is asked for: three quarters of the
// machine's physical memory, and no more than half of the address-space limit
// (ulimit -v) when one is set. The rule in words, for help texts.
uint64_t default_memory_budget();
inline constexpr const char* kDefaultMemoryBudgetRule =
    "3/4 of physical memory, at most half the address-space limit (ulimit -v) when one is set";

}  // namespace common
