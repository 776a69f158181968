/*
 * Runs one shared check of a GTK fixture window against any compositor that implements the
 * Compositor interface. The compositor's own rectangle is the reference. The window list, the X
 * server (for Xwayland) and axline's snapshots are each compared with it, first where the window
 * starts and again after a move. The first snapshot's handles then serve a press and a text write,
 * which the fixture itself confirms, and last the idle time is read. The case tables supply the
 * launch settings and names, and two smaller checks cover header bars and native against Xwayland
 * offsets.
 */
#include "tests/linux/compositor_case.h"

#include <cstdio>
#include <sstream>
#include <tuple>

#include "tests/linux/applications.h"

namespace linux_tests {

using namespace std::chrono_literals;
using platform_linux::Rect;

std::vector<Case> fixture_cases() {
  // The last field, xwayland, makes serve_and_place wait for the X server after each placement.
  return {
      Case{"Gtk3Wayland",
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
           false},
  };
}

// GoogleTest builds the test's name from this, so names must be unique within one instantiation
// and hold only letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

std::vector<json> window_list() {
  Finished done = run_to_end({AXLINE_WINDOWS_PATH}, {}, 10s);
  // EXPECT, not ASSERT, because ASSERT cannot return from a function with a result. A failed run
  // is still recorded when a polling caller goes on to get a good list.
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  std::vector<json> lines;
  std::istringstream out(done.out);
  for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
  return lines;
}

json rect_json(const Rect& r) {
  // JSON numbers compare by value, so an integer 40 here equals 40.0 in a parsed line.
  return json({{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}});
}

Rect Compositor::listed_content(const json& bounds, const Rect& frame) {
  EXPECT_EQ(bounds, rect_json(frame));
  return frame;
}

namespace {

void expect_window_at(const json& bounds, const Rect& frame, bool with_height) {
  EXPECT_NEAR(bounds["x"].get<double>(), frame.x, 2) << bounds;
  EXPECT_NEAR(bounds["y"].get<double>(), frame.y, 2) << bounds;
  EXPECT_NEAR(bounds["width"].get<double>(), frame.width, 2) << bounds;
  // Without this flag a height mismatch passes unnoticed; place and width are checked either way.
  if (with_height) {
    EXPECT_NEAR(bounds["height"].get<double>(), frame.height, 2) << bounds;
  }
}

// Inside the window's content, where the toolkit laid it out.
void expect_inside(const json& node, const Rect& content) {
  const json& b = node["bounds"];
  EXPECT_GE(b["x"].get<double>(), content.x) << node["name"] << b;
  EXPECT_GE(b["y"].get<double>(), content.y) << node["name"] << b;
  // Right edge against right edge, with no tolerance, though touching is allowed: in content from
  // 100 to 580, a node at 500 with width 80 just fits.
  EXPECT_LE(b["x"].get<double>() + b["width"].get<double>(), content.x + content.width)
      << node["name"] << b;
  EXPECT_LE(b["y"].get<double>() + b["height"].get<double>(), content.y + content.height)
      << node["name"] << b;
}

}  // namespace

void serve_and_place(FixtureApp& app, const Case& c, unsigned long number, Compositor& compositor,
                     const Places& places, const std::string& typed) {
  // Not at the origin: the surface's origin must be added.
  if (places.first) {
    ASSERT_TRUE(compositor.move(places.first->x, places.first->y));
  }
  // A failed ASSERT returns from this function only, so the caller continues unless it checks for
  // fatal failures.
  std::optional<Rect> frame = compositor.frame();
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->x > 0 && frame->y > 0) << frame->x << "," << frame->y;
  const std::string window = std::to_string(number);
  // The X server shows an Xwayland window, and hears of its moves, a moment after the compositor
  // has made them: until then the X11 window, and with it the widgets' root coordinates, are
  // where they were. Its left edge is the compositor's once it has heard.
  auto x_server_has_it_at = [&](const Rect& at) {
    // Native Wayland cases pass at once. For Xwayland only x is compared, and a window not yet
    // listed counts as not there, so polling goes on.
    return !c.xwayland || eventually(
                              [&] {
                                for (const json& line : window_list())
                                  if (line["window"] == window) return line["bounds"]["x"] == at.x;
                                return false;
                              },
                              10s);
  };
  ASSERT_TRUE(x_server_has_it_at(*frame));

  // The list names the window under the number axline takes, with the compositor's rectangle.
  Rect content = *frame;
  // Stays false when no line carries the number; content then remains the whole frame and the
  // check below fails.
  bool listed = false;
  for (const json& line : window_list()) {
    // Runs before the filter, so lines of other windows are checked too.
    compositor.check_line(line);
    if (line["window"] != window) continue;
    listed = true;
    EXPECT_EQ(line["pid"], app.pid());
    EXPECT_EQ(line["title"], c.title);
    content = compositor.listed_content(line["bounds"], *frame);
  }
  EXPECT_TRUE(listed);

  Axline axline(app.pid(), number);
  json first = result_of(axline.first_snapshot(10s));
  expect_window_at(node_with_role(first, "AXWindow")["bounds"], *frame,
                   compositor.frame_height_is_windows());
  // Copied, since both are compared with the second snapshot later.
  const json hello = node_named(first, "Say hello");
  const json entry = node_named(first, c.entry);
  for (const json* node : {&hello, &entry}) expect_inside(*node, content);

