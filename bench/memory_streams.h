// In-memory byte streams, so the service loop can run inside a benchmark, a test or a fuzz
// target with no descriptor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "src/mac_wire/io.h"

namespace bench {

// Hands out `bytes`, at most `chunk` at a time, then end of input.
class StringSource final : public mac_wire::ByteSource {
 public:
  explicit StringSource(std::string bytes, std::size_t chunk = 65536)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  mac_wire::ReadResult read(std::span<char> buffer) override {
    if (at_ == bytes_.size()) return {mac_wire::ReadResult::Status::end, 0};
    const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return {mac_wire::ReadResult::Status::data, n};
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

// Keeps what was flushed, or only counts it.
class StringSink final : public mac_wire::ByteSink {
 public:
  explicit StringSink(bool keep = true) : keep_(keep) {}
  bool write(std::string_view bytes) override {
    pending_ += bytes.size();
    if (keep_) text_.append(bytes);
    return true;
  }
  bool flush() override {
    flushed_ += pending_;
    pending_ = 0;
    ++flushes_;
    return true;
  }
  const std::string& text() const { return text_; }
  std::size_t flushed_bytes() const { return flushed_; }
  std::size_t flushes() const { return flushes_; }

 private:
  bool keep_;
  std::string text_;
  std::size_t pending_ = 0;
  std::size_t flushed_ = 0;
  std::size_t flushes_ = 0;
};

}  // namespace bench
