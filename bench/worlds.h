// Simulated windows for the benchmarks, the soak and the fuzz targets: a full 512-node window
// with texts near their bounds, and a smaller window that keeps changing between requests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "platform_sim/sim.h"

namespace bench {

inline constexpr pid_t kPid = 4242;
inline constexpr CGWindowID kWindow = 77;

// A window of exactly 512 qualifying nodes (the walk's limit) in pre-order: the window, 7 groups
// and 72 controls in each. Roles are mixed (buttons, text fields, static texts, check boxes,
// cells); names come from titles, descriptions and identifiers, many of 500 to 512 UTF-16 units
// with non-ASCII characters and surrogate pairs; values run up to 1024 units; text fields have
// "AXValue" and "AXSelectedText" settable. Answers the window.
platform_sim::Element& build_wide_window(platform_sim::World& world, pid_t pid = kPid,
                                         CGWindowID window = kWindow);

// A window of 41 nodes, texts mostly short, whose controls change from request to request: `step`
// makes some vanish and return (detached and re-attached, roles taken and given back, moved out of
// the window), retitles and revalues them, toggles "AXEnabled", makes reads fail for a while, and
// scripts presses and sets to fail; half the steps make one control whole again. Every element
// it touches stays valid, so the world's own object count never changes.
class ChangingWindow {
 public:
  ChangingWindow(platform_sim::World& world, std::uint64_t seed, pid_t pid = kPid,
                 CGWindowID window = kWindow);
  void step();
  platform_sim::Element& window() const { return *window_; }
  const std::vector<platform_sim::Element*>& controls() const { return controls_; }

 private:
  std::mt19937_64 random_;
  platform_sim::Element* window_ = nullptr;
  platform_sim::Element* elsewhere_ = nullptr;  // a second window of the same application
  std::vector<platform_sim::Element*> groups_;
  std::vector<platform_sim::Element*> controls_;
  std::uint64_t steps_ = 0;
};

}  // namespace bench
