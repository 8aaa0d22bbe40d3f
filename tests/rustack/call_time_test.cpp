// The clean-up's limit on its agent calls: what each may take as the total
// runs down, and the seconds its log lines show.
#include "rustack/call_time.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using rustack_guest::call_time;

TEST(CallTime, EachCallGetsItsShareUntilTheTotalIsSpent) {
  EXPECT_FALSE(call_time().limited());

  auto const t0 = call_time::clock::time_point() + std::chrono::hours(1);
  call_time const calls(milliseconds(3000), milliseconds(8000), t0);
  ASSERT_TRUE(calls.limited());
  struct Case {
    milliseconds at;    // after t0
    milliseconds next;  // what the call starting then may take
  };
  Case const cases[] = {
      {milliseconds(0), milliseconds(3000)},     // the call's own limit
      {milliseconds(5000), milliseconds(3000)},  // exactly both
      {milliseconds(5001), milliseconds(2999)},  // less is left than a call's limit
      {milliseconds(7999), milliseconds(1)},
      {milliseconds(8000), milliseconds(0)},  // spent: no call starts
      {milliseconds(60000), milliseconds(0)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(calls.next(t0 + c.at), c.next);
  }
  // A limit of nothing is still a limit.
  call_time const tiny(milliseconds(0), milliseconds(5), t0);
  EXPECT_TRUE(tiny.limited());
  EXPECT_EQ(tiny.next(t0), milliseconds(1));
}

TEST(CallTime, SecondsToTheTenth) {
  struct Case {
    long long ms;
    char const* text;
  };
  Case const cases[] = {{0, "0"}, {2000, "2"}, {1400, "1.4"}, {649, "0.6"}, {650, "0.7"}, {9960, "10"},
                        {600000, "600"}};
  for (Case const& c : cases) EXPECT_EQ(rustack_guest::seconds_text(milliseconds(c.ms)), c.text) << c.ms;
}

}  // namespace
