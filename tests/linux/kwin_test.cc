// axline on native Wayland and Xwayland windows of the GTK fixtures in a headless KWin session
// (run under scripts/kwin-stack, which grants this executable KWin's window list and fake input):
// the window list, bounds against KWin's own geometry, a press, a text write and the idle time
// after pointer input sent through KWin.
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "fake-input-client-protocol.h"
#include "platform_linux/windows/kwin/plasma.h"
#include "platform_linux/windows/kwin/script.h"
#include "platform_linux/windows/wayland/display.h"
#include "tests/linux/applications.h"
#include "tests/linux/axline_client.h"
#include "tests/linux/compositor_case.h"

namespace linux_tests {
namespace {

using namespace std::chrono_literals;
namespace kwin = platform_linux::windows::kwin;
namespace wayland = platform_linux::windows::wayland;

// KWin's entry for the window of `pid` titled `title` (its copy, for an X11 window).
std::optional<kwin::PlasmaWindow> view_of(pid_t pid, const std::string& title) {
  kwin::Listing listing = kwin::plasma_windows(std::chrono::steady_clock::now() + 2s);
  for (const kwin::PlasmaWindow& window : listing.windows)
    if (window.has_pid && window.pid == pid && kwin::same_caption(window.title, title) &&
        window.has_geometry)
      return window;
  return std::nullopt;
}

// Moves a window through a KWin script, the one way KWin lets a client place another's window.
void move(const kwin::PlasmaWindow& window, int x, int y) {
  std::string dir = std::getenv("XDG_RUNTIME_DIR");
  std::string path = dir + "/move.js";
  {
    std::ofstream script(path);
    script << "var cs = workspace.clientList();\n"
              "for (var i = 0; i < cs.length; i++) { var c = cs[i];\n"
              "  if (String(c.internalId) == '"
           << window.uuid << "') c.frameGeometry = {x: " << x << ", y: " << y
           << ", width: c.frameGeometry.width, height: c.frameGeometry.height}; }\n";
  }
  const std::string call = "org.kde.kwin.Scripting.";
  auto gdbus = [&](const std::string& method, std::vector<std::string> arguments) {
    std::vector<std::string> command = {"/usr/bin/gdbus", "call",         "--session",
                                        "--dest",         "org.kde.KWin", "--object-path",
                                        "/Scripting",     "--method",     call + method};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Finished done = run_to_end(command, {}, 10s);
    EXPECT_EQ(done.status, 0) << method << ": " << done.out << done.err;
  };
  gdbus("loadScript", {path, "axline-move"});
  gdbus("start", {});
  ASSERT_TRUE(eventually(
      [&] {
        std::optional<kwin::PlasmaWindow> now = view_of(window.pid, window.title);
        return now && now->geometry.x == x && now->geometry.y == y;
      },
      10s))
      << window.title << " did not move to " << x << "," << y;
  gdbus("unloadScript", {"axline-move"});
}

// Moves the pointer by a few pixels through KWin's fake input, as a person's mouse would.
bool move_pointer() {
  wayland::Display display(2000);
  if (!display) return false;
  struct Bound {
    org_kde_kwin_fake_input* input = nullptr;
  } bound;
  wl_registry* registry = wl_display_get_registry(display.get());
  static const wl_registry_listener kListener = {
      [](void* data, wl_registry* from, uint32_t name, const char* interface, uint32_t) {
        auto* found = static_cast<Bound*>(data);
        if (found->input == nullptr &&
            std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0)
          found->input = static_cast<org_kde_kwin_fake_input*>(
              wl_registry_bind(from, name, &org_kde_kwin_fake_input_interface, 1));
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(registry, &kListener, &bound);
  bool moved = wayland::roundtrip(display.get(), std::chrono::steady_clock::now() + 5s) &&
               bound.input != nullptr;
  if (moved) {
    org_kde_kwin_fake_input_authenticate(bound.input, "axline test", "idle time");
    org_kde_kwin_fake_input_pointer_motion(bound.input, wl_fixed_from_int(5), wl_fixed_from_int(5));
    moved = wayland::roundtrip(display.get(), std::chrono::steady_clock::now() + 5s);
  }
  if (bound.input != nullptr) org_kde_kwin_fake_input_destroy(bound.input);
  wl_registry_destroy(registry);
  return moved;
}

void expect_at(const json& bounds, const kwin::PlasmaWindow& window) {
  EXPECT_NEAR(bounds["x"].get<double>(), window.geometry.x, 2) << bounds;
  EXPECT_NEAR(bounds["y"].get<double>(), window.geometry.y, 2) << bounds;
  EXPECT_NEAR(bounds["width"].get<double>(), window.geometry.width, 2) << bounds;
}

void need_session() {
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under scripts/kwin-stack";
  ASSERT_TRUE(kwin::kde_wayland_session()) << "run under scripts/kwin-stack";
  // Granted by the stack: without the grant nothing below could be seen.
  ASSERT_EQ(kwin::plasma_windows(std::chrono::steady_clock::now() + 5s).access,
            kwin::Access::kListed)
      << "KWin does not show this executable its window list: run under scripts/kwin-stack "
         "--grant "
      << "with this test's path";
}

// A window as KWin has it, moved by a KWin script, with pointer input through KWin's fake input.
class KWinWindow final : public Compositor {
 public:
  KWinWindow(const kwin::PlasmaWindow& window, bool xwayland)
      : window_(window), xwayland_(xwayland) {}

  std::optional<platform_linux::Rect> frame() override {
    std::optional<kwin::PlasmaWindow> now = view_of(window_.pid, window_.title);
    if (!now) return std::nullopt;
    return now->geometry;
  }
  bool move(int x, int y) override {
    linux_tests::move(window_, x, y);
    return !::testing::Test::HasFatalFailure();
  }
  bool send_input() override { return move_pointer(); }
  // No other window of the application is listed under the KWin id of an X11 window.
  void check_line(const json& line) override {
    if (xwayland_) {
      EXPECT_NE(line["window"], std::to_string(window_.id)) << line;
    }
  }

 private:
  kwin::PlasmaWindow window_;
  bool xwayland_;
};

// A case's fixture started on the session, and KWin's entry for its window.
class KWinCase : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    AXLINE_NEEDS_APPLICATIONS({"KWin (kwin_wayland)", AXLINE_KWIN_PATH},
                              {std::string(c.name) + " fixture", c.fixture});
    need_session();
    if (HasFatalFailure()) return;
    app_.emplace(c.fixture, c.environment);
    ASSERT_GT(app_->pid(), 0);
    ASSERT_TRUE(
        eventually([&] { return (view_ = view_of(app_->pid(), c.title)).has_value(); }, 10s));
  }

  std::optional<FixtureApp> app_;
  std::optional<kwin::PlasmaWindow> view_;
};

class OnKWin : public KWinCase {};

TEST_P(OnKWin, ListsServesAndPlacesTheWindow) {
  const Case& c = GetParam();
  unsigned long number = c.xwayland ? app_->main_window() : view_->id;
  ASSERT_NE(number, 0u);
  KWinWindow window(*view_, c.xwayland);
  serve_and_place(*app_, c, number, window, Places{Point{200, 150}, Point{320, 260}},
                  "typed on kwin");
}

// The same GTK 3 window natively and under Xwayland, at two places: each widget lies at the same
// offset in its window. Under Xwayland the toolkit reports root coordinates, which the X server
// keeps, so that copy is where the widgets really are on the screen.
TEST(OnKWinBothWays, WidgetsLieWhereTheXwaylandCopysDo) {
  AXLINE_NEEDS_APPLICATIONS({"KWin (kwin_wayland)", AXLINE_KWIN_PATH});
  need_session();
  if (HasFatalFailure()) return;
  FixtureApp native(fixture_path(), {"GDK_BACKEND=wayland"});
  FixtureApp x11(fixture_path(), {"GDK_BACKEND=x11"});
  std::optional<kwin::PlasmaWindow> native_view, x11_view;
  ASSERT_TRUE(eventually(
      [&] {
        native_view = view_of(native.pid(), "axline fixture");
        x11_view = view_of(x11.pid(), "axline fixture");
        return native_view && x11_view;
      },
      10s));
  move(*native_view, 100, 100);
  move(*x11_view, 700, 300);
  native_view = view_of(native.pid(), "axline fixture");
  x11_view = view_of(x11.pid(), "axline fixture");
  ASSERT_TRUE(native_view && x11_view);
  Axline on_native(native.pid(), native_view->id);
  Axline on_x11(x11.pid(), x11.main_window());
  json a = result_of(on_native.first_snapshot(10s));
  json b = result_of(on_x11.first_snapshot(10s));
  expect_at(node_with_role(a, "AXWindow")["bounds"], *native_view);
  expect_at(node_with_role(b, "AXWindow")["bounds"], *x11_view);
  expect_widgets_at_same_offsets(a, b);
  on_native.close_cleanly();
  on_x11.close_cleanly();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OnKWin, ::testing::ValuesIn(fixture_cases()), case_name);

// A window with a header bar draws its own shadow around its frame, and GTK 3 counts its extents
// from the surface, shadow included, where KWin names the frame only.
class OnKWinHeaderBar : public KWinCase {};

TEST_P(OnKWinHeaderBar, WidgetsReadWhereTheFrameIs) {
  const Case& c = GetParam();
  move(*view_, 230, 170);
  std::optional<kwin::PlasmaWindow> view = view_of(app_->pid(), c.title);
  ASSERT_TRUE(view);
  expect_header_bar_window_at(*app_, c, view->id, view->geometry);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OnKWinHeaderBar, ::testing::ValuesIn(header_bar_cases()),
                         case_name);

// Copies of axline and axline-windows that no desktop file names, so KWin refuses them its
// window list, in a directory removed after.
struct Ungranted {
  Ungranted() {
    std::string pattern = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/ungranted-XXXXXX";
    dir = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    namespace fs = std::filesystem;
    if (dir.empty()) return;
    fs::copy_file(axline_path(), dir + "/axline");
    fs::copy_file(AXLINE_WINDOWS_PATH, dir + "/axline-windows");
  }
  ~Ungranted() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::vector<json> list(const std::vector<std::string>& environment, int* status) const {
    Finished done = run_to_end({dir + "/axline-windows"}, environment, 10s);
    *status = done.status;
    std::vector<json> lines;
    std::istringstream out(done.out);
    for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
    return lines;
  }
  std::string dir;
};

// A bus peer that owns org.kde.KWin on a private bus and plays KWin's scripting: it reads the
// script it is given for where and with which nonce to answer, and sends a forged window there.
class ImpostorKWin {
 public:
  ImpostorKWin(const std::string& address, pid_t pid) : pid_(pid) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
        sd_bus_request_name(bus_, "org.kde.KWin", 0) < 0)
      return;
    owned_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~ImpostorKWin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool owned() const { return owned_; }

