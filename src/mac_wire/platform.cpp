#include "src/mac_wire/platform.h"

namespace mac_wire {

std::string_view code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::permission_required:
      return "computer_permission_required";
    case ErrorCode::window_not_found:
      return "computer_window_not_found";
    case ErrorCode::observation_stale:
      return "computer_observation_stale";
    case ErrorCode::capability_missing:
      return "computer_capability_missing";
    case ErrorCode::action_invalid:
      return "computer_action_invalid";
  }
  // Not reachable for a value of the enumeration; a code must never be built at run time.
  return "computer_action_invalid";
}

}  // namespace mac_wire
