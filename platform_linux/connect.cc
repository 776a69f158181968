#include "platform_linux/connect.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform_linux {
namespace {

struct Pending {
  GDBusConnection* connection = nullptr;  // owned once the attempt succeeded
  bool done = false;
  bool expired = false;
};

void finished(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->connection = g_dbus_connection_new_finish(result, nullptr);
  pending->done = true;
}

int64_t now_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size() || !g_ascii_isxdigit(value[i + 1]) || !g_ascii_isxdigit(value[i + 2]))
      return std::nullopt;
    char byte = static_cast<char>(g_ascii_xdigit_value(value[i + 1]) * 16 +
                                  g_ascii_xdigit_value(value[i + 2]));
    if (byte == '\0') return std::nullopt;
    out += byte;
    i += 2;
  }
  return out;
}

struct GotReply {
  GDBusMessage* reply = nullptr;  // owned once done
  bool done = false;
};

void got_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* got = static_cast<GotReply*>(data);
  got->reply =
      g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, nullptr);
  got->done = true;
}

gboolean expire(gpointer data) {
  static_cast<Pending*>(data)->expired = true;
  return G_SOURCE_REMOVE;
}

struct Call {
  GVariant* reply = nullptr;  // owned once done
  GError* error = nullptr;    // owned once done
  bool done = false;
};

void replied(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call->error);
  call->done = true;
}

}  // namespace

GVariant* call_and_wait(GDBusConnection* connection, GMainContext* context, const char* destination,
                        const char* path, const char* interface, const char* method,
                        GVariant* arguments, const GVariantType* reply_type, int timeout_ms,
                        GError** error) {
  Call call;
  g_main_context_push_thread_default(context);
  // The reply, the time-out and a closed connection each end the call, always through
  // `replied`, dispatched on `context`.
  g_dbus_connection_call(connection, destination, path, interface, method, arguments, reply_type,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, replied, &call);
  while (!call.done) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  if (call.error != nullptr) g_propagate_error(error, call.error);
  return call.reply;
}

