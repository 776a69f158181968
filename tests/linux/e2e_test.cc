// axline itself, driven over pipes as a controlling process drives it, on the fixture's window.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/linux/applications.h"
#include "tests/linux/axline_client.h"
#include "tests/linux/both_ways.h"
#include "tests/linux/fixture_app.h"
#include "tests/linux/xtest_input.h"

namespace {

using linux_tests::Axline;
using linux_tests::Child;
using linux_tests::code_of;
using linux_tests::eventually;
using linux_tests::FixtureApp;
using linux_tests::node_named;
using linux_tests::result_of;
using nlohmann::json;
using namespace std::chrono_literals;

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class AxlineOnFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.ok());
    // The application registers on the bus a moment after it maps its windows; until then the
    // window is not found, and a later snapshot searches again.
    axline_.emplace(app_.pid(), app_.main_window());
    ASSERT_TRUE(eventually(
        [&] {
          first_ = axline_->snapshot();
          return first_.value("ok", false);
        },
        20s))
        << first_.dump();
    first_ = first_["result"];
  }

  FixtureApp app_;
  std::optional<Axline> axline_;
  json first_;
};

TEST_F(AxlineOnFixture, SnapshotPressAndSetStringOnARealWindow) {
  EXPECT_EQ(first_["pid"], app_.pid());
  EXPECT_EQ(first_["window"], std::to_string(app_.main_window()));
  const json& window = first_["nodes"][0];
  EXPECT_EQ(window["role"], "AXWindow");
  EXPECT_EQ(window["name"], "axline fixture");
  EXPECT_EQ(window["bounds"],
            json({{"x", 40.0}, {"y", 30.0}, {"width", 480.0}, {"height", 560.0}}));
  EXPECT_FALSE(window["children"].empty());
  // Every child handle names a node of the same snapshot.
  std::set<std::string> handles;
  for (const json& node : first_["nodes"]) handles.insert(node["handle"]);
  for (const json& node : first_["nodes"])
    for (const json& child : node["children"]) EXPECT_TRUE(handles.count(child)) << child;
  // Nothing of the second window is in this one.
  for (const json& node : first_["nodes"]) EXPECT_NE(node["name"], "Second button");

  const json hello = node_named(first_, "Say hello");
  EXPECT_EQ(hello["role"], "AXButton");
  EXPECT_EQ(hello["actions"], json({"AXPress"}));
  EXPECT_EQ(node_named(first_, "Ready")["value"], "Ready");
  EXPECT_EQ(result_of(axline_->press(hello["handle"])), json({{"outcome", "dispatched"}}));
  ASSERT_TRUE(app_.wait_for("EVENT pressed hello", 5s));

  json after = result_of(axline_->snapshot());
  EXPECT_EQ(after["nodes"].size(), first_["nodes"].size());
  const json label = node_named(after, "Hello");
  EXPECT_EQ(label["value"], "Hello");
  EXPECT_EQ(label["handle"], node_named(first_, "Ready")["handle"]);

  const json entry = node_named(first_, "name-entry");
  EXPECT_EQ(entry["settableStringAttributes"], json({"AXValue", "AXSelectedText"}));
  EXPECT_EQ(result_of(axline_->set_string(entry["handle"], "AXValue", "typed by axline")),
            json({{"outcome", "dispatched"}}));
  EXPECT_EQ(app_.command("entry"), "ENTRY typed by axline");
  json inspected = result_of(axline_->inspect(entry["handle"]));
  EXPECT_EQ(inspected.dump().find("typed by axline") != std::string::npos, true)
      << inspected.dump();

  const json notes = node_named(first_, "notes-view");
  EXPECT_EQ(notes["role"], "AXTextArea");
  EXPECT_EQ(result_of(axline_->set_string(notes["handle"], "AXValue", "new notes")),
            json({{"outcome", "dispatched"}}));
  EXPECT_EQ(app_.command("notes"), "NOTES new notes");
  // Nothing selected: the text goes in at the caret.
  result_of(axline_->inspect(notes["handle"]));
  EXPECT_EQ(result_of(axline_->set_string(notes["handle"], "AXSelectedText", ">")),
            json({{"outcome", "dispatched"}}));
  std::optional<std::string> text = app_.command("notes");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find('>'), std::string::npos) << *text;
  EXPECT_EQ(text->size(), std::string("NOTES new notes>").size()) << *text;

  const json human = result_of(axline_->human_input());
  EXPECT_TRUE(human["last_input_ms"].is_number_float()) << human.dump();
  axline_->close_cleanly();
}

