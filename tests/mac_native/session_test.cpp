// The session's operations in process, over the simulated platform: snapshot, inspect, perform
// and human_input, with the JSON they answer.
#include "src/mac_native/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform_sim/testing.h"
#include "src/mac_wire/json.h"

namespace mac_native {
namespace {

using mac_wire::Action;
using mac_wire::Answer;
using mac_wire::ErrorCode;
using mac_wire::SetString;
using mac_wire::StringAttribute;
using nlohmann::json;
using platform_sim::Element;
using platform_sim::Value;

// The session under test is bound to this process and window. Elements meant to be foreign get
// other numbers, such as window 8 or 9 or pid 99. A snapshot writes the pid as a number but the
// window as a string, "7".
constexpr int32_t kPid = 42;
constexpr uint32_t kWindow = 7;

// Flattens either kind of answer to one string, so a test can compare an error code and a JSON
// body with the same EXPECT_EQ. An error comes out as its bare code text, a result as its exact
// JSON text, key order included.
std::string text(const Answer& answer) {
  if (const auto* code = std::get_if<ErrorCode>(&answer)) return std::string(code_text(*code));
  return mac_wire::to_json_text(std::get<mac_wire::Json>(answer));
}

// The check is EXPECT rather than ASSERT because a fatal assertion cannot be used in a function
// that returns a value. If the answer is an error code, the failure names it and json::parse then
// throws, since a bare code text is not JSON.
json parsed(const Answer& answer) {
  EXPECT_TRUE(std::holds_alternative<mac_wire::Json>(answer)) << text(answer);
  return json::parse(text(answer));
}

// The first three are error codes, which text() returns bare. The last two are JSON results, so an
// action the platform refused counts as an answered request and not as an error.
const char* stale = "computer_observation_stale";
const char* missing = "computer_capability_missing";
const char* invalid = "computer_action_invalid";
const char* dispatched = R"({"outcome":"dispatched"})";
const char* lost = R"({"outcome":"lost"})";

// A default-constructed Action is a press; the simulated platform records it as "AXPress".
Action press() {
  return Action{};
}
SetString set_value(std::string t) {
  return SetString{StringAttribute::ax_value, std::move(t)};
}
SetString set_selection(std::string t) {
  return SetString{StringAttribute::ax_selected_text, std::move(t)};
}

class SessionTest : public platform_sim::SimTest {
 protected:
  // Tests that loop over cases call this again by hand after world().reset(), so it must assign
  // app and window afresh; the old pointers belong to the elements of the world before the reset.
  void SetUp() override {
    SimTest::SetUp();
    app = &world().add_application(kPid);
    window = &app->add_window(kWindow)
                  .set("AXRole", "AXWindow")
                  .set("AXTitle", "Main")
                  .set_position(0, 0)
                  .set_size(800, 600)
                  .set("AXEnabled", true);
  }
  void TearDown() override {
    session.reset();  // gives back every element the cache holds before the audit
    SimTest::TearDown();
  }

  // The session is created on first use, so a test can arrange the world before it exists. After
  // session.reset() the next call builds a new one with no entries, and references taken from the
  // old one, such as entries(), must not be used any more.
  Session& s() {
    if (!session) session = std::make_unique<Session>(kPid, kWindow);
    return *session;
  }

  // The default rectangle covers x 10 to 90 and y 10 to 30. The moves in
  // PerformProvesTheElementIsTheOneObserved are worked out from these edges, so changing the
  // defaults changes what those cases test.
  Element& button(Element& parent, const std::string& title, double x = 10, double y = 10) {
    return parent.add_child()
        .set("AXRole", "AXButton")
        .set("AXTitle", title)
        .set_position(x, y)
        .set_size(80, 20)
        .set("AXEnabled", true)
        .set_actions({"AXPress"});
  }
  // Title and value differ on purpose of lookup: handle_of("Name") finds the field by its title,
  // while its value is "hello". Both string attributes start out settable, and a test that needs
  // one refused switches it off.
  Element& field(Element& parent) {
    return parent.add_child()
        .set("AXRole", "AXTextField")
        .set("AXTitle", "Name")
        .set_position(10, 50)
        .set_size(200, 20)
        .set("AXEnabled", true)
        .set("AXValue", "hello")
        .set("AXSelectedText", "")
        .set_settable("AXValue")
        .set_settable("AXSelectedText");
  }

