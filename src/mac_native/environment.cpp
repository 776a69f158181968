#include "src/mac_native/environment.h"

#include <unistd.h>
// getentropy, on both glibc and macOS (whose header needs size_t from the one above).
#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdint>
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

// Handles must be unique for the life of the process and not follow from one another. One
// draw of system entropy seeds a fast generator: asking the random device for every byte cost a
// sixth of a first snapshot. Should the system have no entropy to give, the clock, the process id
// and an address seed it instead (handles are names, not secrets).
class SeededRandom final : public RandomSource {
 public:
  SeededRandom() {
    std::array<uint32_t, 8> seed{};
    if (getentropy(seed.data(), sizeof seed) != 0) {
      auto ticks = static_cast<uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
      auto place = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(this));
      seed = {static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32),
              static_cast<uint32_t>(getpid()), static_cast<uint32_t>(place),
              static_cast<uint32_t>(place >> 32)};
    }
    std::seed_seq sequence(seed.begin(), seed.end());
    engine_.seed(sequence);
  }

  void fill(std::span<uint8_t> bytes) override {
    std::size_t i = 0;
    while (i < bytes.size()) {
      uint64_t word = engine_();
      for (int k = 0; k < 8 && i < bytes.size(); ++k, word >>= 8)
        bytes[i++] = static_cast<uint8_t>(word);
    }
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace

std::unique_ptr<Clock> system_clock() {
  return std::make_unique<SystemClock>();
}
std::unique_ptr<IdleSource> platform_idle_source() {
  return std::make_unique<PlatformIdleSource>();
}
std::unique_ptr<RandomSource> system_random() {
  return std::make_unique<SeededRandom>();
}

}  // namespace mac_native
