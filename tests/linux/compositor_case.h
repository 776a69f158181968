// The case every compositor's test runs on the GTK fixtures: the window list, bounds against the
// compositor's own rectangle at two places, a press, a text write and the idle time. Each test
// brings its session: how it finds, moves and sends input to a window.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform_linux/rect.h"
#include "tests/linux/axline_client.h"

namespace linux_tests {

struct Case {
  const char* name;
  const char* fixture;
  std::vector<std::string> environment;
  const char* title;
  const char* entry;  // the name of its entry
  bool xwayland;
};

// The GTK 3 fixture natively and under Xwayland, and the GTK 4 fixture natively.
std::vector<Case> fixture_cases();
std::string case_name(const ::testing::TestParamInfo<Case>& param);

// What axline-windows prints, one object a line; it must end well and write no error.
std::vector<json> window_list();

json rect_json(const platform_linux::Rect& r);

// One window as one compositor's session shows and moves it.
class Compositor {
 public:
  virtual ~Compositor() = default;
  // The window's frame on the screen as the compositor has it; nothing when it has none.
  virtual std::optional<platform_linux::Rect> frame() = 0;
  // Moves the frame's top left to (x, y), then waits, bounded, until the compositor has it
  // there; false when it did not get there.
  virtual bool move(int x, int y) = 0;
  // Input as a person's would arrive through the compositor; false when it was not sent.
  virtual bool send_input() = 0;

  // Checks the bounds of the window's own line in the list against its frame, and answers where
  // the window's content lies: by default the frame itself, exactly.
  virtual platform_linux::Rect listed_content(const json& bounds,
                                              const platform_linux::Rect& frame);
  // Checks any line of the list (each one, the window's and the others').
  virtual void check_line(const json&) {}
  // Whether the window node's height is the frame's (within 2 px) too, not only its place and
  // width.
  virtual bool frame_height_is_windows() const { return false; }
};

// Where the window is first put (absent: where the session placed it, which must not be the
// origin) and where it is moved to next.
struct Point {
  int x = 0;
  int y = 0;
};
struct Places {
  std::optional<Point> first;
  Point second;
};

// The whole case on `app`'s window, served by axline under `number`; `typed` is the text written
// into its entry.
void serve_and_place(FixtureApp& app, const Case& c, unsigned long number, Compositor& compositor,
                     const Places& places, const std::string& typed);

// The GTK 3 and GTK 4 fixtures natively, each with a header bar for its title bar
// (AXLINE_FIXTURE_HEADER_BAR=1): client-side decoration, with the shadow GTK draws around such a
// frame. GTK 3 counts its extents from the surface, shadow included; GTK 4 from its window
// geometry, so there nothing is to be corrected and nothing may be.
std::vector<Case> header_bar_cases();

// A header-bar window whose frame the compositor has at `frame`, served by axline under `number`:
// the window node reads as the frame, and "Say hello" and the entry where GTK laid them out from
// the frame's corner (the fixture's "layout"), each within 2 px.
void expect_header_bar_window_at(FixtureApp& app, const Case& c, unsigned long number,
                                 const platform_linux::Rect& frame);

// The same window natively (a) and under Xwayland (b): each widget lies at the same offset from
// its window, within 2 px.
void expect_widgets_at_same_offsets(const json& a, const json& b);

}  // namespace linux_tests
