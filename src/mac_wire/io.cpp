/*
 * Turns each read(2) result into a status, and gathers written bytes in memory until a flush sends
 * them with write(2).
 */
#include "src/mac_wire/io.h"

#include <unistd.h>

#include <cerrno>

namespace mac_wire {
namespace {

constexpr std::size_t kKeptCapacity = 64 * 1024;

}  // namespace

ReadResult FdSource::read(std::span<char> buffer) {
  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n > 0) return {ReadResult::Status::data, static_cast<std::size_t>(n)};
  if (n == 0) return {ReadResult::Status::end, 0};
  if (errno == EINTR) return {ReadResult::Status::interrupted, 0};
  return {ReadResult::Status::failed, 0};
}

bool FdSink::write(std::string_view bytes) {
  pending_.append(bytes);
  return true;
}

bool FdSink::flush() {
  std::size_t sent = 0;
  bool ok = true;
  while (sent < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + sent, pending_.size() - sent);
    if (n > 0) {
      // A write may take only part: with 100 bytes queued and 60 taken, the next pass sends 40
      // from offset 60.
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Unsent bytes are still dropped below, so a later flush does not send them.
      ok = false;
      break;
    }
  }
  // A long answer (a snapshot can be most of a megabyte) must not stay held between requests.
  if (pending_.capacity() > kKeptCapacity) {
    // Swapping frees the allocation, which clear() would normally keep.
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
  return ok;
}

}  // namespace mac_wire