TEST_F(AxlineOnFixture, AnObservationIsUsedUpByAnActionAndRenewedByReadingAgain) {
  const std::string count = node_named(first_, "Count")["handle"];
  EXPECT_EQ(result_of(axline_->press(count)), json({{"outcome", "dispatched"}}));
  EXPECT_EQ(code_of(axline_->press(count)), "computer_observation_stale");
  result_of(axline_->inspect(count));
  EXPECT_EQ(result_of(axline_->press(count)), json({{"outcome", "dispatched"}}));
  result_of(axline_->snapshot());
  EXPECT_EQ(result_of(axline_->press(count)), json({{"outcome", "dispatched"}}));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(app_.wait_for("EVENT pressed count", 5s));
  EXPECT_EQ(app_.command("label"), "LABEL Count 3");
  axline_->close_cleanly();
}

TEST_F(AxlineOnFixture, ChangedAndDisabledControlsAreRefused) {
  const json disabled = node_named(first_, "Disabled");
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_EQ(code_of(axline_->press(disabled["handle"])), "computer_capability_missing");
  EXPECT_EQ(app_.command("label"), "LABEL Ready");

  // The application renames a button between the observation and the press.
  const std::string original = node_named(first_, "Original")["handle"];
  ASSERT_TRUE(app_.command("relabel"));
  EXPECT_EQ(code_of(axline_->press(original)), "computer_observation_stale");
  json renamed = result_of(axline_->inspect(original));
  EXPECT_EQ(renamed.dump().find("Renamed") != std::string::npos, true) << renamed.dump();
  EXPECT_EQ(result_of(axline_->press(original)), json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app_.wait_for("EVENT pressed relabel", 5s));

  // A control added after the first walk is never reported.
  ASSERT_TRUE(app_.command("add"));
  json later = result_of(axline_->snapshot());
  EXPECT_EQ(later["nodes"].size(), first_["nodes"].size());
  for (const json& node : later["nodes"]) EXPECT_NE(node["name"], "Added later");
  axline_->close_cleanly();
}

TEST_F(AxlineOnFixture, ATextHoldingNulIsLostNotCut) {
  const std::string entry = node_named(first_, "name-entry")["handle"];
  EXPECT_EQ(result_of(axline_->set_string(entry, "AXValue", std::string("before\0after", 12))),
            json({{"outcome", "lost"}}));
  EXPECT_EQ(app_.command("entry"), "ENTRY hello world");
  axline_->close_cleanly();
}

// A write is done when the text reads back: texts of every width, and longer than the read
// bound, where the part that can be read is compared.
TEST_F(AxlineOnFixture, AWriteThatReadsBackIsDispatched) {
  const std::string entry = node_named(first_, "name-entry")["handle"];
  std::string longer;
  for (int i = 0; i < 150; ++i) longer += "line " + std::to_string(i % 10) + " \xC3\xBC ";
  ASSERT_GT(longer.size(), 1024u);
  for (const std::string& text :
       {std::string("gr\xC3\xBC\xC3\x9F \xE2\x9C\x93 \xF0\x9F\x98\x80"), std::string(), longer}) {
    // An action uses the observation up; reading the node again renews it.
    result_of(axline_->inspect(entry));
    EXPECT_EQ(result_of(axline_->set_string(entry, "AXValue", text)),
              json({{"outcome", "dispatched"}}))
        << text;
    EXPECT_EQ(app_.command("entry"), "ENTRY " + text);
  }
  axline_->close_cleanly();
}

// An application that accepts a write and applies none of it: the write is lost, not done.
TEST(AxlineWrites, AWriteTheApplicationIgnoresIsLost) {
  FixtureApp app;
  ASSERT_TRUE(app.ok());
  Axline axline(app.pid(), app.second_window());
  json first = axline.first_snapshot(20s);
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  first = first["result"];
  const json ignoring = node_named(first, "Ignores edits");
  EXPECT_EQ(ignoring["value"], "keep me");
  EXPECT_EQ(ignoring["settableStringAttributes"], json({"AXValue", "AXSelectedText"}));
  struct Write {
    const char* attribute;
    std::string text;
  };
  const std::vector<Write> writes = {
      {"AXValue", "replaced"},
      {"AXValue", std::string(2000, 'x')},
      {"AXValue", ""},
      {"AXSelectedText", "inserted"},
  };
  for (const Write& write : writes) {
    EXPECT_EQ(result_of(axline.set_string(ignoring["handle"], write.attribute, write.text)),
              json({{"outcome", "lost"}}))
        << write.attribute << " " << write.text.size();
    // A lost write leaves the observation usable: the node reads again, unchanged.
    EXPECT_EQ(result_of(axline.inspect(ignoring["handle"]))["node"]["value"], "keep me");
  }
  axline.close_cleanly();
}

