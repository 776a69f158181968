// Who is behind a name on the session bus. A name proves nothing (any process of the user may
// own one): a compositor's service counts only when the bus daemon says its owner is a process of
// our user, and that process is the one the kernel says listens on the session's Wayland socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform_linux/dbus/connection.h"

namespace platform_linux::windows {

// The unique name that owns `name`, within `wait_ms`; nothing when none does or the daemon's
// answer is not a unique name.
std::optional<std::string> name_owner(const dbus::Connection& bus, const char* name, int wait_ms);

// What the bus daemon says of the connection `unique`.
struct ConnectionFacts {
  std::optional<uint32_t> uid;
  std::optional<uint32_t> pid;
};
ConnectionFacts connection_facts(const dbus::Connection& bus, const std::string& unique,
                                 int wait_ms);

// Whether the connection of `facts` is the compositor's (`compositor_pid`), for a process of user
// `our_uid`.
bool is_compositor(const ConnectionFacts& facts, std::optional<pid_t> compositor_pid,
                   uint32_t our_uid);

// The pid of the process listening on the session's Wayland socket (WAYLAND_DISPLAY, relative to
// XDG_RUNTIME_DIR), which must be our own user's; nothing when there is none.
std::optional<pid_t> wayland_compositor_pid();

}  // namespace platform_linux::windows
