// A target that stops answering, answers slowly or goes away during a request, over the simulated
// platform's virtual clock: every request makes at most one call that runs out of time, and no
// partial observation is answered or kept as whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform_macos/ax/timeouts.h"
#include "platform_sim/testing.h"
#include "src/mac_native/session.h"
#include "src/mac_wire/json.h"

namespace mac_native {
namespace {

using mac_wire::Answer;
using mac_wire::ErrorCode;
using nlohmann::json;
using platform_macos::ax::kCallTimeoutSeconds;
using platform_macos::ax::kRequestDeadlineSeconds;
using platform_sim::Element;

constexpr int32_t kPid = 42;
constexpr uint32_t kWindow = 7;
constexpr const char* kStale = "computer_observation_stale";
constexpr const char* kNotFound = "computer_window_not_found";

// Flattens an answer into one string, the error code's text or the JSON text, so that a test can
// compare success and failure with the same string check. JSON for a snapshot starts with a brace
// and the error texts do not, which is how names() tells them apart.
std::string text(const Answer& answer) {
  if (const auto* code = std::get_if<ErrorCode>(&answer)) return std::string(code_text(*code));
  return mac_wire::to_json_text(std::get<mac_wire::Json>(answer));
}

// Lists the node names of a snapshot in node order, with "-" for a null name. An error text such
// as kStale is recorded as a failure and gives an empty list, because json::parse would throw on
// it.
std::vector<std::string> names(const std::string& answer) {
  std::vector<std::string> out;
  if (answer.empty() || answer.front() != '{') {
    ADD_FAILURE() << "not a snapshot: " << answer;
    return out;
  }
  const json shot = json::parse(answer);
  for (const json& node : shot["nodes"]) {
    out.push_back(node["name"].is_null() ? "-" : node["name"].get<std::string>());
  }
  return out;
}

// Copies the metadata of each entry in entry order, so that a list taken before a request can be
// compared with one taken after it. A slot without metadata stays an empty optional and counts in
// the comparison.
std::vector<std::optional<Metadata>> stored(const Session& session) {
  std::vector<std::optional<Metadata>> out;
  for (const Entry& entry : session.entries()) out.push_back(entry.metadata);
  return out;
}

class TimeoutTest : public platform_sim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    build();
  }
  void TearDown() override {
    // The session is destroyed before the base fixture tears down, so its destructor runs while
    // the simulated platform is still set up.
    session_.reset();
    SimTest::TearDown();
  }

  // A window with nested controls: the walk and a refresh make a few hundred calls.
  void build() {
    app_ = &world().add_application(kPid);
    window_ = &app_->add_window(kWindow)
                   .set("AXRole", "AXWindow")
                   .set("AXTitle", "Main")
                   .set_position(0, 0)
                   .set_size(800, 600)
                   .set("AXEnabled", true);
    Element& group = window_->add_child().set("AXRole", "AXGroup").set("AXTitle", "Group");
    button(group, "One");
    button(group, "Two");
    Element& inner = group.add_child().set("AXRole", "AXGroup").set("AXTitle", "Inner");
    last_ = &button(inner, "Three");
    window_->add_child()
        .set("AXRole", "AXTextField")
        .set("AXTitle", "Field")
        .set_position(10, 300)
        .set_size(200, 20)
        .set("AXEnabled", true)
        .set("AXValue", "text")
        .set_settable("AXValue");
  }
  // All buttons share one frame, so only the title tells them apart in the expected lists and in
  // handle_of().
  static Element& button(Element& parent, const std::string& title) {
    return parent.add_child()
        .set("AXRole", "AXButton")
        .set("AXTitle", title)
        .set_position(10, 10)
        .set_size(80, 20)
        .set("AXEnabled", true)
        .set_actions({"AXPress"});
  }
  // The titles build() gives, parents before children and siblings in the order they were added.
  // Index 5 is "Three", the element in last_, and several tests replace that one position. A
  // change to build() has to be matched here.
  const std::vector<std::string> kAll{"Main", "Group", "One", "Two", "Inner", "Three", "Field"};

