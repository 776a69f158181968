// How much of a window the system ever reads. Every platform reads the same: the walk stops at
// these, and a backend that fetches ahead (the Linux one) fetches nothing beyond them.
#pragma once

#include <cstddef>

namespace platform_macos::ax {

// Nodes one walk takes at most, and levels below the window it descends.
inline constexpr std::size_t kWalkNodes = 512;
inline constexpr std::size_t kWalkDepth = 32;

// UTF-16 units a node's name and value are reported cut to.
inline constexpr std::size_t kNameUnits = 512;
inline constexpr std::size_t kValueUnits = 1024;

}  // namespace platform_macos::ax