TEST_F(AxlineOnFixture, TheTargetExitingMidSessionAnswersStale) {
  const std::string hello = node_named(first_, "Say hello")["handle"];
  app_.kill_now();
  EXPECT_EQ(code_of(axline_->snapshot()), "computer_observation_stale");
  EXPECT_EQ(code_of(axline_->press(hello)), "computer_observation_stale");
  EXPECT_EQ(code_of(axline_->inspect(hello)), "computer_observation_stale");
  result_of(axline_->human_input());
  axline_->close_cleanly();
}

TEST_F(AxlineOnFixture, ALongSessionDoesNotGrow) {
  const std::string label = node_named(first_, "Ready")["handle"];
  auto round = [&] {
    for (int i = 0; i < 20; ++i) {
      result_of(axline_->snapshot());
      result_of(axline_->inspect(label));
    }
  };
  round();
  round();
  long before = resident_kb(axline_->pid());
  for (int i = 0; i < 10; ++i) round();
  long after = resident_kb(axline_->pid());
  // Under the sanitizer this is where a leak shows: its report at exit would reach stderr.
  axline_->close_cleanly();
  ASSERT_GT(before, 0);
#ifdef AXLINE_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory: resident size says nothing";
#endif
  // 400 more snapshots of ~30 nodes each: a leak of even one small object per node would show.
  EXPECT_LT(after - before, 1024) << "resident " << before << " kB, then " << after << " kB";
}

// A target that stops answering: stopped by the test before a request, or by itself in the middle
// of a walk (the fixture's stop-on-read trap), or killed there. Every request still ends, answers
// as if the window were gone and keeps nothing; once the target runs again, the same handles
// serve the whole window.
std::vector<std::string> handles_of(const json& snapshot) {
  std::vector<std::string> handles;
  for (const json& node : snapshot["nodes"]) handles.push_back(node["handle"]);
  return handles;
}

// The state letter of /proc/PID/stat: 'T' for a stopped process.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Waits until the fixture stopped itself in its trap (the request in flight has reached it).
bool stopped(pid_t pid) {
  return eventually([&] { return process_state(pid) == 'T'; }, 30s);
}

using UnansweringTarget = AxlineOnFixture;

TEST_F(UnansweringTarget, StoppedBeforeRequestsThenRunningAgain) {
  const std::string hello = node_named(first_, "Say hello")["handle"];
  ASSERT_EQ(kill(app_.pid(), SIGSTOP), 0);
  EXPECT_EQ(code_of(axline_->snapshot()), "computer_observation_stale");
  EXPECT_EQ(code_of(axline_->inspect(hello)), "computer_observation_stale");
  EXPECT_EQ(code_of(axline_->press(hello)), "computer_observation_stale");
  ASSERT_EQ(kill(app_.pid(), SIGCONT), 0);
  json after = result_of(axline_->snapshot());
  EXPECT_EQ(handles_of(after), handles_of(first_)) << "the whole window, the same handles";
  EXPECT_EQ(result_of(axline_->press(hello)), json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app_.wait_for("EVENT pressed hello", 5s));
  axline_->close_cleanly();
}

TEST_F(UnansweringTarget, StoppedInTheMiddleOfARefresh) {
  ASSERT_TRUE(app_.command("stop-on-read deep-button"));
  EXPECT_EQ(code_of(axline_->snapshot()), "computer_observation_stale");
  EXPECT_EQ(process_state(app_.pid()), 'T') << "the refresh reached the trap";
  ASSERT_EQ(kill(app_.pid(), SIGCONT), 0);
  json after = result_of(axline_->snapshot());
  EXPECT_EQ(handles_of(after), handles_of(first_));
  EXPECT_EQ(node_named(after, "Deep")["role"], "AXButton");
  axline_->close_cleanly();
}

