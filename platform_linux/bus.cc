#include "platform_linux/bus.h"

#include "platform_cf/cf.h"
#include "platform_linux/startup.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace platform_linux {
namespace {

GLogWriterOutput discard_log(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}
void discard_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// Whether libatspi can find a bus without starting one: libdbus would otherwise try to launch a
// session bus of its own.
bool bus_address_known() {
  if (set("AT_SPI_BUS_ADDRESS") || set("DBUS_SESSION_BUS_ADDRESS")) return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0) {
    struct stat info;
    std::string socket = std::string(runtime) + "/bus";
    if (stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
  }
  return set("DISPLAY") && x11::root_has_property("AT_SPI_BUS");
}

}  // namespace

std::string bus_name_of(AtspiAccessible* accessible) {
  AtspiObject* object = ATSPI_OBJECT(accessible);
  if (object->app == nullptr || object->app->bus_name == nullptr) return {};
  return object->app->bus_name;
}

std::string path_of(AtspiAccessible* accessible) {
  const char* path = ATSPI_OBJECT(accessible)->path;
  return path != nullptr ? path : "";
}

Bus& Bus::get() {
  static Bus* bus = new Bus();  // never destroyed: libatspi keeps its connection to the end
  return *bus;
}

bool Bus::connect() {
  if (state_ != State::untried) return state_ == State::connected;
  if (!bus_address_known()) return false;  // looked at again next time
  // A serving process frees objects at their last release: the ledger's quarantine only helps
  // tests catch double releases, and would hold up to thousands of dead strings here.
  platform_cf::set_quarantine_limit(0);
  // Before libatspi runs at all: its warnings, and GLib's, must never reach standard error.
  g_log_set_writer_func(discard_log, nullptr, nullptr);
  g_log_set_default_handler(discard_message, nullptr);
  // libatspi initialises once per process: after a failure any later call into it aborts, so a
  // bus that did not answer now is never asked again.
  state_ = atspi_init() == 0 ? State::connected : State::failed;
  if (state_ == State::connected) apply_timeouts();
  return state_ == State::connected;
}

void Bus::apply_timeouts() {
  // libatspi grants an application max(call timeout, allowance - time since it first met it);
  // the allowance it is given here already counts from the process's start. -1: no allowance.
  atspi_set_timeout(call_timeout_ms_, startup_allowance_ms_ > 0 ? startup_allowance_ms_ : -1);
}

void Bus::set_call_timeout(int milliseconds) {
  call_timeout_ms_ = milliseconds > 0 ? milliseconds : kCallTimeoutMs;
  if (state_ == State::connected) apply_timeouts();
}

void Bus::begin_epoch() {
  // Let libatspi take in what the bus delivered (events, cache updates, vanished peers), bounded
  // so that a chatty application cannot keep us here.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  ++epoch_;
  pids_.clear();
  windows_.clear();
  toplevels_.reset();
  responsive_.clear();
}

bool Bus::answers() {
  if (!connect()) return false;
  begin_epoch();
  GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return false;
  refresh(desktop.get());
  ErrorSlot error;
  int count = atspi_accessible_get_child_count(desktop.get(), error.out());
  return !error.failed() && count >= 0;
}

GRef<AtspiAccessible> Bus::application(pid_t pid) {
  if (state_ != State::connected) return {};
  // Before libatspi first meets the application, which starts its allowance.
  startup_allowance_ms_ = startup_allowance_ms(pid, kStartupTimeoutMs);
  apply_timeouts();
  GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return {};
  refresh(desktop.get());
  ErrorSlot error;
  int count = atspi_accessible_get_child_count(desktop.get(), error.out());
  for (int i = 0; i < count && !error.failed(); ++i) {
    GRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
    if (error.failed() || !app) {
      error.out();
      continue;
    }
    std::optional<pid_t> owner = process_id(app.get());
    if (owner && *owner == pid) {
      // Without an explicit mask libatspi caches too little and a walk costs many times more.
      atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_DEFAULT);
      return app;
    }
  }
  return {};
}

void Bus::refresh(AtspiAccessible* accessible) {
  static const GQuark key = g_quark_from_static_string("axline-epoch");
  auto seen =
      static_cast<uint64_t>(GPOINTER_TO_SIZE(g_object_get_qdata(G_OBJECT(accessible), key)));
  if (seen == epoch_) return;
  g_object_set_qdata(G_OBJECT(accessible), key, GSIZE_TO_POINTER(static_cast<gsize>(epoch_)));
  // What an application changes at run time. Role, interfaces and parent stay: GTK never changes
  // them for a living object, and the walk asks for them on every element.
  constexpr guint changing = ATSPI_CACHE_NAME | ATSPI_CACHE_DESCRIPTION | ATSPI_CACHE_STATES |
                             ATSPI_CACHE_CHILDREN | ATSPI_CACHE_ATTRIBUTES;
  accessible->cached_properties &= ~changing;
}

std::optional<pid_t> Bus::process_id(AtspiAccessible* accessible) {
  std::string name = bus_name_of(accessible);
  if (name.empty()) return std::nullopt;
  if (auto known = pids_.find(name); known != pids_.end()) return known->second;
  ErrorSlot error;
  guint pid = atspi_accessible_get_process_id(accessible, error.out());
  // A vanished application answers an error here (and only here) rather than empty values.
  if (error.failed() || pid == 0 || pid > static_cast<guint>(INT32_MAX)) return std::nullopt;
  pids_[name] = static_cast<pid_t>(pid);
  return static_cast<pid_t>(pid);
}

std::optional<unsigned long> Bus::window_id(
    AtspiAccessible* accessible, const std::function<std::optional<x11::FrameQuery>()>& describe) {
  std::string key = bus_name_of(accessible) + " " + path_of(accessible);
  if (auto known = windows_.find(key); known != windows_.end()) return known->second;
  std::optional<unsigned long> window;
  if (std::optional<x11::FrameQuery> query = describe()) {
    if (!toplevels_) toplevels_ = x11::list_toplevels();
    window = x11::match_toplevel(*toplevels_, *query);
  }
  windows_[key] = window;
  return window;
}

bool Bus::responsive(AtspiAccessible* accessible) {
  auto [entry, first] = responsive_.try_emplace(bus_name_of(accessible), true);
  if (first) {
    // One cheap call that is never cached, timed: a stopped application then costs one timeout
    // per request, not one for each of the several calls the first element call makes.
    auto start = std::chrono::steady_clock::now();
    ErrorSlot error;
    g_free(atspi_accessible_get_accessible_id(accessible, error.out()));
    std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    entry->second = within_time(spent.count());
  }
  return entry->second;
}

void Bus::note_call(AtspiAccessible* accessible, double milliseconds) {
  if (!within_time(milliseconds)) responsive_[bus_name_of(accessible)] = false;
}

}  // namespace platform_linux
