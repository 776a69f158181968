#include "platform_linux/x11.h"

#include <xcb/res.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace platform_linux::x11 {
namespace {

// What is read of a window's properties: more is refused as a whole (x11_property.h).
constexpr uint32_t kMaxClients = 4096;      // windows in _NET_CLIENT_LIST
constexpr uint32_t kMaxTitleBytes = 16384;  // a title, in bytes of UTF-8 or Latin-1
// Windows below the root's children looked into for the client carrying WM_STATE, when there is
// no window manager's list; any client can make windows, and what lies beyond is not read. (The
// root's children themselves are all asked about, within the question's deadline.)
constexpr size_t kMaxTreeWindows = 8192;
// Windows asked about at once: their requests together stay far below what the socket's buffer
// holds, so sending never waits on a server that reads nothing (one under another's grab).
constexpr size_t kGroup = 64;

enum AtomIndex {
  kNetWmName,
  kUtf8String,
  kNetClientList,
  kSupportingWmCheck,
  kWmState,
  kNetWmPid,
  kGtkFrameExtents
};
constexpr const char* kAtomNames[] = {
    "_NET_WM_NAME", "UTF8_STRING", "_NET_CLIENT_LIST",  "_NET_SUPPORTING_WM_CHECK",
    "WM_STATE",     "_NET_WM_PID", "_GTK_FRAME_EXTENTS"};
constexpr size_t kAtoms = sizeof(kAtomNames) / sizeof(kAtomNames[0]);

long distance(const Rect& a, const Rect& b) {
  return std::labs(static_cast<long>(a.x) - b.x) + std::labs(static_cast<long>(a.y) - b.y) +
         std::labs(static_cast<long>(a.width) - b.width) +
         std::labs(static_cast<long>(a.height) - b.height);
}

double wall_now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TopLevel toplevel_of(const WindowFacts& facts) {
  TopLevel top;
  top.window = facts.window;
  top.pid = facts.pid;
  top.title = facts.title;
  if (facts.answered) {
    top.client = {facts.x, facts.y, facts.geometry.width, facts.geometry.height};
    top.mapped = facts.map_state == XCB_MAP_STATE_VIEWABLE;
  }
  top.frame_extents = facts.frame_extents;
  top.frame = top.client;
  if (facts.frame) {
    const Geometry& outer = *facts.frame;
    top.frame = {outer.x, outer.y, outer.width + 2 * outer.border, outer.height + 2 * outer.border};
  }
  return top;
}

namespace {

std::optional<unsigned long> client_at(const Tree& tree, unsigned long window, int depth) {
  auto node = tree.find(window);
  if (node == tree.end()) return std::nullopt;
  if (node->second.wm_state) return window;
  if (depth >= kClientDepth) return std::nullopt;
  for (unsigned long child : node->second.children) {
    if (std::optional<unsigned long> found = client_at(tree, child, depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned long> client_below(const Tree& tree, unsigned long top) {
  return client_at(tree, top, 0);
}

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
    if (score > best_score || (score == best_score && window.window < *best)) {
      best_score = score;
      best = window.window;
    }
  }
  return best;
}

// A connection being opened. xcb_connect waits, without a bound, for the server's answer to the
// connection set-up, which a server under another client's grab gives only once the grab ends;
// so it runs on a thread of its own, and a question waits for it only until its deadline. The
// thread touches nothing but this state; a later question takes the connection once it is open.
struct Server::Opening {
  std::mutex mutex;
  std::condition_variable opened;
  bool done = false;
  bool abandoned = false;  // the server went first: the thread disconnects what it opened
  xcb_connection_t* connection = nullptr;
  int screen = 0;
};

struct Server::Link {
  Link(xcb_connection_t* open, int screen_number) : connection(open), screen(screen_number) {}
  ~Link() { xcb_disconnect(connection); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  xcb_connection_t* connection;
  int screen;
  // Set up at the first question on the connection: the root, the atoms, which extensions the
  // server has, and the window whose property changes carry the server's time.
  bool ready = false;
  xcb_window_t root = 0;
  xcb_atom_t atoms[kAtoms] = {};
  bool screensaver = false;
  bool owners = false;  // the server says which process created a window (X-Resource 1.2)
  xcb_window_t stamp = 0;
  bool broken = false;  // a question ran out of time on it: nobody knows what is on its way
};

namespace {

// The root, the atoms and the extensions of a new connection, all asked at once.
bool set_up(Waiter& waiter, xcb_connection_t* connection, int screen_number, xcb_window_t* root,
            xcb_atom_t* atoms, bool* screensaver, bool* owners) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  if (setup == nullptr) return false;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0 || screens.data == nullptr) return false;
  *root = screens.data->root;
  xcb_intern_atom_cookie_t cookies[kAtoms];
  for (size_t i = 0; i < kAtoms; ++i) {
    cookies[i] = xcb_intern_atom(
        connection, 0, static_cast<uint16_t>(std::char_traits<char>::length(kAtomNames[i])),
        kAtomNames[i]);
  }
  // xcb asks which extensions there are when an extension's request is first made, and waits for
  // the answer without a bound: ask now, and wait for the answers here. A request answered after
  // them says they are in.
  xcb_prefetch_extension_data(connection, &xcb_res_id);
  xcb_prefetch_extension_data(connection, &xcb_screensaver_id);
  xcb_get_input_focus_cookie_t sync = xcb_get_input_focus(connection);
  // Every cookie is waited for (or, once the waiter is spent, discarded) before deciding, so
  // that no reply is left for xcb to keep.
  bool all_atoms = true;
  for (size_t i = 0; i < kAtoms; ++i) {
    auto atom = waiter.reply<xcb_intern_atom_reply_t>(cookies[i]);
    if (atom)
      atoms[i] = atom->atom;
    else
      all_atoms = false;
  }
  bool synced = waiter.reply<xcb_get_input_focus_reply_t>(sync) != nullptr;
  if (!all_atoms || !synced) return false;
  const xcb_query_extension_reply_t* saver =
      xcb_get_extension_data(connection, &xcb_screensaver_id);
  *screensaver = saver != nullptr && saver->present != 0;
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(connection, &xcb_res_id);
  *owners = false;
  if (res != nullptr && res->present != 0) {
    auto version =
        waiter.reply<xcb_res_query_version_reply_t>(xcb_res_query_version(connection, 1, 2));
    if (waiter.spent()) return false;
    *owners = version != nullptr && (version->server_major > 1 ||
                                     (version->server_major == 1 && version->server_minor >= 2));
  }
  return !waiter.spent();
}

// Drops what the server sent that no question awaits (MappingNotify, which every client gets,
// errors of requests that have no reply), so the queue never grows.
void drop_queued(xcb_connection_t* connection) {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
}

// Whether a window manager runs: the root's _NET_SUPPORTING_WM_CHECK names a window whose own
// _NET_SUPPORTING_WM_CHECK names itself. A client that only wrote the root's property (or a
// window manager that has gone) fails it.
bool window_manager_live(Waiter& waiter, xcb_window_t root, xcb_atom_t check) {
  std::optional<std::vector<uint32_t>> named = read_items(waiter, root, check, XCB_ATOM_WINDOW, 1);
  if (!named || named->size() != 1) return false;
  std::optional<std::vector<uint32_t>> itself =
      read_items(waiter, (*named)[0], check, XCB_ATOM_WINDOW, 1);
  return itself && *itself == *named;
}

// The children of each of `windows`, and the parent, asked together; a window that vanished has
// none.
struct Family {
  xcb_window_t parent = 0;
  std::vector<unsigned long> children;
};
std::vector<Family> families_of(Waiter& waiter, const std::vector<unsigned long>& windows) {
  std::vector<Family> families(windows.size());
  xcb_connection_t* connection = waiter.connection();
  for (size_t start = 0; start < windows.size() && !waiter.spent(); start += kGroup) {
    size_t end = std::min(windows.size(), start + kGroup);
    std::vector<xcb_query_tree_cookie_t> cookies;
    for (size_t i = start; i < end; ++i)
      cookies.push_back(xcb_query_tree(connection, static_cast<xcb_window_t>(windows[i])));
    for (size_t i = start; i < end; ++i) {
      auto tree = waiter.reply<xcb_query_tree_reply_t>(cookies[i - start]);
      if (!tree) continue;
      families[i].parent = tree->parent;
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      int count = xcb_query_tree_children_length(tree.get());
      families[i].children.assign(kids, kids + std::max(0, count));
    }
  }
  return families;
}

// Whether each of `windows` carries `property`, asked together.
std::vector<bool> carry(Waiter& waiter, const std::vector<unsigned long>& windows,
                        xcb_atom_t property) {
  std::vector<bool> present(windows.size(), false);
  xcb_connection_t* connection = waiter.connection();
  for (size_t start = 0; start < windows.size() && !waiter.spent(); start += kGroup) {
    size_t end = std::min(windows.size(), start + kGroup);
    std::vector<xcb_get_property_cookie_t> cookies;
    for (size_t i = start; i < end; ++i) {
      cookies.push_back(ask_property(connection, static_cast<xcb_window_t>(windows[i]), property,
                                     XCB_GET_PROPERTY_TYPE_ANY, 0));
    }
    for (size_t i = start; i < end; ++i)
      present[i] = present_in(waiter.reply<xcb_get_property_reply_t>(cookies[i - start]).get());
  }
  return present;
}

// Four cardinals (left, right, top, bottom), each within 32 signed bits; else nothing.
std::optional<Margins> margins_in(const xcb_get_property_reply_t* reply) {
  std::optional<std::vector<uint32_t>> items = items_in(reply, XCB_ATOM_CARDINAL, 4);
  if (!items || items->size() != 4) return std::nullopt;
  for (uint32_t item : *items)
    if (item > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  return Margins{static_cast<int32_t>((*items)[0]), static_cast<int32_t>((*items)[1]),
                 static_cast<int32_t>((*items)[2]), static_cast<int32_t>((*items)[3])};
}

// The process of the X client that created the window, from X-Resource's client ids (the server
// has it from the socket; the client cannot choose it); -1 when the server does not know it (a
// client over TCP, say).
long creator_pid(const xcb_res_query_client_ids_reply_t* reply) {
  if (reply == nullptr) return -1;
  long pid = -1;
  for (xcb_res_client_id_value_iterator_t value = xcb_res_query_client_ids_ids_iterator(
           const_cast<xcb_res_query_client_ids_reply_t*>(reply));
       value.rem > 0; xcb_res_client_id_value_next(&value)) {
    if (value.data->spec.mask == XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID &&
        xcb_res_client_id_value_value_length(value.data) == 1)
      pid = static_cast<long>(xcb_res_client_id_value_value(value.data)[0]);
  }
  return pid;
}

// The facts of each (client, frame) pair, asked a group at a time.
std::vector<WindowFacts> facts_of(Waiter& waiter,
                                  const std::vector<std::pair<unsigned long, unsigned long>>& pairs,
                                  xcb_window_t root, const xcb_atom_t* atoms, bool owners) {
  std::vector<WindowFacts> all;
  xcb_connection_t* connection = waiter.connection();
  struct Asked {
    xcb_res_query_client_ids_cookie_t owner;
    xcb_get_property_cookie_t net_name, name, frame_extents;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_translate_coordinates_cookie_t position;
    xcb_get_geometry_cookie_t geometry, frame;
  };
  for (size_t start = 0; start < pairs.size() && !waiter.spent(); start += kGroup) {
    size_t end = std::min(pairs.size(), start + kGroup);
    std::vector<Asked> asked;
    for (size_t i = start; i < end; ++i) {
      auto client = static_cast<xcb_window_t>(pairs[i].first);
      auto frame = static_cast<xcb_window_t>(pairs[i].second);
      Asked one{};
      if (owners) {
        // _NET_WM_PID is whatever the window's creator (or any other client) wrote: never the
        // proof.
        xcb_res_client_id_spec_t spec{client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        one.owner = xcb_res_query_client_ids(connection, 1, &spec);
      }
      one.net_name = ask_property(connection, client, atoms[kNetWmName], atoms[kUtf8String],
                                  units_for_bytes(kMaxTitleBytes));
      one.name = ask_property(connection, client, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                              units_for_bytes(kMaxTitleBytes));
      // Four cardinals: a longer property shows as such (bytes left after them) and is refused.
      one.frame_extents =
          ask_property(connection, client, atoms[kGtkFrameExtents], XCB_ATOM_CARDINAL, 4);
      one.attributes = xcb_get_window_attributes(connection, client);
      one.position = xcb_translate_coordinates(connection, client, root, 0, 0);
      one.geometry = xcb_get_geometry(connection, client);
      if (frame != client) one.frame = xcb_get_geometry(connection, frame);
      asked.push_back(one);
    }
    for (size_t i = start; i < end; ++i) {
      const Asked& one = asked[i - start];
      WindowFacts facts;
      facts.window = pairs[i].first;
      if (owners)
        facts.pid = creator_pid(waiter.reply<xcb_res_query_client_ids_reply_t>(one.owner).get());
      auto net_name = waiter.reply<xcb_get_property_reply_t>(one.net_name);
      auto name = waiter.reply<xcb_get_property_reply_t>(one.name);
      // _NET_WM_NAME, else WM_NAME; "" when neither can be read within the bound.
      if (std::optional<std::string> title =
              bytes_in(net_name.get(), atoms[kUtf8String], kMaxTitleBytes))
        facts.title = *title;
      else
        facts.title = bytes_in(name.get(), XCB_ATOM_STRING, kMaxTitleBytes).value_or("");
      facts.frame_extents =
          margins_in(waiter.reply<xcb_get_property_reply_t>(one.frame_extents).get());
      auto attributes = waiter.reply<xcb_get_window_attributes_reply_t>(one.attributes);
      auto position = waiter.reply<xcb_translate_coordinates_reply_t>(one.position);
      auto geometry = waiter.reply<xcb_get_geometry_reply_t>(one.geometry);
      if (attributes && position && geometry) {
        facts.answered = true;
        facts.map_state = attributes->map_state;
        facts.x = position->dst_x;
        facts.y = position->dst_y;
        facts.geometry = {geometry->x, geometry->y, geometry->width, geometry->height,
                          geometry->border_width};
      }
      if (pairs[i].second != pairs[i].first) {
        if (auto frame = waiter.reply<xcb_get_geometry_reply_t>(one.frame))
          facts.frame =
              Geometry{frame->x, frame->y, frame->width, frame->height, frame->border_width};
      }
      all.push_back(std::move(facts));
    }
  }
  return all;
}

std::optional<std::vector<TopLevel>> toplevels_on(Waiter& waiter, xcb_window_t root,
                                                  const xcb_atom_t* atoms, bool owners) {
  // (client, frame) pairs: the frame is the client's ancestor just below the root.
  std::vector<std::pair<unsigned long, unsigned long>> pairs;
  // Any client may write the root's _NET_CLIENT_LIST: it is taken only from a live window
  // manager (and even then each window's process is the server's word, not the list's).
  std::vector<uint32_t> clients;
  if (window_manager_live(waiter, root, atoms[kSupportingWmCheck]))
    clients = read_items(waiter, root, atoms[kNetClientList], XCB_ATOM_WINDOW, kMaxClients)
                  .value_or(std::vector<uint32_t>());
  if (waiter.spent()) return std::nullopt;
  if (!clients.empty()) {
    std::vector<unsigned long> frames(clients.begin(), clients.end());
    std::vector<bool> settled(frames.size(), false);
    for (int hops = 0; hops < 8; ++hops) {
      std::vector<unsigned long> asking;
      std::vector<size_t> which;
      for (size_t i = 0; i < frames.size(); ++i) {
        if (!settled[i]) {
          asking.push_back(frames[i]);
          which.push_back(i);
        }
      }
      if (asking.empty()) break;
      std::vector<Family> families = families_of(waiter, asking);
      for (size_t k = 0; k < which.size(); ++k) {
        xcb_window_t parent = families[k].parent;
        if (parent == 0 || parent == root)
          settled[which[k]] = true;
        else
          frames[which[k]] = parent;
      }
    }
    for (size_t i = 0; i < clients.size(); ++i) pairs.emplace_back(clients[i], frames[i]);
  } else {
    std::vector<Family> top = families_of(waiter, {root});
    std::vector<unsigned long> tops = top.empty() ? std::vector<unsigned long>() : top[0].children;
    // The tree below each child of the root, a level at a time: whether each window carries
    // WM_STATE, and the children of those that do not.
    Tree tree;
    std::vector<unsigned long> level = tops;
    size_t seen = 0;
    for (int depth = 0; depth <= kClientDepth && !level.empty(); ++depth) {
      std::vector<bool> marked = carry(waiter, level, atoms[kWmState]);
      std::vector<unsigned long> unmarked;
      for (size_t i = 0; i < level.size(); ++i) {
        tree[level[i]].wm_state = marked[i];
        if (!marked[i] && depth < kClientDepth) unmarked.push_back(level[i]);
      }
      std::vector<Family> families = families_of(waiter, unmarked);
      std::vector<unsigned long> next;
      for (size_t i = 0; i < unmarked.size(); ++i) {
        std::vector<unsigned long>& kids = families[i].children;
        if (seen + kids.size() > kMaxTreeWindows)
          kids.resize(kMaxTreeWindows - std::min(seen, kMaxTreeWindows));
        seen += kids.size();
        tree[unmarked[i]].children = kids;
        next.insert(next.end(), kids.begin(), kids.end());
      }
      level = std::move(next);
    }
    std::vector<bool> named = carry(waiter, tops, atoms[kNetWmPid]);
    for (size_t i = 0; i < tops.size(); ++i) {
      std::optional<unsigned long> client = client_below(tree, tops[i]);
      // Without a window manager nobody sets WM_STATE: the application's own window is the
      // root's child, and it names its process.
      if (!client && named[i]) client = tops[i];
      if (client) pairs.emplace_back(*client, tops[i]);
    }
  }
  if (waiter.spent()) return std::nullopt;
  std::vector<TopLevel> windows;
  for (const WindowFacts& facts : facts_of(waiter, pairs, root, atoms, owners))
    windows.push_back(toplevel_of(facts));
  if (waiter.spent()) return std::nullopt;
  return windows;
}

// The root's mapped override-redirect children with their owners and places: their attributes
// first, a group at a time, then only those that are shown are asked where they are.
std::optional<std::vector<Popup>> popups_on(Waiter& waiter, xcb_window_t root, bool owners) {
  std::vector<Family> top = families_of(waiter, {root});
  if (waiter.spent()) return std::nullopt;
  std::vector<unsigned long> children;
  if (!top.empty()) children = std::move(top[0].children);
  if (children.size() > kMaxTreeWindows) children.resize(kMaxTreeWindows);
  xcb_connection_t* connection = waiter.connection();
  std::vector<xcb_window_t> shown;
  for (size_t start = 0; start < children.size() && !waiter.spent(); start += kGroup) {
    size_t end = std::min(children.size(), start + kGroup);
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (size_t i = start; i < end; ++i)
      cookies.push_back(
          xcb_get_window_attributes(connection, static_cast<xcb_window_t>(children[i])));
    for (size_t i = start; i < end; ++i) {
      auto attributes = waiter.reply<xcb_get_window_attributes_reply_t>(cookies[i - start]);
      if (attributes && attributes->override_redirect != 0 &&
          attributes->map_state == XCB_MAP_STATE_VIEWABLE)
        shown.push_back(static_cast<xcb_window_t>(children[i]));
    }
  }
  std::vector<Popup> popups;
  struct Asked {
    xcb_res_query_client_ids_cookie_t owner;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t position;
  };
  for (size_t start = 0; start < shown.size() && !waiter.spent(); start += kGroup) {
    size_t end = std::min(shown.size(), start + kGroup);
    std::vector<Asked> asked;
    for (size_t i = start; i < end; ++i) {
      Asked one{};
      if (owners) {
        xcb_res_client_id_spec_t wanted{shown[i], XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        one.owner = xcb_res_query_client_ids(connection, 1, &wanted);
      }
      one.geometry = xcb_get_geometry(connection, shown[i]);
      one.position = xcb_translate_coordinates(connection, shown[i], root, 0, 0);
      asked.push_back(one);
    }
    for (size_t i = start; i < end; ++i) {
      const Asked& one = asked[i - start];
      Popup popup;
      popup.window = shown[i];
      if (owners)
        popup.pid = creator_pid(waiter.reply<xcb_res_query_client_ids_reply_t>(one.owner).get());
      auto geometry = waiter.reply<xcb_get_geometry_reply_t>(one.geometry);
      auto position = waiter.reply<xcb_translate_coordinates_reply_t>(one.position);
      // A window that vanished while we looked is no popup.
      if (!geometry || !position) continue;
      popup.bounds = {position->dst_x, position->dst_y, geometry->width, geometry->height};
      popups.push_back(popup);
    }
  }
  if (waiter.spent()) return std::nullopt;
  return popups;
}

// The server time stamp of the next property change on `window`; other events are dropped.
std::optional<uint32_t> next_stamp(Waiter& waiter, xcb_window_t window) {
  while (xcb_generic_event_t* event = waiter.next_event()) {
    XcbPtr<xcb_generic_event_t> owned(event);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (change->window == window) return change->time;
  }
  return std::nullopt;
}

// `stamp` is a window of our own whose property changes we hear of: each is answered with the
// server's time.
std::optional<InputReading> input_on(Waiter& waiter, xcb_window_t root, xcb_window_t stamp) {
  xcb_connection_t* connection = waiter.connection();
  auto touch = [&] {
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, stamp, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                        8, 0, nullptr);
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
    auto info = waiter.reply<xcb_screensaver_query_info_reply_t>(
        xcb_screensaver_query_info(connection, root));
    if (!info) return std::nullopt;
    reading.answered_ms = wall_now_ms();
    touch();
    std::optional<uint32_t> before = next_stamp(waiter, stamp);
    std::optional<uint32_t> after = next_stamp(waiter, stamp);
    if (!before || !after) return std::nullopt;
    reading.idle_ms = info->ms_since_user_input;
    reading.server_ms = *before;
    if (*before == *after) return reading;
    nearly = reading;
  }
  return nearly;
}

}  // namespace

Server::Server() = default;

Server::~Server() {
  if (opening_) {
    std::lock_guard<std::mutex> lock(opening_->mutex);
    if (opening_->done) {
      xcb_disconnect(opening_->connection);
    } else {
      opening_->abandoned = true;
    }
  }
}

Server& Server::get() {
  static Server server;
  return server;
}

Server::Link* Server::link(Deadline deadline) {
  if (link_ != nullptr && (link_->broken || xcb_connection_has_error(link_->connection) != 0))
    link_.reset();
  if (link_ != nullptr) return link_.get();
  if (!opening_) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return nullptr;
    opening_ = std::make_shared<Opening>();
    std::thread([opening = opening_] {
      int screen = 0;
      xcb_connection_t* connection = xcb_connect(nullptr, &screen);
      std::lock_guard<std::mutex> lock(opening->mutex);
      if (opening->abandoned) {
        xcb_disconnect(connection);
        return;
      }
      opening->connection = connection;
      opening->screen = screen;
      opening->done = true;
      opening->opened.notify_all();
    }).detach();
  }
  xcb_connection_t* connection = nullptr;
  int screen = 0;
  {
    std::unique_lock<std::mutex> lock(opening_->mutex);
    if (!opening_->opened.wait_until(lock, deadline, [&] { return opening_->done; }))
      return nullptr;
    connection = opening_->connection;
    screen = opening_->screen;
  }
  opening_.reset();
  // xcb always hands out a connection; one in error is no display.
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return nullptr;
  }
  link_ = std::make_unique<Link>(connection, screen);
  return link_.get();
}

namespace {

// Runs `question` on a ready connection: set up on its first question; a connection found lost
// is opened again once and the question asked afresh; one on which the deadline passed is
// dropped (nobody knows what is still on its way) and the question answers nothing.
template <typename Link, typename Open, typename Question>
auto ask(Deadline deadline, Open open, Question question)
    -> decltype(question(std::declval<Waiter&>(), std::declval<Link&>())) {
  // A question whose time is already up asks nothing, and leaves a good connection be.
  if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Link* link = open(deadline);
    if (link == nullptr) return std::nullopt;
    Waiter waiter(link->connection, deadline);
    drop_queued(link->connection);
    if (!link->ready) {
      if (set_up(waiter, link->connection, link->screen, &link->root, link->atoms,
                 &link->screensaver, &link->owners)) {
        link->ready = true;
      }
    }
    auto answer = link->ready ? question(waiter, *link) : std::nullopt;
    if (!waiter.spent()) return answer;
    link->broken = true;
    if (waiter.out_of_time()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<TopLevel>> Server::list_toplevels(Deadline deadline) {
  return ask<Link>(
      deadline, [this](Deadline d) { return link(d); },
      [](Waiter& waiter, Link& open) -> std::optional<std::vector<TopLevel>> {
        return toplevels_on(waiter, open.root, open.atoms, open.owners);
      });
}

std::vector<TopLevel> Server::list_toplevels() {
  return list_toplevels(call_deadline()).value_or(std::vector<TopLevel>());
}

std::optional<std::vector<Popup>> Server::list_popups(Deadline deadline) {
  return ask<Link>(
      deadline, [this](Deadline d) { return link(d); },
      [](Waiter& waiter, Link& open) -> std::optional<std::vector<Popup>> {
        return popups_on(waiter, open.root, open.owners);
      });
}

std::optional<InputReading> Server::read_input(Deadline deadline) {
  return ask<Link>(
      deadline, [this](Deadline d) { return link(d); },
      [](Waiter& waiter, Link& open) -> std::optional<InputReading> {
        if (!open.screensaver) return std::nullopt;
        if (open.stamp == 0) {
          open.stamp = xcb_generate_id(open.connection);
          const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_create_window(open.connection, 0, open.stamp, open.root, -10, -10, 1, 1, 0,
                            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                            &events);
        }
        return input_on(waiter, open.root, open.stamp);
      });
}

std::optional<Server::RootProperty> Server::root_property(const char* name, uint32_t max_bytes,
                                                          Deadline deadline) {
  return ask<Link>(
      deadline, [this](Deadline d) { return link(d); },
      [&](Waiter& waiter, Link& open) -> std::optional<RootProperty> {
        auto atom = waiter.reply<xcb_intern_atom_reply_t>(xcb_intern_atom(
            open.connection, 1, static_cast<uint16_t>(std::char_traits<char>::length(name)), name));
        if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
        auto reply = waiter.reply<xcb_get_property_reply_t>(
            ask_property(open.connection, open.root, atom->atom, XCB_ATOM_STRING, max_bytes / 4));
        if (!present_in(reply.get())) return std::nullopt;
        RootProperty property;
        property.string_type = reply->type == XCB_ATOM_STRING;
        property.format = reply->format;
        property.remaining = reply->bytes_after;
        if (reply->format == 8) {
          auto length =
              static_cast<size_t>(std::max(0, std::min(xcb_get_property_value_length(reply.get()),
                                                       static_cast<int>(reply->value_len))));
          property.data.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                               length);
        }
        return property;
      });
}

std::optional<std::vector<TopLevel>> list_toplevels(Deadline deadline) {
  return Server::get().list_toplevels(deadline);
}

std::vector<TopLevel> list_toplevels() {
  return Server::get().list_toplevels();
}

std::optional<std::vector<Popup>> list_popups(Deadline deadline) {
  return Server::get().list_popups(deadline);
}

std::optional<InputReading> read_input(Deadline deadline) {
  return Server::get().read_input(deadline);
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
