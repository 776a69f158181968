// How much of libatspi's start-up allowance an application still deserves.
//
// libatspi lets an application it has just learned of take longer per call (applications are
// often busy right after they start), counted from our first contact with it. An application
// that has run for minutes and stops answering would then cost the whole allowance on our first
// request. The allowance is only for a process that really started moments ago, judged by its
// start time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace platform_linux {

// Seconds after boot at which the process started, from the text of /proc/PID/stat and the
// kernel's clock ticks per second; nothing when the text is malformed.
std::optional<double> start_from_stat(std::string_view stat, long ticks_per_second);

// Seconds since process `pid` started; nothing when that cannot be read.
std::optional<double> process_age_seconds(pid_t pid);

// What is left of `allowance_ms` for a process of this age: 0 once it has run longer, or when its
// age is unknown.
int allowance_left_ms(std::optional<double> age_seconds, int allowance_ms);

// The start-up allowance for the application of process `pid`, in milliseconds (0: none).
int startup_allowance_ms(pid_t pid, int allowance_ms);

}  // namespace platform_linux