  json snapshot_json() { return parsed(s().snapshot()); }
  // Handle of the node named `name` in a fresh snapshot.
  std::string handle_of(const std::string& name) {
    // Taking the snapshot also renews readings that a perform has used up. Call this before the
    // step under test, not between a perform and the check that its reading is gone. The first
    // node with a matching name wins.
    json shot = snapshot_json();
    for (const json& node : shot["nodes"]) {
      if (node["name"] == name) return node["handle"];
    }
    // Records the failure and goes on, because a fatal assertion cannot be used here. The empty
    // string returned matches no handle, so later calls with it answer stale.
    ADD_FAILURE() << "no node named " << name;
    return "";
  }
  // Keeps the order of the snapshot's nodes, which the walk tests rely on. A null name becomes
  // "-", so an unnamed node still takes up a place in the list.
  static std::vector<std::string> names(const json& snapshot) {
    std::vector<std::string> out;
    for (const json& node : snapshot["nodes"]) {
      out.push_back(node["name"].is_null() ? "-" : node["name"].get<std::string>());
    }
    return out;
  }

  Element* app = nullptr;
  Element* window = nullptr;
  std::unique_ptr<Session> session;
};

// ---- snapshot ----

TEST_F(SessionTest, SnapshotOfAWindowWritesEveryNodeKeyInOrder) {
  button(*window, "OK", 10.5, 20);
  // The first snapshot has to run before entries() is read, since it is what fills them. The
  // expected text below is then built from the stored handles, which also requires the second
  // snapshot to keep them. It compares raw text because parsed JSON objects compare equal whatever
  // the order of their keys.
  ASSERT_TRUE(std::holds_alternative<mac_wire::Json>(s().snapshot()));
  const std::vector<Entry>& e = s().entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(text(s().snapshot()),
            R"({"nodes":[{"actions":[],"bounds":{"height":600.0,"width":800.0,"x":0.0,"y":0.0},)"
            R"("children":[")" +
                e[1].handle + R"("],"enabled":true,"focusRequired":[],"handle":")" + e[0].handle +
                R"(","name":"Main","role":"AXWindow","settableStringAttributes":[],"value":null},)"
                R"({"actions":["AXPress"],"bounds":{"height":20.0,"width":80.0,"x":10.5,"y":20.0},)"
                R"("children":[],"enabled":true,"focusRequired":[],"handle":")" +
                e[1].handle +
                R"(","name":"OK","role":"AXButton","settableStringAttributes":[],"value":null}],)"
                R"("pid":42,"window":"7"})");
}

TEST_F(SessionTest, WindowSearchTakesTheFirstWindowThatBelongs) {
  // Three windows now exist, in the order 7, 8, 7. The search has to stop at the first one
  // numbered 7, "Main", and neither merge in the second nor prefer it.
  app->add_window(8).set("AXRole", "AXWindow").set("AXTitle", "Eight");
  app->add_window(kWindow).set("AXRole", "AXWindow").set("AXTitle", "Seven b");
  json shot = snapshot_json();
  EXPECT_EQ(names(shot), std::vector<std::string>{"Main"});
}

TEST_F(SessionTest, WindowNotFoundSearchesAgainNextTime) {
  // With no window numbered 7 the search fails and the session stays uninitialized, which is what
  // lets a later snapshot search again. A null application object gives the same answer and also
  // leaves the session free to retry.
  window->set_window_number(9);
  EXPECT_EQ(text(s().snapshot()), "computer_window_not_found");
  EXPECT_FALSE(s().initialized());
  EXPECT_TRUE(s().entries().empty());
  world().set_create_application_null(true);
  EXPECT_EQ(text(s().snapshot()), "computer_window_not_found");
  world().set_create_application_null(false);
  window->set_window_number(kWindow);
  EXPECT_EQ(names(snapshot_json()), std::vector<std::string>{"Main"});
  EXPECT_TRUE(s().initialized());
}

