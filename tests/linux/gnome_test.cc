// axline on native Wayland and Xwayland windows of the GTK 3 fixture in a headless GNOME Shell
// session (run under scripts/gnome-stack, which installs and enables our shell extension): the
// window list, bounds against the shell's own rectangles, a press, a text write and the idle
// time after pointer input through Mutter's remote-desktop interface.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform_linux/glib_ref.h"
#include "platform_linux/windows/gnome/shell.h"
#include "tests/linux/applications.h"
#include "tests/linux/axline_client.h"
#include "tests/linux/compositor_case.h"
#include "tests/linux/gobject_ref.h"

namespace linux_tests {
namespace {

using namespace std::chrono_literals;
namespace gnome = platform_linux::windows::gnome;
using platform_linux::GRef;
using platform_linux::Variant;

// The session bus, asked directly (not through the backend).
class SessionBus {
 public:
  SessionBus() : connection_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  GDBusConnection* get() const { return connection_.get(); }

  Variant call(const char* destination, const char* path, const char* interface, const char* method,
               GVariant* arguments, const char* reply_type) {
    if (!connection_) return Variant();
    return Variant(g_dbus_connection_call_sync(
        connection_.get(), destination, path, interface, method, arguments,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr));
  }

 private:
  GRef<GDBusConnection> connection_;
};

std::vector<gnome::ShellWindow> shell_windows(SessionBus& bus) {
  Variant reply = bus.call(gnome::kBusName, gnome::kObjectPath, gnome::kInterface, "List", nullptr,
                           gnome::kListType);
  return gnome::parse_list(reply.get()).value_or(std::vector<gnome::ShellWindow>());
}

std::optional<gnome::ShellWindow> window_of(SessionBus& bus, pid_t pid, const std::string& title) {
  for (const gnome::ShellWindow& window : shell_windows(bus))
    if (window.pid == pid && window.title == title) return window;
  return std::nullopt;
}

bool placed(const gnome::ShellWindow& window) {
  return window.frame.width > 0 && window.frame.x > 0 && window.frame.y > 0;
}

// Pointer input as a person's would arrive: through the compositor, on a remote-desktop session
// that lives as long as this object (and its connection).
class RemotePointer {
 public:
  explicit RemotePointer(SessionBus& bus) : bus_(bus) {
    Variant made = bus_.call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                             "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, "(o)");
    if (!made) return;
    const gchar* path = nullptr;
    g_variant_get(made.get(), "(&o)", &path);
    path_ = path;
    if (!session_call("Start", nullptr)) path_.clear();
  }
  ~RemotePointer() {
    if (!path_.empty()) session_call("Stop", nullptr);
  }
  bool ok() const { return !path_.empty(); }
  bool move(double dx, double dy) {
    return session_call("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
  }

 private:
  bool session_call(const char* method, GVariant* arguments) {
    return static_cast<bool>(bus_.call("org.gnome.Mutter.RemoteDesktop", path_.c_str(),
                                       "org.gnome.Mutter.RemoteDesktop.Session", method, arguments,
                                       "()"));
  }
  SessionBus& bus_;
  std::string path_;
};

// Within 2 px of `expected` on every side.
void expect_near(const json& bounds, const platform_linux::Rect& expected) {
  EXPECT_NEAR(bounds["x"].get<double>(), expected.x, 2) << bounds;
  EXPECT_NEAR(bounds["y"].get<double>(), expected.y, 2) << bounds;
  EXPECT_NEAR(bounds["width"].get<double>(), expected.width, 2) << bounds;
  EXPECT_NEAR(bounds["height"].get<double>(), expected.height, 2) << bounds;
}

// A window as the shell has it, moved by the tests' own shell extension (tests/linux/gnome_mover,
// which scripts/gnome-stack enables for these tests), with pointer input through Mutter.
class GnomeWindow final : public Compositor {
 public:
  GnomeWindow(SessionBus& bus, const gnome::ShellWindow& window, bool xwayland)
      : bus_(bus), window_(window), xwayland_(xwayland) {}

  std::optional<platform_linux::Rect> frame() override {
    std::optional<gnome::ShellWindow> now = window_of(bus_, window_.pid, window_.title);
    if (!now) return std::nullopt;
    return now->frame;
  }
  bool move(int x, int y) override {
    // The mover's name may come a moment after the session's own.
    return eventually(
               [&] {
                 Variant found = bus_.call("org.axline.TestMover", "/org/axline/TestMover",
                                           "org.axline.TestMover", "Move",
                                           g_variant_new("(uii)", window_.number, x, y), "(b)");
                 gboolean yes = FALSE;
                 if (found) g_variant_get(found.get(), "(b)", &yes);
                 return yes == TRUE;
               },
               10s) &&
           eventually(
               [&] {
                 std::optional<platform_linux::Rect> now = frame();
                 return now && now->x == x && now->y == y;
               },
               10s);
  }
  bool send_input() override {
    if (!pointer_) pointer_.emplace(bus_);
    return pointer_->ok() && pointer_->move(5, 5);
  }
  // Natively the window geometry; under Xwayland the X11 window, below the title bar the shell
  // draws into the frame.
  platform_linux::Rect listed_content(const json& bounds,
                                      const platform_linux::Rect& frame) override {
    if (!xwayland_) return Compositor::listed_content(bounds, frame);
    EXPECT_EQ(bounds["x"], frame.x);
    EXPECT_EQ(bounds["width"], frame.width);
    EXPECT_EQ(bounds["y"].get<int>() + bounds["height"].get<int>(), frame.y + frame.height);
    EXPECT_GT(bounds["y"].get<int>(), frame.y);
    return platform_linux::Rect{bounds["x"], bounds["y"], bounds["width"], bounds["height"]};
  }
  // Natively the window geometry; under Xwayland the frame, title bar included, as on X11.
  bool frame_height_is_windows() const override { return true; }

