// Another X client holding the server grab (XGrabServer) stops the server answering anyone else
// for as long as it likes. axline's answers must still come within the request's bound, none of
// them a node read from a guess, and once the grab ends the same session serves the target again.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/linux/axline_client.h"
#include "tests/linux/fixture_app.h"

namespace {

using linux_tests::Axline;
using linux_tests::code_of;
using linux_tests::eventually;
using linux_tests::FixtureApp;
using linux_tests::node_named;
using linux_tests::result_of;
using nlohmann::json;
using namespace std::chrono_literals;

// The bound of one request: its deadline and one call timeout (12 s), and a little for the
// process to write the line.
constexpr auto kRequestBound = 12500ms;

// An X client of the test's own that grabs the server and keeps the grab until released.
class Grab {
 public:
  Grab() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    XGrabServer(display_);
    XSync(display_, False);
  }
  ~Grab() { release(); }
  Grab(const Grab&) = delete;
  Grab& operator=(const Grab&) = delete;
  bool ok() const { return display_ != nullptr; }
  void release() {
    if (display_ == nullptr) return;
    XUngrabServer(display_);
    XSync(display_, False);
    XCloseDisplay(display_);
    display_ = nullptr;
  }

 private:
  Display* display_ = nullptr;
};

// One request, and how long its answer took.
struct Timed {
  json answer;
  std::chrono::steady_clock::duration took;
};
template <typename Ask>
Timed timed(Ask ask) {
  auto start = std::chrono::steady_clock::now();
  json answer = ask();
  return {answer, std::chrono::steady_clock::now() - start};
}

TEST(AxlineUnderAServerGrab, AnswersInTimeWithoutANodeAndServesAgainOnceReleased) {
  FixtureApp app;
  ASSERT_TRUE(app.ok());
  Axline axline(app.pid(), app.main_window());
  json first = axline.first_snapshot(20s);
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  const std::string hello = node_named(first["result"], "Say hello")["handle"];
  ASSERT_TRUE(result_of(axline.human_input())["last_input_ms"].is_number_float());

  {
    Grab grab;
    ASSERT_TRUE(grab.ok());
    // A session that was serving the window, and one started under the grab, whose first X
    // connection cannot be opened until it ends.
    Axline fresh(app.pid(), app.main_window());
    const Timed answers[] = {
        timed([&] { return axline.snapshot(); }),    timed([&] { return axline.inspect(hello); }),
        timed([&] { return axline.human_input(); }), timed([&] { return fresh.snapshot(); }),
        timed([&] { return fresh.human_input(); }),
    };
    for (const Timed& t : answers) {
      EXPECT_LT(t.took, kRequestBound) << t.answer.dump();
    }
    // What the server could not be asked is not known: no node, no idle time.
    EXPECT_EQ(code_of(answers[0].answer), "computer_observation_stale");
    EXPECT_EQ(code_of(answers[1].answer), "computer_observation_stale");
    EXPECT_EQ(result_of(answers[2].answer), json({{"last_input_ms", nullptr}}));
    EXPECT_EQ(code_of(answers[3].answer), "computer_window_not_found");
    EXPECT_EQ(result_of(answers[4].answer), json({{"last_input_ms", nullptr}}));
    grab.release();

    // The fresh session finds the window once the server answers again.
    json found;
    EXPECT_TRUE(eventually(
        [&] {
          found = fresh.snapshot();
          return found.value("ok", false);
        },
        20s))
        << found.dump();
    if (found.value("ok", false)) {
      EXPECT_EQ(found["result"]["window"], std::to_string(app.main_window()));
      EXPECT_EQ(node_named(found["result"], "Say hello")["role"], "AXButton");
    }
    EXPECT_TRUE(result_of(fresh.human_input())["last_input_ms"].is_number_float());
    fresh.close_cleanly();
  }

  // The same session serves the real target again: its window, its nodes, its idle time.
  json again;
  ASSERT_TRUE(eventually(
      [&] {
        again = axline.snapshot();
        return again.value("ok", false);
      },
      20s))
      << again.dump();
  EXPECT_EQ(again["result"]["window"], std::to_string(app.main_window()));
  const std::string hello_again = node_named(again["result"], "Say hello")["handle"];
  EXPECT_EQ(node_named(again["result"], "Say hello")["role"], "AXButton");
  EXPECT_TRUE(result_of(axline.inspect(hello_again)).is_object());
  EXPECT_TRUE(result_of(axline.human_input())["last_input_ms"].is_number_float());
  axline.close_cleanly();
}

}  // namespace
