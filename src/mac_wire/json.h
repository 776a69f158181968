// The JSON values that results are built from, and the one writer that puts them on the wire.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mac_wire {

class Json;
using JsonArray = std::vector<Json>;
// std::less<std::string> compares as unsigned bytes, which is the order keys are written in.
using JsonObject = std::map<std::string, Json>;

class Json {
 public:
  using Value = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string,
                             JsonArray, JsonObject>;

  Json() : value_(nullptr) {}
  Json(std::nullptr_t) : value_(nullptr) {}
  Json(bool b) : value_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Json(T v) : value_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Json(T v) : value_(static_cast<uint64_t>(v)) {}
  Json(double d) : value_(d) {}
  Json(std::string s) : value_(std::move(s)) {}
  Json(std::string_view s) : value_(std::string(s)) {}
  Json(const char* s) : value_(std::string(s)) {}
  Json(JsonArray a) : value_(std::move(a)) {}
  Json(JsonObject o) : value_(std::move(o)) {}

  const Value& value() const { return value_; }
  bool operator==(const Json&) const = default;

 private:
  Value value_;
};

// Appends `value` to `out` in the wire's form: compact, keys in byte order, the wire's string
// escapes, doubles in their shortest round-trip form. Doubles must be finite; a NaN or an
// infinity is written as null so that the line stays valid JSON. Strings must be UTF-8; a byte
// that is not part of a well-formed sequence is written as U+FFFD for the same reason.
void write_json(const Json& value, std::string& out);
std::string to_json_text(const Json& value);

}  // namespace mac_wire
