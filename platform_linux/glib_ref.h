// Holders for what libatspi and GLib hand us: each owns exactly one reference or allocation and
// gives it back once (g_object_unref, g_free, g_error_free, g_array_free).
#pragma once

#include <glib-object.h>

#include <string>
#include <utility>

namespace platform_linux {

// One GObject reference (an accessible, an interface, a state set).
template <typename T>
class GRef {
 public:
  GRef() = default;
  // Adopts a reference the caller owns (libatspi's "transfer full" results).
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

  // Takes a new reference on a borrowed object.
  static GRef share(T* object) {
    return GRef(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }

 private:
  T* object_ = nullptr;
};

// A GError out-parameter that is always cleared.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ~ErrorSlot() { g_clear_error(&error_); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  bool failed() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

// Takes a g_malloc'd string: its text, or nothing when the pointer is null.
inline bool take_text(gchar* text, std::string* out) {
  if (text == nullptr) return false;
  out->assign(text);
  g_free(text);
  return true;
}

}  // namespace platform_linux
