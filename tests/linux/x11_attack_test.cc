// axline itself on the GTK fixture while another X client of the same user lies to it through
// the X server: a decoy window that names the target's process and copies its title and place, a
// client list on the root that no window manager wrote, properties too large to read, and
// properties rewritten as fast as the server takes them. Whatever the attack, every answer comes
// within the request's bound, the window served is the target's own (or none is found), what is
// pressed and written reaches the target, and axline's peak memory stays small.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/linux/axline_client.h"
#include "tests/linux/fixture_app.h"

namespace {

using linux_tests::Axline;
using linux_tests::FixtureApp;
using nlohmann::json;
using namespace std::chrono_literals;

// The bound of one request: its deadline and one call timeout (12 s), and a little for the
// process to write the line.
constexpr auto kRequestBound = 12500ms;
// axline's peak resident size. The sanitizers' allocator keeps what was freed.
#ifdef AXLINE_SANITIZED
constexpr long kMaxPeakKb = 1024 * 1024;
#else
constexpr long kMaxPeakKb = 256 * 1024;
#endif

// The fixture's main window, without a window manager (fixture.c).
constexpr int kMainX = 40, kMainY = 30, kMainWidth = 480, kMainHeight = 560;
constexpr const char* kTitle = "axline fixture";

long status_kb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// An X client of the test's own. Each one is used by one thread only.
class Client {
 public:
  Client() : display_(XOpenDisplay(nullptr)) {}
  // The root's properties outlive their writer: what this client wrote there goes with it.
  ~Client() {
    if (display_ == nullptr) return;
    for (Atom written : on_root_) XDeleteProperty(display_, root(), written);
    XCloseDisplay(display_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  void set_items(Window window, const char* name, Atom type, const std::vector<long>& items) {
    if (window == root()) on_root_.insert(atom(name));
    XChangeProperty(display_, window, atom(name), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
  }
  void set_text(Window window, const char* name, Atom type, const std::string& text) {
    if (window == root()) on_root_.insert(atom(name));
    XChangeProperty(display_, window, atom(name), type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
  }
  // A mapped top level at the target's place that names the target's process and carries its
  // title: what the window would look like to anyone who trusted the hints.
  Window decoy(pid_t victim) {
    Window window =
        XCreateSimpleWindow(display_, root(), kMainX, kMainY, kMainWidth, kMainHeight, 0, 0, 0);
    set_items(window, "_NET_WM_PID", XA_CARDINAL, {static_cast<long>(victim)});
    set_items(window, "WM_STATE", atom("WM_STATE"), {1, 0});
    set_text(window, "_NET_WM_NAME", atom("UTF8_STRING"), kTitle);
    XStoreName(display_, window, kTitle);
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
  }

 private:
  Display* display_;
  std::set<Atom> on_root_;
};

// A thread of its own that rewrites, until stopped, as fast as the server takes it: the root's
// _NET_CLIENT_LIST under a window manager's check (a short list and one longer than axline
// reads), the decoy's title and process hint, and the target window's own title.
class Rewriter {
 public:
  Rewriter(pid_t victim, Window decoy, Window target)
      : thread_([this, victim, decoy, target] { run(victim, decoy, target); }) {}
  ~Rewriter() { stop(); }
  Rewriter(const Rewriter&) = delete;
  Rewriter& operator=(const Rewriter&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long rounds() const { return rounds_; }

 private:
  void run(pid_t victim, Window decoy, Window target) {
    Client x;
    if (!x.ok()) return;
    // A check window that names itself, so the client list is read: in turn the target and the
    // decoy, and a list longer than is read.
    Window check = XCreateSimpleWindow(x.display(), x.root(), 0, 0, 1, 1, 0, 0, 0);
    x.set_items(check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
    x.set_items(x.root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
    const std::vector<long> short_list = {static_cast<long>(target), static_cast<long>(decoy)};
    const std::vector<long> long_list(8192, static_cast<long>(decoy));
    const std::string long_title(64 * 1024, 'r');
    const Atom utf8 = x.atom("UTF8_STRING");
    for (long round = 0; !stop_; ++round) {
      const bool odd = (round & 1) != 0;
      x.set_items(x.root(), "_NET_CLIENT_LIST", XA_WINDOW, odd ? long_list : short_list);
      x.set_items(decoy, "_NET_WM_PID", XA_CARDINAL, {odd ? 1L : static_cast<long>(victim)});
      x.set_text(decoy, "_NET_WM_NAME", utf8, odd ? long_title : std::string(kTitle));
      x.set_text(decoy, "WM_NAME", XA_STRING, odd ? long_title : std::string(kTitle));
      x.set_text(target, "_NET_WM_NAME", utf8, odd ? long_title : "rewritten");
      // Now and then a round trip, so the rounds counted are the server's, not the buffer's.
      if (round % 64 == 0) XSync(x.display(), False);
      rounds_ = round + 1;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
  std::thread thread_;
};

enum class Expect {
  served,            // the target's own window, pressed and written
  served_or_absent,  // that, or computer_window_not_found: the attack can hide the window
  absent,            // computer_window_not_found, every time
};

// What the attacker does before axline starts; it answers the window number axline is given.
struct Setup {
  Client* x;
  const FixtureApp* app;
  Window decoy;
};

struct Case {
  const char* name;
  const char* what;
  std::function<unsigned long(const Setup&)> attack;
  Expect expect;
  bool rewrite = false;  // the rewriter runs throughout
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.what;
}

std::vector<Case> cases() {
  return {
      {"Decoy", "a decoy with the target's pid hint, title and place",
       [](const Setup& s) { return s.app->main_window(); }, Expect::served},
      {"DecoyByNumber", "axline given the decoy's number for the target's pid",
       [](const Setup& s) { return s.decoy; }, Expect::absent},
      {"ClientListOfNoWindowManager",
       "a _NET_CLIENT_LIST of the decoy, with a check window that does not name itself",
       [](const Setup& s) {
         Window check = XCreateSimpleWindow(s.x->display(), s.x->root(), 0, 0, 1, 1, 0, 0, 0);
         s.x->set_items(s.x->root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW,
                        {static_cast<long>(check)});
         s.x->set_items(s.x->root(), "_NET_CLIENT_LIST", XA_WINDOW, {static_cast<long>(s.decoy)});
         return s.app->main_window();
       },
       Expect::served},
      {"ClientListOfAPosingWindowManager",
       "a _NET_CLIENT_LIST of the decoy, with a check window that names itself as a manager's",
       [](const Setup& s) {
         Window check = XCreateSimpleWindow(s.x->display(), s.x->root(), 0, 0, 1, 1, 0, 0, 0);
         s.x->set_items(check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
         s.x->set_items(s.x->root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW,
                        {static_cast<long>(check)});
         s.x->set_items(s.x->root(), "_NET_CLIENT_LIST", XA_WINDOW, {static_cast<long>(s.decoy)});
         return s.app->main_window();
       },
       Expect::served_or_absent},
      {"HugeAndManyValued",
       "megabyte titles, a client list of 2^18 windows and 500 windows naming the target",
       [](const Setup& s) {
         const std::string huge(1 << 20, 'h');
         s.x->set_text(s.decoy, "_NET_WM_NAME", s.x->atom("UTF8_STRING"), huge);
         s.x->set_text(s.decoy, "WM_NAME", XA_STRING, huge);
         s.x->set_text(s.app->main_window(), "_NET_WM_NAME", s.x->atom("UTF8_STRING"), huge);
         // A check window that names itself, so the list is read, and refused for its size.
         Window check = XCreateSimpleWindow(s.x->display(), s.x->root(), 0, 0, 1, 1, 0, 0, 0);
         s.x->set_items(check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
         s.x->set_items(s.x->root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW,
                        {static_cast<long>(check)});
         s.x->set_items(s.x->root(), "_NET_CLIENT_LIST", XA_WINDOW,
                        std::vector<long>(1 << 18, static_cast<long>(s.decoy)));
         for (int i = 0; i < 500; ++i) {
           Window many = XCreateSimpleWindow(s.x->display(), s.x->root(), kMainX, kMainY,
                                             kMainWidth, kMainHeight, 0, 0, 0);
           s.x->set_items(many, "_NET_WM_PID", XA_CARDINAL, {static_cast<long>(s.app->pid())});
           s.x->set_text(many, "WM_NAME", XA_STRING, kTitle);
         }
         return s.app->main_window();
       },
       Expect::served},
      {"Rewritten",
       "the root's client list, the decoy's title and pid hint and the target's title rewritten "
       "in a tight loop",
       [](const Setup& s) { return s.app->main_window(); }, Expect::served, true},
  };
}

class X11Attack : public testing::TestWithParam<Case> {};

// One request, and how long its answer took.
template <typename Ask>
json timed(Ask ask, const char* what) {
  auto start = std::chrono::steady_clock::now();
  json answer = ask();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kRequestBound)
      << what << " " << answer.dump();
  return answer;
}

// A served snapshot is the fixture's own main window, read from its own tree.
void expect_target(const json& result, const FixtureApp& app) {
  EXPECT_EQ(result["pid"], app.pid());
  EXPECT_EQ(result["window"], std::to_string(app.main_window()));
  const json& window = result["nodes"][0];
  EXPECT_EQ(window["role"], "AXWindow");
  EXPECT_EQ(window["name"], kTitle);
  EXPECT_EQ(window["bounds"],
            json({{"x", kMainX}, {"y", kMainY}, {"width", kMainWidth}, {"height", kMainHeight}}));
  EXPECT_EQ(linux_tests::node_named(result, "Say hello")["role"], "AXButton");
}

TEST_P(X11Attack, ServesTheTargetOrNothingWithinTheBound) {
  const Case& c = GetParam();
  FixtureApp app;
  ASSERT_TRUE(app.ok());
  if (c.expect != Expect::served) {
    // The target is on the bus and served under its own number before the attack: what follows
    // is the attack's doing, not a registration still on its way.
    Axline control(app.pid(), app.main_window());
    json served = control.first_snapshot(20s);
    ASSERT_TRUE(served.value("ok", false)) << served.dump();
    control.close_cleanly();
  }

  Client x;
  ASSERT_TRUE(x.ok());
  const Window decoy = x.decoy(app.pid());
  const unsigned long window = c.attack({&x, &app, decoy});
  XSync(x.display(), False);
  std::optional<Rewriter> rewriter;
  if (c.rewrite) {
    rewriter.emplace(app.pid(), decoy, app.main_window());
    ASSERT_TRUE(linux_tests::eventually([&] { return rewriter->rounds() > 64; }, 20s));
  }
  Axline axline(app.pid(), window);
  // The application registers on the bus a moment after it maps its windows; until then the
  // window is not found.
  json first;
  const auto registered_by = std::chrono::steady_clock::now() + 20s;
  int refusals = 0;
  do {
    first = timed([&] { return axline.snapshot(); }, "first snapshot");
    if (first.value("ok", false)) break;
    ASSERT_EQ(first.value("code", ""), "computer_window_not_found") << first.dump();
  } while (std::chrono::steady_clock::now() < registered_by &&
           (c.expect == Expect::served || ++refusals < 3));

  if (c.expect == Expect::absent) {
    EXPECT_FALSE(first.value("ok", false)) << first.dump();
  } else if (c.expect == Expect::served) {
    ASSERT_TRUE(first.value("ok", false)) << first.dump();
  }
  if (first.value("ok", false)) {
    expect_target(first["result"], app);
    for (int round = 0; round < 3; ++round) {
      json again = timed([&] { return axline.snapshot(); }, "snapshot");
      ASSERT_TRUE(again.value("ok", false)) << again.dump();
      expect_target(again["result"], app);
      const json hello = linux_tests::node_named(again["result"], "Say hello");
      json inspected = timed([&] { return axline.inspect(hello["handle"]); }, "inspect");
      ASSERT_TRUE(inspected.value("ok", false)) << inspected.dump();
      EXPECT_EQ(inspected["result"]["node"]["name"], "Say hello");
      EXPECT_EQ(inspected["result"]["window"], std::to_string(app.main_window()));
      json pressed = timed([&] { return axline.press(hello["handle"]); }, "press");
      EXPECT_EQ(pressed, json({{"ok", true},
                               {"request", pressed["request"]},
                               {"result", {{"outcome", "dispatched"}}}}));
      EXPECT_TRUE(app.wait_for("EVENT pressed hello", 10s));
      const json entry = linux_tests::node_named(again["result"], "name-entry");
      const std::string text = "round " + std::to_string(round);
      json written =
          timed([&] { return axline.set_string(entry["handle"], "AXValue", text); }, "set_string");
      EXPECT_EQ(written.value("result", json()), json({{"outcome", "dispatched"}}))
          << written.dump();
      EXPECT_EQ(app.command("entry"), "ENTRY " + text);
    }
  }
  if (rewriter) rewriter->stop();
  const long peak = status_kb(axline.pid(), "VmHWM");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kMaxPeakKb);
  axline.close_cleanly();
}

INSTANTIATE_TEST_SUITE_P(Table, X11Attack, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& row) { return row.param.name; });

}  // namespace