// A fixture already on the bus (a first axline has seen its window), for a second axline whose
// very first snapshot meets the stopped or dying target.
class UnansweringFirstWalk : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.ok());
    Axline probe(app_.pid(), app_.main_window());
    json answer = probe.first_snapshot(20s);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    whole_ = answer["result"]["nodes"].size();
    probe.close_cleanly();
  }
  FixtureApp app_;
  std::size_t whole_ = 0;
};

TEST_F(UnansweringFirstWalk, StoppedBeforeOrDuringIsNotFoundThenTheWholeWindowIsWalked) {
  for (bool during : {false, true}) {
    SCOPED_TRACE(during ? "stopped during the walk" : "stopped before the request");
    if (during) {
      ASSERT_TRUE(app_.command("stop-on-read deep-button"));
    } else {
      ASSERT_EQ(kill(app_.pid(), SIGSTOP), 0);
    }
    Axline axline(app_.pid(), app_.main_window());
    EXPECT_EQ(code_of(axline.snapshot()), "computer_window_not_found");
    if (during) {
      EXPECT_TRUE(stopped(app_.pid())) << "the walk reached the trap";
    }
    ASSERT_EQ(kill(app_.pid(), SIGCONT), 0);
    // Nothing of the cut walk was kept: this snapshot walks the whole window.
    json full = result_of(axline.snapshot());
    EXPECT_EQ(full["nodes"].size(), whole_);
    EXPECT_EQ(node_named(full, "Deep")["role"], "AXButton");
    axline.close_cleanly();
  }
}

TEST_F(UnansweringFirstWalk, KilledInTheMiddleOfTheWalk) {
  ASSERT_TRUE(app_.command("kill-on-read deep-button"));
  Axline axline(app_.pid(), app_.main_window());
  EXPECT_EQ(code_of(axline.snapshot()), "computer_window_not_found");
  EXPECT_EQ(code_of(axline.snapshot()), "computer_window_not_found");
  EXPECT_EQ(result_of(axline.human_input()).size(), 1u);
  axline.close_cleanly();
}

TEST_F(UnansweringTarget, KilledInTheMiddleOfARefresh) {
  const std::string hello = node_named(first_, "Say hello")["handle"];
  ASSERT_TRUE(app_.command("kill-on-read deep-button"));
  EXPECT_EQ(code_of(axline_->snapshot()), "computer_observation_stale");
  EXPECT_EQ(code_of(axline_->inspect(hello)), "computer_observation_stale");
  axline_->close_cleanly();
}

TEST(AxlineWindows, OnlyTheTargetWindowIsServed) {
  FixtureApp app;
  ASSERT_TRUE(app.ok());
  Axline wrong(app.pid(), app.main_window() + 12345);
  json answer;
  // Once the second window is found, the wrong number is certainly not a registration delay.
  Axline second(app.pid(), app.second_window());
  ASSERT_TRUE(eventually(
      [&] {
        answer = second.snapshot();
        return answer.value("ok", false);
      },
      20s));
  EXPECT_EQ(answer["result"]["nodes"][0]["name"], "axline fixture second");
  EXPECT_EQ(node_named(answer["result"], "Second button")["role"], "AXButton");
  EXPECT_EQ(code_of(wrong.snapshot()), "computer_window_not_found");
  EXPECT_EQ(code_of(wrong.snapshot()), "computer_window_not_found");
  Axline stranger(app.pid() + 100000, app.main_window());
  EXPECT_EQ(code_of(stranger.snapshot()), "computer_window_not_found");
  wrong.close_cleanly();
  second.close_cleanly();
  stranger.close_cleanly();
}

// Bulk reads change how a window is read, never what it reads as: the GTK 3 fixture's windows
// (the bridge serves Collection.GetTree) and the GTK 4 fixture's (it does not) read the same
// both ways.
TEST(AxlineBothWays, Gtk3AndGtk4FixturesReadTheSameTree) {
  {
    FixtureApp app;
    ASSERT_TRUE(app.ok());
    for (unsigned long window : {app.main_window(), app.second_window()}) {
      SCOPED_TRACE(window);
      AXLINE_EXPECT_SAME_TREE_BOTH_WAYS(app.pid(), window);
    }
  }
  AXLINE_NEEDS_APPLICATIONS({"the GTK 4 fixture", AXLINE_GTK4_FIXTURE_PATH});
  FixtureApp app(AXLINE_GTK4_FIXTURE_PATH, {"GDK_BACKEND=x11", "GSK_RENDERER=cairo"});
  ASSERT_TRUE(app.ok());
  AXLINE_EXPECT_SAME_TREE_BOTH_WAYS(app.pid(), app.main_window());
}

