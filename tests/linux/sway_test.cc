// axline on native Wayland and Xwayland windows of the GTK 3 fixture in a headless sway session
// (run under scripts/sway-stack): the window list, bounds against the compositor's own rect,
// a press, a text write and the idle time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "platform_linux/windows/sway/ipc.h"
#include "platform_linux/windows/sway/tree.h"
#include "tests/linux/applications.h"
#include "tests/linux/axline_client.h"

namespace linux_tests {
namespace {

using namespace std::chrono_literals;
namespace sway = platform_linux::windows::sway;

std::optional<sway::View> view_of(pid_t pid, const std::string& title) {
  const char* socket = std::getenv("SWAYSOCK");
  if (socket == nullptr) return std::nullopt;
  std::optional<std::string> tree = sway::ask(socket, sway::kGetTree, 2000);
  if (!tree) return std::nullopt;
  std::optional<std::vector<sway::View>> views = sway::parse_tree(*tree);
  if (!views) return std::nullopt;
  for (const sway::View& view : *views)
    if (view.pid == pid && view.title == title) return view;
  return std::nullopt;
}

void swaymsg(const std::string& command) {
  Finished done = run_to_end({"/usr/bin/swaymsg", command}, {}, 10s);
  ASSERT_EQ(done.status, 0) << command << ": " << done.out << done.err;
}

std::vector<json> window_list() {
  Finished done = run_to_end({AXLINE_WINDOWS_PATH}, {}, 10s);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  std::vector<json> lines;
  std::istringstream out(done.out);
  for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
  return lines;
}

void expect_near(const json& bounds, const sway::View& view, int dx = 0, int dy = 0) {
  EXPECT_NEAR(bounds["x"].get<double>(), view.rect.x + dx, 2) << bounds;
  EXPECT_NEAR(bounds["y"].get<double>(), view.rect.y + dy, 2) << bounds;
}

struct Case {
  const char* name;
  const char* fixture;
  std::vector<std::string> environment;
  const char* title;
  const char* entry;  // the name of its entry
  bool xwayland;
};

class OnSway : public ::testing::TestWithParam<Case> {};

TEST_P(OnSway, ListsServesAndPlacesTheWindow) {
  const Case& c = GetParam();
  AXLINE_NEEDS_APPLICATIONS({"sway", AXLINE_SWAY_PATH},
                            {std::string(c.name) + " fixture", c.fixture});
  ASSERT_NE(std::getenv("SWAYSOCK"), nullptr) << "run under scripts/sway-stack";
  FixtureApp app(c.fixture, c.environment);
  ASSERT_GT(app.pid(), 0);
  std::optional<sway::View> view;
  ASSERT_TRUE(eventually([&] { return (view = view_of(app.pid(), c.title)).has_value(); }, 10s));
  bool xwayland = c.xwayland;
  EXPECT_EQ(view->xwayland, xwayland);
  unsigned long number = xwayland ? view->x11_window : view->con_id;
  if (xwayland) {
    EXPECT_EQ(number, app.main_window());
  }

  // Not at the origin: the surface's origin must be added.
  swaymsg("[con_id=" + std::to_string(view->con_id) + "] move position 200 150");
  ASSERT_TRUE(eventually(
      [&] {
        view = view_of(app.pid(), c.title);
        return view && view->rect.x == 200 && view->rect.y == 150;
      },
      10s));

  // The list names the window under the number axline takes, with the compositor's rect.
  bool listed = false;
  for (const json& line : window_list()) {
    if (line["window"] != std::to_string(number)) continue;
    listed = true;
    EXPECT_EQ(line["pid"], app.pid());
    EXPECT_EQ(line["title"], c.title);
    EXPECT_EQ(
        line["bounds"],
        json({{"x", 200}, {"y", 150}, {"width", view->rect.width}, {"height", view->rect.height}}));
  }
  EXPECT_TRUE(listed);

  Axline axline(app.pid(), number);
  json first = result_of(axline.first_snapshot(10s));
  const json& window = node_with_role(first, "AXWindow");
  expect_near(window["bounds"], *view);
  EXPECT_NEAR(window["bounds"]["width"].get<double>(), view->rect.width, 2);
  const json hello = node_named(first, "Say hello");
  const json entry = node_named(first, c.entry);

  // Moved by the compositor, every node moves with its window by the same distance.
  swaymsg("[con_id=" + std::to_string(view->con_id) + "] move position 320 260");
  ASSERT_TRUE(eventually(
      [&] {
        view = view_of(app.pid(), c.title);
        return view && view->rect.x == 320 && view->rect.y == 260;
      },
      10s));
  json moved = result_of(axline.snapshot());
  expect_near(node_with_role(moved, "AXWindow")["bounds"], *view);
  for (const json* node : {&hello, &entry}) {
    const json& now = node_named(moved, (*node)["name"]);
    EXPECT_EQ(now["bounds"]["x"].get<double>() - (*node)["bounds"]["x"].get<double>(), 120);
    EXPECT_EQ(now["bounds"]["y"].get<double>() - (*node)["bounds"]["y"].get<double>(), 110);
    // Inside the window, where the toolkit laid it out.
    EXPECT_GE(now["bounds"]["x"].get<double>(), view->rect.x);
    EXPECT_LE(now["bounds"]["x"].get<double>() + now["bounds"]["width"].get<double>(),
              view->rect.x + view->rect.width);
  }

  EXPECT_EQ(result_of(axline.press(hello["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app.wait_for("EVENT pressed hello", 5s));
  EXPECT_EQ(result_of(axline.set_string(entry["handle"], "AXValue", "typed on sway")),
            json({{"outcome", "dispatched"}}));
  EXPECT_EQ(app.command("entry"), "ENTRY typed on sway");

  // The idle time stays put without input and moves forward with input through the compositor.
  json before = result_of(axline.human_input())["last_input_ms"];
  ASSERT_TRUE(before.is_number()) << before;
  EXPECT_EQ(result_of(axline.human_input())["last_input_ms"], before);
  swaymsg("seat seat0 cursor move 5 5");
  json after;
  EXPECT_TRUE(eventually(
      [&] {
        after = result_of(axline.human_input())["last_input_ms"];
        return after.is_number() && after.get<double>() > before.get<double>();
      },
      5s))
      << before << " " << after;
  axline.close_cleanly();
}

// The same GTK 3 window natively and under Xwayland, at two places: each widget lies at the same
// offset in its window (their sizes may differ by a pixel or more: the two backends render text
// with different font settings). Under Xwayland the toolkit reports root coordinates, which the X
// server keeps, so that copy is where the widgets really are.
TEST(OnSwayBothWays, WidgetsLieWhereTheXwaylandCopysDo) {
  AXLINE_NEEDS_APPLICATIONS({"sway", AXLINE_SWAY_PATH});
  ASSERT_NE(std::getenv("SWAYSOCK"), nullptr) << "run under scripts/sway-stack";
  FixtureApp native(fixture_path(), {"GDK_BACKEND=wayland"});
  FixtureApp x11(fixture_path(), {"GDK_BACKEND=x11"});
  std::optional<sway::View> native_view, x11_view;
  ASSERT_TRUE(eventually(
      [&] {
        native_view = view_of(native.pid(), "axline fixture");
        x11_view = view_of(x11.pid(), "axline fixture");
        return native_view && x11_view;
      },
      10s));
  swaymsg("[con_id=" + std::to_string(native_view->con_id) + "] move position 100 100");
  swaymsg("[con_id=" + std::to_string(x11_view->con_id) + "] move position 700 300");
  ASSERT_TRUE(eventually(
      [&] {
        native_view = view_of(native.pid(), "axline fixture");
        x11_view = view_of(x11.pid(), "axline fixture");
        return native_view && x11_view && native_view->rect.x == 100 && x11_view->rect.x == 700 &&
               x11_view->rect.y == 300;
      },
      10s));
  Axline on_native(native.pid(), native_view->con_id);
  Axline on_x11(x11.pid(), x11_view->x11_window);
  json a = result_of(on_native.first_snapshot(10s));
  json b = result_of(on_x11.first_snapshot(10s));
  const json& window_a = node_with_role(a, "AXWindow")["bounds"];
  const json& window_b = node_with_role(b, "AXWindow")["bounds"];
  expect_near(window_a, *native_view);
  expect_near(window_b, *x11_view);
  for (const char* name : {"Ready", "Say hello", "name-entry", "Feature"}) {
    const json& at_a = node_named(a, name)["bounds"];
    const json& at_b = node_named(b, name)["bounds"];
    for (const char* axis : {"x", "y"})
      EXPECT_NEAR(at_a[axis].get<double>() - window_a[axis].get<double>(),
                  at_b[axis].get<double>() - window_b[axis].get<double>(), 2)
          << name << " " << axis;
  }
  on_native.close_cleanly();
  on_x11.close_cleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, OnSway,
    ::testing::Values(Case{"Gtk3Wayland",
                           AXLINE_FIXTURE_PATH,
                           {"GDK_BACKEND=wayland"},
                           "axline fixture",
                           "name-entry",
                           false},
                      Case{"Gtk3Xwayland",
                           AXLINE_FIXTURE_PATH,
                           {"GDK_BACKEND=x11"},
                           "axline fixture",
                           "name-entry",
                           true},
                      // GTK 4 reports extents from its window geometry, shadow left out.
                      Case{"Gtk4Wayland",
                           AXLINE_GTK4_FIXTURE_PATH,
                           {"GDK_BACKEND=wayland", "GSK_RENDERER=cairo"},
                           "axline gtk4 fixture",
                           "GtkEntry",
                           false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A window with a header bar draws its own shadow around its frame, and GTK 3 counts its extents
// from the surface, shadow included, where sway names the frame only: the window, a button and
// the entry must read where the screen shows them, the frame where sway put it and the widgets
// where GTK laid them out in it (the fixture's "layout").
struct HeaderBarCase {
  const char* name;
  const char* fixture;
  std::vector<std::string> environment;
  const char* title;
  const char* entry;
};

class OnSwayHeaderBar : public ::testing::TestWithParam<HeaderBarCase> {};

TEST_P(OnSwayHeaderBar, WidgetsReadWhereTheFrameIs) {
  const HeaderBarCase& c = GetParam();
  AXLINE_NEEDS_APPLICATIONS({"sway", AXLINE_SWAY_PATH},
                            {std::string(c.name) + " fixture", c.fixture});
  ASSERT_NE(std::getenv("SWAYSOCK"), nullptr) << "run under scripts/sway-stack";
  FixtureApp app(c.fixture, c.environment);
  ASSERT_GT(app.pid(), 0);
  std::optional<sway::View> view;
  ASSERT_TRUE(eventually([&] { return (view = view_of(app.pid(), c.title)).has_value(); }, 10s));
  swaymsg("[con_id=" + std::to_string(view->con_id) + "] move position 230 170");
  ASSERT_TRUE(eventually(
      [&] {
        view = view_of(app.pid(), c.title);
        return view && view->rect.x == 230 && view->rect.y == 170;
      },
      10s));
  std::optional<std::string> layout = app.command("layout");
  ASSERT_TRUE(layout.has_value());
  int hello_x = 0, hello_y = 0, entry_x = 0, entry_y = 0;
  ASSERT_EQ(
      std::sscanf(layout->c_str(), "LAYOUT %d %d %d %d", &hello_x, &hello_y, &entry_x, &entry_y), 4)
      << *layout;

  Axline axline(app.pid(), view->con_id);
  json snapshot = result_of(axline.first_snapshot(10s));
  const json& window = node_with_role(snapshot, "AXWindow")["bounds"];
  expect_near(window, *view);
  EXPECT_NEAR(window["width"].get<double>(), view->rect.width, 2) << window;
  EXPECT_NEAR(window["height"].get<double>(), view->rect.height, 2) << window;
  expect_near(node_named(snapshot, "Say hello")["bounds"], *view, hello_x, hello_y);
  expect_near(node_named(snapshot, c.entry)["bounds"], *view, entry_x, entry_y);
  axline.close_cleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, OnSwayHeaderBar,
    ::testing::Values(
        HeaderBarCase{"Gtk3Wayland",
                      AXLINE_FIXTURE_PATH,
                      {"GDK_BACKEND=wayland", "AXLINE_FIXTURE_HEADER_BAR=1"},
                      "axline fixture",
                      "name-entry"},
        // GTK 4 counts from its window geometry: nothing to correct, and nothing may be.
        HeaderBarCase{"Gtk4Wayland",
                      AXLINE_GTK4_FIXTURE_PATH,
                      {"GDK_BACKEND=wayland", "GSK_RENDERER=cairo", "AXLINE_FIXTURE_HEADER_BAR=1"},
                      "axline gtk4 fixture",
                      "GtkEntry"}),
    [](const ::testing::TestParamInfo<HeaderBarCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace linux_tests