  // Replaces the session but leaves the simulated world as it is, so the next snapshot is a first
  // walk over the same elements. The session gets the virtual clock, so its deadline is measured
  // in the same time that hung and slow calls use up.
  Session& fresh_session() {
    Environment environment;
    environment.steady = std::make_unique<platform_sim::VirtualClock>();
    session_ = std::make_unique<Session>(kPid, kWindow, std::move(environment));
    return *session_;
  }
  Session& s() { return *session_; }

  // Runs one request, and checks that it made at most one call that ran out of time and that
  // it ended within its deadline plus one call timeout on the virtual clock.
  Answer bounded(const std::function<Answer()>& request) {
    // The call log is cleared first, so the timed-out count covers this request alone. Tests read
    // that count again after bounded() returns to learn whether the hang was reached.
    world().clear_calls();
    const double start = world().now();
    Answer answer = request();
    EXPECT_LE(world().timed_out_calls(), 1u);
    // A call that starts just before the deadline can still wait its full timeout, hence the sum
    // of the two.
    EXPECT_LE(world().now() - start, kRequestDeadlineSeconds + kCallTimeoutSeconds);
    return answer;
  }

  // Takes the first node with this name. The answer must be JSON, since an error text makes the
  // parse throw. A missing name records a failure and gives an empty handle.
  std::string handle_of(const std::string& answer, const std::string& name) {
    const json shot = json::parse(answer);
    for (const json& node : shot["nodes"]) {
      if (node["name"] == name) return node["handle"];
    }
    ADD_FAILURE() << "no node named " << name;
    return "";
  }

  // These point at elements of the simulated world. After world().reset() they must not be used
  // until build() has set them again.
  Element* app_ = nullptr;
  Element* window_ = nullptr;
  Element* last_ = nullptr;
  std::unique_ptr<Session> session_;
};

TEST_F(TimeoutTest, EveryCallIsBoundedBeforeTheFirstCallToTheTarget) {
  fresh_session();
  // Creating the session sets no timeout yet; the first snapshot does.
  EXPECT_EQ(world().messaging_timeout(), 0.0f);
  ASSERT_EQ(names(text(s().snapshot())), kAll);
  EXPECT_EQ(world().messaging_timeout(), static_cast<float>(kCallTimeoutSeconds));
  std::vector<std::string> order;
  for (const platform_sim::Call& call : world().calls()) order.push_back(call.name);
  auto at = [&](const char* name) { return std::find(order.begin(), order.end(), name); };
  // A name that is not in the log gives end(), so a timeout that was never set fails this
  // comparison.
  EXPECT_LT(at("AXUIElementSetMessagingTimeout"), at("AXUIElementCreateApplication"));
  EXPECT_EQ(world().count("AXUIElementCreateSystemWide"), 1u);
  // A hung call then waits the timeout that was set, not the platform's longer default.
  app_->hang_from(0);
  // The first snapshot has filed its entries, so this one only refreshes and answers stale. The
  // clock moves by exactly one timeout, which shows that the request gave up after the first hung
  // call instead of trying the next element.
  const double start = world().now();
  EXPECT_EQ(text(s().snapshot()), kStale);
  EXPECT_DOUBLE_EQ(world().now() - start, kCallTimeoutSeconds);
  // The log was not cleared between the two snapshots, so the count covers both.
  EXPECT_EQ(world().count("AXUIElementSetMessagingTimeout"), 1u) << "set once per process";
}

