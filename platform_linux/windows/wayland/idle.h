// The idle time of a Wayland session: the compositor's idle notifications (ext-idle-notify-v1
// where offered, as by KWin, else KDE's older org_kde_kwin_idle, which sway 1.7 offers), watched on
// a connection of our own by a thread that notes when each notification arrived.
//
// The protocols say only "idle for T ms now" and "input again": the last input before the watch
// began is not told, so the first instant known is the moment the watch first went idle, less T.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform_linux::windows::wayland {

class IdleWatch {
 public:
  // How long without input makes the compositor say "idle".
  static constexpr int kIdleAfterMs = 100;

  IdleWatch() = default;
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // The last input instant in ms on the wall clock; absent when the compositor offers no idle
  // notification (or there is none, or its connection ended). Starts the watch on the first call,
  // and again on a call after the compositor could not be reached or its connection ended, and
  // waits, bounded, for the new watch's first notification.
  std::optional<double> last_input_ms();

  struct State;

 private:
  void run();

  std::shared_ptr<State> state_;
  std::thread thread_;
  bool waited_ = false;  // the first question waited for the first notification
  int wake_[2] = {-1, -1};
};

}  // namespace platform_linux::windows::wayland
