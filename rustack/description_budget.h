// The memory bound of the saved descriptions that one restore reads.
#pragma once

#include <cstddef>

namespace rustack_archive {

// What all the descriptions of one restore may take in memory together: a
// real description takes a few KiB, and two bytes of text may stand for an
// element of a hundred bytes and more.
constexpr std::size_t kDescriptionMemory = 16u << 20;

// The memory that the descriptions one restore reads may still take. A
// restore keeps vm.config and every <id>.conf it names until the last one is
// checked, so a bound on each file is none on the run: many files, each
// within it, add up. Every reader given the budget
// (rustack_archive::bounded_text_iarchive) takes from it before it
// allocates: sizeof the record, the bytes of every string, and at its count
// count * sizeof(element) of every collection, whose storage is reserved at
// that count. Nothing is given
// back, also not what a refused description took. One budget per restore,
// used by one thread at a time.
class description_budget {
 public:
  explicit description_budget(std::size_t bytes = kDescriptionMemory) : left_(bytes) {}

  // Takes count * size bytes; false, taking nothing, when less is left.
  bool take(std::size_t count, std::size_t size) noexcept {
    if (size != 0 && count > left_ / size) return false;
    left_ -= count * size;
    return true;
  }
  std::size_t left() const noexcept { return left_; }

 private:
  std::size_t left_;
};

}  // namespace rustack_archive
