// Opening a connection to a message bus, bounded in time.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_linux/glib_ref.h"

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

// A new connection (owned) to the bus at `address`, authenticated and registered with the bus
// daemon, or empty when that did not happen within `wait_ms`: a socket that accepts and then
// stays silent cannot hold us. The entries are tried in order, and a socket is used only when its
// listening end belongs to our own (effective) user: another user's bus is never spoken to. The
// connection never ends the process when the bus goes away. Only pass an address that
// unix_address() let through.
GRef<GDBusConnection> connect_bus(const std::string& address, int wait_ms);

// One method call whose reply counts only when it comes from `sender` (a unique name, or the bus
// daemon's own name): on a bus any connection may send a reply that names our call's serial.
// The reply (owned) has `reply_type`; otherwise null. Never starts the destination on demand.
// `arguments` may be floating; it is consumed.
GVariant* call_from(GDBusConnection* connection, GMainContext* context, const char* destination,
                    const char* sender, const char* path, const char* interface, const char* method,
                    GVariant* arguments, const GVariantType* reply_type, int timeout_ms);

// One method call on `connection`, waited for on `context`, a context of the caller's own that
// nothing else uses (GDBus's own synchronous call makes a new context for every call, which
// costs as much again as the round trip). The reply (owned) has `reply_type`; otherwise it is
// null and `error` says why, G_IO_ERROR_TIMED_OUT once `timeout_ms` has passed. Never starts the
// destination on demand. `arguments` may be floating; it is consumed.
GVariant* call_and_wait(GDBusConnection* connection, GMainContext* context, const char* destination,
                        const char* path, const char* interface, const char* method,
                        GVariant* arguments, const GVariantType* reply_type, int timeout_ms,
                        GError** error);

// One method call of several made together (below): its reply is empty when the call failed,
// with `timed_out` set when it ran out of time.
struct Request {
  const char* interface;
  const char* method;
  GVariant* arguments;
  const GVariantType* reply_type;
};
struct Answer {
  Variant reply;
  bool timed_out = false;
};
// Calls to several objects of one destination, at most `in_flight` of them on the way at once
// (the bus daemon bounds how many replies one connection may await), each issued as soon as an
// earlier one is answered. All of them end by `timeout_ms` from now together: a call issued late
// waits only what is left. Once one runs out of time the rest are not sent and count as timed
// out too. Answers in the order of `calls`; every request's arguments (which may be floating)
// are consumed.
struct Targeted {
  std::string path;
  Request request;
};
std::vector<Answer> calls_and_wait(GDBusConnection* connection, GMainContext* context,
                                   const char* destination, const std::vector<Targeted>& calls,
                                   int timeout_ms, std::size_t in_flight);

}  // namespace platform_linux
