// Opening a connection to a message bus, bounded in time.
#pragma once

#include <gio/gio.h>

#include <string>

#include "platform_linux/glib_ref.h"

namespace platform_linux {

// A new connection (owned) to the bus at `address`, authenticated and registered with the bus
// daemon, or empty when that did not happen within `wait_ms`: a socket that accepts and then
// stays silent cannot hold us. The connection never ends the process when the bus goes away.
// Only pass an address that unix_address() let through.
GRef<GDBusConnection> connect_bus(const std::string& address, int wait_ms);

}  // namespace platform_linux
