#include "platform_macos/ax/budget.h"

#include <chrono>

namespace platform_macos::ax {
namespace {

class SystemSteadyClock final : public SteadyClock {
 public:
  double seconds() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

std::unique_ptr<SteadyClock> system_steady_clock() {
  return std::make_unique<SystemSteadyClock>();
}

bool Budget::may_call() {
  if (!cut_short_ && clock_->seconds() - start_ >= kRequestDeadlineSeconds) cut_short_ = true;
  return !cut_short_;
}

void Budget::note(double before) {
  const double now = clock_->seconds();
  // Whatever the call answered: some platforms answer a call they gave up on with empty values.
  if (now - before >= kTimedOutShare * kCallTimeoutSeconds) cut_short_ = true;
  if (now - start_ >= kRequestDeadlineSeconds) cut_short_ = true;
}

}  // namespace platform_macos::ax
