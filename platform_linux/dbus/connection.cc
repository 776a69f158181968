#include "platform_linux/dbus/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>

namespace platform_linux::dbus {
namespace {

constexpr const char* kDaemon = "org.freedesktop.DBus";

int64_t now_us() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Reads exactly `size` bytes of `fd` into `out` by `deadline`, never more.
bool read_exactly(int fd, char* out, std::size_t size, int64_t deadline) {
  std::size_t got = 0;
  while (got < size) {
    const int64_t left = deadline - now_us();
    if (left <= 0) return false;
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>((left + 999) / 1000));
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) continue;
    const ssize_t n = recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool is_ok_line(const std::string& line) {
  if (line.size() != 3 + 32 + 2 || line.compare(0, 3, "OK ") != 0 ||
      line.compare(35, 2, "\r\n") != 0)
    return false;
  return std::all_of(line.begin() + 3, line.begin() + 35,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The server's answer to the library's authentication (AUTH EXTERNAL without data, then empty
// data, then BEGIN, sent at once): "DATA" or, from older servers, an "OK" line, then an "OK"
// line. Read here to its exact end, since the library aborts the whole process when the first
// bytes it reads hold a third line end after those two lines, whatever the server sends next.
std::optional<std::string> read_auth_answer(int fd, int64_t deadline) {
  std::string first(6, '\0');
  if (!read_exactly(fd, first.data(), first.size(), deadline)) return std::nullopt;
  if (first.compare(0, 3, "OK ") == 0) {
    first.resize(37);
    if (!read_exactly(fd, first.data() + 6, first.size() - 6, deadline) || !is_ok_line(first))
      return std::nullopt;
  } else if (first != "DATA\r\n") {
    return std::nullopt;
  }
  std::string ok(37, '\0');
  if (!read_exactly(fd, ok.data(), ok.size(), deadline) || !is_ok_line(ok)) return std::nullopt;
  return first + ok;
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

struct MessageRef {
  sd_bus_message* message = nullptr;
  ~MessageRef() { sd_bus_message_unref(message); }
};

}  // namespace

struct Connection::State {
  sd_bus* bus = nullptr;
  bool bus_client = false;
  std::string unique_name;
  Limits limits;
  std::size_t batch_bytes = kBatchBytes;
  mutable Dropped dropped;
  std::optional<CallRule> rule;
  std::deque<Variant> kept;
  // Closed without a flush: a daemon that stopped reading must not hold us.
  ~State() { sd_bus_close_unref(bus); }
};

namespace {

bool same(const char* text, const std::string& wanted) {
  return text != nullptr && wanted == text;
}

// Runs before the library's own handling of anything read: a signal or a method call (which the
// library would otherwise answer itself, for org.freedesktop.DBus.Peer) is dropped here, or kept
// when the call rule names it, so only replies reach the call loop. Nothing is answered.
int drop_unsolicited(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* state = static_cast<Connection::State*>(data);
  uint8_t type = 0;
  if (sd_bus_message_get_type(message, &type) >= 0 &&
      (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR))
    return 0;
  const std::optional<CallRule>& rule = state->rule;
  if (rule && type == SD_BUS_MESSAGE_METHOD_CALL && state->kept.size() < rule->queue &&
      same(sd_bus_message_get_sender(message), rule->sender) &&
      (state->unique_name.empty() ||
       same(sd_bus_message_get_destination(message), state->unique_name)) &&
      same(sd_bus_message_get_path(message), rule->path) &&
      same(sd_bus_message_get_interface(message), rule->interface) &&
      same(sd_bus_message_get_member(message), rule->member)) {
    std::size_t bytes = 0;
    std::optional<Variant> body =
        read_body(message, G_VARIANT_TYPE(rule->type.c_str()), rule->limits, &bytes);
    if (body) {
      state->kept.push_back(std::move(*body));
      ++state->dropped.accepted;
      return 1;
    }
  }
  ++state->dropped.unsolicited;
  return 1;
}

}  // namespace

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::optional<Connection> Connection::start(int fd, bool bus_client, int wait_ms) {
  if (fd < 0) return std::nullopt;
  const int64_t deadline = now_us() + static_cast<int64_t>(std::max(wait_ms, 1)) * 1000;
  auto state = std::make_unique<State>();
  state->bus_client = bus_client;
  if (sd_bus_new(&state->bus) < 0) {
    close(fd);
    return std::nullopt;
  }
  sd_bus* bus = state->bus;
  // The library authenticates reading from a socket pair of ours, which is given the server's
  // answer once it was read whole from `fd`; then `fd` takes that descriptor's place, and every
  // message after it is read from `fd` itself.
  Descriptor owned{fd};
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  const int input = pair[0];
  Descriptor answer_end{pair[1]};
  if (sd_bus_set_fd(bus, input, fd) < 0) {
    close(input);
    return std::nullopt;
  }
  owned.fd = -1;  // the library's from here on
  // No descriptors are taken from a peer, nothing is started on demand, and the process never
  // ends because the bus went away.
  if (sd_bus_negotiate_fds(bus, 0) < 0 || sd_bus_set_bus_client(bus, bus_client ? 1 : 0) < 0 ||
      sd_bus_set_exit_on_disconnect(bus, 0) < 0 ||
      sd_bus_add_filter(bus, nullptr, drop_unsolicited, state.get()) < 0 || sd_bus_start(bus) < 0)
    return std::nullopt;
  std::optional<std::string> answer = read_auth_answer(fd, deadline);
  if (!answer ||
      write(answer_end.fd, answer->data(), answer->size()) != static_cast<ssize_t>(answer->size()))
    return std::nullopt;
  // Authentication, read from the pair, where nothing but the two lines is: the library takes
  // them in one read, and is authenticated or has failed once they are gone.
  for (int round = 0;; ++round) {
    int pending = 0;
    if (ioctl(input, FIONREAD, &pending) != 0) return std::nullopt;
    if (pending == 0) break;
    if (round == 2) return std::nullopt;
    MessageRef read;
    if (sd_bus_process(bus, &read.message) < 0 || sd_bus_is_open(bus) <= 0) return std::nullopt;
  }
  if (dup3(fd, input, O_CLOEXEC) < 0) return std::nullopt;
  // The Hello reply on a bus, within the deadline.
  while (sd_bus_is_ready(bus) <= 0) {
    const int64_t left = deadline - now_us();
    if (left <= 0) return std::nullopt;
    MessageRef read;
    int processed = sd_bus_process(bus, &read.message);
    if (processed < 0 || sd_bus_is_open(bus) <= 0) return std::nullopt;
    if (processed == 0 && sd_bus_wait(bus, static_cast<uint64_t>(left)) < 0) return std::nullopt;
  }
  if (bus_client) {
    const char* name = nullptr;
    if (sd_bus_get_unique_name(bus, &name) < 0 || name == nullptr) return std::nullopt;
    state->unique_name = name;
  }
  return Connection(std::move(state));
}

bool Connection::is_open() const {
  return state_ != nullptr && sd_bus_is_open(state_->bus) > 0;
}

const std::string& Connection::unique_name() const {
  return state_->unique_name;
}

const Dropped& Connection::dropped() const {
  return state_->dropped;
}

void Connection::set_limits(const Limits& limits, std::size_t batch_bytes) {
  state_->limits = limits;
  state_->batch_bytes = batch_bytes;
}

void Connection::accept_calls(std::optional<CallRule> rule) {
  // A type that is not a tuple could never match a body.
  if (rule && (!g_variant_type_string_is_valid(rule->type.c_str()) ||
               !g_variant_type_is_tuple(G_VARIANT_TYPE(rule->type.c_str()))))
    rule.reset();
  state_->rule = std::move(rule);
  state_->kept.clear();
}

std::optional<Variant> Connection::next_call(int timeout_ms) {
  sd_bus* bus = state_ ? state_->bus : nullptr;
  const int64_t deadline = now_us() + static_cast<int64_t>(std::max(timeout_ms, 0)) * 1000;
  while (bus != nullptr) {
    if (!state_->kept.empty()) {
      Variant body = std::move(state_->kept.front());
      state_->kept.pop_front();
      return body;
    }
    const int64_t left = deadline - now_us();
    if (left <= 0 || sd_bus_is_open(bus) <= 0) break;
    MessageRef read;
    const int processed = sd_bus_process(bus, &read.message);
    if (processed < 0 || sd_bus_is_open(bus) <= 0) break;
    // A reply to no call waited for.
    if (read.message != nullptr) ++state_->dropped.foreign;
    if (processed == 0 && sd_bus_wait(bus, static_cast<uint64_t>(left)) < 0) break;
  }
  return std::nullopt;
}

std::vector<Answer> Connection::calls(const char* destination, const char* sender,
                                      const std::vector<Targeted>& calls, int timeout_ms,
                                      std::size_t in_flight) const {
  std::vector<Answer> answers(calls.size());
  std::vector<Variant> arguments;
  arguments.reserve(calls.size());
  for (const Targeted& call : calls) arguments.emplace_back(call.request.arguments);
  sd_bus* bus = state_ ? state_->bus : nullptr;
  if (bus == nullptr || sd_bus_is_open(bus) <= 0) return answers;
  in_flight = std::max<std::size_t>(in_flight, 1);
  const int64_t deadline = now_us() + static_cast<int64_t>(std::max(timeout_ms, 1)) * 1000;
  std::unordered_map<uint64_t, std::size_t> pending;  // by cookie; at most in_flight
  pending.reserve(in_flight);
  std::size_t issued = 0;
  std::size_t bytes = 0;
  bool expired = false;  // out of time (or the batch's bytes): nothing more is sent
  bool broken = false;   // the connection ended
  while (!broken) {
    while (!expired && issued < calls.size() && pending.size() < in_flight) {
      if (now_us() >= deadline) {
        expired = true;
        break;
      }
      const Targeted& call = calls[issued];
      MessageRef message;
      uint64_t cookie = 0;
      if (sd_bus_message_new_method_call(bus, &message.message, destination, call.path.c_str(),
                                         call.request.interface, call.request.method) >= 0 &&
          sd_bus_message_set_auto_start(message.message, 0) >= 0 &&
          append_arguments(message.message, arguments[issued].get()) &&
          sd_bus_send(bus, message.message, &cookie) >= 0) {
        pending.emplace(cookie, issued);
      } else if (sd_bus_is_open(bus) <= 0) {
        broken = true;
        break;
      }
      // A call that could not be made (a malformed path, say) fails on its own.
      ++issued;
    }
    if (broken || pending.empty()) break;
    const int64_t left = deadline - now_us();
    if (left <= 0) {
      expired = true;
      break;
    }
    MessageRef read;
    const int processed = sd_bus_process(bus, &read.message);
    if (processed < 0 || sd_bus_is_open(bus) <= 0) {
      broken = true;
      break;
    }
    if (read.message == nullptr) {
      if (processed == 0 && sd_bus_wait(bus, static_cast<uint64_t>(left)) < 0) broken = true;
      continue;
    }
    uint64_t serial = 0;
    auto waiting = sd_bus_message_get_reply_cookie(read.message, &serial) >= 0
                       ? pending.find(serial)
                       : pending.end();
    const char* from = sd_bus_message_get_sender(read.message);
    const bool error = sd_bus_message_is_method_error(read.message, nullptr) > 0;
    const bool from_asked =
        sender == nullptr || (from != nullptr && std::strcmp(from, sender) == 0) ||
        (error && state_->bus_client && from != nullptr && std::strcmp(from, kDaemon) == 0);
    if (waiting == pending.end() || !from_asked) {
      ++state_->dropped.foreign;
      continue;
    }
    const std::size_t index = waiting->second;
    pending.erase(waiting);
    if (error) continue;  // failed: an empty reply
    std::size_t made = 0;
    const Request& request = calls[index].request;
    std::optional<Variant> body;
    std::optional<std::vector<TreeObject>> tree;
    if (request.tree != nullptr) {
      if (g_variant_type_equal(request.reply_type, G_VARIANT_TYPE(kTreeType)))
        tree = read_tree(read.message, *request.tree, state_->limits, &made);
    } else {
      body = read_body(read.message, request.reply_type, state_->limits, &made);
    }
    if ((body || tree) && bytes + made > state_->batch_bytes) {
      // More than the whole batch may carry: it ends here, cut short like calls that ran out of
      // time, and what is still on the way is not waited for.
      answers[index].timed_out = true;
      expired = true;
      break;
    }
    bytes += made;
    if (body) answers[index].reply = std::move(*body);
    answers[index].tree = std::move(tree);
  }
  for (const auto& [cookie, index] : pending) answers[index].timed_out = expired && !broken;
  for (std::size_t i = issued; i < calls.size(); ++i) answers[i].timed_out = expired && !broken;
  return answers;
}

Answer Connection::call(const char* destination, const char* sender, const char* path,
                        const char* interface, const char* method, GVariant* arguments,
                        const GVariantType* reply_type, int timeout_ms) const {
  std::vector<Targeted> one;
  one.push_back({path, {interface, method, arguments, reply_type}});
  std::vector<Answer> answers = calls(destination, sender, one, timeout_ms, 1);
  return std::move(answers.front());
}

}  // namespace platform_linux::dbus
