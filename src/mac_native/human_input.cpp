#include <cmath>

#include "src/mac_native/session.h"

namespace mac_native {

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
      last_input = last_ms;
    }
  }
  return JsonObject{{"last_input_ms", last_input}};
}

}  // namespace mac_native
