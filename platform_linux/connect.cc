/*
 * Turns a bus address into an authenticated connection under one time budget. The address is split
 * at ';', each `unix:` entry is parsed and unescaped into a socket name, and the first one that
 * connects to a listener of the effective user is handed to `dbus::Connection::start` with the
 * time that is left. An entry that cannot be parsed or reached is passed over.
 */
#include "platform_linux/connect.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform_linux {
namespace {

// Monotonic, so a change of the wall clock neither stretches nor cuts a deadline.
int64_t now_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Decodes %XX escapes: "%2F" gives 2 * 16 + 15 = 47, a '/'. A single bad escape refuses the whole
// value.
std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size() || !g_ascii_isxdigit(value[i + 1]) || !g_ascii_isxdigit(value[i + 2]))
      return std::nullopt;
    char byte = static_cast<char>(g_ascii_xdigit_value(value[i + 1]) * 16 +
                                  g_ascii_xdigit_value(value[i + 2]));
    if (byte == '\0') return std::nullopt;
    out += byte;
    // Skips the two digits; the loop's own increment steps past the last one.
    i += 2;
  }
  return out;
}

}  // namespace

// The parts are views into `text`, so its buffer must outlive them. "a;b;" gives "a", "b" and "",
// and an empty text gives one empty part.
std::vector<std::string_view> address_parts(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<SocketName> socket_name(std::string_view entry) {
  constexpr std::string_view kTransport = "unix:";
  if (entry.substr(0, kTransport.size()) != kTransport) return std::nullopt;
  std::optional<SocketName> found;
  for (std::string_view pair : address_parts(entry.substr(kTransport.size()), ',')) {
    std::size_t equals = pair.find('=');
    // This also refuses an empty pair, as in a bare "unix:" or after a trailing comma.
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = pair.substr(0, equals);
    if (key == "guid") continue;
    if ((key != "path" && key != "abstract") || found) return std::nullopt;
    std::optional<std::string> value = unescape(pair.substr(equals + 1));
    // The address's own NUL ends a path, and an abstract name takes one byte for its leading NUL.
    if (!value || value->empty() || value->size() >= sizeof(sockaddr_un::sun_path))
      return std::nullopt;
    found = SocketName{std::move(*value), key == "abstract"};
  }
  return found;
}

int connect_socket_of(const SocketName& name, uid_t uid, int wait_ms) {
  if (name.name.empty() || name.name.size() >= sizeof(sockaddr_un::sun_path)) return -1;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::size_t at = name.abstract ? 1 : 0;
  std::memcpy(address.sun_path + at, name.name.data(), name.name.size());
  // The length counts the name plus one byte either way: the leading NUL of an abstract name or
  // the ending NUL of a path. For an abstract name it must be exact, since further zero bytes
  // would count as part of the name.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at +
                                            name.name.size() + (name.abstract ? 0 : 1));
  // Non-blocking, so a full backlog returns EAGAIN instead of holding the caller past `wait_ms`.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int64_t deadline = now_ms() + std::max(wait_ms, 1);
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  // A listener whose backlog is full refuses at once (a Unix socket never connects later on its
  // own): asked again, within the bound.
  while (result != 0 && (errno == EAGAIN || errno == EINTR) && now_ms() < deadline) {
    poll(nullptr, 0, 10);
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  // The credentials the listening end had when it began to listen: whoever wrote the address, the
  // bus behind it must be ours.
  if (result != 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      size != sizeof peer || peer.uid != uid) {
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<dbus::Connection> connect_bus(const std::string& address, int wait_ms) {
  const int64_t deadline = now_ms() + std::max(wait_ms, 1);
  const uid_t uid = geteuid();
  int fd = -1;
  for (std::string_view entry : address_parts(address, ';')) {
    int64_t left = deadline - now_ms();
    if (fd >= 0 || left <= 0) break;
    if (std::optional<SocketName> name = socket_name(entry))
      fd = connect_socket_of(*name, uid, static_cast<int>(left));
  }
  if (fd < 0) return std::nullopt;
  // `start` owns `fd` from here and closes it on failure too.
  return dbus::Connection::start(fd, true,
                                 static_cast<int>(std::max<int64_t>(deadline - now_ms(), 1)));
}

}  // namespace platform_linux
