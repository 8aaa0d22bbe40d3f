// How long the agent calls of the clean-up may take.
//
// The clean-up holds the ending signals back, so none of its waits may be
// without bound. A limit per call is not enough: a wait polls up to its
// time-out's count of times, and an agent that answers each poll just inside
// the limit would stretch that to the time-out squared. So a stretch of the
// clean-up's calls also gets a total: each call may take at most `each`,
// never past the end of the total, and none starts once it is spent.
//
// The backup's own path has no limit (a default call_time): there a signal
// ends a call, as the runner's contract says.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

namespace rustack_guest {

class call_time {
 public:
  using clock = std::chrono::steady_clock;

  // No limit.
  call_time() = default;
  // From `now`: each call at most `each`, all of them within `total`.
  call_time(std::chrono::milliseconds each, std::chrono::milliseconds total, clock::time_point now = clock::now())
      : each_(std::max(each, std::chrono::milliseconds(1))), end_(now + total) {}

  bool limited() const { return each_.count() != 0; }
  // What the call starting at `now` may take: `each`, or what is left of the
  // total when that is less; 0 once it is spent. Only for a limited one.
  std::chrono::milliseconds next(clock::time_point now = clock::now()) const {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now);
    return left.count() <= 0 ? std::chrono::milliseconds(0) : std::min(each_, left);
  }
  std::chrono::milliseconds each() const { return each_; }

 private:
  std::chrono::milliseconds each_{0};
  clock::time_point end_{};
};

// "2" for 2000 ms, "1.4" for 1400 ms: seconds as a log line gives them, to
// the tenth.
inline std::string seconds_text(std::chrono::milliseconds length) {
  long long const tenths = (length.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
}

}  // namespace rustack_guest
