#include "src/mac_native/environment.h"

#include <chrono>
#include <random>

#include "platform_macos/ax/api.h"

namespace mac_native {
namespace {

class SystemClock final : public Clock {
 public:
  std::optional<WallClockReading> now() override {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) return std::nullopt;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return WallClockReading{static_cast<uint64_t>(seconds.count()),
                            static_cast<uint32_t>(nanoseconds.count())};
  }
};

class PlatformIdleSource final : public IdleSource {
 public:
  double seconds_since_last_input() override {
    return CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState,
                                                  kCGAnyInputEventType);
  }
};

// The system's random device. Should it be unavailable, handles still have to be unique for the
// life of the process, so a generator seeded from the clock stands in (handles are names, not
// secrets).
class SystemRandom final : public RandomSource {
 public:
  SystemRandom() {
    try {
      device_ = std::make_unique<std::random_device>();
    } catch (...) {
      fallback_.seed(static_cast<uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    }
  }

  void fill(std::span<uint8_t> bytes) override {
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(next());
  }

 private:
  unsigned next() {
    if (device_) {
      try {
        return (*device_)();
      } catch (...) {
        device_.reset();
        fallback_.seed(static_cast<uint64_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count()));
      }
    }
    return static_cast<unsigned>(fallback_());
  }

  std::unique_ptr<std::random_device> device_;
  std::mt19937_64 fallback_;
};

}  // namespace

std::unique_ptr<Clock> system_clock() {
  return std::make_unique<SystemClock>();
}
std::unique_ptr<IdleSource> platform_idle_source() {
  return std::make_unique<PlatformIdleSource>();
}
std::unique_ptr<RandomSource> system_random() {
  return std::make_unique<SystemRandom>();
}

}  // namespace mac_native
