// The last input instant from Mutter's idle time, which is only "so many ms since the last
// input, now": worked out afresh from each answer it wobbles by the moment the question took, so
// an answer that agrees with the last instant within that moment is the same input.
#pragma once

#include <cstdint>
#include <optional>

namespace platform_linux::windows::gnome {

class IdleClock {
 public:
  // `asked_ms` is the wall clock (ms since the epoch) just before the question, `round_trip_ms`
  // how long its answer took, and `idle_ms` the answer.
  double last_input_ms(double asked_ms, double round_trip_ms, uint64_t idle_ms);

 private:
  std::optional<double> last_;
};

}  // namespace platform_linux::windows::gnome
