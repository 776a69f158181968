/*
 * Checks the text form of unique connection names and addresses, and percent-escapes bytes for an
 * address value. Both checks share one splitter, which stops at the first piece refused; an
 * address passes through it twice, at ';' for its entries and at ',' for the pairs of each. No
 * state is kept between calls.
 */
#include "platform_linux/dbus/names.h"

#include <cstddef>

namespace platform_linux::dbus {
namespace {

constexpr std::size_t kMaxNameBytes = 255;

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits `text` at each `separator` and asks `part` of every piece, empty ones included.
template <typename Part>
bool all_parts(std::string_view text, char separator, Part part) {
  while (true) {
    const std::size_t at = text.find(separator);
    if (!part(text.substr(0, at))) return false;
    // The last piece has no separator after it. A trailing one leaves an empty last piece, so
    // "unix:;" is refused as an address.
    if (at == std::string_view::npos) return true;
    text.remove_prefix(at + 1);
  }
}

bool is_value(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') continue;
    // Both digits must lie inside the value: for "%4", i + 2 equals the size, 2, and nothing past
    // the end is read.
    if (i + 2 >= value.size()) return false;
    const int high = hex_value(value[i + 1]);
    const int low = hex_value(value[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    i += 2;
  }
  return true;
}

bool is_entry(std::string_view entry) {
  const std::size_t colon = entry.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const std::string_view pairs = entry.substr(colon + 1);
  // A transport with no keys at all ("autolaunch:") is well formed.
  if (pairs.empty()) return true;
  return all_parts(pairs, ',', [](std::string_view pair) {
    // The first '=' ends the key; later ones belong to the value.
    const std::size_t equals = pair.find('=');
    return equals != 0 && equals != std::string_view::npos && is_value(pair.substr(equals + 1));
  });
}

}  // namespace

bool is_unique_name(std::string_view name) {
  if (name.size() > kMaxNameBytes || name.size() < 2 || name[0] != ':') return false;
  int elements = 0;
  const bool each = all_parts(name.substr(1), '.', [&elements](std::string_view element) {
    ++elements;
    if (element.empty()) return false;
    for (char c : element)
      if (!is_alnum(c) && c != '_' && c != '-') return false;
    return true;
  });
  // ":1.42" has two elements and passes; ":1" has one and fails.
  return each && elements >= 2;
}

bool is_address(std::string_view address) {
  return !address.empty() && all_parts(address, ';', is_entry);
}

std::string escape_address_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (is_alnum(c) || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\') {
      out += c;
      continue;
    }
    // Where char is signed, byte 0xC3 would be negative and index outside kHex; unsigned, it gives
    // 12 and 3, so "%C3".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

}  // namespace platform_linux::dbus
