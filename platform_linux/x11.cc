#include "platform_linux/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform_linux/x11_property.h"

namespace platform_linux::x11 {
namespace {

int ignore_error(Display*, XErrorEvent*) {
  return 0;
}
int ignore_io_error(Display*) {
  return 0;
}
// Called instead of exit() when the server goes away mid-call or the connection is killed; the
// connection is then dead, its calls fail, and the question is asked again on a new one.
void mark_lost(Display*, void* lost) {
  *static_cast<bool*>(lost) = true;
}

// Frees what XGetWindowProperty and XQueryTree hand out.
struct XFreeDeleter {
  void operator()(void* data) const {
    if (data != nullptr) XFree(data);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// What is read of a window's properties: more is refused as a whole (x11_property.h).
constexpr unsigned long kMaxClients = 4096;      // windows in _NET_CLIENT_LIST
constexpr unsigned long kMaxTitleBytes = 16384;  // a title, in bytes of UTF-8 or Latin-1

std::vector<unsigned long> cardinal_property(Display* display, Window window, Atom property,
                                             Atom type, unsigned long max_items) {
  return read_items(display, window, property, type, max_items)
      .value_or(std::vector<unsigned long>());
}

// _NET_WM_NAME, else WM_NAME; "" when neither can be read within the bound.
std::string title_of(Display* display, Window window) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (std::optional<std::string> title =
          read_bytes(display, window, net_wm_name, utf8, kMaxTitleBytes))
    return *title;
  return read_bytes(display, window, XA_WM_NAME, XA_STRING, kMaxTitleBytes).value_or("");
}

std::vector<Window> children_of(Display* display, Window window, Window* parent_out = nullptr) {
  Window root = 0;
  Window parent = 0;
  Window* raw = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &raw, &count) == 0) return {};
  XPtr<Window> kids(raw);
  if (parent_out != nullptr) *parent_out = parent;
  return kids != nullptr ? std::vector<Window>(kids.get(), kids.get() + count)
                         : std::vector<Window>();
}

// The process of the X client that created `window`, as the server knows it (X-Resource's client
// ids; the server has it from the socket, the client cannot choose it); -1 when the server does
// not know it (a client over TCP, say).
long creator_pid(Display* display, Window window) {
  XResClientIdSpec spec = {window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return -1;
  long pid = -1;
  for (long i = 0; i < count; ++i) {
    if (values[i].spec.mask == XRES_CLIENT_ID_PID_MASK) pid = XResGetClientPid(&values[i]);
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

// `owners`: whether the server answers which process created a window; without it no window
// has a process (and so none matches).
TopLevel describe(Display* display, Window client, Window frame, bool owners) {
  TopLevel top;
  top.window = client;
  // _NET_WM_PID is whatever the window's creator (or any other client) wrote: never the proof.
  if (owners) top.pid = creator_pid(display, client);
  top.title = title_of(display, client);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, client, &attributes) != 0) {
    Window child = 0;
    int x = 0;
    int y = 0;
    XTranslateCoordinates(display, client, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    top.client = {x, y, attributes.width, attributes.height};
    top.mapped = attributes.map_state == IsViewable;
  }
  top.frame = top.client;
  XWindowAttributes outer;
  if (frame != client && XGetWindowAttributes(display, frame, &outer) != 0)
    top.frame = {outer.x, outer.y, outer.width + 2 * outer.border_width,
                 outer.height + 2 * outer.border_width};
  return top;
}

// The client window at or below `window` that carries WM_STATE, a few levels deep at most.
Window client_below(Display* display, Window window, Atom wm_state, int depth) {
  if (has_property(display, window, wm_state)) return window;
  if (depth >= 3) return 0;
  for (Window child : children_of(display, window)) {
    Window found = client_below(display, child, wm_state, depth + 1);
    if (found != 0) return found;
  }
  return 0;
}

long distance(const Rect& a, const Rect& b) {
  return std::labs(static_cast<long>(a.x) - b.x) + std::labs(static_cast<long>(a.y) - b.y) +
         std::labs(static_cast<long>(a.width) - b.width) +
         std::labs(static_cast<long>(a.height) - b.height);
}

// Whether a window manager runs: the root's _NET_SUPPORTING_WM_CHECK names a window whose own
// _NET_SUPPORTING_WM_CHECK names itself. A client that only wrote the root's property (or a
// window manager that has gone) fails it.
bool window_manager_live(Display* display, Window root) {
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  std::optional<std::vector<unsigned long>> named = read_items(display, root, check, XA_WINDOW, 1);
  if (!named || named->size() != 1) return false;
  std::optional<std::vector<unsigned long>> itself =
      read_items(display, (*named)[0], check, XA_WINDOW, 1);
  return itself && *itself == *named;
}

std::vector<TopLevel> toplevels_on(Display* display, bool owners) {
  std::vector<TopLevel> windows;
  Window root = DefaultRootWindow(display);
  Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  // Any client may write the root's _NET_CLIENT_LIST: it is taken only from a live window
  // manager (and even then each window's process is the server's word, not the list's).
  std::vector<unsigned long> clients;
  if (window_manager_live(display, root))
    clients = cardinal_property(display, root, client_list, XA_WINDOW, kMaxClients);
  if (!clients.empty()) {
    for (unsigned long client : clients) {
      // The frame is the client's ancestor just below the root.
      Window frame = client;
      for (int hops = 0; hops < 8; ++hops) {
        Window parent = 0;
        children_of(display, frame, &parent);
        if (parent == 0 || parent == root) break;
        frame = parent;
      }
      windows.push_back(describe(display, client, frame, owners));
    }
  } else {
    Atom wm_state = XInternAtom(display, "WM_STATE", False);
    Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    for (Window top : children_of(display, root)) {
      Window client = client_below(display, top, wm_state, 0);
      // Without a window manager nobody sets WM_STATE: the application's own window is the
      // root's child, and it names its process.
      if (client == 0 && has_property(display, top, net_wm_pid)) client = top;
      if (client != 0) windows.push_back(describe(display, client, top, owners));
    }
  }
  XSync(display, False);
  return windows;
}

}  // namespace

std::optional<unsigned long> match_toplevel(const std::vector<TopLevel>& windows,
                                            const FrameQuery& query) {
  std::optional<unsigned long> best;
  long best_score = LONG_MIN;
  for (const TopLevel& window : windows) {
    if (window.pid != query.pid) continue;
    if (!window.mapped && window.client.width == 10 && window.client.height == 10) continue;
    long gap =
        std::min(distance(window.client, query.extents), distance(window.frame, query.extents));
    bool same_title = window.title == query.title;
    if (!same_title && gap > 64) continue;
    long score = (same_title ? 10000 : 0) + (window.mapped ? 1000 : 0) - std::min(gap, 999L);
    if (score > best_score) {
      best_score = score;
      best = window.window;
    }
  }
  return best;
}

namespace {

double wall_now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The server time stamp of the next property change on `window` (already queued by XSync).
std::optional<uint32_t> next_stamp(Display* display, Window window) {
  XEvent event;
  if (XCheckTypedWindowEvent(display, window, PropertyNotify, &event) == 0) return std::nullopt;
  return static_cast<uint32_t>(event.xproperty.time);
}

// Reads and drops what the server sent that no question awaits (stamps of an earlier question
// that ended early, MappingNotify, which every client gets), so the queue never grows.
void drop_queued(Display* display) {
  while (XEventsQueued(display, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
}

// `stamp` is a window of our own whose property changes we hear of: each is answered with the
// server's time.
std::optional<InputReading> input_on(Display* display, Window stamp) {
  XPtr<XScreenSaverInfo> info(XScreenSaverAllocInfo());
  if (info == nullptr) return std::nullopt;
  Window root = DefaultRootWindow(display);
  const unsigned char nothing = 0;
  auto touch = [&] {
    XChangeProperty(display, stamp, XA_WM_NAME, XA_STRING, 8, PropModeAppend, &nothing, 0);
  };
  // The first stamp goes out in one flush with the idle question, so the server reads its clock
  // for the two within microseconds; the second comes after the answer. When they agree the idle
  // time belongs to that very millisecond. When the server's clock turned in between, ask again;
  // after five turns take the first stamp, at most a millisecond off.
  std::optional<InputReading> nearly;
  for (int attempt = 0; attempt < 5; ++attempt) {
    InputReading reading;
    reading.wall_ms = wall_now_ms();
    touch();
    if (XScreenSaverQueryInfo(display, root, info.get()) == 0) return std::nullopt;
    reading.answered_ms = wall_now_ms();
    touch();
    XSync(display, False);
    std::optional<uint32_t> before = next_stamp(display, stamp);
    std::optional<uint32_t> after = next_stamp(display, stamp);
    if (!before || !after) return std::nullopt;
    reading.idle_ms = static_cast<uint32_t>(info->idle);
    reading.server_ms = *before;
    if (*before == *after) return reading;
    nearly = reading;
  }
  return nearly;
}

}  // namespace

struct Server::Link {
  Link() {
    // Both handlers are process-wide; axline has no other Xlib user.
    XSetErrorHandler(ignore_error);
    XSetIOErrorHandler(ignore_io_error);
    display = XOpenDisplay(nullptr);
    if (display != nullptr) XSetIOErrorExitHandler(display, mark_lost, &lost);
  }
  ~Link() {
    if (display != nullptr) XCloseDisplay(display);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Display* display = nullptr;
  bool lost = false;  // set by Xlib, through mark_lost
  // The idle question's: whether the server has the screen-saver extension (asked once), and
  // the window whose property changes carry the server's time (made at the first question).
  std::optional<bool> screensaver;
  Window stamp = 0;
  // Whether the server says which process created a window (X-Resource 1.2), asked once.
  std::optional<bool> owners;
};

Server::Server() = default;
Server::~Server() = default;

Server& Server::get() {
  static Server server;
  return server;
}

Server::Link* Server::link() {
  if (link_ == nullptr || link_->display == nullptr || link_->lost)
    link_ = std::make_unique<Link>();
  return link_->display != nullptr ? link_.get() : nullptr;
}

std::vector<TopLevel> Server::list_toplevels() {
  // A connection found lost on the way is opened again once, and the whole list read afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Link* open = link();
    if (open == nullptr) return {};
    drop_queued(open->display);
    if (!open->owners) {
      int event_base = 0;
      int error_base = 0;
      int major = 0;
      int minor = 0;
      bool present = XResQueryExtension(open->display, &event_base, &error_base) != 0 &&
                     XResQueryVersion(open->display, &major, &minor) != 0 &&
                     (major > 1 || (major == 1 && minor >= 2));
      if (open->lost) continue;
      open->owners = present;
    }
    std::vector<TopLevel> windows = toplevels_on(open->display, *open->owners);
    if (!open->lost) return windows;
  }
  return {};
}

std::optional<InputReading> Server::read_input() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Link* open = link();
    if (open == nullptr) return std::nullopt;
    Display* display = open->display;
    if (!open->screensaver) {
      int event_base = 0;
      int error_base = 0;
      bool present = XScreenSaverQueryExtension(display, &event_base, &error_base) != 0;
      if (open->lost) continue;
      open->screensaver = present;
    }
    if (!*open->screensaver) return std::nullopt;
    if (open->stamp == 0) {
      open->stamp =
          XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
      XSelectInput(display, open->stamp, PropertyChangeMask);
    }
    drop_queued(display);
    std::optional<InputReading> reading = input_on(display, open->stamp);
    if (!open->lost) return reading;
  }
  return std::nullopt;
}

std::vector<TopLevel> list_toplevels() {
  return Server::get().list_toplevels();
}

std::optional<InputReading> read_input() {
  return Server::get().read_input();
}

double InputClock::last_input_ms(const InputReading& reading) {
  // The server's stamp counts whole milliseconds: its clock read anywhere in the millisecond
  // after it. The wall clock just before the question, less that millisecond, stands for the
  // stamp, so no instant is put later than it happened (an input just before a request would
  // otherwise land after that request's clock reading).
  auto server_on_wall = [&](const Anchor& anchor) {
    return anchor.wall_ms +
           static_cast<double>(static_cast<uint32_t>(reading.server_ms - anchor.server_ms));
  };
  if (!anchor_ || std::fabs(server_on_wall(*anchor_) - reading.wall_ms) > kMaxDriftMs)
    anchor_ = Anchor{reading.server_ms, reading.wall_ms - 1.0};
  return server_on_wall(*anchor_) - static_cast<double>(reading.idle_ms);
}

}  // namespace platform_linux::x11
