/*
 * Asks sway one question over a fresh socket and returns the reply's payload. ask() fixes a single
 * deadline, sends a header-only request, then reads the reply's header and, once that is checked,
 * its body. The read and write loops wait in poll before each transfer, so a slow peer uses up the
 * shared deadline rather than restarting it. Fd closes the socket on every return path.
 */
#include "platform_linux/windows/sway/ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform_linux/connect.h"
#include "platform_linux/windows/sway/tree.h"

namespace platform_linux::windows::sway {
namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// Six magic bytes plus two 32-bit fields: 14 bytes, for requests and replies alike.
constexpr std::size_t kHeader = sizeof kMagic + 8;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// Rounds down: with 0.9 ms left this gives 0, which wait_for() takes as expired.
int left_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = left_ms(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, left);
    // A hangup or error without the wanted event counts as failure.
    if (n > 0) return (p.revents & events) != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed before `size` bytes came, so a partial reply is never returned.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> ask(const std::string& socket_path, uint32_t type, int timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Non-blocking, and refused unless the listening end is our own user's, before a byte is sent.
  Fd fd(connect_socket_of(SocketName{socket_path, false}, geteuid(), timeout_ms));
  if (fd.get() < 0) return std::nullopt;

  char request[kHeader];
  uint32_t length = 0;
  std::memcpy(request, kMagic, sizeof kMagic);
  std::memcpy(request + sizeof kMagic, &length, 4);
  std::memcpy(request + sizeof kMagic + 4, &type, 4);
  if (!write_all(fd.get(), request, sizeof request, deadline)) return std::nullopt;

  char header[kHeader];
  if (!read_all(fd.get(), header, sizeof header, deadline)) return std::nullopt;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
  uint32_t reply_length = 0;
  uint32_t reply_type = 0;
  std::memcpy(&reply_length, header + sizeof kMagic, 4);
  std::memcpy(&reply_type, header + sizeof kMagic + 4, 4);
  // The length is checked before the allocation below, since the peer chooses it.
  if (reply_type != type || reply_length > kMaxReplyBytes) return std::nullopt;
  std::string payload(reply_length, '\0');
  if (!read_all(fd.get(), payload.data(), payload.size(), deadline)) return std::nullopt;
  return payload;
}

}  // namespace platform_linux::windows::sway