// GTK 4 on the same desktop: what works over AT-SPI today (platform_linux/README.md says what
// does not: check boxes offer no action, toggle buttons are not checkable).
TEST(AxlineOnGtk4, PressAButtonAndASwitchAndSetTheEntry) {
  AXLINE_NEEDS_APPLICATIONS({"the GTK 4 fixture", AXLINE_GTK4_FIXTURE_PATH});
  FixtureApp app(AXLINE_GTK4_FIXTURE_PATH, {"GDK_BACKEND=x11", "GSK_RENDERER=cairo"});
  ASSERT_TRUE(app.ok());
  Axline axline(app.pid(), app.main_window());
  json first = axline.first_snapshot(20s);
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  first = first["result"];
  EXPECT_EQ(first["nodes"][0]["role"], "AXWindow");
  EXPECT_EQ(first["nodes"][0]["name"], "axline gtk4 fixture");

  // GTK 4 sets SENSITIVE and never ENABLED: controls a person can use read enabled.
  const json hello = node_named(first, "Say hello");
  EXPECT_EQ(hello["role"], "AXButton");
  EXPECT_EQ(hello["enabled"], true);
  EXPECT_EQ(hello["actions"], json({"AXPress"}));
  EXPECT_EQ(node_named(first, "Disabled")["enabled"], false);
  EXPECT_EQ(node_named(first, "Feature")["role"], "AXCheckBox");
  EXPECT_EQ(node_named(first, "Feature")["enabled"], true);
  // GTK 4.8's check buttons serve no actions at all over AT-SPI: nothing honest presses them.
  EXPECT_EQ(node_named(first, "Feature")["actions"], json::array());
  EXPECT_EQ(node_named(first, "Mixed")["enabled"], true);

  EXPECT_EQ(result_of(axline.press(hello["handle"])), json({{"outcome", "dispatched"}}));
  ASSERT_TRUE(app.wait_for("EVENT pressed hello", 5s));
  EXPECT_EQ(app.command("label"), "LABEL Hello");

  const json toggle = node_named(first, "GtkSwitch");
  EXPECT_EQ(toggle["role"], "AXCheckBox");
  EXPECT_EQ(result_of(axline.press(toggle["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app.wait_for("EVENT switch 1", 5s));

  const json entry = node_named(first, "GtkEntry");
  EXPECT_EQ(entry["role"], "AXTextField");
  EXPECT_EQ(entry["settableStringAttributes"], json({"AXValue", "AXSelectedText"}));
  EXPECT_EQ(result_of(axline.set_string(entry["handle"], "AXValue", "typed by axline")),
            json({{"outcome", "dispatched"}}));
  EXPECT_EQ(app.command("entry"), "ENTRY typed by axline");

  EXPECT_EQ(code_of(axline.press(node_named(first, "Disabled")["handle"])),
            "computer_capability_missing");
  axline.close_cleanly();
}

// GTK 4's texts are read to their count (it answers "" to "the whole text"), and its extents,
// which come back relative to the window, are put on the screen at the window's X11 position.
TEST(AxlineOnGtk4, TextsAreWholeAndBoundsMoveWithTheWindow) {
  AXLINE_NEEDS_APPLICATIONS({"the GTK 4 fixture", AXLINE_GTK4_FIXTURE_PATH});
  FixtureApp app(AXLINE_GTK4_FIXTURE_PATH, {"GDK_BACKEND=x11", "GSK_RENDERER=cairo"});
  ASSERT_TRUE(app.ok());
  Axline axline(app.pid(), app.main_window());
  json first = axline.first_snapshot(20s);
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  first = first["result"];
  EXPECT_EQ(node_named(first, "Ready")["value"], "Ready");
  EXPECT_EQ(node_named(first, "Say hello")["value"], nullptr);
  EXPECT_EQ(node_named(first, "GtkEntry")["value"], "hello world");

  struct Place {
    unsigned long window;
    int x, y;
  };
  const double width = first["nodes"][0]["bounds"]["width"];
  for (const Place& place : {Place{app.main_window(), 400, 300}, Place{app.main_window(), 35, 7}}) {
    ASSERT_TRUE(linux_tests::move_window(place.window, place.x, place.y));
    json moved = result_of(axline.snapshot());
    ASSERT_EQ(moved["nodes"].size(), first["nodes"].size());
    const json& window = moved["nodes"][0]["bounds"];
    EXPECT_EQ(window, json({{"x", place.x},
                            {"y", place.y},
                            {"width", width},
                            {"height", first["nodes"][0]["bounds"]["height"]}}));
    // Every node moved with its window, by the same distance, and kept its size.
    for (std::size_t i = 0; i < moved["nodes"].size(); ++i) {
      const json& before = first["nodes"][i]["bounds"];
      const json& after = moved["nodes"][i]["bounds"];
      EXPECT_EQ(after["x"].get<double>() - before["x"].get<double>(),
                place.x - first["nodes"][0]["bounds"]["x"].get<double>())
          << moved["nodes"][i].dump();
      EXPECT_EQ(after["y"].get<double>() - before["y"].get<double>(),
                place.y - first["nodes"][0]["bounds"]["y"].get<double>())
          << moved["nodes"][i].dump();
      EXPECT_EQ(after["width"], before["width"]);
      EXPECT_EQ(after["height"], before["height"]);
    }
    // The button still lies inside its window on the screen.
    const json& hello = node_named(moved, "Say hello")["bounds"];
    EXPECT_GT(hello["x"].get<double>(), place.x);
    EXPECT_LT(hello["x"].get<double>() + hello["width"].get<double>(), place.x + width);
  }
  axline.close_cleanly();
}

// A GTK 4 popover is a surface of its own, an X11 window apart from the main window: its items
// lie where that window shows them (its position plus each item's place inside it, as GTK lays
// them out), not at GTK's window coordinates added to the main window's position.
TEST(AxlineOnGtk4, PopoverItemsLieWhereThePopoverWindowShowsThem) {
  AXLINE_NEEDS_APPLICATIONS({"the GTK 4 fixture", AXLINE_GTK4_FIXTURE_PATH});
  FixtureApp app(AXLINE_GTK4_FIXTURE_PATH, {"GDK_BACKEND=x11", "GSK_RENDERER=cairo"});
  ASSERT_TRUE(app.ok());
  // Away from the screen's origin, so that neither window's position is zero.
  ASSERT_TRUE(linux_tests::move_window(app.main_window(), 150, 90));
  std::optional<std::string> popped = app.command("popup");
  ASSERT_TRUE(popped);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*popped, match, std::regex("POPOVER xid=(\\d+) items=(.*)")))
      << *popped;
  const unsigned long popover_window = std::stoul(match[1]);
  struct Item {
    std::string name;
    int x, y;  // inside the popover
  };
  std::vector<Item> items;
  const std::string listed = match[2];
  const std::regex item_pattern("([^@;]+)@(-?\\d+),(-?\\d+);");
  for (auto at = std::sregex_iterator(listed.begin(), listed.end(), item_pattern);
       at != std::sregex_iterator(); ++at)
    items.push_back({(*at)[1], std::stoi((*at)[2]), std::stoi((*at)[3])});
  ASSERT_EQ(items.size(), 3u) << listed;

  Axline axline(app.pid(), app.main_window());
  json first = axline.first_snapshot(20s);
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  // GTK places the popover again when it hears of its window's move: the popover's window is
  // read before and after a snapshot, which counts once both agree.
  linux_tests::Geometry surface;
  ASSERT_TRUE(eventually(
      [&] {
        linux_tests::Geometry before;
        if (!linux_tests::window_geometry(popover_window, &before)) return false;
        first = axline.snapshot();
        if (!first.value("ok", false) || !linux_tests::window_geometry(popover_window, &surface))
          return false;
        return before.x == surface.x && before.y == surface.y && before.width == surface.width &&
               before.height == surface.height;
      },
      10s))
      << first.dump();
  first = first["result"];
  auto near = [](const json& value, int expected) {
    return value.is_number() && std::abs(value.get<double>() - expected) <= 4;
  };
  // The popover itself covers its window.
  const json& menu = linux_tests::node_with_role(first, "AXMenu")["bounds"];
  EXPECT_TRUE(near(menu["x"], surface.x) && near(menu["y"], surface.y) &&
              near(menu["width"], surface.width) && near(menu["height"], surface.height))
      << menu.dump() << " against the popover's window " << surface.x << "," << surface.y << " "
      << surface.width << "x" << surface.height;
  for (const Item& item : items) {
    const json& node = node_named(first, item.name);
    EXPECT_EQ(node["role"], "AXMenuItem") << node.dump();
    EXPECT_TRUE(near(node["bounds"]["x"], surface.x + item.x) &&
                near(node["bounds"]["y"], surface.y + item.y))
        << item.name << " read at " << node["bounds"].dump() << ", shown at " << surface.x + item.x
        << "," << surface.y + item.y;
  }
  // What lies in the main window still counts from the main window.
  linux_tests::Geometry main;
  ASSERT_TRUE(linux_tests::window_geometry(app.main_window(), &main));
  EXPECT_EQ(first["nodes"][0]["bounds"]["x"], main.x);
  EXPECT_EQ(first["nodes"][0]["bounds"]["y"], main.y);
  // Read where it shows, an item is the one last observed, and pressing it reaches the menu.
  EXPECT_EQ(result_of(axline.press(node_named(first, "Preferences")["handle"])),
            json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app.wait_for("EVENT menu preferences", 5s));
  axline.close_cleanly();
}

// Two popovers of one size open at once: which window shows which cannot be told from what the X
// server says, so their items are placed nowhere rather than perhaps on the other's window.
TEST(AxlineOnGtk4, TwoPopoversOfOneSizeLeaveTheirItemsUnplaced) {
  AXLINE_NEEDS_APPLICATIONS({"the GTK 4 fixture", AXLINE_GTK4_FIXTURE_PATH});
  FixtureApp app(AXLINE_GTK4_FIXTURE_PATH, {"GDK_BACKEND=x11", "GSK_RENDERER=cairo"});
  ASSERT_TRUE(app.ok());
  std::optional<std::string> twins = app.command("twins");
  ASSERT_TRUE(twins);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*twins, match, std::regex("TWINS (\\d+) (\\d+)"))) << *twins;
  linux_tests::Geometry one;
  linux_tests::Geometry other;
  ASSERT_TRUE(linux_tests::window_geometry(std::stoul(match[1]), &one));
  ASSERT_TRUE(linux_tests::window_geometry(std::stoul(match[2]), &other));
  // What the test is about: one size, two places.
  ASSERT_EQ(one.width, other.width);
  ASSERT_EQ(one.height, other.height);
  ASSERT_NE(one.x, other.x);

  Axline axline(app.pid(), app.main_window());
  json first = axline.first_snapshot(20s);
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  first = first["result"];
  const json unplaced = {{"x", 0.0}, {"y", 0.0}, {"width", 0.0}, {"height", 0.0}};
  int menus = 0;
  int items = 0;
  for (const json& node : first["nodes"]) {
    if (node["role"] == "AXMenu") {
      ++menus;
      EXPECT_EQ(node["bounds"], unplaced) << node.dump();
    }
    if (node["role"] == "AXMenuItem") {
      ++items;
      EXPECT_EQ(node["bounds"], unplaced) << node.dump();
    }
  }
  EXPECT_EQ(menus, 2);
  EXPECT_EQ(items, 6);
  // The main window's own controls are placed as ever.
  EXPECT_GT(node_named(first, "Say hello")["bounds"]["width"].get<double>(), 0);
  // An element is proven the one observed by its place too: one placed nowhere is not pressed.
  EXPECT_EQ(code_of(axline.press(node_named(first, "About")["handle"])),
            "computer_observation_stale");
  axline.close_cleanly();
}

