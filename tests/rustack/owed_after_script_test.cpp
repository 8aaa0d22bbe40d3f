// The owed "after" guest script: which transitions owe it, keep it owed and
// settle it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rustack/owed_after_script.h"

namespace {

using rustack_guest::owed_after_script;
using stage = owed_after_script::stage;

// Each step names one call on owed_after_script; apply makes that call, so a case can be written
// as a plain list of steps.
enum class step { expect, expect_no_after, before_sent, before_started, before_not_started, after_sent, after_answered,
                  abandon };

void apply(owed_after_script& debt, step s) {
  switch (s) {
    case step::expect:
      // The call carries the domain "instance-0000002a", the before and after script paths and the
      // time-out 7; the second test reads domain, after and timeout back through call().
      debt.expect({"192.168.100.12", "instance-0000002a", "/s/before", "/s/after", 7});
      break;
    case step::expect_no_after:
      // An empty after path: the cases show that such a call never becomes owed, whatever is sent
      // or answered afterwards.
      debt.expect({"192.168.100.12", "instance-0000002a", "/s/before", "", 7});
      break;
    case step::before_sent:
      debt.before_sent();
      break;
    case step::before_started:
      // Answers the start of before with pid "4000" and 7 as its second argument.
      debt.before_started("4000", 7);
      break;
    case step::before_not_started:
      debt.before_not_started();
      break;
    case step::abandon:
      debt.abandon();
      break;
    case step::after_sent:
      debt.after_sent();
      break;
    case step::after_answered:
      debt.after_answered();
      break;
  }
}

// Each case lists its steps and the stage expected after each one; for example expect,
// before_started, after_sent, after_answered give none, owed, started_once_unconfirmed, none.
TEST(OwedAfterScript, Transitions) {
  struct Case {
    char const* what;
    std::vector<step> steps;
    std::vector<stage> stages;  // after each step
  };
  std::vector<Case> const cases = {
      {"owed once before has started, settled when its start is answered",
       {step::expect, step::before_started, step::after_sent, step::after_answered},
       {stage::none, stage::owed, stage::started_once_unconfirmed, stage::none}},
      {"a start without an answer, sent again, then answered",
       {step::expect, step::before_started, step::after_sent, step::after_sent, step::after_answered},
       {stage::none, stage::owed, stage::started_once_unconfirmed, stage::started_twice_unconfirmed, stage::none}},
      {"two starts without an answer: a third counts for nothing",
       {step::expect, step::before_sent, step::after_sent, step::after_sent, step::after_sent, step::abandon},
       {stage::none, stage::owed, stage::started_once_unconfirmed, stage::started_twice_unconfirmed,
        stage::started_twice_unconfirmed, stage::none}},
      {"no answer without a start: still owed",
       {step::expect, step::before_started, step::after_answered},
       {stage::none, stage::owed, stage::owed}},
      {"nothing owed for a before without an after",
       {step::expect_no_after, step::before_started, step::after_sent},
       {stage::none, stage::none, stage::none}},
      {"nothing owed before the start of before is answered",
       {step::expect, step::after_sent, step::after_answered},
       {stage::none, stage::none, stage::none}},
      {"owed from the moment the start of before is sent",
       {step::expect, step::before_sent, step::before_started, step::after_sent, step::after_answered},
       {stage::none, stage::owed, stage::owed, stage::started_once_unconfirmed, stage::none}},
      {"a start of before that is refused owes nothing",
       {step::expect, step::before_sent, step::before_not_started, step::after_sent},
       {stage::none, stage::owed, stage::none, stage::none}},
      {"nothing owed for an unanswered before without an after",
       {step::expect_no_after, step::before_sent},
       {stage::none, stage::none}},
      {"the clean-up gives up an unconfirmed start",
       {step::expect, step::before_sent, step::after_sent, step::abandon, step::after_sent},
       {stage::none, stage::owed, stage::started_once_unconfirmed, stage::none, stage::none}},
      {"a new before drops an unconfirmed start",
       {step::expect, step::before_started, step::after_sent, step::expect},
       {stage::none, stage::owed, stage::started_once_unconfirmed, stage::none}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Equal lengths are required because stages[k] is read for each steps[k].
    ASSERT_EQ(c.steps.size(), c.stages.size());
    // A fresh object for each case keeps one case's stage from leaking into the next.
    owed_after_script debt;
    EXPECT_EQ(debt.where(), stage::none);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      apply(debt, c.steps[k]);
      EXPECT_EQ(debt.where(), c.stages[k]) << "step " << k;
      // owed() must be true exactly when the stage is not none, and starts_spent() exactly at
      // started_twice_unconfirmed.
      EXPECT_EQ(debt.owed(), c.stages[k] != stage::none) << "step " << k;
      EXPECT_EQ(debt.starts_spent(), c.stages[k] == stage::started_twice_unconfirmed) << "step " << k;
    }
  }
}

// What the clean-up needs of "before" to wait for it, and that a new
// "before" starts from nothing.
TEST(OwedAfterScript, FollowsItsBeforeScript) {
  owed_after_script debt;
  debt.expect({"h", "d", "/s/before", "/s/after", 9});
  // With nothing sent yet, the start of before already counts as answered.
  EXPECT_TRUE(debt.before_start_answered());
  // Sent, not answered: no pid, the whole time-out ahead.
  debt.before_sent();
  EXPECT_FALSE(debt.before_start_answered());
  EXPECT_EQ(debt.before_pid(), "");
  // While the start is unanswered, the whole time-out of 9 is left.
  EXPECT_EQ(debt.before_pauses_left(), 9u);
  // The pid is kept exactly as given, leading blank included.
  debt.before_started(" 4000", 9);
  EXPECT_TRUE(debt.before_start_answered());
  EXPECT_EQ(debt.before_pid(), " 4000");
  EXPECT_EQ(debt.before_pauses_left(), 9u);
  EXPECT_FALSE(debt.before_has_ended());
  // After before_pauses(4) the count left reads 4, and it stays 4 once before has ended.
  debt.before_pauses(4);
  debt.before_ended();
  EXPECT_EQ(debt.before_pauses_left(), 4u);
  EXPECT_TRUE(debt.before_has_ended());
  EXPECT_EQ(debt.call().after, "/s/after");
  EXPECT_EQ(debt.call().timeout, 9u);

  // A second expect resets the stage, the pid, the pauses, the end flag and the call itself.
  debt.expect({"h2", "d2", "/s/b2", "/s/a2", 3});
  EXPECT_EQ(debt.where(), stage::none);
  EXPECT_TRUE(debt.before_start_answered());
  EXPECT_EQ(debt.before_pid(), "");
  EXPECT_EQ(debt.before_pauses_left(), 0u);
  EXPECT_FALSE(debt.before_has_ended());
  EXPECT_EQ(debt.call().domain, "d2");
}

}  // namespace
