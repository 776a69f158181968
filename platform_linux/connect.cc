#include "platform_linux/connect.h"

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

}  // namespace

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