std::vector<Answer> calls_and_wait(GDBusConnection* connection, GMainContext* context,
                                   const char* destination, const std::vector<Targeted>& calls,
                                   int timeout_ms, std::size_t in_flight) {
  std::vector<Call> pending(calls.size());
  std::vector<Answer> answers(calls.size());
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
  in_flight = std::max<std::size_t>(in_flight, 1);
  g_main_context_push_thread_default(context);
  std::size_t issued = 0;
  std::size_t done = 0;
  bool expired = false;
  while (done < issued || (issued < calls.size() && !expired)) {
    while (!expired && issued < calls.size() && issued - done < in_flight) {
      const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
      if (left_ms <= 0) {
        expired = true;
        break;
      }
      const Request& request = calls[issued].request;
      g_dbus_connection_call(connection, destination, calls[issued].path.c_str(), request.interface,
                             request.method, request.arguments, request.reply_type,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(left_ms), nullptr,
                             replied, &pending[issued]);
      ++issued;
    }
    if (done == issued) break;
    // Replies arrive in the order the application answers, which is the order they were sent.
    while (!pending[done].done) g_main_context_iteration(context, TRUE);
    if (g_error_matches(pending[done].error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) expired = true;
    ++done;
    while (done < issued && pending[done].done) {
      if (g_error_matches(pending[done].error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) expired = true;
      ++done;
    }
  }
  g_main_context_pop_thread_default(context);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i >= issued) {
      Variant consumed(calls[i].request.arguments);
      answers[i].timed_out = true;
      continue;
    }
    answers[i].reply = Variant(pending[i].reply);
    answers[i].timed_out = g_error_matches(pending[i].error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_clear_error(&pending[i].error);
  }
  return answers;
}

std::vector<std::string_view> address_parts(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<SocketName> socket_name(std::string_view entry) {
  constexpr std::string_view kTransport = "unix:";
  if (entry.substr(0, kTransport.size()) != kTransport) return std::nullopt;
  std::optional<SocketName> found;
  for (std::string_view pair : address_parts(entry.substr(kTransport.size()), ',')) {
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = pair.substr(0, equals);
    if (key == "guid") continue;
    if ((key != "path" && key != "abstract") || found) return std::nullopt;
    std::optional<std::string> value = unescape(pair.substr(equals + 1));
    // The address's own NUL ends a path, and an abstract name takes one byte for its leading NUL.
    if (!value || value->empty() || value->size() >= sizeof(sockaddr_un::sun_path))
      return std::nullopt;
    found = SocketName{std::move(*value), key == "abstract"};
  }
  return found;
}

int connect_socket_of(const SocketName& name, uid_t uid, int wait_ms) {
  if (name.name.empty() || name.name.size() >= sizeof(sockaddr_un::sun_path)) return -1;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::size_t at = name.abstract ? 1 : 0;
  std::memcpy(address.sun_path + at, name.name.data(), name.name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at +
                                            name.name.size() + (name.abstract ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int64_t deadline = now_ms() + std::max(wait_ms, 1);
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  // A listener whose backlog is full refuses at once (a Unix socket never connects later on its
  // own): asked again, within the bound.
  while (result != 0 && (errno == EAGAIN || errno == EINTR) && now_ms() < deadline) {
    poll(nullptr, 0, 10);
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  // The credentials the listening end had when it began to listen: whoever wrote the address, the
  // bus behind it must be ours.
  if (result != 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      size != sizeof peer || peer.uid != uid) {
    close(fd);
    return -1;
  }
  return fd;
}

GVariant* call_from(GDBusConnection* connection, GMainContext* context, const char* destination,
                    const char* sender, const char* path, const char* interface, const char* method,
                    GVariant* arguments, const GVariantType* reply_type, int timeout_ms) {
  Variant owned(arguments);
  GDBusMessage* message = g_dbus_message_new_method_call(destination, path, interface, method);
  if (owned) g_dbus_message_set_body(message, owned.get());
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  GotReply got;
  g_main_context_push_thread_default(context);
  g_dbus_connection_send_message_with_reply(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                            timeout_ms, nullptr, nullptr, got_reply, &got);
  while (!got.done) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_object_unref(message);
  if (got.reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  const char* from = g_dbus_message_get_sender(got.reply);
  GVariant* body = g_dbus_message_get_body(got.reply);
  if (g_dbus_message_get_message_type(got.reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
      from != nullptr && std::strcmp(from, sender) == 0 && body != nullptr &&
      g_variant_is_of_type(body, reply_type))
    value = g_variant_ref(body);
  g_object_unref(got.reply);
  return value;
}

GRef<GDBusConnection> connect_bus(const std::string& address, int wait_ms) {
  const int64_t deadline = now_ms() + std::max(wait_ms, 1);
  const uid_t uid = geteuid();
  int fd = -1;
  for (std::string_view entry : address_parts(address, ';')) {
    int64_t left = deadline - now_ms();
    if (fd >= 0 || left <= 0) break;
    if (std::optional<SocketName> name = socket_name(entry))
      fd = connect_socket_of(*name, uid, static_cast<int>(left));
  }
  if (fd < 0) return GRef<GDBusConnection>();
  GSocket* socket = g_socket_new_from_fd(fd, nullptr);
  if (socket == nullptr) {
    close(fd);
    return GRef<GDBusConnection>();
  }
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  // A context of our own, so nothing else's sources run while we wait.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Pending pending;
  GCancellable* cancellable = g_cancellable_new();
  g_dbus_connection_new(
      G_IO_STREAM(stream), nullptr,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, finished, &pending);
  g_object_unref(stream);
  const int64_t left = std::max<int64_t>(deadline - now_ms(), 1);
  GSource* timer = g_timeout_source_new(static_cast<guint>(left));
  g_source_set_callback(timer, expire, &pending, nullptr);
  g_source_attach(timer, context);
  bool cancelled = false;
  while (!pending.done) {
    if (pending.expired && !cancelled) {
      // Connecting, authenticating and the bus's hello all honour the cancellable, so the
      // attempt ends promptly with an error.
      g_cancellable_cancel(cancellable);
      cancelled = true;
    }
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  GRef<GDBusConnection> connection(pending.connection);
  if (connection) g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

}  // namespace platform_linux
