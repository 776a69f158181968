// The request's budget on a scripted clock: which calls count as unanswered, and that none is
// made once the request is cut short.
#include "platform_macos/ax/budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform_macos::ax::Budget;
using platform_macos::ax::kCallTimeoutSeconds;
using platform_macos::ax::kRequestDeadlineSeconds;
using platform_macos::ax::kTimedOutShare;

// Drives a request budget with a clock that moves only when a test adds to it, so timeouts and the
// deadline are reached without waiting. run passes a list of steps through one budget, each
// advancing the clock from inside its callback, and records which callbacks ran. The table
// compares that record and cut_short() with what is expected; the last test spends the whole
// deadline outside any call.
class ScriptedClock final : public platform_macos::ax::SteadyClock {
 public:
  double seconds() override { return now; }
  double now = 0;
};

struct Step {
  double takes;  // seconds the call spends
  AXError answers;
};

// Runs the steps as calls under one budget; answers which of them were made.
std::vector<bool> run(Budget& budget, ScriptedClock& clock, const std::vector<Step>& steps) {
  std::vector<bool> made;
  for (const Step& step : steps) {
    bool called = false;
    AXError error = budget.call([&] {
      called = true;
      clock.now += step.takes;
      return step.answers;
    });
    // A call that was made may also answer kAXErrorCannotComplete, so the flag, not the error,
    // tells whether it ran.
    if (!called) {
      EXPECT_EQ(error, kAXErrorCannotComplete) << "a call not made fails";
    }
    made.push_back(called);
  }
  return made;
}

TEST(BudgetTest, WhichCallsCutTheRequestShort) {
  // The exact boundary: a failure at slow - 0.001 leaves the budget open, a call taking slow
  // itself closes it.
  const double slow = kTimedOutShare * kCallTimeoutSeconds;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<bool> made;
    bool cut_short;
  };
  // In the last case the tenth call starts at 9 seconds and is made, while the eleventh would
  // start at 10 and is refused.
  const Case cases[] = {
      {"quick answers", {{0.01, 0}, {0.01, -25205}, {0.01, 0}}, {true, true, true}, false},
      {"a quick failure to complete is an element that went away",
       {{0.01, kAXErrorCannotComplete}, {0.01, 0}},
       {true, true},
       false},
      {"just under the share of the timeout",
       {{slow - 0.001, kAXErrorCannotComplete}, {0, 0}},
       {true, true},
       false},
      {"a call that ran out of time ends the calls",
       {{0, 0}, {kCallTimeoutSeconds, kAXErrorCannotComplete}, {0, 0}, {0, 0}},
       {true, true, false, false},
       true},
      {"at the share, whatever it answered", {{slow, 0}, {0, 0}}, {true, false}, true},
      {"the deadline passes, one quick call after another",
       std::vector<Step>(11, Step{1.0, 0}),
       {true, true, true, true, true, true, true, true, true, true, false},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedClock clock;
    Budget budget(clock);
    EXPECT_EQ(run(budget, clock, c.steps), c.made);
    EXPECT_EQ(budget.cut_short(), c.cut_short);
  }
}

TEST(BudgetTest, NoCallOnceTheDeadlineHasPassedAndReferencesComeBackNull) {
  ScriptedClock clock;
  Budget budget(clock);
  // Moved after the budget was built, so the time counts although no call spent it; reaching the
  // deadline exactly is already too late.
  clock.now += kRequestDeadlineSeconds;  // spent elsewhere in the request
  bool called = false;
  const void* made = budget.call([&]() -> const void* {
    called = true;
    return &clock;
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(made, nullptr);
  EXPECT_TRUE(budget.cut_short());
  EXPECT_EQ(platform_macos::ax::bounded(nullptr, [] { return AXError{-1}; }), -1)
      << "without a budget the call is made";
}

}  // namespace
