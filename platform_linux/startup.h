// When a process started, as the kernel recorded it.
//
// An application gets a longer allowance per call right after it starts (applications are often
// busy then). Counted from our first contact with it, an application that has run for minutes
// and stops answering would cost the whole allowance on our first request; counted from the
// process's own start, only an application that really started moments ago gets it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace platform_linux {

// Seconds after boot at which the process started, from the text of /proc/PID/stat and the
// kernel's clock ticks per second; nothing when the text is malformed.
std::optional<double> start_from_stat(std::string_view stat, long ticks_per_second);

// Seconds after boot at which process `pid` started; nothing when that cannot be read.
std::optional<double> process_start_seconds(pid_t pid);

// Seconds since boot, suspended time included: the clock process start times count on.
std::optional<double> boot_clock_seconds();

}  // namespace platform_linux