  // Moved by the compositor, every node moves with its window by the same distance.
  ASSERT_FALSE(places.second.x == frame->x && places.second.y == frame->y);
  ASSERT_TRUE(compositor.move(places.second.x, places.second.y));
  std::optional<Rect> moved_frame = compositor.frame();
  ASSERT_TRUE(moved_frame);
  ASSERT_TRUE(x_server_has_it_at(*moved_frame));
  // Taken from the two measured frames, not from the requested places: from 100,80 to 300,200
  // gives 200 and 120.
  const int dx = moved_frame->x - frame->x;
  const int dy = moved_frame->y - frame->y;
  content.x += dx;
  content.y += dy;
  json moved = result_of(axline.snapshot());
  expect_window_at(node_with_role(moved, "AXWindow")["bounds"], *moved_frame,
                   compositor.frame_height_is_windows());
  for (const json* node : {&hello, &entry}) {
    const json& now = node_named(moved, (*node)["name"]);
    // Exact, unlike the 2 px allowed for the window: a node that moved 199 when its frame moved
    // 200 fails.
    EXPECT_EQ(now["bounds"]["x"].get<double>() - (*node)["bounds"]["x"].get<double>(), dx);
    EXPECT_EQ(now["bounds"]["y"].get<double>() - (*node)["bounds"]["y"].get<double>(), dy);
    expect_inside(now, content);
  }

  // The handle dates from before the move and must still name the same button.
  EXPECT_EQ(result_of(axline.press(hello["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app.wait_for("EVENT pressed hello", 5s));
  EXPECT_EQ(result_of(axline.set_string(entry["handle"], "AXValue", typed)),
            json({{"outcome", "dispatched"}}));
  // Asks the fixture itself, so the write is not taken on axline's word alone.
  EXPECT_EQ(app.command("entry"), "ENTRY " + typed);

  // The idle time stays put without input and moves forward with input through the compositor.
  json before = result_of(axline.human_input())["last_input_ms"];
  ASSERT_TRUE(before.is_number()) << before;
  EXPECT_EQ(result_of(axline.human_input())["last_input_ms"], before);
  json after;
  EXPECT_TRUE(eventually(
      [&] {
        // Each poll sends fresh input, so a failed send, or one too close to the last reading to
        // raise the time, is tried again.
        if (!compositor.send_input()) return false;
        after = result_of(axline.human_input())["last_input_ms"];
        return after.is_number() && after.get<double>() > before.get<double>();
      },
      5s))
      << before << " " << after;
  axline.close_cleanly();
}

void expect_widgets_at_same_offsets(const json& a, const json& b) {
  const json& window_a = node_with_role(a, "AXWindow")["bounds"];
  const json& window_b = node_with_role(b, "AXWindow")["bounds"];
  // These names belong to the GTK 3 fixture, whose entry is "name-entry"; the GTK 4 entry reads
  // "GtkEntry".
  for (const char* name : {"Ready", "Say hello", "name-entry", "Feature"}) {
    const json& at_a = node_named(a, name)["bounds"];
    const json& at_b = node_named(b, name)["bounds"];
    for (const char* axis : {"x", "y"})
      EXPECT_NEAR(at_a[axis].get<double>() - window_a[axis].get<double>(),
                  at_b[axis].get<double>() - window_b[axis].get<double>(), 2)
          << name << " " << axis;
  }
}

std::vector<Case> header_bar_cases() {
  return {Case{"Gtk3Wayland",
               AXLINE_FIXTURE_PATH,
               {"GDK_BACKEND=wayland", "AXLINE_FIXTURE_HEADER_BAR=1"},
               "axline fixture",
               "name-entry",
               false},
          Case{"Gtk4Wayland",
               AXLINE_GTK4_FIXTURE_PATH,
               {"GDK_BACKEND=wayland", "GSK_RENDERER=cairo", "AXLINE_FIXTURE_HEADER_BAR=1"},
               "axline gtk4 fixture",
               "GtkEntry",
               false}};
}

void expect_header_bar_window_at(FixtureApp& app, const Case& c, unsigned long number,
                                 const Rect& frame) {
  // The offsets come from GTK's own layout, which makes them independent of what axline reports.
  std::optional<std::string> layout = app.command("layout");
  ASSERT_TRUE(layout.has_value());
  int hello_x = 0, hello_y = 0, entry_x = 0, entry_y = 0;
  // All four numbers must parse; otherwise a leftover zero would be taken for a real offset.
  ASSERT_EQ(
      std::sscanf(layout->c_str(), "LAYOUT %d %d %d %d", &hello_x, &hello_y, &entry_x, &entry_y), 4)
      << *layout;

  Axline axline(app.pid(), number);
  json snapshot = result_of(axline.first_snapshot(10s));
  expect_window_at(node_with_role(snapshot, "AXWindow")["bounds"], frame, true);
  // Both tuples must deduce to the same type, const char* and two ints, to share one braced list.
  for (auto [name, dx, dy] :
       {std::tuple{"Say hello", hello_x, hello_y}, std::tuple{c.entry, entry_x, entry_y}}) {
    const json& bounds = node_named(snapshot, name)["bounds"];
    // With the frame at 100 and an offset of 24, x may read from 122 to 126.
    EXPECT_NEAR(bounds["x"].get<double>(), frame.x + dx, 2) << name << " " << bounds;
    EXPECT_NEAR(bounds["y"].get<double>(), frame.y + dy, 2) << name << " " << bounds;
  }
  axline.close_cleanly();
}

}  // namespace linux_tests
