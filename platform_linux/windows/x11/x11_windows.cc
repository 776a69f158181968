// The X11 window system: platform_linux/x11.h's windows and idle time behind the interface.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform_linux/windows/windows.h"
#include "platform_linux/windows/x11/x11_windows.h"
#include "platform_linux/x11.h"

namespace platform_linux::windows {
namespace {

class X11System final : public WindowSystem {
 public:
  std::optional<std::vector<Window>> list(Deadline deadline) override {
    return x11_windows(deadline);
  }

  std::optional<double> last_input_ms() override {
    // One call timeout for all the readings of one question: a server held by another client's
    // grab answers nothing, and the idle time is then unknown.
    const x11::Deadline deadline = x11::call_deadline();
    std::optional<x11::InputReading> reading = x11::read_input(deadline);
    if (!reading) return std::nullopt;
    if (!clock_.anchored()) {
      // The offset between the clocks is taken once: from the quickest of three readings, so it
      // is not off by a moment the process or the server was kept waiting.
      x11::InputReading quickest = *reading;
      for (int more = 0; more < 2; ++more) {
        std::optional<x11::InputReading> again = x11::read_input(deadline);
        if (!again) break;
        if (again->answered_ms - again->wall_ms < quickest.answered_ms - quickest.wall_ms)
          quickest = *again;
        reading = again;
      }
      clock_.last_input_ms(quickest);
    }
    return clock_.last_input_ms(*reading);
  }

  bool has_surface_relative_windows() const override { return false; }

 private:
  x11::InputClock clock_;
};

}  // namespace

std::optional<std::vector<Window>> x11_windows(Deadline deadline) {
  std::optional<std::vector<x11::TopLevel>> toplevels = x11::list_toplevels(deadline);
  if (!toplevels) return std::nullopt;
  std::vector<Window> windows;
  for (const x11::TopLevel& toplevel : *toplevels) {
    Window window;
    window.number = toplevel.window;
    window.pid = static_cast<pid_t>(toplevel.pid);
    window.title = toplevel.title;
    window.bounds = toplevel.client;
    window.frame = toplevel.frame;
    window.mapped = toplevel.mapped;
    window.frame_extents = toplevel.frame_extents;
    windows.push_back(std::move(window));
  }
  return windows;
}

std::optional<std::vector<Window>> x11_popups(Deadline deadline) {
  std::optional<std::vector<x11::Popup>> popups = x11::list_popups(deadline);
  if (!popups) return std::nullopt;
  std::vector<Window> windows;
  for (const x11::Popup& popup : *popups) {
    Window window;
    window.number = popup.window;
    window.pid = static_cast<pid_t>(popup.pid);
    window.bounds = popup.bounds;
    window.frame = popup.bounds;
    window.mapped = true;
    windows.push_back(std::move(window));
  }
  return windows;
}

std::optional<unsigned long> match_windows(const std::vector<Window>& windows,
                                           const FrameQuery& query) {
  std::vector<x11::TopLevel> toplevels;
  for (const Window& window : windows) {
    x11::TopLevel toplevel;
    toplevel.window = window.number;
    toplevel.pid = window.pid;
    toplevel.title = window.title;
    // A native Wayland window's toolkit reports extents from its surface: its frame lies at
    // 0,0 there, with the surface's size.
    Rect at =
        window.surface ? Rect{0, 0, window.surface->width, window.surface->height} : window.bounds;
    toplevel.client = at;
    toplevel.frame = window.surface ? at : window.frame;
    toplevel.mapped = window.mapped;
    toplevels.push_back(std::move(toplevel));
  }
  x11::FrameQuery x11_query;
  x11_query.pid = query.pid;
  x11_query.title = query.title;
  x11_query.extents = query.extents;
  return x11::match_toplevel(toplevels, x11_query);
}

std::unique_ptr<WindowSystem> make_x11() {
  return std::make_unique<X11System>();
}

}  // namespace platform_linux::windows
