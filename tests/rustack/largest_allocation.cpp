/*
 * Replaces the global operator new and delete with versions over malloc and free that keep a
 * running count of the usable bytes held. While a LargestAllocation lives, they also record the
 * largest single request and the highest that count reached. The constructor resets the largest
 * request, takes the current count as both the start and the peak, and only then switches watching
 * on. The destructor switches it off. peak_growth is the peak minus the start.
 */
#include "largest_allocation.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
// Held is counted at all times, so that what was allocated before the watch
// and freed during it is no gain.
std::atomic<std::size_t> held{0};
std::atomic<std::size_t> held_at_start{0};
std::atomic<std::size_t> held_peak{0};

// Raises value to to only if to is larger. A failed compare_exchange reloads seen, so the loop
// also ends when another thread has stored something at least as large.
void raise_to(std::atomic<std::size_t>& value, std::size_t to) {
  std::size_t seen = value.load(std::memory_order_relaxed);
  while (to > seen && !value.compare_exchange_weak(seen, to, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) {
  bool const watched = watching.load(std::memory_order_relaxed);
  // Recorded before malloc, so a request that then fails still counts as the largest.
  if (watched) raise_to(largest, size);
  // A zero-byte request asks malloc for 1 byte, so a null result can only mean failure.
  void* const p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the old total, so adding the usable size again gives the new one. release
  // subtracts the same usable size, which keeps held balanced.
  std::size_t const now = held.fetch_add(::malloc_usable_size(p), std::memory_order_relaxed) +
                          ::malloc_usable_size(p);
  if (watched) raise_to(held_peak, now);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  held.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// The aligned forms stay the library's: nothing read here asks for them.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace kstest {

// Watching goes on last, so no allocation raises largest or held_peak before the baseline is set.
LargestAllocation::LargestAllocation() {
  largest.store(0);
  held_at_start.store(held.load());
  held_peak.store(held.load());
  watching.store(true);
}

LargestAllocation::~LargestAllocation() { watching.store(false); }

std::size_t LargestAllocation::bytes() const { return largest.load(); }

// held_peak starts equal to held_at_start and only rises, so this difference never underflows and
// is 0 when nothing grew.
std::size_t LargestAllocation::peak_growth() const { return held_peak.load() - held_at_start.load(); }

}  // namespace kstest
