// One small call, many times, through a real bus daemon, with each D-Bus library the Linux
// backend could be built on: wall time and this process's CPU time (every thread) per call.
//
//   axline_bench_dbus [CALLS]      (on the bus of DBUS_SESSION_BUS_ADDRESS; scripts/linux-stack)
//
// The call is the daemon's own GetId, so the far side costs the same for every library and the
// difference is the client's. "axline" is our own transport (platform_linux/dbus/), "sd-bus" the
// library's synchronous call, "GDBus" the asynchronous call waited for on a context of our own
// (the way the backend used it), "libdbus" its blocking call.
#include <dbus/dbus.h>
#include <gio/gio.h>
#include <sys/resource.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "platform_linux/connect.h"

namespace {

constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kPath = "/org/freedesktop/DBus";

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void measure(const char* name, int calls, const std::function<bool()>& call) {
  for (int i = 0; i < 200; ++i) call();  // warm
  const double cpu = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  int failed = 0;
  for (int i = 0; i < calls; ++i) failed += call() ? 0 : 1;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-8s %8.1f us per call  %8.1f us CPU per call  (%d calls, %d failed)\n", name,
              wall * 1e6 / calls, (cpu_seconds() - cpu) * 1e6 / calls, calls, failed);
}

struct GdbusCall {
  GVariant* reply = nullptr;
  bool done = false;
};

void gdbus_replied(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<GdbusCall*>(data);
  call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  call->done = true;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || calls <= 0) {
    std::fprintf(stderr, "usage: DBUS_SESSION_BUS_ADDRESS=... axline_bench_dbus [CALLS]\n");
    return 2;
  }

  if (std::optional<platform_linux::dbus::Connection> ours =
          platform_linux::connect_bus(address, 2000)) {
    measure("axline", calls, [&] {
      return bool(ours->call(kDaemon, kDaemon, kPath, kDaemon, "GetId", nullptr,
                             G_VARIANT_TYPE("(s)"), 2000)
                      .reply);
    });
  }

  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address) >= 0 &&
      sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
    measure("sd-bus", calls, [&] {
      sd_bus_message* reply = nullptr;
      sd_bus_error error = SD_BUS_ERROR_NULL;
      int r = sd_bus_call_method(bus, kDaemon, kPath, kDaemon, "GetId", &error, &reply, "");
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      return r >= 0;
    });
  }
  sd_bus_flush_close_unref(bus);

  GDBusConnection* gdbus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (gdbus != nullptr) {
    GMainContext* context = g_main_context_new();
    measure("GDBus", calls, [&] {
      GdbusCall call;
      g_main_context_push_thread_default(context);
      g_dbus_connection_call(gdbus, kDaemon, kPath, kDaemon, "GetId", nullptr,
                             G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                             gdbus_replied, &call);
      while (!call.done) g_main_context_iteration(context, TRUE);
      g_main_context_pop_thread_default(context);
      if (call.reply == nullptr) return false;
      g_variant_unref(call.reply);
      return true;
    });
    g_main_context_unref(context);
    g_object_unref(gdbus);
  }

  DBusError error;
  dbus_error_init(&error);
  DBusConnection* libdbus = dbus_connection_open_private(address, &error);
  if (libdbus != nullptr && dbus_bus_register(libdbus, &error)) {
    measure("libdbus", calls, [&] {
      DBusMessage* message = dbus_message_new_method_call(kDaemon, kPath, kDaemon, "GetId");
      DBusMessage* reply =
          dbus_connection_send_with_reply_and_block(libdbus, message, 2000, nullptr);
      dbus_message_unref(message);
      if (reply == nullptr) return false;
      dbus_message_unref(reply);
      return true;
    });
  }
  if (libdbus != nullptr) {
    dbus_connection_close(libdbus);
    dbus_connection_unref(libdbus);
  }
  dbus_error_free(&error);
  return 0;
}
