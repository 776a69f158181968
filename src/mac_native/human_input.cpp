#include <cmath>

#include "src/mac_native/session.h"

namespace mac_native {
namespace {

// Far above the wobble between two clock readings a moment apart (microseconds, more when the
// process is preempted between them) and an idle source's own steps (the X server counts whole
// milliseconds); a clock set back by less is harmless to keep.
constexpr double kClockSetBackMs = 1000.0;

}  // namespace

using mac_wire::Json;
using mac_wire::JsonObject;

Json Session::human_input() {
  Json last_input = nullptr;
  // The clock is read before the event source, so the idle time never reaches past "now".
  if (std::optional<WallClockReading> now = environment_.clock->now()) {
    double now_ms =
        (static_cast<double>(now->nanoseconds) / 1e9 + static_cast<double>(now->seconds)) * 1000.0;
    double idle_s = environment_.idle->seconds_since_last_input();
    double last_ms = now_ms - idle_s * 1000.0;
    if (std::isfinite(now_ms) && now_ms > 0 && std::isfinite(idle_s) && idle_s >= 0 &&
        std::isfinite(last_ms) && last_ms >= 0) {
      // The clock is read here and the idle time a moment later, so the instant wobbles by that
      // moment from one request to the next although no input happened. An instant no later
      // than the previous request's clock reading is the input that request answered: answer the
      // same number again, unless it lies more than kClockSetBackMs below it (the clock was set
      // back).
      if (last_input_ && last_ms <= last_input_->now_ms &&
          last_ms >= last_input_->last_ms - kClockSetBackMs)
        last_ms = last_input_->last_ms;
      last_input_ = InputAnswer{now_ms, last_ms};
      last_input = last_ms;
    }
  }
  return JsonObject{{"last_input_ms", last_input}};
}

}  // namespace mac_native
