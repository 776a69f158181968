// One connection to a message bus over sd-bus, and the calls made on it. Single-threaded: every
// call is sent and waited for on the caller's thread, in a loop of our own that reads one message
// at a time, so nothing is read that is not looked at at once.
//
// A reply counts only when it is a method return or error, names the serial of one of our calls
// still waited for, and comes from the connection the call was addressed to (the bus daemon's
// errors about a call, such as an unknown destination, count too: only the daemon can send as
// org.freedesktop.DBus). Everything else (replies from other connections, signals, method calls
// addressed to us) is dropped as it is read and costs no memory beyond the one message: no match
// rule is added, nothing is queued, and a method call to us gets no answer (answering would let a
// flood of calls fill our write queue). The one exception is opt-in: while a CallRule is set,
// method calls from its one sender to its one path, interface and member with its body type are
// kept (a bounded number, bodies read within the rule's limits) for next_call(), still unanswered.
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform_linux/dbus/message.h"
#include "platform_linux/glib_ref.h"

namespace platform_linux::dbus {

// One method call of several made together: its arguments (a tuple, may be floating, consumed)
// and the reply type it expects (a tuple type). With `tree`, the reply (of kTreeType only) is
// read into records of that shape (read_tree()) instead of a value.
struct Request {
  const char* interface;
  const char* method;
  GVariant* arguments;
  const GVariantType* reply_type;
  const TreeShape* tree = nullptr;
};
struct Targeted {
  std::string path;
  Request request;
};
// A call's reply, empty when the call failed, with `timed_out` set when it ran out of time (or
// was cut short with its batch).
struct Answer {
  Variant reply;
  bool timed_out = false;
  std::optional<std::vector<TreeObject>> tree;  // in place of `reply`, for a Request::tree
  bool ok() const { return reply || tree; }
};

// What a connection dropped unread, for tests.
struct Dropped {
  uint64_t unsolicited = 0;  // signals and method calls
  uint64_t foreign = 0;      // replies not from the connection asked, or to no call waited for
  uint64_t accepted = 0;     // method calls kept under a CallRule
};

// Which incoming method calls are kept: only from `sender` (a unique name the bus daemon gave, so
// nobody else can send as it), addressed to our own unique name on a bus, on `path`, `interface`
// and `member`, with a body of tuple type `type` read within `limits`. At most `queue` are kept
// until taken; any further one is dropped.
struct CallRule {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::string type;
  Limits limits;
  std::size_t queue = 1;
};

class Connection {
 public:
  // A connection over `fd` (owned from here on, closed on failure), authenticated within
  // `wait_ms`; for a bus (`bus_client`), registered with the bus daemon (its Hello answered)
  // within the same time. Nothing when that did not happen in time.
  static std::optional<Connection> start(int fd, bool bus_client, int wait_ms);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  bool is_open() const;
  // Our unique name on the bus ("" on a peer-to-peer connection).
  const std::string& unique_name() const;
  const Dropped& dropped() const;

  // Calls to objects of `destination`, whose replies count only from `sender` (the destination's
  // unique name, or the bus daemon's name for its own calls; null only on a peer-to-peer
  // connection, where nobody else can send), at most `in_flight` on the way at
  // once, each sent as soon as an earlier one is answered. All end by `timeout_ms` from now
  // together: once the time is up the rest are not sent and every unanswered one counts as timed
  // out. Replies are read within `limits`; once the batch's replies together pass
  // `batch_bytes`, the rest of the batch is cut short as if it ran out of time. Answers in the
  // order of `calls`; every request's arguments are consumed.
  std::vector<Answer> calls(const char* destination, const char* sender,
                            const std::vector<Targeted>& calls, int timeout_ms,
                            std::size_t in_flight) const;
  // One call, the same way.
  Answer call(const char* destination, const char* sender, const char* path, const char* interface,
              const char* method, GVariant* arguments, const GVariantType* reply_type,
              int timeout_ms) const;

  void set_limits(const Limits& limits, std::size_t batch_bytes);

  // Starts keeping the calls `rule` names (also while calls() waits for replies); nothing stops
  // it and drops what was kept.
  void accept_calls(std::optional<CallRule> rule);
  // The body of the first call kept, reading until one is or `timeout_ms` pass; nothing then, or
  // when the connection ended.
  std::optional<Variant> next_call(int timeout_ms);

  // Opaque; named here only for the library's message filter.
  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What a batch of replies may make together: many times what an honest walk reads in one go.
inline constexpr std::size_t kBatchBytes = 32u << 20;

}  // namespace platform_linux::dbus
