// Window properties are read within their bound or not at all, whatever another client set.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform_linux/x11.h"
#include "platform_linux/x11_property.h"

namespace {

using platform_linux::x11::has_property;
using platform_linux::x11::read_bytes;
using platform_linux::x11::read_items;

// A process id no window of the desktop names but ours.
constexpr long kPid = 424242;

// A window of the test's own on the private desktop, for properties to be set on.
class X11PropertyTest : public testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // The reads go over xcb, as the backend's do; what Xlib set is the server's by then (XSync).
    xcb_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(xcb_), 0);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    property_ = XInternAtom(display_, "AXLINE_TEST_PROPERTY", False);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (xcb_ != nullptr) xcb_disconnect(xcb_);
  }
  void set_bytes(Atom type, int format, const std::string& bytes) {
    XChangeProperty(display_, window_, property_, type, format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size() / static_cast<size_t>(format / 8)));
    XSync(display_, False);
  }
  void set_items(Atom type, const std::vector<long>& items) {
    XChangeProperty(display_, window_, property_, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
    XSync(display_, False);
  }

  Display* display_ = nullptr;
  xcb_connection_t* xcb_ = nullptr;
  Window window_ = 0;
  Atom property_ = None;
};

TEST_F(X11PropertyTest, BytesAreReadUpToTheirBoundAndALongerPropertyIsRefused) {
  struct Case {
    const char* what;
    Atom type;
    int format;
    std::string bytes;
    std::optional<std::string> read;  // with a bound of 8 bytes, as type STRING
  };
  const std::vector<Case> cases = {
      {"empty", XA_STRING, 8, "", std::string()},
      {"within", XA_STRING, 8, "title", std::string("title")},
      {"exactly the bound", XA_STRING, 8, "12345678", std::string("12345678")},
      {"one byte over", XA_STRING, 8, "123456789", std::nullopt},
      {"far over", XA_STRING, 8, std::string(1 << 20, 'x'), std::nullopt},
      {"another type", XA_ATOM, 8, "title", std::nullopt},
      {"another format", XA_STRING, 16, "titl", std::nullopt},
  };
  for (const Case& c : cases) {
    set_bytes(c.type, c.format, c.bytes);
    EXPECT_EQ(read_bytes(xcb_, static_cast<xcb_window_t>(window_),
                         static_cast<xcb_atom_t>(property_), XA_STRING, 8),
              c.read)
        << c.what;
    EXPECT_TRUE(
        has_property(xcb_, static_cast<xcb_window_t>(window_), static_cast<xcb_atom_t>(property_)))
        << c.what;
  }
  XDeleteProperty(display_, window_, property_);
  XSync(display_, False);
  EXPECT_EQ(read_bytes(xcb_, static_cast<xcb_window_t>(window_), static_cast<xcb_atom_t>(property_),
                       XA_STRING, 8),
            std::nullopt);
  EXPECT_FALSE(
      has_property(xcb_, static_cast<xcb_window_t>(window_), static_cast<xcb_atom_t>(property_)));
}

TEST_F(X11PropertyTest, ItemsAreReadUpToTheirBoundAndALongerListIsRefused) {
  using Items = std::vector<uint32_t>;
  set_items(XA_WINDOW, {1, 2, 3});
  EXPECT_EQ(read_items(xcb_, static_cast<xcb_window_t>(window_), static_cast<xcb_atom_t>(property_),
                       XA_WINDOW, 3),
            Items({1, 2, 3}));
  EXPECT_EQ(read_items(xcb_, static_cast<xcb_window_t>(window_), static_cast<xcb_atom_t>(property_),
                       XA_WINDOW, 2),
            std::nullopt);
  EXPECT_EQ(read_items(xcb_, static_cast<xcb_window_t>(window_), static_cast<xcb_atom_t>(property_),
                       XA_CARDINAL, 3),
            std::nullopt);
  set_items(XA_WINDOW, std::vector<long>(1 << 18, 7));
  EXPECT_EQ(read_items(xcb_, static_cast<xcb_window_t>(window_), static_cast<xcb_atom_t>(property_),
                       XA_WINDOW, 4096),
            std::nullopt);
  set_bytes(XA_WINDOW, 8, "abcd");
  EXPECT_EQ(read_items(xcb_, static_cast<xcb_window_t>(window_), static_cast<xcb_atom_t>(property_),
                       XA_WINDOW, 4),
            std::nullopt);
}

bool listed(const std::vector<platform_linux::x11::TopLevel>& windows, Window window) {
  for (const auto& top : windows) {
    if (top.window == window) return true;
  }
  return false;
}