 private:
  SessionBus& bus_;
  gnome::ShellWindow window_;
  bool xwayland_;
  std::optional<RemotePointer> pointer_;
};

class OnGnome : public ::testing::TestWithParam<Case> {};

TEST_P(OnGnome, ListsServesAndPlacesTheWindow) {
  const Case& c = GetParam();
  AXLINE_NEEDS_APPLICATIONS({"GNOME Shell", AXLINE_GNOME_SHELL_PATH},
                            {std::string(c.name) + " fixture", c.fixture});
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under scripts/gnome-stack";
  SessionBus bus;
  ASSERT_TRUE(bus.get() != nullptr);
  FixtureApp app(c.fixture, c.environment);
  ASSERT_GT(app.pid(), 0);
  std::optional<gnome::ShellWindow> shown;
  // Listed at once, then given a size at the top left, then placed away from the origin (the
  // session centres new windows), where the surface's origin must be added.
  ASSERT_TRUE(eventually(
      [&] {
        shown = window_of(bus, app.pid(), c.title);
        return shown && placed(*shown);
      },
      10s));
  EXPECT_EQ(shown->x11, c.xwayland);
  const unsigned long number = c.xwayland ? shown->x11_window : shown->number;
  if (c.xwayland) {
    EXPECT_EQ(number, app.main_window());
  }
  // Centred first; then moved up and to the left (the window fits there on the 1280x1024 screen).
  GnomeWindow window(bus, *shown, c.xwayland);
  serve_and_place(app, c, number, window, Places{std::nullopt, Point{120, 90}}, "typed on GNOME");
}

// The same GTK 3 window natively and under Xwayland: each widget lies at the same offset in its
// window's content (the Xwayland copy's positions are the X server's root coordinates, so that
// copy is where the widgets really are).
TEST(OnGnomeBothWays, WidgetsLieWhereTheXwaylandCopysDo) {
  AXLINE_NEEDS_APPLICATIONS({"GNOME Shell", AXLINE_GNOME_SHELL_PATH});
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under scripts/gnome-stack";
  SessionBus bus;
  FixtureApp native(fixture_path(), {"GDK_BACKEND=wayland"});
  FixtureApp x11(fixture_path(), {"GDK_BACKEND=x11"});
  std::optional<gnome::ShellWindow> native_window, x11_window;
  ASSERT_TRUE(eventually(
      [&] {
        native_window = window_of(bus, native.pid(), "axline fixture");
        x11_window = window_of(bus, x11.pid(), "axline fixture");
        return native_window && x11_window && placed(*native_window) && placed(*x11_window);
      },
      10s));
  Axline on_native(native.pid(), native_window->number);
  Axline on_x11(x11.pid(), x11_window->x11_window);
  json a = result_of(on_native.first_snapshot(10s));
  json b = result_of(on_x11.first_snapshot(10s));
  expect_near(node_with_role(a, "AXWindow")["bounds"], native_window->frame);
  expect_widgets_at_same_offsets(a, b);
  on_native.close_cleanly();
  on_x11.close_cleanly();
}

bool owned(SessionBus& bus, const char* name) {
  return static_cast<bool>(bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetNameOwner",
                                    g_variant_new("(s)", name), "(s)"));
}

// Ours on or off; the tests' window mover stays on.
void enable_extension(bool enabled) {
  Finished done =
      run_to_end({"/usr/bin/gsettings", "set", "org.gnome.shell", "enabled-extensions",
                  enabled ? "['windows@axline', 'mover@axline-tests']" : "['mover@axline-tests']"},
                 {}, 10s);
  ASSERT_EQ(done.status, 0) << done.err;
}

// A connection of our own that owns the extension's name and answers its List with a window of
// its own, counting the calls it gets; its calls are served on a thread of its own.
class Impostor {
 public:
  Impostor() : context_(g_main_context_new()) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return;
    g_main_context_push_thread_default(context_);
    connection_ = GRef<GDBusConnection>(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.axline.Windows'><method name='List'>"
        "<arg type='a(uisbbu(iiii)(iiii))' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&Impostor::on_call, nullptr, nullptr, {}};
    if (connection_ && node_ != nullptr)
      registered_ =
          g_dbus_connection_register_object(connection_.get(), gnome::kObjectPath,
                                            node_->interfaces[0], &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    if (registered_ == 0) return;
    Variant reply(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", gnome::kBusName, 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    guint32 result = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &result);
    owner_ = result == 1;  // the primary owner
    thread_ = std::thread([this] {
      while (!stop_) g_main_context_iteration(context_, TRUE);
    });
  }
  ~Impostor() {
    if (thread_.joinable()) {
      stop_ = true;
      g_main_context_wakeup(context_);
      thread_.join();
    }
    if (registered_ != 0) g_dbus_connection_unregister_object(connection_.get(), registered_);
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    connection_.reset();
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_main_context_unref(context_);
  }
  bool owner() const { return owner_; }
  int calls() const { return calls_; }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    ++static_cast<Impostor*>(self)->calls_;
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new_parsed(
                        "([(uint32 7, %i, 'impostor', false, false, uint32 0, (10, 10, 100, 100), "
                        "(10, 10, 100, 100))],)",
                        static_cast<gint32>(getpid())));
  }