TEST_F(TimeoutTest, AHangAnywhereInTheFirstWalkFilesNothingAndTheNextSnapshotWalksAgain) {
  std::size_t hung = 0;
  // Each round moves the hang one call later in the same sequence, with a new session so that it
  // is a first walk again. The loop has no fixed end: it stops at the first round in which nothing
  // timed out, because the request then made no call at or after that index.
  for (std::size_t call = 0;; ++call) {
    SCOPED_TRACE("hangs from call " + std::to_string(call));
    fresh_session();
    app_->hang_from(call);
    std::string answer = text(bounded([&] { return s().snapshot(); }));
    // The target answers again before the checks, so the second snapshot below tests recovery and
    // not the hang.
    app_->resume();
    if (world().timed_out_calls() == 0) {
      // The hang came after the last call of the request: the first walk was whole.
      EXPECT_EQ(names(answer), kAll);
      break;
    }
    ++hung;
    if (answer == kStale) {
      // The walk was whole and filed; the refresh after it hung.
      EXPECT_TRUE(s().initialized());
      EXPECT_EQ(s().entries().size(), kAll.size());
    } else {
      // The walk itself was cut short, so no entries may remain from the part that was read.
      EXPECT_EQ(answer, kNotFound);
      EXPECT_FALSE(s().initialized());
      EXPECT_TRUE(s().entries().empty());
    }
    EXPECT_EQ(names(text(bounded([&] { return s().snapshot(); }))), kAll);
    EXPECT_EQ(world().timed_out_calls(), 0u);
  }
  // A hang that never took effect would end the loop in its first round with every check passed;
  // this lower bound catches that.
  EXPECT_GT(hung, 100u) << "every call of a first snapshot was tried";
}

TEST_F(TimeoutTest, AHangAnywhereInARefreshAnswersStaleAndStoresNothing) {
  fresh_session();
  ASSERT_EQ(names(text(s().snapshot())), kAll);
  std::size_t hung = 0;
  for (std::size_t call = 0;; ++call) {
    SCOPED_TRACE("hangs from call " + std::to_string(call));
    // A change the hung refresh must not store.
    const std::string title = "Three " + std::to_string(call);
    // The title differs in each round, so the tree never matches what the session holds. In round
    // 0 the element becomes "Three 0" while the entry was filed under "Three"; a refresh that
    // stored part of its reading could show up as a difference from the earlier copy.
    last_->set("AXTitle", title);
    const std::vector<std::optional<Metadata>> before = stored(s());
    app_->hang_from(call);
    std::string answer = text(bounded([&] { return s().snapshot(); }));
    app_->resume();
    std::vector<std::string> expected = kAll;
    expected[5] = title;
    if (world().timed_out_calls() == 0) {
      EXPECT_EQ(names(answer), expected);
      break;
    }
    ++hung;
    EXPECT_EQ(answer, kStale);
    EXPECT_TRUE(stored(s()) == before) << "no slot changed";
    // The same session is used, without a new walk being forced: once the target answers, the new
    // title comes through.
    std::string recovered = text(bounded([&] { return s().snapshot(); }));
    EXPECT_EQ(names(recovered), expected);
    EXPECT_EQ(world().timed_out_calls(), 0u);
  }
  EXPECT_GT(hung, 50u);
}

TEST_F(TimeoutTest, InspectAndPerformUnderAHangKeepTheirAnswers) {
  fresh_session();
  const std::string shot = text(s().snapshot());
  const std::string handle = handle_of(shot, "Two");
  const std::string node_before = text(s().inspect(handle));
  std::set<std::string> inspect_answers;
  // The handle from the one snapshot serves every round, so a stale answer caused by a hang must
  // not use it up.
  for (std::size_t call = 0;; ++call) {
    SCOPED_TRACE("inspect hangs from call " + std::to_string(call));
    const std::vector<std::optional<Metadata>> before = stored(s());
    app_->hang_from(call);
    std::string answer = text(bounded([&] { return s().inspect(handle); }));
    app_->resume();
    if (world().timed_out_calls() == 0) {
      EXPECT_EQ(answer, node_before);
      break;
    }
    EXPECT_EQ(answer, kStale);
    EXPECT_TRUE(stored(s()) == before);
  }
  std::set<std::string> perform_answers;
  for (std::size_t call = 0;; ++call) {
    SCOPED_TRACE("perform hangs from call " + std::to_string(call));
    // Runs while the target answers, and stops the test if the handle has gone stale, since the
    // perform after it would then prove nothing about the hang.
    ASSERT_NE(text(s().inspect(handle)), kStale);  // arms the node again
    app_->hang_from(call);
    std::string answer = text(bounded([&] { return s().perform(handle, mac_wire::Action{}); }));
    app_->resume();
    perform_answers.insert(answer);
    if (world().timed_out_calls() == 0) {
      EXPECT_EQ(answer, R"({"outcome":"dispatched"})");
      break;
    }
    // Hung while proving the element: stale; hung in the press itself: lost.
    EXPECT_TRUE(answer == kStale || answer == R"({"outcome":"lost"})") << answer;
  }
  // Each of the three outcomes must have occurred, so the loop is known to have hit the calls
  // before the press, the press itself and the time after it.
  EXPECT_EQ(perform_answers, (std::set<std::string>{kStale, R"({"outcome":"lost"})",
                                                    R"({"outcome":"dispatched"})"}));
}

