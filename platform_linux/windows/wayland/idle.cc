#include "platform_linux/windows/wayland/idle.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "platform_linux/windows/wayland/display.h"

namespace platform_linux::windows::wayland {

struct IdleWatch::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;  // the thread got as far as it could: connected and watching, or not
  bool watching = false;
  bool idle = false;
  bool heard = false;  // a first notification arrived
  double last_ms = 0;  // the last input instant known
  bool stop = false;
  // The compositor could not be reached, or its connection ended while watching: a later question
  // starts a new watch (a compositor that answered without an idle protocol is not asked again).
  bool lost = false;
  // The first question's moment, less a millisecond: the first idle notice can tell of no input
  // later than that, and the caller read its clock just before asking.
  double first_asked_ms = 0;
};

namespace {

// Connecting, and then the globals' arrival, each within this.
constexpr int kConnectMs = 2000;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Globals {
  wl_seat* seat = nullptr;
  org_kde_kwin_idle* kde = nullptr;
  ext_idle_notifier_v1* ext = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals->seat == nullptr)
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0 && globals->kde == nullptr)
    globals->kde = static_cast<org_kde_kwin_idle*>(
        wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
  else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0 &&
           globals->ext == nullptr)
    globals->ext = static_cast<ext_idle_notifier_v1*>(
        wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

void went_idle(IdleWatch::State* state) {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->idle = true;
  double last = wall_ms() - IdleWatch::kIdleAfterMs;
  state->last_ms = state->heard ? last : std::min(last, state->first_asked_ms);
  state->heard = true;
  state->changed.notify_all();
}
void resumed(IdleWatch::State* state) {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->idle = false;
  state->heard = true;
  state->last_ms = wall_ms();
  state->changed.notify_all();
}

void kde_idle(void* data, org_kde_kwin_idle_timeout*) {
  went_idle(static_cast<IdleWatch::State*>(data));
}
void kde_resumed(void* data, org_kde_kwin_idle_timeout*) {
  resumed(static_cast<IdleWatch::State*>(data));
}
const org_kde_kwin_idle_timeout_listener kKdeTimeout = {kde_idle, kde_resumed};
void ext_idled(void* data, ext_idle_notification_v1*) {
  went_idle(static_cast<IdleWatch::State*>(data));
}
void ext_resumed(void* data, ext_idle_notification_v1*) {
  resumed(static_cast<IdleWatch::State*>(data));
}
const ext_idle_notification_v1_listener kExtNotification = {ext_idled, ext_resumed};

}  // namespace

void IdleWatch::run() {
  State* state = state_.get();
  auto finish_start = [&](bool watching, bool lost) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->started = true;
    state->watching = watching;
    state->lost = lost;
    state->changed.notify_all();
  };
  Display connection(kConnectMs);
  wl_display* display = connection.get();
  if (display == nullptr) {
    finish_start(false, true);
    return;
  }
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &globals);
  // The globals arrive before the answer to a sync; bounded like every other wait.
  wl_callback* sync = wl_display_sync(display);
  bool synced = false;
  const wl_callback_listener done = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(sync, &done, &synced);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectMs);
  while (!synced && std::chrono::steady_clock::now() < deadline)
    if (!pump(display, wake_[0], 100)) break;
  wl_callback_destroy(sync);

  org_kde_kwin_idle_timeout* kde_timeout = nullptr;
  ext_idle_notification_v1* ext_notification = nullptr;
  if (synced && globals.seat != nullptr && globals.ext != nullptr) {
    ext_notification =
        ext_idle_notifier_v1_get_idle_notification(globals.ext, kIdleAfterMs, globals.seat);
    ext_idle_notification_v1_add_listener(ext_notification, &kExtNotification, state);
  } else if (synced && globals.seat != nullptr && globals.kde != nullptr) {
    kde_timeout = org_kde_kwin_idle_get_idle_timeout(globals.kde, globals.seat, kIdleAfterMs);
    org_kde_kwin_idle_timeout_add_listener(kde_timeout, &kKdeTimeout, state);
  }
  bool watching = kde_timeout != nullptr || ext_notification != nullptr;
  if (watching) wl_display_flush(display);
  finish_start(watching, false);
  bool ended = false;
  while (watching) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->stop) break;
    }
    if (!pump(display, wake_[0], 1000)) {
      ended = true;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->watching = false;
    // Woken to stop is no connection ended.
    state->lost = ended && !state->stop;
    state->changed.notify_all();
  }
  if (kde_timeout != nullptr) org_kde_kwin_idle_timeout_release(kde_timeout);
  if (ext_notification != nullptr) ext_idle_notification_v1_destroy(ext_notification);
  if (globals.kde != nullptr) org_kde_kwin_idle_destroy(globals.kde);
  if (globals.ext != nullptr) ext_idle_notifier_v1_destroy(globals.ext);
  if (globals.seat != nullptr) wl_seat_destroy(globals.seat);
  wl_registry_destroy(registry);
}

std::optional<double> IdleWatch::last_input_ms() {
  if (state_) {
    bool lost = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      lost = state_->started && !state_->watching && state_->lost;
    }
    // What the last watch knew is of a connection that is gone: nothing of it is answered. Its
    // thread has ended (or is ending) on its own.
    if (lost) {
      thread_.join();
      state_.reset();
      waited_ = false;
    }
  }
  if (!state_) {
    if (wake_[0] < 0) {
      if (pipe(wake_) != 0) return std::nullopt;
      fcntl(wake_[0], F_SETFD, FD_CLOEXEC);
      fcntl(wake_[1], F_SETFD, FD_CLOEXEC);
    }
    state_ = std::make_shared<State>();
    state_->first_asked_ms = wall_ms() - 1;
    thread_ = std::thread([this] { run(); });
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The first notification comes kIdleAfterMs after the watch began without input, or at once
  // with input: a bounded wait, once. Later questions take what is known; steady input or a
  // silent compositor sends nothing more to wait for.
  if (!waited_) {
    waited_ = true;
    state_->changed.wait_for(lock, std::chrono::milliseconds(kIdleAfterMs + 2000), [&] {
      return state_->started && (!state_->watching || state_->heard);
    });
  }
  if (!state_->watching) return std::nullopt;
  // Nothing heard yet: input has gone on since the watch began.
  if (!state_->heard) return wall_ms();
  // While not idle, input came within the last kIdleAfterMs: it counts as input of now.
  return state_->idle ? state_->last_ms : wall_ms();
}

IdleWatch::~IdleWatch() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  char byte = 1;
  ssize_t written = write(wake_[1], &byte, 1);
  (void)written;
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
}

}  // namespace platform_linux::windows::wayland
