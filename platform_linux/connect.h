// Opening a connection to a message bus, bounded in time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_linux/dbus/connection.h"

namespace platform_linux {

// The parts of a D-Bus address between `separator`s: its entries (';'), or the key=value pairs of
// one entry after its transport (','). Empty parts stay, so a caller sees every one.
std::vector<std::string_view> address_parts(std::string_view text, char separator);

// Where one `unix:` address entry's socket is: a path, or an abstract name (`abstract` set), the
// entry's only key besides guid=. Nothing for any other entry (one that names both, or a key for
// listening such as dir=), an escape that is not %XX, a NUL, or a name too long for a socket
// address.
struct SocketName {
  std::string name;
  bool abstract = false;
};
std::optional<SocketName> socket_name(std::string_view entry);

// A socket (owned descriptor) connected to `name` within `wait_ms`, whose listening end belongs to
// user `uid` (SO_PEERCRED, asked before a byte is sent); -1 otherwise.
int connect_socket_of(const SocketName& name, uid_t uid, int wait_ms);

// A new connection to the bus at `address`, authenticated and registered with the bus daemon,
// or nothing when that did not happen within `wait_ms`: a socket that accepts and then stays
// silent cannot hold us. The entries are tried in order, and a socket is used only when its
// listening end belongs to our own (effective) user: another user's bus is never spoken to. The
// connection never ends the process when the bus goes away. Only pass an address that
// unix_address() let through.
std::optional<dbus::Connection> connect_bus(const std::string& address, int wait_ms);

using dbus::Answer;
using dbus::Request;
using dbus::Targeted;

}  // namespace platform_linux
