// The byte streams the service loop reads requests from and writes responses to.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace mac_wire {

struct ReadResult {
  enum class Status {
    data,         // `count` bytes (at least one) were placed at the start of the buffer
    end,          // end of input
    interrupted,  // nothing read, a signal arrived first; the caller reads again
    failed,
  };
  Status status = Status::failed;
  std::size_t count = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `buffer.size()` bytes (never more), which is at least one.
  virtual ReadResult read(std::span<char> buffer) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Queues bytes; they are handed on no later than the next flush. False when the sink has
  // failed and nothing more can go out.
  virtual bool write(std::string_view bytes) = 0;
  // Hands every queued byte on. False when that failed; part of it may have gone out.
  virtual bool flush() = 0;
};

// Reads a file descriptor with read(2). Borrows the descriptor; does not close it.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  ReadResult read(std::span<char> buffer) override;

 private:
  int fd_;
};

// Writes a file descriptor with write(2), everything queued in as few calls as it takes at each
// flush. Interrupted writes are retried; an error or a write that makes no progress is a failure.
// Borrows the descriptor; does not close it.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(std::string_view bytes) override;
  bool flush() override;

 private:
  int fd_;
  std::string pending_;
};

}  // namespace mac_wire
