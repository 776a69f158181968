// In-memory byte streams, so the service loop can run inside a test, a benchmark or a fuzz
// target with no descriptor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/mac_wire/io.h"

namespace mac_wire {

// Hands out `bytes`, at most `chunk` at a time, then end of input (or, with `fail_at_end`, a
// failure). With `interrupt`, every read is first answered "interrupted" once, the end too.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes,
                        std::size_t chunk = std::numeric_limits<std::size_t>::max(),
                        bool interrupt = false, bool fail_at_end = false)
      : bytes_(std::move(bytes)), chunk_(chunk), interrupt_(interrupt), fail_at_end_(fail_at_end) {}

  ReadResult read(std::span<char> buffer) override {
    if (buffer.empty()) ++empty_reads_;  // the loop must never ask for nothing
    if (interrupt_ && !interrupted_last_) {
      interrupted_last_ = true;
      return {ReadResult::Status::interrupted, 0};
    }
    interrupted_last_ = false;
    if (at_ == bytes_.size()) {
      return {fail_at_end_ ? ReadResult::Status::failed : ReadResult::Status::end, 0};
    }
    const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return {ReadResult::Status::data, n};
  }

  std::size_t empty_reads() const { return empty_reads_; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  bool interrupt_;
  bool fail_at_end_;
  bool interrupted_last_ = false;
  std::size_t at_ = 0;
  std::size_t empty_reads_ = 0;
};

// Keeps what was flushed, one piece per flush, or with `keep` false only counts it. Can be told
// to fail a given write or flush (counted from 1); a failed flush drops what was queued.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(bool keep = true) : keep_(keep) {}

  bool write(std::string_view bytes) override {
    ++writes_;
    if (fail_write_ && writes_ == *fail_write_) return false;
    pending_bytes_ += bytes.size();
    if (keep_) pending_.append(bytes);
    return true;
  }
  bool flush() override {
    ++flushes_;
    const bool failed = fail_flush_ && flushes_ == *fail_flush_;
    if (!failed) {
      flushed_bytes_ += pending_bytes_;
      if (keep_) pieces_.push_back(pending_);
    }
    pending_.clear();
    pending_bytes_ = 0;
    return !failed;
  }

  void fail_write(std::size_t number) { fail_write_ = number; }
  void fail_flush(std::size_t number) { fail_flush_ = number; }

  const std::vector<std::string>& pieces() const { return pieces_; }
  std::string text() const {
    std::string all;
    for (const std::string& piece : pieces_) all += piece;
    return all;
  }
  const std::string& pending() const { return pending_; }
  std::size_t flushed_bytes() const { return flushed_bytes_; }
  std::size_t flushes() const { return flushes_; }

 private:
  bool keep_;
  std::vector<std::string> pieces_;
  std::string pending_;
  std::size_t pending_bytes_ = 0;
  std::size_t flushed_bytes_ = 0;
  std::size_t writes_ = 0;
  std::size_t flushes_ = 0;
  std::optional<std::size_t> fail_write_;
  std::optional<std::size_t> fail_flush_;
};

}  // namespace mac_wire
