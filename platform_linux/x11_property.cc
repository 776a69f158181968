/*
 * Asks the X server for window properties and awaits its answers without blocking past a deadline.
 * A request is queued on the connection first; the Waiter then flushes it and alternates between
 * asking xcb for the answer and sleeping on the socket. One Waiter carries a single deadline
 * through its waits and records in lost_ or out_of_time_ why a wait failed. The raw reply is then
 * checked for type, format and size before its value is copied out, so callers get a whole value
 * or nothing.
 */
#include "platform_linux/x11_property.h"

#include <poll.h>
#include <xcb/xcbext.h>

#include <cerrno>

#include "platform_macos/ax/timeouts.h"

namespace platform_linux::x11 {

// A fixed instant rather than a duration, so several waits can share one allowance. The steady
// clock keeps it in place when the wall clock is set.
Deadline call_deadline() {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(platform_macos::ax::kCallTimeoutSeconds));
}

// True means "ask xcb again", not that data has arrived: a poll that timed out or was interrupted
// by a signal also ends here. The caller then looks once more, and the next call finds no time
// left and sets out_of_time_.
bool Waiter::await_input() {
  if (spent()) return false;
  if (xcb_connection_has_error(connection_) != 0) {
    lost_ = true;
    return false;
  }
  // Rounded up, since poll counts whole milliseconds: 0.4 ms left becomes 1. Rounding down would
  // give 0 and end the wait early.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    out_of_time_ = true;
    return false;
  }
  pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
  int ready = poll(&readable, 1, static_cast<int>(left.count()));
  if (ready < 0 && errno != EINTR) {
    lost_ = true;
    return false;
  }
  return true;
}

// The caller owns the reply and must free it. An X error also gives nullptr but leaves lost_
// alone, so the connection stays usable for the next question.
void* Waiter::wait(unsigned int sequence) {
  if (spent()) {
    xcb_discard_reply(connection_, sequence);
    return nullptr;
  }
  // Our requests are small and asked in groups whose replies are awaited before the next, so
  // the socket's buffer takes them: the flush does not wait on a server that reads nothing.
  if (xcb_flush(connection_) <= 0) {
    lost_ = true;
    return nullptr;
  }
  // xcb is asked before each sleep because the reply may already be in its buffer, read along with
  // an earlier one; the socket might then never turn readable again.
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, sequence, &reply, &error) != 0) {
      // A connection in error answers every request at once, with neither reply nor error.
      if (reply == nullptr && error == nullptr && xcb_connection_has_error(connection_) != 0)
        lost_ = true;
      std::free(error);
      return reply;
    }
    if (!await_input()) {
      // Tells xcb to drop the reply if it still comes, as nobody will collect it.
      xcb_discard_reply(connection_, sequence);
      return nullptr;
    }
  }
}

// The caller frees the event. Events xcb has already buffered are handed out before any sleep.
xcb_generic_event_t* Waiter::next_event() {
  if (spent()) return nullptr;
  if (xcb_flush(connection_) <= 0) {
    lost_ = true;
    return nullptr;
  }
  for (;;) {
    if (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) return event;
    if (!await_input()) return nullptr;
  }
}

// Only queues the request, so several can be sent before the first reply is awaited. The property
// is read from its start and not deleted.
xcb_get_property_cookie_t ask_property(xcb_connection_t* connection, xcb_window_t window,
                                       xcb_atom_t property, xcb_atom_t type, uint32_t units) {
  return xcb_get_property(connection, 0, window, property, type, 0, units);
}

// Property lengths are asked for in 4-byte units. The extra unit covers the remainder: 10 bytes
// give 2 + 1 = 3 units, or 12 bytes. Adding after the division cannot overflow.
uint32_t units_for_bytes(uint32_t max_bytes) {
  return max_bytes / 4 + 1;
}

