#include "platform_linux/address.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform_linux/connect.h"
#include "platform_linux/dbus/names.h"
#include "platform_linux/glib_ref.h"
#include "platform_linux/protocol.h"
#include "platform_linux/x11.h"

namespace platform_linux {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The root window's AT_SPI_BUS, where the accessibility bus launcher announces the bus. Any X
// client can write it, so it is read as untrusted text of bounded length, over the process's one
// X connection and within one call timeout.
std::optional<std::string> root_window_address() {
  if (!variable("DISPLAY")) return std::nullopt;
  std::optional<x11::Server::RootProperty> property = x11::Server::get().root_property(
      "AT_SPI_BUS", static_cast<uint32_t>(kRootPropertyBytes), x11::call_deadline());
  if (!property) return std::nullopt;
  return root_property_address(property->string_type, property->format, property->data,
                               property->remaining);
}

constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";

// What org.a11y.Bus on the session bus answers, asked without starting it, of the connection
// that owns the name, once the bus daemon says that connection is our own user's; the reply
// counts only from that connection. Whether there is a session bus at all is `reached`.
std::optional<std::string> session_bus_answer(int wait_ms, bool* reached) {
  *reached = false;
  std::optional<std::string> session = session_bus_address();
  if (!session) return std::nullopt;
  std::optional<dbus::Connection> connection = connect_bus(*session, wait_ms);
  if (!connection) return std::nullopt;
  *reached = true;
  Variant owner =
      connection
          ->call(kDaemon, kDaemon, kDaemonPath, protocol::kGetNameOwner.interface,
                 protocol::kGetNameOwner.member, g_variant_new("(s)", protocol::kLauncher),
                 protocol::kGetNameOwner.reply_type(), wait_ms)
          .reply;
  const gchar* unique = nullptr;
  if (owner) g_variant_get(owner.get(), "(&s)", &unique);
  if (unique == nullptr || !dbus::is_unique_name(unique)) return std::nullopt;
  Variant user =
      connection
          ->call(kDaemon, kDaemon, kDaemonPath, protocol::kGetConnectionUnixUser.interface,
                 protocol::kGetConnectionUnixUser.member, g_variant_new("(s)", unique),
                 protocol::kGetConnectionUnixUser.reply_type(), wait_ms)
          .reply;
  guint32 uid = 0;
  if (user) g_variant_get(user.get(), "(u)", &uid);
  if (!user || uid != static_cast<guint32>(geteuid())) return std::nullopt;
  Variant reply =
      connection
          ->call(unique, unique, "/org/a11y/bus", protocol::kGetAddress.interface,
                 protocol::kGetAddress.member, nullptr, protocol::kGetAddress.reply_type(), wait_ms)
          .reply;
  const gchar* text = nullptr;
  if (reply) g_variant_get(reply.get(), "(&s)", &text);
  // A string at the reader's bound may have been cut, and a cut address names another socket.
  if (text == nullptr || std::strlen(text) >= dbus::Limits{}.string_bytes) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<std::string> unix_address(std::string_view address) {
  std::string kept;
  for (std::string_view entry : address_parts(address, ';')) {
    // The very rule connect_bus() opens by: an entry kept here is one it can connect to.
    if (!socket_name(entry)) continue;
    if (!kept.empty()) kept += ';';
    kept.append(entry);
  }
  if (kept.empty() || !dbus::is_address(kept)) return std::nullopt;
  return kept;
}

std::optional<std::string> session_bus_address() {
  if (std::optional<std::string> address = variable("DBUS_SESSION_BUS_ADDRESS"))
    return unix_address(*address);
  std::optional<std::string> runtime = variable("XDG_RUNTIME_DIR");
  if (!runtime) return std::nullopt;
  std::string socket = *runtime + "/bus";
  struct stat info;
  if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return unix_address("unix:path=" + dbus::escape_address_value(socket));
}

std::optional<std::string> root_property_address(bool is_string, int format, std::string_view data,
                                                 unsigned long remaining) {
  // A property cut at the bound is not the address, and a NUL would cut it where D-Bus reads it.
  if (!is_string || format != 8 || remaining != 0 || data.empty() ||
      data.size() > kRootPropertyBytes || data.find('\0') != std::string_view::npos)
    return std::nullopt;
  return unix_address(data);
}

std::optional<std::string> accessibility_bus_address(int wait_ms) {
  if (std::optional<std::string> address = variable("AT_SPI_BUS_ADDRESS"))
    if (std::optional<std::string> usable = unix_address(*address)) return usable;
  bool session = false;
  if (std::optional<std::string> address = session_bus_answer(wait_ms, &session))
    return unix_address(*address);
  // Any X client can write the root window's property: it is read only where there is no session
  // bus to ask, and connect_bus() still opens only a socket of our own user.
  if (session) return std::nullopt;
  if (std::optional<std::string> address = root_window_address()) return *address;
  return std::nullopt;
}

}  // namespace platform_linux
