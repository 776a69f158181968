/*
 * Asks the compositor for its windows in up to three round trips under one deadline: the first
 * finds and binds the window management global, the second collects the announced ids and uuids,
 * the third collects what each window's own proxy tells. The listener callbacks run inside those
 * round trips and write into one State, which plasma_windows turns into a Listing once the last
 * trip is answered. A listing is whole or absent: a missed round trip or too many windows leaves
 * it kUnanswered. merge then joins such a list with the X server's, using same_caption to
 * recognise windows that both report.
 */
#include "platform_linux/windows/kwin/plasma.h"

#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "plasma-window-management-client-protocol.h"
#include "platform_linux/windows/native.h"
#include "platform_linux/windows/wayland/display.h"

namespace platform_linux::windows::kwin {
namespace {

// The version whose events we read: window_with_uuid came in 13, geometry in 6.
constexpr uint32_t kNewestVersion = 16;
// An older global is passed over in on_global, so a compositor offering only that reads as
// kRefused, like one that offers none.
constexpr uint32_t kOldestVersion = 6;
// Connecting takes at most this, and never past the listing's deadline.
constexpr int kConnectMs = 2000;
// Larger than any screen: a geometry beyond this is no window's.
constexpr uint32_t kMaxExtent = 1u << 16;

// One window being told, with its proxy.
struct Told {
  PlasmaWindow window;
  // Released at the end of plasma_windows, not by a destructor here.
  org_kde_plasma_window* proxy = nullptr;
};

// What the callbacks share, passed to them as the user data pointer. It lives on the stack of
// plasma_windows, so no event may be dispatched after that returns.
struct State {
  org_kde_plasma_window_management* management = nullptr;
  uint32_t version = 0;
  std::vector<std::pair<uint32_t, std::string>> announced;  // id, uuid
  // Set once a window beyond kMaxWindows is announced; the listing is then given up rather than
  // cut short.
  bool overflowed = false;
  // Held by pointer because each window listener keeps the address of its Told, which must not
  // move when this vector grows.
  std::vector<std::unique_ptr<Told>> told;
};

// Copies at most `bound` bytes of a C string; null gives an empty one. Looking one byte past the
// bound is enough to tell too long from just fitting: with a bound of 64, 64 bytes are kept and 65
// give an empty string.
std::string text_of(const char* text, std::size_t bound) {
  if (text == nullptr) return std::string();
  std::size_t length = strnlen(text, bound + 1);
  // Too long to be a title: no title rather than a cut one.
  return length > bound ? std::string() : std::string(text, length);
}

// Binds the first suitable global and ignores later ones. The version is the lower of the two
// sides': an offer of 20 is bound at 16, one of 9 at 9, and one of 5 not at all.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  auto* state = static_cast<State*>(data);
  if (interface == nullptr || state->management != nullptr ||
      std::strcmp(interface, org_kde_plasma_window_management_interface.name) != 0 ||
      version < kOldestVersion)
    return;
  state->version = std::min(version, kNewestVersion);
  state->management = static_cast<org_kde_plasma_window_management*>(wl_registry_bind(
      registry, name, &org_kde_plasma_window_management_interface, state->version));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

// Records a window for the later question. It runs within event dispatch, so it only stores; the
// proxies are made after the round trip.
void announce(State* state, uint32_t id, const char* uuid) {
  if (state->announced.size() >= kMaxWindows) {
    state->overflowed = true;
    return;
  }
  state->announced.emplace_back(id, text_of(uuid, kMaxUuidBytes));
}

// The entries are matched to events by position, so their order must stay that of the protocol.
// Events we have no use for still need an empty function, since libwayland cannot dispatch to a
// null one.
const org_kde_plasma_window_management_listener kManagement = {
    [](void*, org_kde_plasma_window_management*, uint32_t) {},
    // Windows before version 13 come by id alone; from 13 on each also comes with its uuid, which
    // is what is asked by then.
    [](void* data, org_kde_plasma_window_management*, uint32_t id) {
      auto* state = static_cast<State*>(data);
      if (state->version < ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION)
        announce(state, id, nullptr);
    },
    [](void*, org_kde_plasma_window_management*, wl_array*) {},
    [](void*, org_kde_plasma_window_management*, const char*) {},
    [](void* data, org_kde_plasma_window_management*, uint32_t id, const char* uuid) {
      announce(static_cast<State*>(data), id, uuid);
    },
};

Told* told_of(void* data) {
  return static_cast<Told*>(data);
}

// Positional like kManagement. Each event overwrites what an earlier one said, so the last value
// before the round trip ends is the one listed.
const org_kde_plasma_window_listener kWindow = {
    [](void* data, org_kde_plasma_window*, const char* title) {
      told_of(data)->window.title = text_of(title, kMaxTitleBytes);
    },
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, uint32_t) {},
    [](void*, org_kde_plasma_window*, int32_t) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    // Gone while being asked: no window.
    [](void* data, org_kde_plasma_window*) {
      // Clearing both flags is enough: merge drops an entry lacking either, and the proxy is still
      // destroyed with the others.
      told_of(data)->window.has_pid = false;
      told_of(data)->window.has_geometry = false;
    },
    [](void*, org_kde_plasma_window*) {},
    [](void*, org_kde_plasma_window*, org_kde_plasma_window*) {},
    [](void* data, org_kde_plasma_window*, int32_t x, int32_t y, uint32_t width, uint32_t height) {
      PlasmaWindow& window = told_of(data)->window;
      // Checked while still unsigned, so a huge value cannot turn negative in the cast below. A
      // width of 65536 passes, 65537 does not, and a refused size is stored as 0 by 0.
      window.has_geometry = width > 0 && height > 0 && width <= kMaxExtent && height <= kMaxExtent;
      window.geometry = {x, y, static_cast<int32_t>(window.has_geometry ? width : 0),
                         static_cast<int32_t>(window.has_geometry ? height : 0)};
    },
    [](void*, org_kde_plasma_window*) {},
    [](void* data, org_kde_plasma_window*, uint32_t pid) {
      PlasmaWindow& window = told_of(data)->window;
      // The protocol's pid is unsigned while pid_t is signed: 0 and anything above 2147483647
      // count as no pid.
      window.has_pid = pid > 0 && pid <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
      window.pid = window.has_pid ? static_cast<pid_t>(pid) : -1;
    },
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
};

}  // namespace

