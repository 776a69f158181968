// Holders for what GLib hands us: each owns exactly one reference or allocation and gives it back
// once (g_variant_unref, g_error_free). GLib only: the product links neither GObject nor GIO.
#pragma once

#include <glib.h>

#include <utility>

namespace platform_linux {

// One GVariant reference. Floating values are sunk on adoption, so every holder owns a full one.
class Variant {
 public:
  Variant() = default;
  // Adopts `value` (a full reference, or a floating one, which is sunk).
  explicit Variant(GVariant* value)
      : value_(value != nullptr ? g_variant_take_ref(value) : nullptr) {}
  ~Variant() { reset(); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  Variant(Variant&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Variant& operator=(Variant&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }

  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  // Another holder of the same value (values are immutable).
  Variant share() const { return Variant(value_ != nullptr ? g_variant_ref(value_) : nullptr); }
  void reset() {
    if (value_ != nullptr) g_variant_unref(std::exchange(value_, nullptr));
  }

 private:
  GVariant* value_ = nullptr;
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
  const GError* get() const { return error_; }

 private:
  GError* error_ = nullptr;
};

}  // namespace platform_linux
