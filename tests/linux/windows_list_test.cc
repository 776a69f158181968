// axline-windows on the private X11 desktop: the fixture's windows under the numbers axline
// takes, placed where axline reads them, and exit status 1 when no window system answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "tests/linux/axline_client.h"

namespace linux_tests {
namespace {

using namespace std::chrono_literals;

TEST(AxlineWindows, ListsTheFixturesWindowsWhereAxlineReadsThem) {
  FixtureApp app;
  ASSERT_TRUE(app.ok());
  std::map<std::string, json> listed;
  for (const auto& [window, title] : {std::pair{app.main_window(), "axline fixture"},
                                      std::pair{app.second_window(), "axline fixture second"}}) {
    Axline axline(app.pid(), window);
    json bounds = node_with_role(result_of(axline.first_snapshot(10s)), "AXWindow")["bounds"];
    axline.close_cleanly();

    Finished done = run_to_end({AXLINE_WINDOWS_PATH}, {}, 10s);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    int found = 0;
    std::istringstream out(done.out);
    for (std::string line; std::getline(out, line);) {
      json entry = json::parse(line);
      // Every listed window has an owner the X server named.
      EXPECT_GT(entry["pid"].get<int>(), 0) << line;
      ASSERT_TRUE(entry["window"].is_string()) << line;
      if (entry["window"] != std::to_string(window)) continue;
      ++found;
      EXPECT_EQ(entry["pid"], app.pid());
      EXPECT_EQ(entry["title"], title);
      EXPECT_EQ(entry["bounds"], json({{"x", bounds["x"].get<int>()},
                                       {"y", bounds["y"].get<int>()},
                                       {"width", bounds["width"].get<int>()},
                                       {"height", bounds["height"].get<int>()}}))
          << line;
    }
    EXPECT_EQ(found, 1) << done.out;
  }
  // A SWAYSOCK that nothing answers on is no sway session: the X11 windows are listed.
  Finished done = run_to_end({AXLINE_WINDOWS_PATH}, {"SWAYSOCK=/nonexistent/sway-ipc.sock"}, 10s);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("\"window\":\"" + std::to_string(app.main_window()) + "\""),
            std::string::npos)
      << done.out;
}

TEST(AxlineWindows, NoWindowSystemIsStatusOneWithOneLine) {
  for (const std::vector<std::string>& environment :
       {std::vector<std::string>{"DISPLAY", "SWAYSOCK"},
        std::vector<std::string>{"DISPLAY", "SWAYSOCK=/nonexistent/sway-ipc.sock"}}) {
    Finished done = run_to_end({AXLINE_WINDOWS_PATH}, environment, 10s);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
    EXPECT_EQ(done.err.back(), '\n');
  }
  // Arguments are refused: the list takes none.
  EXPECT_EQ(run_to_end({AXLINE_WINDOWS_PATH, "--stdio"}, {}, 10s).status, 2);
}

}  // namespace
}  // namespace linux_tests