// Compares the prefix first, then reads what is left as KWin's suffix. For the title "Notes", the
// caption "Notes <2>" with its mark leaves seven bytes: two to open, one digit, four to close.
bool same_caption(std::string_view caption, std::string_view title) {
  if (caption.substr(0, title.size()) != title) return false;
  std::string_view rest = caption.substr(title.size());
  if (rest.empty()) return true;
  // KWin tells windows of one title apart as "TITLE <2>" and so on, with a left-to-right mark.
  constexpr std::string_view kOpen = " <";
  constexpr std::string_view kClose = ">\u200e";
  // Strictly longer than both ends together, so at least one character lies between them and
  // number[0] below exists.
  if (rest.size() <= kOpen.size() + kClose.size() || rest.substr(0, kOpen.size()) != kOpen ||
      rest.substr(rest.size() - kClose.size()) != kClose)
    return false;
  std::string_view number = rest.substr(kOpen.size(), rest.size() - kOpen.size() - kClose.size());
  // Digits only, with no leading zero and at most nine of them: "2" and "15" pass, "02" and "x" do
  // not.
  return number.size() <= 9 && number[0] != '0' &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Listing plasma_windows(Deadline deadline) {
  Listing listing;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Returning early leaves the default kUnanswered, as do the failures below.
  if (left.count() <= 0) return listing;
  wayland::Display display(static_cast<int>(std::min<long long>(left.count(), kConnectMs)));
  if (!display) return listing;
  State state;
  wl_registry* registry = wl_display_get_registry(display.get());
  if (registry == nullptr) return listing;
  wl_registry_add_listener(registry, &kRegistry, &state);
  // The registry's globals arrive during this wait, so state.management is settled only after it.
  bool answered = wayland::roundtrip(display.get(), deadline);
  if (answered && state.management != nullptr) {
    // Must be in place before the next round trip, or the announcements would be dispatched with
    // no listener and lost.
    org_kde_plasma_window_management_add_listener(state.management, &kManagement, &state);
    // The windows are announced on binding; then each is asked for what it is.
    answered = wayland::roundtrip(display.get(), deadline) && !state.overflowed;
    if (answered) {
      std::set<uint32_t> ids;
      for (const auto& [id, uuid] : state.announced) {
        // An id announced twice is asked once, under the uuid that came first.
        if (!ids.insert(id).second) continue;
        auto told = std::make_unique<Told>();
        told->window.id = id;
        told->window.uuid = uuid;
        bool by_uuid =
            state.version >= ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION;
        // A uuid that was missing or over kMaxUuidBytes was stored as empty; there is nothing to
        // ask by, so the window is left out.
        if (by_uuid && uuid.empty()) continue;
        told->proxy = by_uuid ? org_kde_plasma_window_management_get_window_by_uuid(
                                    state.management, uuid.c_str())
                              : org_kde_plasma_window_management_get_window(state.management, id);
        if (told->proxy == nullptr) continue;
        // The listener gets the address of the Told itself, which stays the same when the pointer
        // moves into state.told on the next line.
        org_kde_plasma_window_add_listener(told->proxy, &kWindow, told.get());
        state.told.push_back(std::move(told));
      }
      // One wait serves all the windows: the requests go out together, and the compositor handles
      // them before it answers the round trip.
      answered = wayland::roundtrip(display.get(), deadline);
    }
    if (answered) {
      listing.access = Access::kListed;
      for (const auto& told : state.told) listing.windows.push_back(told->window);
    }
  } else if (answered) {
    // The registry was answered but held no usable global, which differs from silence: the caller
    // may try KWin's scripting instead.
    listing.access = Access::kRefused;
  }
  // Runs on failure too. The proxies go while the display is still open, the windows before the
  // management object they came from.
  for (const auto& told : state.told) {
    // The destroy request exists only from this version on; before it, just the client's side of
    // the proxy can be freed.
    if (state.version >= ORG_KDE_PLASMA_WINDOW_DESTROY_SINCE_VERSION)
      org_kde_plasma_window_destroy(told->proxy);
    else
      wl_proxy_destroy(reinterpret_cast<wl_proxy*>(told->proxy));
  }
  if (state.management != nullptr) org_kde_plasma_window_management_destroy(state.management);
  wl_registry_destroy(registry);
  return listing;
}

// Native windows come first in KWin's order, then the X server's. With an empty `x11`, the entries
// are judged only by their pid, geometry and id.
std::vector<Window> merge(const std::vector<PlasmaWindow>& plasma, std::vector<Window> x11) {
  std::set<unsigned long> x11_numbers;
  for (const Window& window : x11) x11_numbers.insert(window.number);
  auto same_rect = [](const Rect& a, const Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  // Title and rectangle must both match. Either X11 rectangle will do, since KWin's geometry may
  // equal the window's bounds or its frame.
  auto is_x11 = [&](const PlasmaWindow& told) {
    return std::any_of(x11.begin(), x11.end(), [&](const Window& window) {
      return same_caption(told.title, window.title) &&
             (same_rect(window.bounds, told.geometry) || same_rect(window.frame, told.geometry));
    });
  };
  std::vector<Window> windows;
  for (const PlasmaWindow& told : plasma) {
    // Id 0 counts as no number, which is why window_number for scripted windows never yields it.
    if (!told.has_pid || !told.has_geometry || told.id == 0) continue;
    if (x11_numbers.count(told.id) != 0 || is_x11(told)) continue;
    // KWin's geometry is the frame; the protocol gives no buffer rectangle.
    windows.push_back(native_window(told.id, told.pid, told.title, told.geometry, std::nullopt));
  }
  // Moved out only now, because is_x11 reads these titles and rectangles throughout the loop
  // above.
  for (Window& window : x11) windows.push_back(std::move(window));
  return windows;
}

}  // namespace platform_linux::windows::kwin
