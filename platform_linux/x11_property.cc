#include "platform_linux/x11_property.h"

#include <memory>

namespace platform_linux::x11 {
namespace {

struct XFreeDeleter {
  void operator()(unsigned char* data) const {
    if (data != nullptr) XFree(data);
  }
};

struct Read {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
};

// Asks for `units` 32-bit units from the start of the property; the server sends no more.
std::optional<Read> read(Display* display, Window window, Atom property, Atom type,
                         unsigned long units) {
  Read result;
  unsigned char* raw = nullptr;
  int status =
      XGetWindowProperty(display, window, property, 0, static_cast<long>(units), False, type,
                         &result.type, &result.format, &result.count, &result.remaining, &raw);
  result.data.reset(raw);
  if (status != Success || result.type == None) return std::nullopt;
  return result;
}

}  // namespace

std::optional<std::vector<unsigned long>> read_items(Display* display, Window window, Atom property,
                                                     Atom type, unsigned long max_items) {
  std::optional<Read> got = read(display, window, property, type, max_items);
  if (!got || got->type != type || got->format != 32 || got->remaining != 0 ||
      got->count > max_items)
    return std::nullopt;
  if (got->count == 0) return std::vector<unsigned long>();
  if (got->data == nullptr) return std::nullopt;
  // Format 32 arrives as longs on the client side, whatever their width.
  const auto* items = reinterpret_cast<const unsigned long*>(got->data.get());
  return std::vector<unsigned long>(items, items + got->count);
}

std::optional<std::string> read_bytes(Display* display, Window window, Atom property, Atom type,
                                      unsigned long max_bytes) {
  std::optional<Read> got = read(display, window, property, type, max_bytes / 4 + 1);
  if (!got || got->type != type || got->format != 8 || got->remaining != 0 ||
      got->count > max_bytes)
    return std::nullopt;
  if (got->count == 0) return std::string();
  if (got->data == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(got->data.get()), got->count);
}

bool has_property(Display* display, Window window, Atom property) {
  return read(display, window, property, AnyPropertyType, 0).has_value();
}

}  // namespace platform_linux::x11