// A child list the platform could not complete is not the window, however quickly it said so;
// one of an element that went away is a leaf, and the walk goes on.
TEST_F(SessionTest, AChildListThatCouldNotBeCompletedIsNoWalk) {
  struct Case {
    const char* what;
    AXError code;
    std::vector<std::string> first;  // the first snapshot's names, or none: not found
  };
  const Case cases[] = {
      {"could not be completed", platform_sim::kAXErrorCannotComplete, {}},
      {"went away", platform_sim::kAXErrorInvalidUIElement, {"Main", "group", "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The order matters: the session holds elements of the old world, so it goes before
    // world().reset(). SetUp() then builds a new window, and s() starts a new session on it.
    session.reset();
    world().reset();
    SetUp();
    Element& group = button(*window, "group");
    button(group, "inside");
    button(*window, "after");
    group.fail_read("AXChildren", c.code);
    if (c.first.empty()) {
      EXPECT_EQ(text(s().snapshot()), "computer_window_not_found");
      EXPECT_FALSE(s().initialized());
      // The failed walk must have left nothing behind: once the read works, the same session walks
      // again and finds "inside" as well.
      group.clear_failures();
      EXPECT_EQ(names(snapshot_json()),
                (std::vector<std::string>{"Main", "group", "inside", "after"}));
    } else {
      EXPECT_EQ(names(snapshot_json()), c.first);
    }
  }
}

TEST_F(SessionTest, WalksOnceAndNeverPicksUpLaterControls) {
  button(*window, "First");
  EXPECT_EQ(names(snapshot_json()), (std::vector<std::string>{"Main", "First"}));
  button(*window, "Later");
  // Clears the log so that the counts below cover only the second snapshot, not the walk done by
  // the first.
  world().clear_calls();
  EXPECT_EQ(names(snapshot_json()), (std::vector<std::string>{"Main", "First"}));
  EXPECT_EQ(world().count("AXUIElementCopyAttributeValue", "AXChildren"), 0u)
      << "a refresh never walks";
  EXPECT_EQ(world().count("AXUIElementCreateApplication"), 0u);
}

TEST_F(SessionTest, DepthLimitKeeps32LevelsBelowTheWindow) {
  Element* parent = window;
  // Nests d1 to d34, each inside the one before. The window is level 0 and 32 levels are kept
  // below it, so 33 nodes remain and d33 and d34 are dropped without failing the snapshot.
  for (int depth = 1; depth <= 34; ++depth) {
    parent = &button(*parent, std::string("d").append(std::to_string(depth)));
  }
  std::vector<std::string> got = names(snapshot_json());
  ASSERT_EQ(got.size(), 33u);
  EXPECT_EQ(got.back(), "d32");
}

TEST_F(SessionTest, NodeLimitKeepsTheFirst512InPreOrder) {
  // The window takes index 0 and the group index 1, so g0 to g299 fill 2 to 301 and w0 lands at
  // 302. The limit of 512 includes the window, which makes index 511 the button w209 (302 + 209).
  // A breadth-first walk would put w0 straight after the group.
  Element& group = button(*window, "group");
  for (int i = 0; i < 300; ++i) button(group, std::string("g").append(std::to_string(i)));
  for (int i = 0; i < 300; ++i) button(*window, std::string("w").append(std::to_string(i)));
  std::vector<std::string> got = names(snapshot_json());
  ASSERT_EQ(got.size(), 512u);
  EXPECT_EQ(got[1], "group");
  EXPECT_EQ(got[301], "g299");
  EXPECT_EQ(got[302], "w0");
  EXPECT_EQ(got[511], "w209");
}

TEST_F(SessionTest, AnElementReachedTwiceIsReportedOnce) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "equal references" : "the same reference");
    session.reset();
    world().reset();
    SetUp();
    world().set_fresh_references(fresh);
    Element& shared = button(*window, "Shared");
    Element& group = button(*window, "Group");
    // Shared is now reachable three times: once from the window and twice from Group. It has to
    // keep its first place, ahead of Group. With fresh references the repeats are equal but
    // separate objects, so comparing pointers alone would report it again.
    group.set_list("AXChildren", {Value(shared), Value(shared)});
    EXPECT_EQ(names(snapshot_json()), (std::vector<std::string>{"Main", "Shared", "Group"}));
  }
}

// The real platform hands a freed object's address to the next object; an address in the
// visited set must still mean the element it was recorded for. Here the copy of "no role" is
// released after its turn, and the next copied element (under the second group) would take its
// address.
TEST_F(SessionTest, ReusedAddressesDoNotHideDistinctElements) {
  world().set_fresh_references(true);
  world().set_address_reuse(platform_cf::AddressReuse::same_type);
  button(*window, "A").add_child().set("AXTitle", "no role, so not a node");
  button(button(*window, "B"), "Inside B");
  EXPECT_EQ(names(snapshot_json()), (std::vector<std::string>{"Main", "A", "B", "Inside B"}));
}

TEST_F(SessionTest, ASubtreeWhoseRootDoesNotQualifyIsLeftOut) {
  Element& other = app->add_window(8).set("AXRole", "AXWindow");
  // The popup is a child of window 7 in the tree, but its own AXWindow names window 8, so it does
  // not qualify. The walk does not descend into it, and the button inside goes with it.
  Element& popup = button(*window, "Popup").set("AXWindow", Value(other));
  button(popup, "Inside");  // lies in window 7 by its own attribute
  button(*window, "Sibling");
  EXPECT_EQ(names(snapshot_json()), (std::vector<std::string>{"Main", "Sibling"}));
}

