// Where the accessibility bus is, found without starting anything and without opening any
// transport but a Unix socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform_linux {

// The entries of a D-Bus address that may be opened: only `unix:` entries that name one socket
// (path= or abstract=, not both) that connect_bus() can open (socket_name()), in their order.
// Nothing when none is left, so no other transport (unixexec:, tcp:, autolaunch:, ...) is ever
// tried, whoever wrote the address.
std::optional<std::string> unix_address(std::string_view address);

// The session bus, when one is known without starting one: DBUS_SESSION_BUS_ADDRESS, else the
// socket $XDG_RUNTIME_DIR/bus. Unix sockets only.
std::optional<std::string> session_bus_address();

// The most of the root window's AT_SPI_BUS property that is read: far more than any socket path.
inline constexpr unsigned long kRootPropertyBytes = 4096;

// The address a root window property holds: an 8-bit STRING read whole (nothing `remaining`
// beyond what was read), at most kRootPropertyBytes, without NUL, reduced to its Unix socket
// entries by unix_address().
std::optional<std::string> root_property_address(bool is_string, int format, std::string_view data,
                                                 unsigned long remaining);

// The accessibility bus's address, in this order:
// 1. AT_SPI_BUS_ADDRESS, set by whoever started us;
// 2. else org.a11y.Bus.GetAddress on the session bus, asked of the connection that owns the
//    name once the bus daemon says (GetNameOwner, GetConnectionUnixUser) it is our own user's,
//    and taken only from that connection's reply (never started on demand);
// 3. only when there is no session bus, the X root window's AT_SPI_BUS property.
// Each is reduced to its Unix socket entries; a session bus that gives none ends the search.
// `wait_ms` bounds each question to the session bus.
std::optional<std::string> accessibility_bus_address(int wait_ms);

}  // namespace platform_linux
