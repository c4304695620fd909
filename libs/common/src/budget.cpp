/*
 * Words the refusal for going over a memory budget and picks the default budget: three quarters of
 * physical memory, lowered to half of any address-space limit.
 */
#include "common/budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace common {

std::string MemoryBudget::refusal(uint64_t needed) const {
  std::string text = "needs " + std::to_string(needed) + " bytes, over the memory budget of " +
                     std::to_string(limit_) + " bytes";
  // The note about usage is left out when nothing is in use.
  if (const uint64_t used = in_use(); used != 0) text += " (" + std::to_string(used) + " bytes already in use)";
  return text;
}

uint64_t default_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // UINT64_MAX remains when neither figure is known.
  uint64_t budget = UINT64_MAX;
  if (pages > 0 && page_size > 0) {
    // Dividing the page count first keeps the product from overflowing, and it rounds down: 10
    // pages give 10 / 4 * 3 = 6 pages.
    budget = static_cast<uint64_t>(pages) / 4 * 3 * static_cast<uint64_t>(page_size);
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget = std::min<uint64_t>(budget, static_cast<uint64_t>(limit.rlim_cur) / 2);
  }
  return budget;
}

}  // namespace common