namespace {

// The reply's value when it is of `type` and `format`, whole, and at most `max` items long.
const void* whole_value(const xcb_get_property_reply_t* reply, xcb_atom_t type, uint8_t format,
                        uint32_t max, uint32_t* count) {
  // A nonzero bytes_after means the value was cut off at the length asked for; it is refused
  // rather than returned in part.
  if (reply == nullptr || reply->type == XCB_ATOM_NONE || reply->type != type ||
      reply->format != format || reply->bytes_after != 0 || reply->value_len > max)
    return nullptr;
  // The length the server sent must hold the items it claims.
  auto bytes = static_cast<uint64_t>(
      xcb_get_property_value_length(const_cast<xcb_get_property_reply_t*>(reply)));
  if (bytes < static_cast<uint64_t>(reply->value_len) * (format / 8)) return nullptr;
  *count = reply->value_len;
  // Points into the reply, so it is valid only until that is freed; the callers copy from it. An
  // empty property gives a non-null pointer and a count of 0, hence an empty value and not an
  // absent one.
  return xcb_get_property_value(const_cast<xcb_get_property_reply_t*>(reply));
}

}  // namespace

std::optional<std::vector<uint32_t>> items_in(const xcb_get_property_reply_t* reply,
                                              xcb_atom_t type, uint32_t max_items) {
  uint32_t count = 0;
  const void* value = whole_value(reply, type, 32, max_items, &count);
  if (value == nullptr) return std::nullopt;
  const auto* items = static_cast<const uint32_t*>(value);
  return std::vector<uint32_t>(items, items + count);
}

std::optional<std::string> bytes_in(const xcb_get_property_reply_t* reply, xcb_atom_t type,
                                    uint32_t max_bytes) {
  uint32_t count = 0;
  const void* value = whole_value(reply, type, 8, max_bytes, &count);
  if (value == nullptr) return std::nullopt;
  return std::string(static_cast<const char*>(value), count);
}

bool present_in(const xcb_get_property_reply_t* reply) {
  return reply != nullptr && reply->type != XCB_ATOM_NONE;
}

// A format-32 item is exactly one unit, so max_items serves as the length too. With a limit of 4,
// a property of 5 items leaves 4 bytes behind and is absent.
std::optional<std::vector<uint32_t>> read_items(Waiter& waiter, xcb_window_t window,
                                                xcb_atom_t property, xcb_atom_t type,
                                                uint32_t max_items) {
  auto reply = waiter.reply<xcb_get_property_reply_t>(
      ask_property(waiter.connection(), window, property, type, max_items));
  return items_in(reply.get(), type, max_items);
}

std::optional<std::string> read_bytes(Waiter& waiter, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type, uint32_t max_bytes) {
  auto reply = waiter.reply<xcb_get_property_reply_t>(
      ask_property(waiter.connection(), window, property, type, units_for_bytes(max_bytes)));
  return bytes_in(reply.get(), type, max_bytes);
}

// Asks for zero units of whatever type: the reply's type alone shows that the property exists,
// even an empty one. False also covers a failed or late answer.
bool has_property(Waiter& waiter, xcb_window_t window, xcb_atom_t property) {
  auto reply = waiter.reply<xcb_get_property_reply_t>(
      ask_property(waiter.connection(), window, property, XCB_GET_PROPERTY_TYPE_ANY, 0));
  return present_in(reply.get());
}

std::optional<std::vector<uint32_t>> read_items(xcb_connection_t* connection, xcb_window_t window,
                                                xcb_atom_t property, xcb_atom_t type,
                                                uint32_t max_items) {
  // Each call gets a full timeout of its own, and the reason for a failure goes away with this
  // Waiter. To share a deadline or tell a lost connection from a missing property, pass a Waiter
  // instead.
  Waiter waiter(connection, call_deadline());
  return read_items(waiter, window, property, type, max_items);
}

std::optional<std::string> read_bytes(xcb_connection_t* connection, xcb_window_t window,
                                      xcb_atom_t property, xcb_atom_t type, uint32_t max_bytes) {
  Waiter waiter(connection, call_deadline());
  return read_bytes(waiter, window, property, type, max_bytes);
}

bool has_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  Waiter waiter(connection, call_deadline());
  return has_property(waiter, window, property);
}

}  // namespace platform_linux::x11