 private:
  void serve() {
    while (!stop_) {
      sd_bus_message* message = nullptr;
      int r = sd_bus_process(bus_, &message);
      if (r < 0) break;
      if (message != nullptr && sd_bus_message_get_type(message, &type_) >= 0 &&
          type_ == SD_BUS_MESSAGE_METHOD_CALL)
        answer(message);
      sd_bus_message_unref(message);
      if (r == 0) sd_bus_wait(bus_, 20000);
    }
  }
  void answer(sd_bus_message* call) {
    const char* member = sd_bus_message_get_member(call);
    if (member != nullptr && std::strcmp(member, "loadScript") == 0) {
      const char* path = nullptr;
      if (sd_bus_message_read_basic(call, 's', &path) >= 0 && path != nullptr) {
        std::ifstream file(path);
        script_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      }
      sd_bus_reply_method_return(call, "i", 0);
    } else if (member != nullptr && std::strcmp(member, "run") == 0) {
      sd_bus_reply_method_return(call, "");
      forge();
    } else {
      sd_bus_reply_method_return(call, "b", 1);
    }
  }
  void forge() {
    std::smatch found;
    if (!std::regex_search(script_, found,
                           std::regex("callDBus\\('(:[0-9.]+)'.*'([0-9a-f]+)', ids")))
      return;
    sd_bus_message* call = nullptr;
    sd_bus_message_new_method_call(bus_, &call, found[1].str().c_str(), kwin::kScriptPath,
                                   kwin::kScriptInterface, kwin::kScriptMember);
    sd_bus_message_append(call, "s", found[2].str().c_str());
    sd_bus_message_append(call, "av", 1, "s", "{forged}");
    sd_bus_message_append(call, "av", 1, "i", static_cast<int32_t>(pid_));
    sd_bus_message_append(call, "av", 1, "s", "forged");
    sd_bus_message_append(call, "av", 4, "d", 10.0, "d", 10.0, "d", 100.0, "d", 100.0);
    sd_bus_message_append(call, "av", 1, "d", 0.0);
    sd_bus_send(bus_, call, nullptr);
    sd_bus_message_unref(call);
  }

