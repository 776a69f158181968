#include "platform_linux/connect.h"

#include <algorithm>

namespace platform_linux {
namespace {

struct Pending {
  GDBusConnection* connection = nullptr;  // owned once the attempt succeeded
  bool done = false;
  bool expired = false;
};

void finished(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
  pending->done = true;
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

GRef<GDBusConnection> connect_bus(const std::string& address, int wait_ms) {
  // A context of our own, so nothing else's sources run while we wait.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Pending pending;
  GCancellable* cancellable = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, finished, &pending);
  GSource* timer = g_timeout_source_new(static_cast<guint>(wait_ms));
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