// A closed menu's items and submenus spend no nodes; opened, its items are there to be pressed.
TEST(AxlineMenus, AClosedMenuIsLeftOutAndAnOpenOneShowsItsItems) {
  FixtureApp app;
  ASSERT_TRUE(app.ok());
  Axline axline(app.pid(), app.second_window());
  json closed = axline.first_snapshot(20s);
  ASSERT_TRUE(closed.value("ok", false)) << closed.dump();
  closed = closed["result"];
  const json file = node_named(closed, "File");
  EXPECT_EQ(file["role"], "AXMenu");
  EXPECT_EQ(file["children"], json::array());
  EXPECT_EQ(node_named(closed, "Second button")["role"], "AXButton");
  for (const json& node : closed["nodes"]) {
    EXPECT_NE(node["role"], "AXMenuItem") << node.dump();
    EXPECT_NE(node["role"], "AXSplitter") << node.dump();
  }

  EXPECT_EQ(result_of(axline.press(file["handle"])), json({{"outcome", "dispatched"}}));
  // The menu's parts below "File": items, separators and submenus.
  using Part = std::pair<std::string, json>;
  auto parts = [](const json& snapshot) {
    std::vector<Part> found;
    for (const json& node : snapshot["nodes"]) {
      std::string role = node["role"];
      if ((role == "AXMenuItem" || role == "AXMenu" || role == "AXSplitter") &&
          node["name"] != "File")
        found.emplace_back(role, node["name"]);
    }
    return found;
  };
  // A session walks its window once; a new one walks the open menu.
  json open;
  ASSERT_TRUE(eventually(
      [&] {
        Axline later(app.pid(), app.second_window());
        open = result_of(later.snapshot());
        later.close_cleanly();
        return !parts(open).empty();
      },
      10s))
      << open.dump();
  Axline opened(app.pid(), app.second_window());
  open = result_of(opened.snapshot());
  const std::vector<Part> expected = {{"AXMenuItem", "Open"},
                                      {"AXSplitter", nullptr},
                                      {"AXMenu", "Recent"},
                                      {"AXMenuItem", "Quit"}};
  EXPECT_EQ(parts(open), expected);
  EXPECT_EQ(open["nodes"].size(), closed["nodes"].size() + expected.size());
  EXPECT_EQ(result_of(opened.press(node_named(open, "Open")["handle"])),
            json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(app.wait_for("EVENT menu open", 5s));
  opened.close_cleanly();
  axline.close_cleanly();
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(AxlineHumanInput, LastInputStaysWithoutInputAndMovesForwardWithIt) {
  Axline axline(1, 1);
  auto last_input = [&] { return result_of(axline.human_input())["last_input_ms"]; };
  ASSERT_TRUE(linux_tests::fake_motion(10, 10));
  const json first = last_input();
  ASSERT_TRUE(first.is_number_float()) << first.dump();
  int changed = 0;
  json differing;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(10ms);
    json again = last_input();
    if (again == first) continue;
    ++changed;
    differing = again;
  }
  EXPECT_EQ(changed, 0) << "of 200 answers; one was " << differing.dump() << " for "
                        << first.dump();

  // The server's clock counts whole milliseconds: input in the millisecond of a request's own
  // reading cannot be told from input before it. Some time after the last request, it can.
  std::this_thread::sleep_for(10ms);
  const double before = wall_ms();
  ASSERT_TRUE(linux_tests::fake_motion(20, 20));
  const double after = wall_ms();  // the server has handled the motion by now
  const json moved = last_input();
  ASSERT_TRUE(moved.is_number_float()) << moved.dump();
  EXPECT_GT(moved.get<double>(), first.get<double>());
  // On the wall clock it is a moment while the motion was being sent, however long that took on a
  // busy machine (the offset between the X server's clock and the wall clock is taken to well
  // within the margin).
  EXPECT_GE(moved.get<double>(), before - 500);
  EXPECT_LE(moved.get<double>(), after + 500);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(last_input(), moved) << "request " << i;
  }
  axline.close_cleanly();
}

