// What the service loop asks of the accessibility side: four operations and their answers.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "src/mac_wire/json.h"
#include "src/mac_wire/request.h"

namespace mac_wire {

enum class ErrorCode {
  permission_required,
  window_not_found,
  observation_stale,
  capability_missing,
  action_invalid,
};

// The fixed wire text of a code, such as "computer_observation_stale".
std::string_view code_text(ErrorCode code);

// An operation's answer: a result value or one error code.
using Answer = std::variant<Json, ErrorCode>;

class Platform {
 public:
  virtual ~Platform() = default;
  virtual Json human_input() = 0;
  virtual Answer snapshot() = 0;
  virtual Answer inspect(const std::string& handle) = 0;
  virtual Answer perform(const std::string& handle, Operation operation) = 0;
};

}  // namespace mac_wire