TEST_F(SessionTest, NodesThatStopQualifyingComeBackUnderTheSameHandle) {
  Element& group = button(*window, "Group");
  Element& child = button(group, "Child");
  json first = snapshot_json();
  ASSERT_EQ(first["nodes"].size(), 3u);
  std::string group_handle = first["nodes"][1]["handle"];
  std::string child_handle = first["nodes"][2]["handle"];

  // Losing the role hides the group but does not drop its entry. A refresh judges each stored
  // entry on its own, so the child stays listed, unlike in the first walk, where an element that
  // does not qualify takes its subtree with it. When the role returns, the same entry and handle
  // return too.
  group.unset("AXRole");
  json second = snapshot_json();
  ASSERT_EQ(second["nodes"].size(), 2u) << "the child is still listed";
  EXPECT_EQ(second["nodes"][0]["children"], json::array()) << "no node lists the group";
  EXPECT_EQ(second["nodes"][1]["handle"], child_handle);

  child.set("AXTitle", "Child");
  group.set("AXRole", "AXGroup");
  json third = snapshot_json();
  ASSERT_EQ(third["nodes"].size(), 3u);
  EXPECT_EQ(third["nodes"][1]["handle"], group_handle);
  EXPECT_EQ(third["nodes"][1]["role"], "AXGroup");
  EXPECT_EQ(third["nodes"][1]["children"], json::array({child_handle}));
}

TEST_F(SessionTest, AClosedWindowMakesEveryLaterSnapshotStale) {
  button(*window, "OK");
  json first = snapshot_json();
  // The answer is stale rather than window not found: once initialized, the session keeps to the
  // window it walked and does not look for another.
  window->close();
  EXPECT_EQ(text(s().snapshot()), stale);
  EXPECT_EQ(text(s().snapshot()), stale);
  EXPECT_EQ(text(s().inspect(first["nodes"][1]["handle"])), stale);
}

TEST_F(SessionTest, AWindowThatDoesNotQualifyInitializesWithNoEntries) {
  // The window is found by its number but has no role. Unlike a failed search, this counts as the
  // one walk, so the session is initialized with nothing in it and restoring the role later does
  // not help.
  window->unset("AXRole");
  button(*window, "OK");
  EXPECT_EQ(text(s().snapshot()), stale);
  EXPECT_TRUE(s().initialized());
  EXPECT_TRUE(s().entries().empty());
  window->set("AXRole", "AXWindow");
  EXPECT_EQ(text(s().snapshot()), stale) << "the walk never runs again";
}

TEST_F(SessionTest, AStaleRefreshKeepsTheStoredReadings) {
  button(*window, "OK");
  std::string ok = handle_of("OK");
  // The window is read first, and a refresh that fails there stops before touching the other
  // entries. The button therefore keeps its reading from the previous snapshot, and the perform
  // below can still use it.
  window->unset("AXRole");
  world().clear_calls();
  EXPECT_EQ(text(s().snapshot()), stale);
  EXPECT_EQ(world().count("AXUIElementCopyAttributeValue", "AXTitle"), 0u)
      << "without the window no other node is read";
  EXPECT_EQ(text(s().perform(ok, press())), dispatched) << "the reading of the last snapshot";
}

// ---- inspect ----

TEST_F(SessionTest, InspectAnswersTheNodeAndStoresTheReading) {
  Element& ok = button(*window, "OK");
  EXPECT_EQ(text(s().inspect("anything")), stale) << "before any snapshot";
  std::string handle = handle_of("OK");
  json first = parsed(s().inspect(handle));
  EXPECT_EQ(first["pid"], 42);
  EXPECT_EQ(first["window"], "7");
  EXPECT_EQ(first["node"]["handle"], handle);
  EXPECT_EQ(parsed(s().inspect(handle)), first) << "nothing changed on screen";

  // Inspect follows a move to any place, even one clear of the old rectangle, because it replaces
  // the reading. Perform compares against the reading and would refuse the same move. A changed
  // pid is stale for both.
  ok.set_position(500, 500);
  EXPECT_EQ(parsed(s().inspect(handle))["node"]["bounds"]["x"], 500.0);
  ok.set_pid(99);
  EXPECT_EQ(text(s().inspect(handle)), stale);
}

TEST_F(SessionTest, HandlesMatchExactly) {
  button(*window, "OK");
  std::string handle = handle_of("OK");
  std::string upper = handle;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& wrong :
       {upper, " " + handle, handle + " ", std::string(), handle.substr(0, 35)}) {
    EXPECT_EQ(text(s().inspect(wrong)), stale) << wrong;
    EXPECT_EQ(text(s().perform(wrong, press())), stale) << wrong;
  }
  EXPECT_EQ(text(s().perform(handle, press())), dispatched) << "no wrong handle used it up";
}

