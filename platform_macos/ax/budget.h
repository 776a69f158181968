// The time one request may spend on the target application, and what it learned when the target
// did not answer in time.
//
// Every call that messages the target goes through the request's Budget. Once a call has run out
// of time, or the request has passed its deadline, the budget makes no further call: each is
// answered at once as one that could not be completed (kAXErrorCannotComplete, or NULL for a call
// that answers a reference), and the request's reads count as cut short. The caller then answers
// as it does when the target went away, rather than with what little it read.
//
// A call ran out of time when it took at least kTimedOutShare of kCallTimeoutSeconds, whatever it
// answered: an error code, success, or, for a call that answers a reference
// (AXUIElementCreateApplication), NULL or not. A quick failure is an element that went away.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "platform_macos/ax/api.h"
#include "platform_macos/ax/timeouts.h"

namespace platform_macos::ax {

// A monotonic clock in seconds from any origin. Tests drive it by a virtual one.
class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual double seconds() = 0;
};

// std::chrono::steady_clock.
std::unique_ptr<SteadyClock> system_steady_clock();

class Budget {
 public:
  // A request that starts now on `clock` (borrowed; it must outlive the budget).
  explicit Budget(SteadyClock& clock) : clock_(&clock), start_(clock.seconds()) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Whether a call ran out of time, the deadline passed or a list could not be completed: what
  // was read is not the whole.
  bool cut_short() const { return cut_short_; }

  // The platform answered that a list (children, windows) could not be completed, however
  // quickly: a platform that bounds what it hands out says so, and the part it read is not the
  // whole either.
  void note_incomplete() { cut_short_ = true; }

  // Makes one call to the target (a callable answering an AXError or a reference) unless the
  // request is already cut short, and notes whether it ran out of time.
  template <typename Call>
  auto call(Call&& call) -> decltype(call()) {
    using Result = decltype(call());
    static_assert(std::is_pointer_v<Result> || std::is_same_v<Result, AXError>);
    if (!may_call()) {
      if constexpr (std::is_pointer_v<Result>) {
        return nullptr;
      } else {
        return kAXErrorCannotComplete;
      }
    }
    const double before = clock_->seconds();
    Result result = std::forward<Call>(call)();
    note(before);
    return result;
  }

 private:
  bool may_call();
  void note(double before);

  SteadyClock* clock_;  // borrowed
  double start_;
  bool cut_short_ = false;
};

// One call to the target under `budget`; without a budget the call is made unbounded.
template <typename Call>
auto bounded(Budget* budget, Call&& call) -> decltype(call()) {
  if (budget == nullptr) return std::forward<Call>(call)();
  return budget->call(std::forward<Call>(call));
}

}  // namespace platform_macos::ax
