// The connection to the desktop's accessibility bus, made on first use, and what is remembered
// for the span of one read epoch.
//
// An epoch is the span between two trust checks (AXIsProcessTrusted), which the system makes at
// the start of every observing request. At the start of an epoch the bus's queued messages are
// processed, and every accessible read afterwards has its cached name, description, states and
// children dropped once, so a value the application changed since the last request is read
// afresh, and read once however often the request asks.
#pragma once

#include <atspi/atspi.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform_linux/glib_ref.h"
#include "platform_linux/x11.h"
#include "platform_macos/ax/timeouts.h"

namespace platform_linux {

// Time allowed for one call to an application, and for calls to one whose process started less
// than this long ago (applications are often busy right after start). Both in milliseconds.
inline constexpr int kCallTimeoutMs =
    static_cast<int>(platform_macos::ax::kCallTimeoutSeconds * 1000);
inline constexpr int kStartupTimeoutMs = 5000;

class Bus {
 public:
  // The process's one connection (created on first use, never before).
  static Bus& get();

  // Connects if that has not happened yet, starts a new epoch and asks the registry for the
  // desktop: true when the accessibility bus answers.
  bool answers();

  // The application whose process id is `pid` (owned), or empty. Its calls get what is left of
  // the start-up allowance since its process started (startup.h), if anything.
  GRef<AtspiAccessible> application(pid_t pid);

  // How long one call may take (0: kCallTimeoutMs).
  void set_call_timeout(int milliseconds);

  // Drops what libatspi cached of `accessible` once per epoch.
  void refresh(AtspiAccessible* accessible);

  // The process id behind the accessible's connection, asked once per epoch and connection.
  std::optional<pid_t> process_id(AtspiAccessible* accessible);

  // The X11 window id of a top-level accessible, looked up once per epoch and accessible;
  // `describe` tells what AT-SPI knows of it (nothing when it cannot be read).
  std::optional<unsigned long> window_id(
      AtspiAccessible* accessible, const std::function<std::optional<x11::FrameQuery>()>& describe);

  // An application that let one of our calls run out of time answers nothing more in this
  // epoch: a stopped process would otherwise cost a timeout for every element of a walk. The
  // first question in an epoch to an application is preceded by one timed call to it.
  bool responsive(AtspiAccessible* accessible);
  void note_call(AtspiAccessible* accessible, double milliseconds);
  // Whether a call that took this long finished before libatspi gave up on it.
  static bool within_time(double milliseconds) { return milliseconds < 0.9 * kCallTimeoutMs; }

  uint64_t epoch() const { return epoch_; }

 private:
  Bus() = default;
  bool connect();
  void begin_epoch();

  enum class State { untried, connected, failed };
  State state_ = State::untried;
  uint64_t epoch_ = 1;
  std::map<std::string, pid_t> pids_;                            // by bus name, this epoch
  std::map<std::string, std::optional<unsigned long>> windows_;  // by bus name and path
  std::optional<std::vector<x11::TopLevel>> toplevels_;          // this epoch's X11 windows
  std::map<std::string, bool> responsive_;                       // by bus name, this epoch
  int call_timeout_ms_ = kCallTimeoutMs;
  int startup_allowance_ms_ = 0;  // for the application last asked for; 0: none
  void apply_timeouts();
};

// The accessible's bus name and object path; empty strings once libatspi forgot its application.
std::string bus_name_of(AtspiAccessible* accessible);
std::string path_of(AtspiAccessible* accessible);

}  // namespace platform_linux
