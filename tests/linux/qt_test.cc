// axline over pipes on our own Qt Widgets fixture: what a controlling process sees of a Qt
// window and what it can do there, confirmed by the application's own report of each act.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/linux/applications.h"
#include "tests/linux/axline_client.h"
#include "tests/linux/both_ways.h"
#include "tests/linux/fixture_app.h"

namespace {

using linux_tests::Axline;
using linux_tests::code_of;
using linux_tests::FixtureApp;
using linux_tests::json;
using linux_tests::node_named;
using linux_tests::node_with_role;
using linux_tests::result_of;
using namespace std::chrono_literals;

// Qt joins the accessibility bus only when asked; under Xvfb it must use X11.
const std::vector<std::string> kQtEnvironment = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                                                 "QT_QPA_PLATFORM=xcb"};

// Qt serves no Collection.GetTree (and GetItems answers nothing): the per-object reads are the
// fallback, and a Qt window reads the same with bulk reads on and off.
TEST(AxlineOnQt, ReadsTheSameTreeWithBulkReadsOnAndOff) {
  AXLINE_NEEDS_APPLICATIONS({"the Qt fixture", AXLINE_QT_FIXTURE_PATH});
  FixtureApp app(AXLINE_QT_FIXTURE_PATH, kQtEnvironment);
  ASSERT_TRUE(app.ok());
  AXLINE_EXPECT_SAME_TREE_BOTH_WAYS(app.pid(), app.main_window());
}

TEST(AxlineOnQt, SnapshotPressCheckSetTextAndInspect) {
  AXLINE_NEEDS_APPLICATIONS({"the Qt fixture", AXLINE_QT_FIXTURE_PATH});
  FixtureApp app(AXLINE_QT_FIXTURE_PATH, kQtEnvironment);
  ASSERT_TRUE(app.ok());
  Axline axline(app.pid(), app.main_window());
  json first = axline.first_snapshot(20s);
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  first = first["result"];
  EXPECT_EQ(first["window"], std::to_string(app.main_window()));

  // Qt's window is a filler holding the widgets: it reads as the one window of the tree.
  const json& window = first["nodes"][0];
  EXPECT_EQ(window["role"], "AXWindow");
  EXPECT_EQ(window["name"], "axline qt fixture");
  EXPECT_EQ(window["bounds"], json({{"x", 0.0}, {"y", 0.0}, {"width", 420.0}, {"height", 300.0}}));
  for (const json& node : first["nodes"]) {
    if (&node != &window) {
      EXPECT_NE(node["role"], "AXWindow") << node.dump();
    }
    EXPECT_NE(node["name"], "Second button");
  }

  // Each control as it reads: role, enabled, what it offers.
  struct Expected {
    const char* name;
    const char* role;
    bool enabled;
    json actions;
  };
  const Expected table[] = {
      {"Ready", "AXStaticText", true, json::array()},
      {"Say hello", "AXButton", true, {"AXPress"}},
      {"Disabled", "AXButton", false, json::array()},
      {"Feature", "AXCheckBox", true, {"AXPress"}},
  };
  for (const Expected& row : table) {
    const json& node = node_named(first, row.name);
    EXPECT_EQ(node["role"], row.role) << row.name;
    EXPECT_EQ(node["enabled"], row.enabled) << row.name;
    EXPECT_EQ(node["actions"], row.actions) << row.name;
    EXPECT_EQ(node["settableStringAttributes"], json::array()) << row.name;
  }

  // "Press" on the button: Qt runs its clicked handler.
  EXPECT_EQ(result_of(axline.press(node_named(first, "Say hello")["handle"])),
            json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app.wait_for("EVENT pressed hello", 5s));
  EXPECT_EQ(app.command("label"), "LABEL Hello");
  // The label's new text is read afresh, under the same handle.
  json after = result_of(axline.snapshot());
  EXPECT_EQ(node_named(after, "Hello")["handle"], node_named(first, "Ready")["handle"]);

  // "Toggle" on the check box, twice (the handle is renewed by an inspect in between).
  const std::string feature = node_named(first, "Feature")["handle"];
  EXPECT_EQ(result_of(axline.press(feature)), json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app.wait_for("EVENT check 1", 5s));
  EXPECT_EQ(app.command("check"), "CHECK 1");
  result_of(axline.inspect(feature));
  EXPECT_EQ(result_of(axline.press(feature)), json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app.wait_for("EVENT check 0", 5s));
  EXPECT_EQ(app.command("check"), "CHECK 0");

  // The line edit, named by its buddy label, holds its text and takes a new one.
  const json entry = node_with_role(first, "AXTextField");
  EXPECT_EQ(entry["name"], "Name:");
  EXPECT_EQ(entry["value"], "hello world");
  EXPECT_EQ(entry["settableStringAttributes"], json({"AXValue", "AXSelectedText"}));
  EXPECT_EQ(result_of(axline.set_string(entry["handle"], "AXValue", "typed by axline")),
            json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app.wait_for("EVENT entry typed by axline", 5s));
  EXPECT_EQ(app.command("entry"), "ENTRY typed by axline");
  json inspected = result_of(axline.inspect(entry["handle"]));
  EXPECT_NE(inspected.dump().find("typed by axline"), std::string::npos) << inspected.dump();

  // A disabled Qt button offers no action at all: refused, and nothing happens.
  EXPECT_EQ(code_of(axline.press(node_named(first, "Disabled")["handle"])),
            "computer_capability_missing");
  EXPECT_EQ(app.command("label"), "LABEL Hello");
  axline.close_cleanly();
}

TEST(AxlineOnQt, EachTopLevelWindowIsServedOnItsOwn) {
  AXLINE_NEEDS_APPLICATIONS({"the Qt fixture", AXLINE_QT_FIXTURE_PATH});
  FixtureApp app(AXLINE_QT_FIXTURE_PATH, kQtEnvironment);
  ASSERT_TRUE(app.ok());
  Axline second(app.pid(), app.second_window());
  json answer = second.first_snapshot(20s);
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  answer = answer["result"];
  EXPECT_EQ(answer["window"], std::to_string(app.second_window()));
  EXPECT_EQ(answer["nodes"][0]["name"], "axline qt fixture second");
  for (const json& node : answer["nodes"]) EXPECT_NE(node["name"], "Say hello");
  EXPECT_EQ(result_of(second.press(node_named(answer, "Second button")["handle"])),
            json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app.wait_for("EVENT pressed second", 5s));
  second.close_cleanly();
}

}  // namespace
