// What axline asks leaves no trace on the application's standard error. Each toolkit's fixture
// runs twice side by side: one instance axline reads (every window snapshotted, every node
// inspected), and a control instance nobody observes. Whatever the observed one printed beyond
// what the control printed is output axline's questions caused: an application whose standard
// error is a pipe nobody reads would block once the pipe fills.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/linux/applications.h"
#include "tests/linux/axline_client.h"
#include "tests/linux/fixture_app.h"

namespace {

using linux_tests::Axline;
using linux_tests::Child;
using linux_tests::json;
using namespace std::chrono_literals;

// One fixture instance with its standard error kept, and the X11 ids of its two windows.
struct Instance {
  Instance(const std::string& path, std::vector<std::string> environment, std::size_t count,
           const std::vector<std::string>& commands)
      : child({path}, [&] {
          environment.push_back("NO_AT_BRIDGE");
          return environment;
        }()) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Commands go one at a time, each once the one before is done, from the moment the first
    // two windows are up.
    std::size_t sent = 0;
    std::size_t done = 0;
    while ((windows.size() < count || done < commands.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> line =
          child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      std::smatch match;
      if (std::regex_search(*line, match, std::regex("^READY window=(\\w+) .*xid=(\\d+)")))
        windows[match[1]] = std::stoul(match[2]);
      if (line->rfind("DONE ", 0) == 0) ++done;
      if (sent < commands.size() && sent == done && windows.size() >= 2)
        child.send(commands[sent++]);
    }
    done_all = done >= commands.size();
  }
  // Every window up, and every command done (a window shown, a popover drawn).
  bool ok(std::size_t count) const { return windows.size() == count && done_all; }
  // Ends the application (end of input) and answers everything it wrote to standard error.
  std::string finish() {
    child.close_input();
    child.wait(20s);
    return child.standard_error();
  }

  Child child;
  std::map<std::string, unsigned long> windows;
  bool done_all = false;
};

// Lines of a toolkit's messages without what differs between two instances: the
// "(program:pid)" prefix and the time of day.
std::multiset<std::string> message_lines(const std::string& text) {
  static const std::regex pid("\\([^():]*:[0-9]+\\)");
  static const std::regex time("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}");
  std::multiset<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    line = std::regex_replace(std::regex_replace(line, pid, "(PROGRAM)"), time, "TIME");
    lines.insert(line);
  }
  return lines;
}

// What `observed` holds beyond `control`, line for line.
std::vector<std::string> added_lines(const std::string& observed, const std::string& control) {
  std::multiset<std::string> left = message_lines(control);
  std::vector<std::string> added;
  for (const std::string& line : message_lines(observed)) {
    auto found = left.find(line);
    if (found != left.end())
      left.erase(found);
    else
      added.push_back(line);
  }
  return added;
}

// Everything a controlling process reads of one window: the first snapshot, every node again
// by inspect, and a refresh. Answers the number of nodes.
std::size_t read_everything(pid_t pid, unsigned long window) {
  Axline axline(pid, window);
  json first = axline.first_snapshot(20s);
  EXPECT_TRUE(first.value("ok", false)) << first.dump();
  if (!first.value("ok", false)) return 0;
  const json& nodes = first["result"]["nodes"];
  for (const json& node : nodes) {
    json again = axline.inspect(node["handle"].get<std::string>());
    EXPECT_TRUE(again.value("ok", false) || again.value("code", "") == "computer_observation_stale")
        << again.dump();
  }
  json refresh = axline.snapshot();
  EXPECT_TRUE(refresh.value("ok", false)) << refresh.dump();
  axline.close_cleanly();
  return nodes.size();
}

struct Subject {
  const char* name;
  const char* path;
  std::vector<std::string> environment;
  std::size_t windows;                // how many READY lines it prints
  std::vector<std::string> commands;  // what opens the windows beyond the first two, or a popover
  // What the control sends after them, so that the observed instance can do the same: a popover
  // takes the display's grab, and a second one does not open while another holds it.
  std::vector<std::string> undo = {};
};

class StandardErrorOf : public testing::TestWithParam<Subject> {};

TEST_P(StandardErrorOf, ReadingEveryWindowAddsNothing) {
  const Subject& subject = GetParam();
  AXLINE_NEEDS_APPLICATIONS({std::string(subject.name) + " fixture", subject.path});
  std::vector<std::string> control_commands = subject.commands;
  control_commands.insert(control_commands.end(), subject.undo.begin(), subject.undo.end());
  Instance control(subject.path, subject.environment, subject.windows, control_commands);
  Instance observed(subject.path, subject.environment, subject.windows, subject.commands);
  ASSERT_TRUE(control.ok(subject.windows));
  ASSERT_TRUE(observed.ok(subject.windows));
  for (const auto& [name, window] : observed.windows)
    EXPECT_GT(read_everything(observed.child.pid(), window), 1u) << name;
  std::string control_err = control.finish();
  std::string observed_err = observed.finish();
  std::vector<std::string> added = added_lines(observed_err, control_err);
  std::string shown;
  for (std::size_t i = 0; i < added.size() && i < 5; ++i) shown += added[i] + "\n";
  EXPECT_TRUE(added.empty()) << added.size() << " lines more than the control, the first:\n"
                             << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, StandardErrorOf,
    testing::Values(
        Subject{"Gtk3", AXLINE_FIXTURE_PATH, {}, 3, {"third"}},
        // With its popover menu open, whose items are placed on the popover's own window.
        Subject{"Gtk4",
                AXLINE_GTK4_FIXTURE_PATH,
                {"GDK_BACKEND=x11", "GSK_RENDERER=cairo"},
                2,
                {"popup"},
                {"popdown"}},
        Subject{"Qt",
                AXLINE_QT_FIXTURE_PATH,
                {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"},
                2,
                {}}),
    [](const testing::TestParamInfo<Subject>& param) { return std::string(param.param.name); });

// The comparison itself: what differs only in pid and time is no added line.
TEST(StandardErrorComparison, CountsOnlyLinesTheControlLacks) {
  const std::string control =
      "(app:100): Gtk-WARNING **: 12:00:00.000: startup\n"
      "\n"
      "(app:100): Gtk-WARNING **: 12:00:00.001: repeated\n";
  EXPECT_TRUE(added_lines("(app:222): Gtk-WARNING **: 12:01:02.345: startup\n", control).empty());
  EXPECT_EQ(added_lines("(app:222): Gtk-WARNING **: 12:00:00.000: repeated\n"
                        "(app:222): Gtk-WARNING **: 12:00:00.000: repeated\n",
                        control)
                .size(),
            1u);
  EXPECT_EQ(added_lines("Screen coordinates not supported\n", control),
            std::vector<std::string>{"Screen coordinates not supported"});
}

}  // namespace
