// The session's reach into the world outside the platform's accessibility calls: the wall clock,
// the steady clock that times calls to the target, the time since the last input event and the
// random source. Tests replace them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform_macos/ax/budget.h"

namespace mac_native {

struct WallClockReading {
  uint64_t seconds = 0;      // since the Unix epoch
  uint32_t nanoseconds = 0;  // 0 .. 999'999'999
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Nothing when the clock reads earlier than the epoch.
  virtual std::optional<WallClockReading> now() = 0;
};

class IdleSource {
 public:
  virtual ~IdleSource() = default;
  // Seconds since the last input event of any kind; may be any double the platform gives.
  virtual double seconds_since_last_input() = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<uint8_t> bytes) = 0;
};

std::unique_ptr<Clock> system_clock();
// Asks the platform's event source for the hardware-input state and any input event type.
std::unique_ptr<IdleSource> platform_idle_source();
std::unique_ptr<RandomSource> system_random();

struct Environment {
  std::unique_ptr<Clock> clock = system_clock();
  std::unique_ptr<platform_macos::ax::SteadyClock> steady =
      platform_macos::ax::system_steady_clock();
  std::unique_ptr<IdleSource> idle = platform_idle_source();
  std::unique_ptr<RandomSource> random = system_random();
};

}  // namespace mac_native
