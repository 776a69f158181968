// Where the accessibility bus is, found without starting anything and without opening any
// transport but a Unix socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform_linux {

// The entries of a D-Bus address that may be opened: only `unix:` entries that name a socket
// (path= or abstract=), in their order. Nothing when none is left, so no other transport
// (unixexec:, tcp:, autolaunch:, ...) is ever tried, whoever wrote the address.
std::optional<std::string> unix_address(std::string_view address);

// The session bus, when one is known without starting one: DBUS_SESSION_BUS_ADDRESS, else the
// socket $XDG_RUNTIME_DIR/bus. Unix sockets only.
std::optional<std::string> session_bus_address();

// The accessibility bus's address: AT_SPI_BUS_ADDRESS, else the X root window's AT_SPI_BUS
// property, else what org.a11y.Bus on the session bus answers (never started on demand). The
// first source that gives a Unix address is used. `wait_ms` bounds each question to the
// session bus.
std::optional<std::string> accessibility_bus_address(int wait_ms);

}  // namespace platform_linux
