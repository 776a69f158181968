// How long the system waits for the target application.
#pragma once

namespace platform_macos::ax {

// One call to the target application may take this long before it counts as unanswered. Every
// platform waits the same: the macOS build sets it as the messaging timeout, the Linux backend
// as the timeout of each call on the accessibility bus.
inline constexpr double kCallTimeoutSeconds = 2.0;

// A call that took at least this share of kCallTimeoutSeconds ran out of time, whatever it
// answered. A platform gives up on a call a little before or after its timeout, and some
// backends answer a call they gave up on with empty values rather than an error; a quick
// failure, by contrast, is an element that went away, and the request goes on.
inline constexpr double kTimedOutShare = 0.9;

// One request may spend this long, on the steady clock, calling the target application. Once
// it has passed, the request calls the target no more and its reads count as cut short, as
// after a call that ran out of time. So a request takes at most this plus one call timeout
// (12 s), however slowly the target answers each call.
inline constexpr double kRequestDeadlineSeconds = 10.0;

}  // namespace platform_macos::ax
