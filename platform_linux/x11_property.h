// Asking the X server within a deadline, and reading one property of a window, bounded in bytes.
//
// Every question is sent, flushed, and its reply waited for by polling the connection's file
// descriptor with the time that is left, never with xcb's blocking *_reply calls: another client
// holding the server grab, or a stalled server, answers nothing, and the question must end all
// the same. A question that runs out of time leaves the connection in a state nobody knows (a
// reply may still be on its way): its owner drops the connection.
//
// Any X client may set any property of any window to any size, so a read asks the server for no
// more than the bound: a property longer than it is refused as a whole, and nothing beyond the
// bound is ever sent or allocated.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform_linux::x11 {

using Deadline = std::chrono::steady_clock::time_point;

// The one call timeout from now (what a question to the server may take at most).
Deadline call_deadline();

// What xcb hands out is freed with free().
struct FreeDeleter {
  void operator()(void* data) const { std::free(data); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// Replies on one connection (borrowed), each waited for until one deadline. Once a wait ran out
// of time or met a lost connection the waiter is spent: every later wait answers nothing at
// once, and the connection should be dropped.
class Waiter {
 public:
  Waiter(xcb_connection_t* connection, Deadline deadline)
      : connection_(connection), deadline_(deadline) {}

  // The reply to the request numbered `sequence` (malloc'd), or null: an error reply (a window
  // that vanished), or the waiter is spent.
  void* wait(unsigned int sequence);
  template <typename Reply, typename Cookie>
  XcbPtr<Reply> reply(Cookie cookie) {
    return XcbPtr<Reply>(static_cast<Reply*>(wait(cookie.sequence)));
  }
  // The next event (malloc'd), or null once the waiter is spent.
  xcb_generic_event_t* next_event();

  bool spent() const { return out_of_time_ || lost_; }
  bool out_of_time() const { return out_of_time_; }
  xcb_connection_t* connection() const { return connection_; }

 private:
  // Waits until the connection is readable or the deadline passed; false when spent.
  bool await_input();

  xcb_connection_t* connection_;
  Deadline deadline_;
  bool out_of_time_ = false;
  bool lost_ = false;
};

// A property read asked of the server: at most `units` 32-bit units from its start.
xcb_get_property_cookie_t ask_property(xcb_connection_t* connection, xcb_window_t window,
                                       xcb_atom_t property, xcb_atom_t type, uint32_t units);
// The units a read of at most `max_bytes` bytes asks for: one more than fits, so that a longer
// property shows as such.
uint32_t units_for_bytes(uint32_t max_bytes);

// The bytes of a format-8 property of type `type`, at most `max_bytes` of them. Absent when the
// property is missing, of another type or format, or longer than that.
std::optional<std::string> bytes_in(const xcb_get_property_reply_t* reply, xcb_atom_t type,
                                    uint32_t max_bytes);
// The items of a format-32 property of type `type`, at most `max_items` of them. Absent when
// the property is missing, of another type or format, or longer than that.
std::optional<std::vector<uint32_t>> items_in(const xcb_get_property_reply_t* reply,
                                              xcb_atom_t type, uint32_t max_items);
// Whether the reply shows a property at all (of any type).
bool present_in(const xcb_get_property_reply_t* reply);

// The same, asked and waited for at once.
std::optional<std::vector<uint32_t>> read_items(Waiter& waiter, xcb_window_t window,
                                                xcb_atom_t property, xcb_atom_t type,
                                                uint32_t max_items);
std::optional<std::string> read_bytes(Waiter& waiter, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type, uint32_t max_bytes);
bool has_property(Waiter& waiter, xcb_window_t window, xcb_atom_t property);

// The same on a connection of the caller's, within one call timeout.
std::optional<std::vector<uint32_t>> read_items(xcb_connection_t* connection, xcb_window_t window,
                                                xcb_atom_t property, xcb_atom_t type,
                                                uint32_t max_items);
std::optional<std::string> read_bytes(xcb_connection_t* connection, xcb_window_t window,
                                      xcb_atom_t property, xcb_atom_t type, uint32_t max_bytes);
bool has_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property);

}  // namespace platform_linux::x11
