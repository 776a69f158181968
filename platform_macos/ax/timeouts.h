// How long the system waits for the target application.
#pragma once

namespace platform_macos::ax {

// One call to the target application may take this long before it counts as unanswered. Every
// platform waits the same: the macOS build sets it as the messaging timeout, the Linux backend
// as the timeout of each call on the accessibility bus.
inline constexpr double kCallTimeoutSeconds = 2.0;

}  // namespace platform_macos::ax