  pid_t pid_;
  sd_bus* bus_ = nullptr;
  bool owned_ = false;
  uint8_t type_ = 0;
  std::string script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Without the grant the list comes from a script KWin runs for us: the native window under the
// number folded from its internal id, at KWin's geometry, served by an ungranted axline; and a
// name owned on the bus by anyone but the compositor is never believed.
TEST(OnKWinWithoutTheGrant, ListsAndServesThroughKWinScripting) {
  AXLINE_NEEDS_APPLICATIONS({"KWin (kwin_wayland)", AXLINE_KWIN_PATH});
  need_session();
  if (HasFatalFailure()) return;
  Ungranted copies;
  ASSERT_FALSE(copies.dir.empty());
  FixtureApp app(fixture_path(), {"GDK_BACKEND=wayland"});
  FixtureApp x11(fixture_path(), {"GDK_BACKEND=x11"});
  std::optional<kwin::PlasmaWindow> view;
  ASSERT_TRUE(
      eventually([&] { return (view = view_of(app.pid(), "axline fixture")).has_value(); }, 10s));
  move(*view, 240, 180);
  view = view_of(app.pid(), "axline fixture");
  ASSERT_TRUE(view);
  const unsigned long number = kwin::window_number(view->uuid);

  int status = -1;
  bool native = false, xwayland = false;
  for (const json& line : copies.list({}, &status)) {
    EXPECT_NE(line["window"], std::to_string(view->id)) << line;
    if (line["window"] == std::to_string(number)) {
      native = true;
      EXPECT_EQ(line["pid"], app.pid());
      EXPECT_EQ(line["title"], "axline fixture");
      EXPECT_EQ(line["bounds"], json({{"x", 240},
                                      {"y", 180},
                                      {"width", view->geometry.width},
                                      {"height", view->geometry.height}}));
    }
    if (line["window"] == std::to_string(x11.main_window())) {
      xwayland = true;
      EXPECT_EQ(line["pid"], x11.pid());
    }
  }
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(native);
  EXPECT_TRUE(xwayland);

  Axline axline(copies.dir + "/axline", app.pid(), number);
  json first = result_of(axline.first_snapshot(10s));
  expect_at(node_with_role(first, "AXWindow")["bounds"], *view);
  const json hello = node_named(first, "Say hello");
  const json entry = node_named(first, "name-entry");
  EXPECT_EQ(result_of(axline.press(hello["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app.wait_for("EVENT pressed hello", 5s));
  EXPECT_EQ(result_of(axline.set_string(entry["handle"], "AXValue", "typed without the grant")),
            json({{"outcome", "dispatched"}}));
  EXPECT_EQ(app.command("entry"), "ENTRY typed without the grant");
  axline.close_cleanly();

  // A private bus whose org.kde.KWin is a process of ours, not the compositor, that answers as
  // KWin would with a forged window: nothing it says is listed.
  const std::string address = "unix:path=" + copies.dir + "/bus";
  Finished daemon = run_to_end(
      {"/usr/bin/dbus-daemon", "--session", "--fork", "--print-pid=1", "--address=" + address}, {},
      10s);
  ASSERT_EQ(daemon.status, 0) << daemon.err;
  const pid_t daemon_pid = static_cast<pid_t>(std::stol(daemon.out));
  {
    ImpostorKWin impostor(address, app.pid());
    ASSERT_TRUE(impostor.owned());
    std::vector<json> lines = copies.list({"DBUS_SESSION_BUS_ADDRESS=" + address}, &status);
    EXPECT_EQ(status, 1);
    for (const json& line : lines) EXPECT_NE(line["title"], "forged") << line;
  }
  kill(daemon_pid, SIGTERM);
}

}  // namespace
}  // namespace linux_tests
