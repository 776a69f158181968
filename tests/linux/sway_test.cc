// axline on native Wayland and Xwayland windows of the GTK 3 fixture in a headless sway session
// (run under scripts/sway-stack): the window list, bounds against the compositor's own rect,
// a press, a text write and the idle time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform_linux/windows/sway/ipc.h"
#include "platform_linux/windows/sway/tree.h"
#include "tests/linux/applications.h"
#include "tests/linux/axline_client.h"
#include "tests/linux/compositor_case.h"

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

void expect_near(const json& bounds, const sway::View& view) {
  EXPECT_NEAR(bounds["x"].get<double>(), view.rect.x, 2) << bounds;
  EXPECT_NEAR(bounds["y"].get<double>(), view.rect.y, 2) << bounds;
}

// A window as sway has it, moved by a command to sway.
class SwayWindow final : public Compositor {
 public:
  SwayWindow(pid_t pid, const sway::View& view, const char* title)
      : pid_(pid), con_id_(view.con_id), title_(title) {}

  std::optional<platform_linux::Rect> frame() override {
    std::optional<sway::View> view = view_of(pid_, title_);
    if (!view) return std::nullopt;
    return view->rect;
  }
  bool move(int x, int y) override {
    swaymsg("[con_id=" + std::to_string(con_id_) + "] move position " + std::to_string(x) + " " +
            std::to_string(y));
    if (::testing::Test::HasFatalFailure()) return false;
    return eventually(
        [&] {
          std::optional<platform_linux::Rect> now = frame();
          return now && now->x == x && now->y == y;
        },
        10s);
  }
  bool send_input() override {
    Finished done = run_to_end({"/usr/bin/swaymsg", "seat seat0 cursor move 5 5"}, {}, 10s);
    return done.status == 0;
  }

 private:
  pid_t pid_;
  unsigned long con_id_;
  std::string title_;
};

// A case's fixture started on the session, and sway's view of its window.
class SwayCase : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    AXLINE_NEEDS_APPLICATIONS({"sway", AXLINE_SWAY_PATH},
                              {std::string(c.name) + " fixture", c.fixture});
    ASSERT_NE(std::getenv("SWAYSOCK"), nullptr) << "run under scripts/sway-stack";
    app_.emplace(c.fixture, c.environment);
    ASSERT_GT(app_->pid(), 0);
    ASSERT_TRUE(
        eventually([&] { return (view_ = view_of(app_->pid(), c.title)).has_value(); }, 10s));
  }

  std::optional<FixtureApp> app_;
  std::optional<sway::View> view_;
};

class OnSway : public SwayCase {};

TEST_P(OnSway, ListsServesAndPlacesTheWindow) {
  const Case& c = GetParam();
  bool xwayland = c.xwayland;
  EXPECT_EQ(view_->xwayland, xwayland);
  unsigned long number = xwayland ? view_->x11_window : view_->con_id;
  if (xwayland) {
    EXPECT_EQ(number, app_->main_window());
  }
  SwayWindow window(app_->pid(), *view_, c.title);
  serve_and_place(*app_, c, number, window, Places{Point{200, 150}, Point{320, 260}},
                  "typed on sway");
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
        return native_view && x11_view && native_view->rect.x == 100 &&
               native_view->rect.y == 100 && x11_view->rect.x == 700 && x11_view->rect.y == 300;
      },
      10s));
  Axline on_native(native.pid(), native_view->con_id);
  Axline on_x11(x11.pid(), x11_view->x11_window);
  json a = result_of(on_native.first_snapshot(10s));
  json b = result_of(on_x11.first_snapshot(10s));
  // The X server hears of the move a moment after sway has made it: until then the copy's X11
  // window, and with it the widgets' root coordinates, are where they were.
  EXPECT_TRUE(eventually(
      [&] {
        const json& bounds = node_with_role(b, "AXWindow")["bounds"];
        if (std::fabs(bounds["x"].get<double>() - x11_view->rect.x) <= 2 &&
            std::fabs(bounds["y"].get<double>() - x11_view->rect.y) <= 2)
          return true;
        b = result_of(on_x11.snapshot());
        return false;
      },
      10s));
  expect_near(node_with_role(a, "AXWindow")["bounds"], *native_view);
  expect_near(node_with_role(b, "AXWindow")["bounds"], *x11_view);
  expect_widgets_at_same_offsets(a, b);
  on_native.close_cleanly();
  on_x11.close_cleanly();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OnSway, ::testing::ValuesIn(fixture_cases()), case_name);

// A window with a header bar draws its own shadow around its frame, and GTK 3 counts its extents
// from the surface, shadow included, where sway names the frame only.
class OnSwayHeaderBar : public SwayCase {};

TEST_P(OnSwayHeaderBar, WidgetsReadWhereTheFrameIs) {
  const Case& c = GetParam();
  swaymsg("[con_id=" + std::to_string(view_->con_id) + "] move position 230 170");
  ASSERT_TRUE(eventually(
      [&] {
        view_ = view_of(app_->pid(), c.title);
        return view_ && view_->rect.x == 230 && view_->rect.y == 170;
      },
      10s));
  expect_header_bar_window_at(*app_, c, view_->con_id, view_->rect);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OnSwayHeaderBar, ::testing::ValuesIn(header_bar_cases()),
                         case_name);

}  // namespace
}  // namespace linux_tests