// A window that names another process in _NET_WM_PID and carries its title is still the window
// of the process that created it: nothing matches it for the process it names.
TEST_F(X11PropertyTest, AWindowIsTheProcessThatCreatedItWhateverItsHintSays) {
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&kPid), 1);
  XStoreName(display_, window_, "Decoy");
  XSync(display_, False);
  std::vector<platform_linux::x11::TopLevel> windows = platform_linux::x11::list_toplevels();
  ASSERT_TRUE(listed(windows, window_));
  for (const auto& top : windows) {
    if (top.window == window_) {
      EXPECT_EQ(top.pid, static_cast<long>(getpid()));
    }
  }
  EXPECT_EQ(platform_linux::x11::match_toplevel(windows, {kPid, "Decoy", {0, 0, 1, 1}}),
            std::nullopt);
  EXPECT_EQ(platform_linux::x11::match_toplevel(windows, {getpid(), "Decoy", {0, 0, 1, 1}}),
            std::optional<unsigned long>(window_));
}

// A _NET_CLIENT_LIST that a client wrote on the root, with a _NET_SUPPORTING_WM_CHECK naming a
// window that does not name itself, is no window manager's: the root's children are listed.
TEST_F(X11PropertyTest, AClientListWithoutALiveWindowManagerIsNotTrusted) {
  Window root = DefaultRootWindow(display_);
  Window listed_only = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&kPid), 1);
  Atom client_list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
  Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  const long forged[] = {static_cast<long>(listed_only)};
  XChangeProperty(display_, root, client_list, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(forged), 1);
  XChangeProperty(display_, root, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(forged), 1);
  XSync(display_, False);
  std::vector<platform_linux::x11::TopLevel> windows = platform_linux::x11::list_toplevels();
  XDeleteProperty(display_, root, client_list);
  XDeleteProperty(display_, root, check);
  XSync(display_, False);
  EXPECT_TRUE(listed(windows, window_));
  EXPECT_FALSE(listed(windows, listed_only));
}

// Without a window manager's list, a client carrying WM_STATE is looked for below each child of
// the root: found three levels inside its frame, and listed with the frame's rectangle; one level
// deeper is beyond what is looked into.
TEST_F(X11PropertyTest, AClientNestedInsideItsFrameIsFoundUpToThreeLevelsDown) {
  const Window root = DefaultRootWindow(display_);
  const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  // A frame at (x, 100) of 300x200 with `levels` windows inside it, the last one carrying WM_STATE.
  auto framed = [&](int x, int levels) {
    Window frame = XCreateSimpleWindow(display_, root, x, 100, 300, 200, 0, 0, 0);
    Window inner = frame;
    for (int level = 0; level < levels; ++level) {
      inner = XCreateSimpleWindow(display_, inner, 0, level == 0 ? 20 : 0, 300, 180, 0, 0, 0);
      XMapWindow(display_, inner);
    }
    const long state[] = {1, 0};
    XChangeProperty(display_, inner, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XMapWindow(display_, frame);
    return std::make_pair(frame, inner);
  };
  const auto [near_frame, near_client] = framed(100, 3);
  const auto [deep_frame, deep_client] = framed(500, 4);
  XSync(display_, False);
  std::vector<platform_linux::x11::TopLevel> windows = platform_linux::x11::list_toplevels();
  XDestroyWindow(display_, near_frame);
  XDestroyWindow(display_, deep_frame);
  XSync(display_, False);
  ASSERT_TRUE(listed(windows, near_client));
  for (const auto& top : windows) {
    if (top.window == near_client) {
      EXPECT_EQ(top.pid, static_cast<long>(getpid()));
      auto sides = [](const platform_linux::Rect& r) {
        return std::vector<int>{r.x, r.y, r.width, r.height};
      };
      EXPECT_EQ(sides(top.frame), std::vector<int>({100, 100, 300, 200}));
      EXPECT_EQ(sides(top.client), std::vector<int>({100, 120, 300, 180}));
      EXPECT_TRUE(top.mapped);
    }
  }
  EXPECT_FALSE(listed(windows, deep_client));
  EXPECT_FALSE(listed(windows, deep_frame)) << "a frame is not its client";
}

// A title of a megabyte, set by another client on its own window, leaves the window listed,
// untitled.
TEST_F(X11PropertyTest, AHugeTitleIsNotReadAndTheWindowStillListed) {
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&kPid), 1);
  std::string huge(1 << 20, 't');
  Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(huge.data()),
                  static_cast<int>(huge.size()));
  XChangeProperty(display_, window_, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(huge.data()),
                  static_cast<int>(huge.size()));
  XSync(display_, False);
  std::vector<platform_linux::x11::TopLevel> windows = platform_linux::x11::list_toplevels();
  ASSERT_TRUE(listed(windows, window_));
  for (const auto& top : windows) {
    if (top.window == window_) {
      EXPECT_EQ(top.title, "");
    }
  }
}

