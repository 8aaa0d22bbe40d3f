// The largest single request to operator new of this test program while an
// object of this class lives, and the most that the memory held through it
// rose meanwhile (largest_allocation.cpp replaces the global operator new
// and delete with a count over malloc and free).
#pragma once

#include <cstddef>

namespace kstest {

class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(LargestAllocation const&) = delete;
  LargestAllocation& operator=(LargestAllocation const&) = delete;

  // Bytes of the largest request so far, also of one that failed.
  std::size_t bytes() const;
  // The highest the bytes held through operator new rose above what they
  // were at the start (malloc's usable sizes: a little more than asked).
  std::size_t peak_growth() const;
};

}  // namespace kstest
