// The command line: exactly --stdio --pid PID --window WINDOW.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mac_wire {

struct Target {
  int32_t pid = 0;
  uint32_t window = 0;
  bool operator==(const Target&) const = default;
};

// The target named by the arguments (without the executable's path), or nothing when they are
// not exactly the accepted form. Pure.
std::optional<Target> arguments(std::span<const std::string_view> args);

}  // namespace mac_wire
