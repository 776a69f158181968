#include "platform_linux/windows/gnome/idle_clock.h"

#include <cmath>

namespace platform_linux::windows::gnome {

double IdleClock::last_input_ms(double asked_ms, double round_trip_ms, uint64_t idle_ms) {
  // Mutter measured somewhere within the round trip: its middle is off by half of it at most.
  const double candidate = asked_ms + round_trip_ms / 2 - static_cast<double>(idle_ms);
  if (last_ && std::fabs(candidate - *last_) <= round_trip_ms / 2 + 1) return *last_;
  last_ = candidate;
  return candidate;
}

}  // namespace platform_linux::windows::gnome
