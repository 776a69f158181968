// Moving values between sd-bus messages and GVariant, the value type the rest of the backend
// reads. Reading is bounded: whatever a peer sends, what is copied out of a message is at most
// the limits below, so a reply of a million elements or a name of a megabyte costs no more than
// the answer can carry.
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "platform_linux/dbus/tree.h"
#include "platform_linux/glib_ref.h"

namespace platform_linux::dbus {

struct Limits {
  // A string is cut to this many bytes, at a character boundary, before it is copied. Every text
  // the answer carries is at most 1024 UTF-16 units, which never take more than 3 bytes each in
  // UTF-8, so a cut string still reads as longer than any bound the system applies.
  std::size_t string_bytes = 4096;
  // Object paths and signatures are names, not texts: a longer one refuses the reply.
  std::size_t path_bytes = 1024;
  // Elements read of one array; the rest are skipped unread (the largest list any reader looks
  // at is the bus daemon's name list, 16384).
  std::size_t array_elements = 16384;
  // Bytes one reply may make in all (a Cache.GetItems reply of 4096 objects fits); a larger one
  // is refused.
  std::size_t reply_bytes = 8u << 20;
  // Containers inside one another.
  int depth = 32;
};

// The body of `message` as a tuple of type `expected` (a tuple type), read within `limits`; the
// number of bytes it made is added to `*bytes`. Nothing when the body's signature is not that
// type, it holds a file descriptor, or it passes a limit other than the cuts above.
std::optional<Variant> read_body(sd_bus_message* message, const GVariantType* expected,
                                 const Limits& limits, std::size_t* bytes);

// The body of `message`, of type (a((so)a{sv})), read into records of `shape` without building its
// values, within `limits` as read_body() would read it: what it copies and what it refuses are
// the same, and `*bytes` grows by as much. Nothing when read_body() would give nothing.
std::optional<std::vector<TreeObject>> read_tree(sd_bus_message* message, const TreeShape& shape,
                                                 const Limits& limits, std::size_t* bytes);
// The reply type read_tree() reads.
inline constexpr const char* kTreeType = "(a((so)a{sv}))";

// Appends the members of the tuple `arguments` to `message`; false when one could not be.
bool append_arguments(sd_bus_message* message, GVariant* arguments);

// The longest prefix of `text` (valid UTF-8) of at most `bytes` bytes that ends between
// characters.
std::size_t utf8_prefix(const char* text, std::size_t length, std::size_t bytes);

}  // namespace platform_linux::dbus
