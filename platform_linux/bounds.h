// How much of what an application reports is ever read. The walk over a window takes at most
// the nodes and levels of platform_macos/ax/walk_limits.h, and the texts it reports are cut to
// the units given there; nothing beyond that is fetched, so a container of a million children,
// or an application that claims INT32_MAX actions, costs what the walk can use and no more.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform_macos/ax/walk_limits.h"

namespace platform_linux {

// Nodes and levels of the walk.
inline constexpr int kWalkNodes = static_cast<int>(platform_macos::ax::kWalkNodes);
inline constexpr int kWalkDepth = static_cast<int>(platform_macos::ax::kWalkDepth);

// Children read of one container (no walk takes more). In one read epoch: objects of the
// application handed out as children, many times what a walk takes in any real tree, so only a
// hostile one reaches it; and child references asked, whatever they turn out to name (another
// connection, the null object, a malformed reference, an object listed already), which spend
// only this second bound: 64 containers read whole. A read that either bound cuts short is no
// child list (kAXErrorCannotComplete), never a part of one.
inline constexpr int kMaxChildren = kWalkNodes;
inline constexpr int kChildrenPerEpoch = 16 * kWalkNodes;
inline constexpr int kChildReadsPerEpoch = 64 * kWalkNodes;

// Parents followed from an element to its window: an element the walk reports lies at most
// kWalkDepth levels below a window, whose parent is the application.
inline constexpr int kMaxAncestors = kWalkDepth + 2;

// Characters of a text read. A value is reported cut to kValueUnits UTF-16 units, which never
// take more characters than that.
inline constexpr int kTextCharacters = static_cast<int>(platform_macos::ax::kValueUnits);

// Action names read of one element: every toolkit offers a handful.
inline constexpr int kMaxActions = 32;

// Interface names looked at in one reply, and applications looked at in the registry's list.
inline constexpr std::size_t kMaxInterfaces = 64;
inline constexpr std::size_t kMaxApplications = 1024;

// Connections the bus daemon is asked about when the target's is looked for (names of its
// ListNames reply read, and unique names asked GetConnectionUnixProcessID), and connections of
// one process looked into when several claim it.
inline constexpr std::size_t kMaxListedNames = 16384;
inline constexpr std::size_t kMaxBusNames = 4096;
inline constexpr std::size_t kMaxClaimants = 8;

// Objects whose facts one epoch remembers: a walk and a refresh touch at most a few per node.
inline constexpr std::size_t kMaxRemembered = 8 * kWalkNodes;

// Calls on the way to an application at once. Well below the bus daemon's bound on the replies
// one connection may await (128 on a system bus by default), so none is refused for that.
inline constexpr std::size_t kInFlight = 64;

// Replies of reads one epoch keeps (a node needs a handful), and the largest one kept; a larger
// reply is used once and asked again when needed.
inline constexpr std::size_t kMaxKeptReplies = 16 * kWalkNodes;
inline constexpr std::size_t kMaxKeptReplyBytes = 64 * 1024;

}  // namespace platform_linux
