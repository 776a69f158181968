// The one holder of a platform reference: it owns exactly one retain and gives it back once.
#pragma once

#include <utility>

#include "platform_macos/ax/api.h"

namespace platform_macos::ax {

template <typename Ref>
class Owned {
 public:
  Owned() = default;
  // Adopts one retain the caller already owns (a Copy/Create result or a CFRetain).
  explicit Owned(Ref ref) : ref_(ref) {}
  ~Owned() { reset(); }

  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Hands the retain to the caller, who must release it.
  [[nodiscard]] Ref release() { return std::exchange(ref_, nullptr); }
  void reset() {
    if (ref_ != nullptr) CFRelease(std::exchange(ref_, nullptr));
  }

 private:
  Ref ref_ = nullptr;
};

}  // namespace platform_macos::ax
