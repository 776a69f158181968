// When a process started, as the kernel recorded it.
//
// An application gets a longer allowance per call right after it starts (applications are often
// busy then). Counted from our first contact with it, an application that has run for minutes
// and stops answering would cost the whole allowance on our first request; counted from the
// process's own start, only an application that really started moments ago gets it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform_linux {

// Seconds after boot at which the process started, from the text of /proc/PID/stat and the
// kernel's clock ticks per second; nothing when the text is malformed.
std::optional<double> start_from_stat(std::string_view stat, long ticks_per_second);

// Seconds after boot at which process `pid` started; nothing when that cannot be read.
std::optional<double> process_start_seconds(pid_t pid);

// Seconds since boot, suspended time included: the clock process start times count on.
std::optional<double> boot_clock_seconds();

// The text of /proc/PID/stat (bounded), or nothing when it cannot be read: the seam through which
// tests model a process that exited and a pid that came back.
using StatReader = std::function<std::optional<std::string>(pid_t)>;
std::optional<std::string> read_proc_stat(pid_t pid);

// Whether the stat text is of a process that has exited (a zombie or a dead task): it holds
// nothing any more, whatever still names its pid.
bool exited_from_stat(std::string_view stat);

// Which process a pid named when it was first met: a pid alone is no identity, since the kernel
// hands it to a new process once the old one is gone. A process is its pid and its start time.
class ProcessIdentities {
 public:
  // Pids remembered at most (the backend remembers the target's).
  static constexpr std::size_t kMaxRemembered = 16;

  explicit ProcessIdentities(StatReader read = read_proc_stat, long ticks_per_second = 0);

  // Remembers the process behind `pid` now, if nothing is remembered for it yet (a pid behind
  // which no live process can be read is remembered as naming none, so no process that gets it
  // later counts); then answers whether the process behind it now is that one: alive, with the
  // same start time. False when the process cannot be read, for a pid that named none when first
  // met, and for a pid not remembered once kMaxRemembered are.
  bool same(pid_t pid);
  // Whether `pid` names a remembered process.
  bool remembers(pid_t pid) const { return starts_.count(pid) != 0; }

 private:
  std::optional<double> live_start(pid_t pid) const;

  StatReader read_;
  long ticks_;
  std::map<pid_t, std::optional<double>> starts_;  // nothing: no process when first met
};

}  // namespace platform_linux