TEST_F(TimeoutTest, TheRequestDeadlineEndsATargetThatAnswersEveryCallSlowly) {
  // The seven basic nodes already take more than 100 calls in a first snapshot, which is over 10
  // seconds at 0.1 seconds a call. The 200 extra buttons push the request well beyond that.
  for (int i = 0; i < 200; ++i) button(*window_, "More " + std::to_string(i));
  fresh_session();
  // Each call answers, in a tenth of a second: no call runs out of time, the request does.
  world().set_call_cost(0.1);
  const double start = world().now();
  EXPECT_EQ(text(bounded([&] { return s().snapshot(); })), kNotFound);
  EXPECT_EQ(world().timed_out_calls(), 0u);
  // The last call may start just before the deadline and take its 0.1 seconds; the tiny extra term
  // absorbs rounding in the summed clock.
  EXPECT_LE(world().now() - start, kRequestDeadlineSeconds + 0.1 + 1e-9)
      << "no call after the deadline";
  EXPECT_FALSE(s().initialized());

  // Free calls let one snapshot complete, so the slow request after it is a refresh. It answers
  // stale where the slow first walk answered not found.
  world().set_call_cost(0);
  ASSERT_EQ(json::parse(text(s().snapshot()))["nodes"].size(), kAll.size() + 200);
  const std::vector<std::optional<Metadata>> before = stored(s());
  world().set_call_cost(0.1);
  EXPECT_EQ(text(bounded([&] { return s().snapshot(); })), kStale);
  EXPECT_TRUE(stored(s()) == before);
}

TEST_F(TimeoutTest, AQuickFailureIsAnElementThatWentAwayNotAHang) {
  fresh_session();
  // This is the error macOS also gives for a call that timed out, so the code alone does not tell
  // the two apart. Here it comes back at once, and only the one name is lost: the node stays in
  // its place with a null name, shown as "-".
  last_->fail_read("AXTitle", kAXErrorCannotComplete);
  std::vector<std::string> expected = kAll;
  expected[5] = "-";
  EXPECT_EQ(names(text(bounded([&] { return s().snapshot(); }))), expected);
  EXPECT_TRUE(s().initialized());
}

TEST_F(TimeoutTest, AnApplicationThatExitsDuringARequestIsNeverAnsweredAsWhole) {
  for (bool refresh : {false, true}) {
    for (std::size_t call = 0;; ++call) {
      SCOPED_TRACE(std::string(refresh ? "refresh" : "first walk") + ", exits at call " +
                   std::to_string(call));
      // An application that has exited does not come back, so each round needs a new world. The
      // old session goes before the world it used, and build() must run before app_ is used again.
      session_.reset();
      world().reset();
      build();
      fresh_session();
      if (refresh) {
        ASSERT_EQ(names(text(s().snapshot())), kAll);
      }
      app_->exit_at(call);
      std::string answer = text(bounded([&] { return s().snapshot(); }));
      // Still alive means the request ended before reaching the exit call, so every earlier
      // position has been tried.
      if (app_->alive()) {
        EXPECT_EQ(names(answer), kAll);
        break;
      }
      if (answer == kStale) {
        // Gone after a whole walk was filed, during the refresh that follows it.
        EXPECT_TRUE(s().initialized());
        EXPECT_EQ(s().entries().size(), kAll.size());
      } else {
        // Not found is allowed only for a first walk; with entries already filed, the answer must
        // be stale.
        EXPECT_FALSE(refresh);
        EXPECT_EQ(answer, kNotFound);
        EXPECT_FALSE(s().initialized());
      }
      // Unlike a hang, an exit is final, so asking again gives the same error and not a recovered
      // tree.
      EXPECT_EQ(text(s().snapshot()), answer) << "and so it stays";
    }
  }
}

}  // namespace
}  // namespace mac_native