TEST_F(SessionTest, InspectLeavesOutChildrenWhoseReadingIsUsedUp) {
  Element& group = button(*window, "Group");
  button(group, "Child");
  // Both handles are fetched before the first perform, because each lookup takes a snapshot and
  // would renew a used reading.
  std::string group_handle = handle_of("Group");
  std::string child_handle = handle_of("Child");
  EXPECT_EQ(parsed(s().inspect(group_handle))["node"]["children"], json::array({child_handle}));
  // Using up the child's reading removes it from its parent's list of children, even though the
  // element is still on screen. Inspecting the group renews only the group; the child is listed
  // again once it has been inspected itself.
  EXPECT_EQ(text(s().perform(child_handle, press())), dispatched);
  EXPECT_EQ(parsed(s().inspect(group_handle))["node"]["children"], json::array());
  ASSERT_TRUE(std::holds_alternative<mac_wire::Json>(s().inspect(child_handle)));
  EXPECT_EQ(parsed(s().inspect(group_handle))["node"]["children"], json::array({child_handle}));
}

// ---- perform ----

TEST_F(SessionTest, APerformUsesUpTheReadingUntilTheNodeIsObservedAgain) {
  Element& ok = button(*window, "OK");
  std::string handle = handle_of("OK");
  EXPECT_EQ(text(s().perform(handle, press())), dispatched);
  world().clear_calls();
  EXPECT_EQ(text(s().perform(handle, press())), stale);
  EXPECT_EQ(world().count("AXUIElementPerformAction"), 0u);
  ASSERT_TRUE(std::holds_alternative<mac_wire::Json>(s().inspect(handle)));
  EXPECT_EQ(text(s().perform(handle, press())), dispatched) << "inspect re-arms it";
  snapshot_json();
  EXPECT_EQ(text(s().perform(handle, press())), dispatched) << "so does a snapshot";
  // Four performs were asked for and three reached the platform; the one answered stale sent
  // nothing.
  ASSERT_EQ(world().performed().size(), 3u);
  EXPECT_EQ(world().performed()[0].element, &ok);
  EXPECT_EQ(world().performed()[0].action, "AXPress");
}

TEST_F(SessionTest, AFailedPerformStillUsesUpTheReading) {
  Element& ok = button(*window, "OK");
  std::string handle = handle_of("OK");
  // The button is disabled after it was observed, so the perform fails with a missing capability.
  // That attempt still uses up the reading, and enabling the button again is not enough: it must
  // be observed anew before it can act.
  ok.set("AXEnabled", false);
  EXPECT_EQ(text(s().perform(handle, press())), missing);
  ok.set("AXEnabled", true);
  EXPECT_EQ(text(s().perform(handle, press())), stale);
}