TEST(AxlineHumanInput, OneXConnectionServesTheSessionAndAKilledOneIsReplaced) {
  Axline axline(1, 1);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(result_of(axline.human_input())["last_input_ms"].is_number_float());
  const std::vector<unsigned long> before = linux_tests::x_clients_of(axline.pid());
  ASSERT_EQ(before.size(), 1u);

  // Another client kills it: the next answer comes from a new connection, still a number. (The
  // server may give the new one the same resource base.)
  ASSERT_TRUE(linux_tests::kill_x_client(before[0]));
  ASSERT_TRUE(linux_tests::x_clients_of(axline.pid()).empty());
  const json after_kill = result_of(axline.human_input())["last_input_ms"];
  EXPECT_TRUE(after_kill.is_number_float()) << after_kill.dump();
  const std::vector<unsigned long> after = linux_tests::x_clients_of(axline.pid());
  EXPECT_EQ(after.size(), 1u);
  EXPECT_TRUE(result_of(axline.human_input())["last_input_ms"].is_number_float());
  EXPECT_EQ(linux_tests::x_clients_of(axline.pid()), after);
  axline.close_cleanly();
}

TEST(AxlineWithoutBus, ObservingNeedsTheBusButHumanInputAndCloseDoNot) {
  Axline axline(1, 1,
                {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
  EXPECT_EQ(code_of(axline.snapshot()), "computer_permission_required");
  EXPECT_EQ(code_of(axline.inspect("00000000-0000-4000-8000-000000000000")),
            "computer_permission_required");
  EXPECT_EQ(result_of(axline.human_input()), json({{"last_input_ms", nullptr}}));
  axline.close_cleanly();
}

}  // namespace