  GMainContext* context_;
  GRef<GDBusConnection> connection_;
  GDBusNodeInfo* node_ = nullptr;
  guint registered_ = 0;
  bool owner_ = false;
  std::atomic<int> calls_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Any process of the user may own the extension's name while the shell does not (the extension
// disabled): its list is never asked for, let alone printed, and the session counts as X11.
TEST(OnGnomeImpostor, AListFromAnotherConnectionIsNotTaken) {
  AXLINE_NEEDS_APPLICATIONS({"GNOME Shell", AXLINE_GNOME_SHELL_PATH});
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under scripts/gnome-stack";
  SessionBus bus;
  enable_extension(false);
  ASSERT_TRUE(eventually([&] { return !owned(bus, gnome::kBusName); }, 10s));
  {
    Impostor impostor;
    ASSERT_TRUE(impostor.owner());
    Finished done = run_to_end({AXLINE_WINDOWS_PATH}, {}, 10s);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out.find("impostor"), std::string::npos) << done.out;
    EXPECT_EQ(impostor.calls(), 0);
  }
  enable_extension(true);
  EXPECT_TRUE(eventually([&] { return owned(bus, gnome::kBusName); }, 10s));
}

// With the extension off, its owner is no compositor axline can verify, so the idle monitor is not
// asked: human_input answers null, not the last instant it knew; once the extension is back, the
// same instant again (no input came between).
TEST(OnGnomeIdle, UnknownWhileTheShellIsNotVerifiedAndTheSameInstantAfter) {
  AXLINE_NEEDS_APPLICATIONS({"GNOME Shell", AXLINE_GNOME_SHELL_PATH});
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under scripts/gnome-stack";
  SessionBus bus;
  FixtureApp app(fixture_path(), {"GDK_BACKEND=wayland"});
  ASSERT_GT(app.pid(), 0);
  std::optional<gnome::ShellWindow> shown;
  ASSERT_TRUE(eventually(
      [&] {
        shown = window_of(bus, app.pid(), "axline fixture");
        return shown && placed(*shown);
      },
      10s));
  Axline axline(app.pid(), shown->number);
  result_of(axline.first_snapshot(10s));
  json before = result_of(axline.human_input())["last_input_ms"];
  ASSERT_TRUE(before.is_number()) << before;

  enable_extension(false);
  ASSERT_TRUE(eventually([&] { return !owned(bus, gnome::kBusName); }, 10s));
  EXPECT_TRUE(result_of(axline.human_input())["last_input_ms"].is_null());

  enable_extension(true);
  ASSERT_TRUE(eventually([&] { return owned(bus, gnome::kBusName); }, 10s));
  json after;
  EXPECT_TRUE(eventually(
      [&] {
        after = result_of(axline.human_input())["last_input_ms"];
        return after.is_number();
      },
      10s))
      << after;
  EXPECT_EQ(after, before);
  axline.close_cleanly();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OnGnome, ::testing::ValuesIn(fixture_cases()), case_name);

// A window with a header bar, where the shell names both the frame and the buffer (shadow
// included).
class OnGnomeHeaderBar : public ::testing::TestWithParam<Case> {};

TEST_P(OnGnomeHeaderBar, WidgetsReadWhereTheFrameIs) {
  const Case& c = GetParam();
  AXLINE_NEEDS_APPLICATIONS({"GNOME Shell", AXLINE_GNOME_SHELL_PATH},
                            {std::string(c.name) + " fixture", c.fixture});
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under scripts/gnome-stack";
  SessionBus bus;
  FixtureApp app(c.fixture, c.environment);
  ASSERT_GT(app.pid(), 0);
  std::optional<gnome::ShellWindow> shown;
  ASSERT_TRUE(eventually(
      [&] {
        shown = window_of(bus, app.pid(), c.title);
        return shown && placed(*shown);
      },
      10s));
  expect_header_bar_window_at(app, c, shown->number, shown->frame);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OnGnomeHeaderBar, ::testing::ValuesIn(header_bar_cases()),
                         case_name);

}  // namespace
}  // namespace linux_tests