TEST_F(SessionTest, PerformProvesTheElementIsTheOneObserved) {
  struct Case {
    const char* what;
    std::function<void(Element&)> change;
    const char* answer;
  };
  // The observed button covers x 10 to 90 and y 10 to 30. Moved to (89, 29) it still shares a 1 by
  // 1 corner with that area and may act; at (90, 10) or (10, 30) only an edge touches, which is
  // stale. A changed identity answers stale, a lost ability answers missing, and a refusal by the
  // platform itself answers lost. The overlong title is stale because it no longer matches "OK".
  const Case cases[] = {
      {"unchanged", [](Element&) {}, dispatched},
      {"relabelled", [](Element& e) { e.set("AXTitle", "Cancel"); }, stale},
      {"role changed", [](Element& e) { e.set("AXRole", "AXCheckBox"); }, stale},
      {"name gone", [](Element& e) { e.unset("AXTitle"); }, stale},
      {"moved, still overlapping", [](Element& e) { e.set_position(89, 29); }, dispatched},
      {"resized, still overlapping", [](Element& e) { e.set_size(2, 2); }, dispatched},
      {"moved to touch along the right edge", [](Element& e) { e.set_position(90, 10); }, stale},
      {"moved to touch along the bottom edge", [](Element& e) { e.set_position(10, 30); }, stale},
      {"moved clear", [](Element& e) { e.set_position(300, 300); }, stale},
      {"lost its rectangle", [](Element& e) { e.unset("AXSize"); }, stale},
      {"moved to another process", [](Element& e) { e.set_pid(7); }, stale},
      {"gone", [](Element& e) { e.remove(); }, stale},
      {"disabled", [](Element& e) { e.set("AXEnabled", false); }, missing},
      {"name cut at its bound", [](Element& e) { e.set("AXTitle", std::string(600, 'x')); }, stale},
      {"no press action", [](Element& e) { e.set_actions({"AXShowMenu"}); }, missing},
      {"the platform refuses", [](Element& e) { e.on_perform("AXPress", -25200); }, lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session.reset();
    world().reset();
    SetUp();
    Element& ok = button(*window, "OK");
    std::string handle = handle_of("OK");
    c.change(ok);
    EXPECT_EQ(text(s().perform(handle, press())), c.answer);
    // The session must give its elements back before the audit. Doing both inside the loop audits
    // every case, since the next pass resets the world.
    session.reset();
    EXPECT_TRUE(platform_sim::finished_clean());
  }
}

TEST_F(SessionTest, AnElementWithoutARectangleIsAlwaysStale) {
  // Perform needs the old and new rectangles to overlap, and without a position there is none to
  // compare. Snapshot and inspect still report the node, but observing it again cannot make it
  // able to act.
  button(*window, "OK").unset("AXPosition");
  std::string handle = handle_of("OK");
  EXPECT_EQ(text(s().perform(handle, press())), stale);
  ASSERT_TRUE(std::holds_alternative<mac_wire::Json>(s().inspect(handle)));
  EXPECT_EQ(text(s().perform(handle, press())), stale);
}

TEST_F(SessionTest, AnIncompleteNameCannotAct) {
  // The title is already too long when first observed, so the identity has not changed and the
  // answer is missing, not stale as for a title that grows later. The handle is taken by position,
  // because a name past its bound is no sure key for a lookup.
  button(*window, std::string(600, 'x'));
  std::string handle = snapshot_json()["nodes"][1]["handle"];
  EXPECT_EQ(text(s().perform(handle, press())), missing);
}

TEST_F(SessionTest, SetStringChecksTextAndAttribute) {
  // This character takes four bytes in UTF-8 and two units in UTF-16. The limit is 2000 UTF-16
  // units, so 1000 of them fit exactly although they are 4000 bytes, and 1001 make 2002 units and
  // are refused.
  const std::string astral = "\xf0\x9f\x98\x80";
  std::string astral_1000, astral_1001;
  for (int i = 0; i < 1000; ++i) astral_1000 += astral;
  astral_1001 = astral_1000 + astral;
  struct Case {
    const char* what;
    SetString operation;
    const char* answer;
  };
  // Empty text is allowed for the value but not for the selection, so the length rule has a lower
  // bound that depends on the attribute.
  const Case cases[] = {
      {"2000 units", set_value(std::string(2000, 'a')), dispatched},
      {"2001 units", set_value(std::string(2001, 'a')), invalid},
      {"1000 astral characters", set_value(astral_1000), dispatched},
      {"1001 astral characters", set_value(astral_1001), invalid},
      {"empty value", set_value(""), dispatched},
      {"empty selection", set_selection(""), invalid},
      {"selection", set_selection("inserted"), dispatched},
      {"text with escapes and spaces", set_value(" a\"\\\n\t "), dispatched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session.reset();
    world().reset();
    SetUp();
    field(*window);
    std::string handle = handle_of("Name");
    world().clear_calls();
    EXPECT_EQ(text(s().perform(handle, c.operation)), c.answer);
    if (std::string(c.answer) == dispatched) {
      ASSERT_EQ(world().sets().size(), 1u);
      EXPECT_EQ(world().sets()[0].attribute, mac_wire::name_of(c.operation.attribute));
      EXPECT_EQ(world().sets()[0].utf8(), c.operation.text) << "sent exactly as received";
      EXPECT_EQ(world().sets()[0].type, CFStringGetTypeID());
    } else {
      // Text that fails the check is refused before any write is sent.
      EXPECT_EQ(world().count("AXUIElementSetAttributeValue"), 0u);
    }
    session.reset();
    EXPECT_TRUE(platform_sim::finished_clean());
  }
}

TEST_F(SessionTest, SetStringOnWhatTheElementDoesNotOffer) {
  Element& f = field(*window);
  // Settability is judged per attribute: the selection is refused while the value can still be
  // set. The refusal used up the reading, hence the snapshot before the second perform.
  f.set_settable("AXSelectedText", false);
  std::string handle = handle_of("Name");
  EXPECT_EQ(text(s().perform(handle, set_selection("x"))), missing);
  snapshot_json();
  EXPECT_EQ(text(s().perform(handle, set_value("x"))), dispatched);
}

TEST_F(SessionTest, DisabledBeatsInvalidText) {
  Element& f = field(*window);
  std::string handle = handle_of("Name");
  f.set("AXEnabled", false);
  // Two things are wrong here, a disabled element and 2001 units of text, and the answer shows
  // that the element's state is checked before the text.
  EXPECT_EQ(text(s().perform(handle, set_value(std::string(2001, 'a')))), missing);
  f.set("AXEnabled", true);
  snapshot_json();
  EXPECT_EQ(text(s().perform(handle, set_selection(""))), invalid);
}

TEST_F(SessionTest, ARefusedChangeIsLostNotAnError) {
  // The refusal comes from the platform after the session's own checks have passed, so the outcome
  // is lost, as for a refused press.
  field(*window).on_set("AXValue", -25205);
  std::string handle = handle_of("Name");
  EXPECT_EQ(text(s().perform(handle, set_value("x"))), lost);
}

TEST_F(SessionTest, WithoutPermissionOnlyHumanInputIsServed) {
  button(*window, "OK");
  std::string handle = handle_of("OK");
  // Permission is withdrawn after the handle was obtained. It has to be checked before any
  // attribute is read and before the reading is used up, so the old handle works again as soon as
  // permission returns.
  world().set_trusted(false);
  world().clear_calls();
  EXPECT_EQ(text(s().snapshot()), "computer_permission_required");
  EXPECT_EQ(text(s().inspect(handle)), "computer_permission_required");
  EXPECT_EQ(text(s().perform(handle, press())), "computer_permission_required");
  EXPECT_EQ(world().count("AXUIElementCopyAttributeValue"), 0u);
  EXPECT_NE(text(s().human_input()).find("last_input_ms"), std::string::npos);
  world().set_trusted(true);
  EXPECT_EQ(text(s().perform(handle, press())), dispatched) << "the refusal used nothing up";
}

TEST_F(SessionTest, WithoutPermissionTheFirstSnapshotDoesNotSearch) {
  // Permission comes before the window search, so the refusal leaves the session uninitialized and
  // a later snapshot can still do the walk.
  world().set_trusted(false);
  EXPECT_EQ(text(s().snapshot()), "computer_permission_required");
  EXPECT_EQ(world().count("AXUIElementCreateApplication"), 0u);
  EXPECT_FALSE(s().initialized());
}

// ---- human_input ----

class FakeClock final : public Clock {
 public:
  // An empty optional stands for a clock that has no usable reading, such as one set before the
  // epoch.
  explicit FakeClock(std::optional<WallClockReading> reading) : reading_(reading) {}
  std::optional<WallClockReading> now() override { return reading_; }

 private:
  std::optional<WallClockReading> reading_;
};

class FakeIdle final : public IdleSource {
 public:
  // The source is moved into the session, so the test can no longer reach it and counts through
  // its own integer instead. That integer must outlive the session.
  FakeIdle(double seconds, int& queries) : seconds_(seconds), queries_(queries) {}
  double seconds_since_last_input() override {
    ++queries_;
    return seconds_;
  }

 private:
  double seconds_;
  int& queries_;
};

TEST(HumanInput, TimeOfTheLastInputOrNull) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::optional<WallClockReading> clock;
    double idle;
    const char* answer;
    bool queried;
  };
  // The answer is the clock in milliseconds minus the idle time: 100 s less 1.5 s gives 98500. A
  // result of exactly 0 is valid, but a clock reading of 0 is not. Idle times that are negative,
  // NaN, infinite or longer than the time since the epoch give null. Only a missing clock reading
  // skips the idle query, which shows the clock is read first.
  const Case cases[] = {
      {"idle 0 is now", WallClockReading{1700000000, 250000000}, 0,
       R"({"last_input_ms":1700000000250.0})", true},
      {"fractions of a millisecond are kept", WallClockReading{1700000000, 1500}, 0,
       R"({"last_input_ms":1700000000000.0015})", true},
      {"idle subtracted", WallClockReading{100, 0}, 1.5, R"({"last_input_ms":98500.0})", true},
      {"negative zero idle counts as zero", WallClockReading{100, 0}, -0.0,
       R"({"last_input_ms":100000.0})", true},
      {"idle back to the epoch exactly", WallClockReading{100, 0}, 100, R"({"last_input_ms":0.0})",
       true},
      {"before the epoch", std::nullopt, 0, R"({"last_input_ms":null})", false},
      {"exactly the epoch", WallClockReading{0, 0}, 0, R"({"last_input_ms":null})", true},
      {"negative idle", WallClockReading{100, 0}, -1, R"({"last_input_ms":null})", true},
      {"infinite idle", WallClockReading{100, 0}, inf, R"({"last_input_ms":null})", true},
      {"NaN idle", WallClockReading{100, 0}, nan, R"({"last_input_ms":null})", true},
      {"idle longer than since the epoch", WallClockReading{100, 0}, 100.001,
       R"({"last_input_ms":null})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int queries = 0;
    Environment environment;
    environment.clock = std::make_unique<FakeClock>(c.clock);
    environment.idle = std::make_unique<FakeIdle>(c.idle, queries);
    Session session(kPid, kWindow, std::move(environment));
    EXPECT_EQ(mac_wire::to_json_text(session.human_input()), c.answer);
    EXPECT_EQ(queries, c.queried ? 1 : 0);
  }
}

// A clock and an idle source that follow one script: `now_ms` is what the clock reads, and the
// idle time is measured `lag_ms` later against the input instant `input_ms`.
struct InputScript {
  // The script starts with the last input 10 seconds (10,000 ms) before the clock reading.
  double now_ms = 1'700'000'000'000.0;
  double lag_ms = 0;
  double input_ms = 1'699'999'990'000.0;
};

class ScriptClock final : public Clock {
 public:
  // Keeps a reference, so changes the test makes to the script after building the session show up
  // in the next request. The script must outlive the session.
  explicit ScriptClock(const InputScript& script) : script_(script) {}
  std::optional<WallClockReading> now() override {
    // About 1.7e18 nanoseconds fits in 64 bits, but doubles of that size are 256 apart, so the
    // reading can be off by a fraction of a microsecond. The test's tolerances have to allow for
    // that.
    auto ns = static_cast<uint64_t>(script_.now_ms * 1e6);
    return WallClockReading{ns / 1'000'000'000u, static_cast<uint32_t>(ns % 1'000'000'000u)};
  }

 private:
  const InputScript& script_;
};

