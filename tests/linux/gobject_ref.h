// A GObject reference holder, for the tests that play a bus peer or a shell over GDBus (the
// product itself holds no GObject).
#pragma once

#include <glib-object.h>

#include <utility>

namespace platform_linux {

// One GObject reference (a bus connection, a cancellable).
template <typename T>
class GRef {
 public:
  GRef() = default;
  // Adopts a reference the caller owns ("transfer full" results).
  explicit GRef(T* object) : object_(object) {}
  ~GRef() { reset(); }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }

 private:
  T* object_ = nullptr;
};

}  // namespace platform_linux