// Another client rewrites, as fast as the server takes it, every property the listing reads: the
// window's process hint and both titles (the copied one and one beyond the bound, in turn) and the
// root's client list, under a window manager's check. Every listing still ends within its one call
// timeout and lists the window under the process that created it; the hint never makes it another
// process's.
TEST_F(X11PropertyTest, AConstantlyRewrittenPropertyLeavesEveryListingInTimeAndTrue) {
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&kPid), 1);
  XSync(display_, False);
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread rewriter([&, window = window_] {
    Display* other = XOpenDisplay(nullptr);
    if (other == nullptr) return;
    const Atom pid = XInternAtom(other, "_NET_WM_PID", False);
    const Atom net_name = XInternAtom(other, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(other, "UTF8_STRING", False);
    const Atom client_list = XInternAtom(other, "_NET_CLIENT_LIST", False);
    // A check window that names itself, so the client list is read: in turn the window alone
    // and a list longer than is read.
    const Atom check = XInternAtom(other, "_NET_SUPPORTING_WM_CHECK", False);
    const long checker = static_cast<long>(
        XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0));
    for (Window on : {static_cast<Window>(checker), DefaultRootWindow(other)})
      XChangeProperty(other, on, check, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&checker), 1);
    const std::string long_title(64 * 1024, 'r');
    const std::vector<long> long_list(8192, static_cast<long>(window));
    const long pids[] = {kPid, 1};
    for (long round = 0; !stop; ++round) {
      const bool odd = (round & 1) != 0;
      const std::string& title = odd ? long_title : std::string("Decoy");
      XChangeProperty(other, window, pid, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pids[odd ? 1 : 0]), 1);
      for (Atom name : {net_name, static_cast<Atom>(XA_WM_NAME)})
        XChangeProperty(other, window, name, name == net_name ? utf8 : XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
      XChangeProperty(other, DefaultRootWindow(other), client_list, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(long_list.data()), odd ? 8192 : 1);
      if (round % 64 == 0) XSync(other, False);
      rounds = round + 1;
    }
    XDeleteProperty(other, DefaultRootWindow(other), client_list);
    XDeleteProperty(other, DefaultRootWindow(other), check);
    XCloseDisplay(other);
  });
  // Stops and joins the rewriter whichever way the test ends.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      thread.join();
    }
  } joiner{stop, rewriter};
  const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rounds < 64 && std::chrono::steady_clock::now() < started_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(rounds, 64) << "the rewrites run";

  platform_linux::x11::Server server;
  const auto bound = std::chrono::milliseconds(2500);  // one call timeout, and a little
  for (int listing = 0; listing < 20; ++listing) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::vector<platform_linux::x11::TopLevel>> windows =
        server.list_toplevels(platform_linux::x11::call_deadline());
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << listing;
    ASSERT_TRUE(windows.has_value()) << listing;
    ASSERT_TRUE(listed(*windows, window_)) << listing;
    for (const auto& top : *windows) {
      if (top.window == window_) {
        EXPECT_EQ(top.pid, static_cast<long>(getpid()));
        EXPECT_TRUE(top.title == "Decoy" || top.title.empty()) << top.title.size();
      }
    }
    EXPECT_EQ(platform_linux::x11::match_toplevel(*windows, {kPid, "Decoy", {0, 0, 1, 1}}),
              std::nullopt);
  }
}

// Another client's grab: a question that cannot be answered by its deadline is unknown (absent,
// not an empty list), whether the connection was open before the grab or has to be opened under
// it; once the grab ends the same server object answers again.
TEST_F(X11PropertyTest, UnderAnotherClientsGrabAQuestionIsUnknownAndAnsweredOnceReleased) {
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&kPid), 1);
  XSync(display_, False);
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(300); };
  platform_linux::x11::Server open_before;
  std::optional<std::vector<platform_linux::x11::TopLevel>> before =
      open_before.list_toplevels(platform_linux::x11::call_deadline());
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(listed(*before, window_));
  ASSERT_TRUE(open_before.read_input(platform_linux::x11::call_deadline()).has_value());

  XGrabServer(display_);
  XSync(display_, False);
  platform_linux::x11::Server opened_under;
  EXPECT_EQ(open_before.list_toplevels(soon()), std::nullopt);
  EXPECT_EQ(open_before.read_input(soon()), std::nullopt);
  EXPECT_EQ(opened_under.list_toplevels(soon()), std::nullopt);
  EXPECT_EQ(opened_under.read_input(soon()), std::nullopt);
  XUngrabServer(display_);
  XSync(display_, False);

  for (platform_linux::x11::Server* server : {&open_before, &opened_under}) {
    std::optional<std::vector<platform_linux::x11::TopLevel>> after =
        server->list_toplevels(platform_linux::x11::call_deadline());
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(listed(*after, window_));
    EXPECT_TRUE(server->read_input(platform_linux::x11::call_deadline()).has_value());
  }
}

}  // namespace