class ScriptIdle final : public IdleSource {
 public:
  explicit ScriptIdle(const InputScript& script) : script_(script) {}
  double seconds_since_last_input() override {
    // Clock time minus this idle time gives input_ms - lag_ms. The raw result therefore shifts by
    // the lag from request to request, even when no input happened.
    return (script_.now_ms + script_.lag_ms - script_.input_ms) / 1000.0;
  }

 private:
  const InputScript& script_;
};

TEST(HumanInput, TheSameInstantWhileNoInputHappensAndAForwardStepWhenItDoes) {
  InputScript script;
  Environment environment;
  environment.clock = std::make_unique<ScriptClock>(script);
  environment.idle = std::make_unique<ScriptIdle>(script);
  Session session(kPid, kWindow, std::move(environment));
  auto answer = [&] {
    return json::parse(mac_wire::to_json_text(session.human_input()))["last_input_ms"];
  };
  const json first = answer();
  ASSERT_TRUE(first.is_number_float());
  EXPECT_NEAR(first.get<double>(), script.input_ms, 0.01);
  // Requests 10 ms apart whose idle time is measured 0 to 20 microseconds after the clock read.
  for (int i = 1; i <= 200; ++i) {
    // The lag runs from 0.0001 to 0.0199 ms and returns to 0 on the last pass. The comparison is
    // exact, so the session must repeat the instant it gave before rather than answer with each
    // new calculation.
    script.now_ms += 10;
    script.lag_ms = 0.0001 * (i % 200);
    EXPECT_EQ(answer(), first) << "request " << i;
  }
  // Input after the last request: the answer moves to it, and stays there.
  script.input_ms = script.now_ms + 3;
  // The input falls 3 ms after the last request and this request comes 10 ms after it, so the idle
  // time is 7 ms. The lag is still 0 from the last pass of the loop.
  script.now_ms += 10;
  const json moved = answer();
  EXPECT_NEAR(moved.get<double>(), script.input_ms, 0.05);
  EXPECT_GT(moved.get<double>(), first.get<double>());
  script.now_ms += 10;
  script.lag_ms = 0;
  EXPECT_EQ(answer(), moved);
  // The clock set back by a minute: the instant is worked out afresh.
  script.now_ms -= 60'000;
  script.input_ms -= 60'000;
  script.lag_ms = 0;
  const json set_back = answer();
  EXPECT_NEAR(set_back.get<double>(), script.input_ms, 0.01);
  EXPECT_LT(set_back.get<double>(), moved.get<double>());
}

// Adds no application or window, since human_input needs neither.
class HumanInputPlatformTest : public platform_sim::SimTest {};

TEST_F(HumanInputPlatformTest, AsksTheHardwareStateForAnyInput) {
  world().set_idle_seconds(2.0);
  world().set_trusted(false);
  // Built without an Environment, so the session uses its default clock and idle source, and the
  // query reaches the simulated platform.
  Session session(kPid, kWindow);
  json answer = json::parse(mac_wire::to_json_text(session.human_input()));
  EXPECT_TRUE(answer["last_input_ms"].is_number());
  EXPECT_EQ(world().last_idle_query(), std::make_pair(CGEventSourceStateID{1}, CGEventType{~0u}));
}

}  // namespace
}  // namespace mac_native
