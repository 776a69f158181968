/*
 * Finds the process behind a bus name and decides whether it is the compositor. name_owner yields
 * the unique name, connection_facts asks the bus daemon about that connection, and
 * wayland_compositor_pid asks the kernel who serves the Wayland socket. is_compositor compares the
 * two answers without asking anything itself, and a fact that could not be obtained makes it say
 * no.
 */
#include "platform_linux/windows/bus_owner.h"

#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "platform_linux/address.h"
#include "platform_linux/connect.h"
#include "platform_linux/dbus/names.h"

namespace platform_linux::windows {
namespace {

constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";
constexpr int kConnectMs = 2000;

std::optional<uint32_t> daemon_number(const dbus::Connection& bus, const char* method,
                                      const std::string& unique, int wait_ms) {
  Variant reply = bus.call(kDaemon, kDaemon, kDaemonPath, kDaemon, method,
                           g_variant_new("(s)", unique.c_str()), G_VARIANT_TYPE("(u)"), wait_ms)
                      .reply;
  if (!reply) return std::nullopt;
  guint32 value = 0;
  g_variant_get(reply.get(), "(u)", &value);
  return value;
}

}  // namespace

std::optional<std::string> name_owner(const dbus::Connection& bus, const char* name, int wait_ms) {
  Variant reply = bus.call(kDaemon, kDaemon, kDaemonPath, kDaemon, "GetNameOwner",
                           g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), wait_ms)
                      .reply;
  if (!reply) return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  if (owner == nullptr || !dbus::is_unique_name(owner)) return std::nullopt;
  // The "&s" format only borrows the text from the reply, so it is copied before the reply is
  // released.
  return std::string(owner);
}

ConnectionFacts connection_facts(const dbus::Connection& bus, const std::string& unique,
                                 int wait_ms) {
  // Each question gets the full wait_ms, so both together may take twice that.
  ConnectionFacts facts;
  facts.uid = daemon_number(bus, "GetConnectionUnixUser", unique, wait_ms);
  facts.pid = daemon_number(bus, "GetConnectionUnixProcessID", unique, wait_ms);
  return facts;
}

bool is_compositor(const ConnectionFacts& facts, std::optional<pid_t> compositor_pid,
                   uint32_t our_uid) {
  if (!facts.uid || *facts.uid != our_uid) return false;
  if (!facts.pid || *facts.pid == 0 || !compositor_pid) return false;
  return static_cast<pid_t>(*facts.pid) == *compositor_pid;
}

std::optional<pid_t> wayland_compositor_pid() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') return std::nullopt;
  std::string path = name;
  // An absolute name is used as it stands; "wayland-0" with a runtime directory of /run/user/1000
  // becomes /run/user/1000/wayland-0.
  if (path[0] != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return std::nullopt;
    path = std::string(runtime) + "/" + path;
  }
  // Connected only to be asked who listens; nothing is sent.
  int fd = connect_socket_of(SocketName{path, false}, geteuid(), kConnectMs);
  if (fd < 0) return std::nullopt;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // On the connecting side of a Unix socket, SO_PEERCRED names the process that called listen. The
  // kernel reports pid 0 for a process it cannot express in our pid namespace, so that counts as
  // unknown.
  const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                     size == sizeof credentials && credentials.pid > 0;
  close(fd);
  if (!known) return std::nullopt;
  return credentials.pid;
}

}  // namespace platform_linux::windows
