// Firefox ESR and Chromium on a page of our own (fixture/page.html), driven end to end through
// axline over pipes. The page reports what happened in its own title, which the browser puts on
// its X11 window, so what the page saw is read apart from anything axline reads. One browser per
// test suite; each test observes it with a fresh axline.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_linux/x11.h"
#include "tests/linux/applications.h"
#include "tests/linux/axline_client.h"
#include "tests/linux/both_ways.h"
#include "tests/linux/fixture_app.h"
#include "tests/linux/window_numbers.h"

namespace {

using linux_tests::Axline;
using linux_tests::Child;
using linux_tests::code_of;
using linux_tests::eventually;
using linux_tests::result_of;
using nlohmann::json;
using namespace std::chrono_literals;

enum class Kind { firefox, chromium };

const std::string kPage = std::string("file://") + AXLINE_PAGE_PATH;

// The processes below `root`, read from /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::string::size_type close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    parents.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::string::size_type close = text.rfind(')');
  // A zombie is gone: its parent has ended, and whoever reaps it now is not us.
  return close == std::string::npos || text.compare(close, 4, ") Z ") == 0;
}

std::vector<unsigned long> ids(const std::string& text) {
  std::vector<unsigned long> out;
  std::istringstream lines(text);
  for (unsigned long id = 0; lines >> id;) out.push_back(id);
  return out;
}

// One browser on the page, on a profile and home of its own that go with it.
class Browser {
 public:
  explicit Browser(Kind kind) : kind_(kind) {
    char pattern[] = "/tmp/axline-browser.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    scratch_ = pattern;
    const std::string profile = scratch_ + "/profile";
    std::filesystem::create_directory(profile);
    std::vector<std::string> argv;
    // Everything the browser writes goes to a file, so a full pipe never stops it.
    std::vector<std::string> environment = {"HOME=" + scratch_, "NO_AT_BRIDGE"};
    if (kind == Kind::firefox) {
      // No first-run pages, no hidden preloaded tab in the window's tree, no reports home.
      std::ofstream prefs(profile + "/user.js");
      for (const char* pref : {
               R"("browser.shell.checkDefaultBrowser", false)",
               R"("browser.aboutwelcome.enabled", false)",
               R"("browser.startup.homepage_override.mstone", "ignore")",
               R"("startup.homepage_welcome_url", "")",
               R"("browser.newtab.preload", false)",
               R"("datareporting.policy.dataSubmissionEnabled", false)",
               R"("toolkit.telemetry.reportingpolicy.firstRun", false)",
               R"("network.captive-portal-service.enabled", false)",
               R"("network.connectivity-service.enabled", false)",
           })
        prefs << "user_pref(" << pref << ");\n";
      argv = {AXLINE_FIREFOX_PATH, "-no-remote", "-profile", profile, kPage};
      // Gecko joins the accessibility bus only when asked to.
      environment.push_back("GNOME_ACCESSIBILITY=1");
      environment.push_back("MOZ_ENABLE_WAYLAND=0");
    } else {
      argv = {AXLINE_CHROMIUM_PATH};
      if (geteuid() == 0) argv.push_back("--no-sandbox");
      // Xvfb has no GL; without a GPU process Chromium answers the first snapshot's many calls
      // a fifth sooner (measured here), which keeps it well inside a request's deadline.
      argv.push_back("--disable-gpu");
      for (const char* flag : {"--disable-background-networking", "--disable-component-update",
                               "--disable-sync", "--no-first-run", "--disable-quic",
                               "--password-store=basic", "--force-renderer-accessibility"})
        argv.push_back(flag);
      argv.push_back("--user-data-dir=" + profile);
      argv.push_back(kPage);
      environment.push_back("ACCESSIBILITY_ENABLED=1");
    }
    argv.insert(argv.begin(), {"/bin/sh", "-c", R"(exec "$@" >"$0" 2>&1)", scratch_ + "/log"});
    process_.emplace(argv, environment);
  }

  ~Browser() {
    if (process_) {
      std::vector<pid_t> below = descendants(process_->pid());
      process_->terminate(20s);
      // Whatever the browser started and left behind, by its id.
      for (pid_t pid : below)
        if (!gone(pid)) kill(pid, SIGTERM);
      for (pid_t pid : below)
        if (!eventually([&] { return gone(pid); }, 5s)) kill(pid, SIGKILL);
    }
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Kind kind() const { return kind_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // What `xdotool search --pid` finds: every X11 window of the process, shown or not.
  std::vector<unsigned long> process_windows(bool only_visible = false) const {
    std::vector<std::string> argv = {AXLINE_XDOTOOL_PATH, "search"};
    if (only_visible) argv.push_back("--onlyvisible");
    argv.insert(argv.end(), {"--pid", std::to_string(pid())});
    return ids(linux_tests::run_to_end(argv, {}, 10s).out);
  }

  // The X11 title of `window`, as the window carries it now.
  static std::string title(unsigned long window) {
    for (const auto& top : platform_linux::x11::list_toplevels())
      if (top.window == window) return top.title;
    return "";
  }

  // The title without the browser's own suffix, as the page set it.
  std::string page_title(unsigned long window) const {
    std::string text = title(window);
    const std::string suffix = kind_ == Kind::firefox ? " — Mozilla Firefox" : " - Chromium";
    if (text.size() >= suffix.size() && text.ends_with(suffix))
      text.resize(text.size() - suffix.size());
    return text;
  }

  // The shown window whose page title starts with `prefix` (the page is loaded), waiting up
  // to 60 s; 0 when none appears.
  unsigned long shown_window(const std::string& prefix) const {
    unsigned long found = 0;
    eventually(
        [&] {
          for (unsigned long window : process_windows(true))
            if (page_title(window).starts_with(prefix)) found = window;
          return found != 0;
        },
        60s);
    return found;
  }

  // The page's next report on `window`: the WHAT of "axline page N: WHAT" once N is one more
  // than the last report seen; "" after 10 s, or when N skipped a report (something happened
  // that the test did not ask for).
  std::string next_report(unsigned long window) {
    std::string what;
    int number = 0;
    eventually(
        [&] {
          std::string text = page_title(window);
          const std::string head = "axline page ";
          std::string::size_type colon = text.find(": ");
          if (!text.starts_with(head) || colon == std::string::npos) return false;
          number = std::atoi(text.c_str() + head.size());
          what = text.substr(colon + 2);
          return number > reports_;
        },
        10s);
    if (number != reports_ + 1) return "";
    reports_ = number;
    return what;
  }

  std::string log() const {
    std::ifstream in(scratch_ + "/log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  Kind kind_;
  std::string scratch_;
  std::optional<Child> process_;
  int reports_ = 0;
};

// A fresh axline on `window`, once its first snapshot holds a pressable node for each of `names`
// (and, with `document`, a page that is enabled). The browser builds the page's accessible tree a
// moment after it shows the page, and an axline process walks its window only once, so a walk too
// early is done again by a new process. A first snapshot answers what its walk read: a document the
// walk met while it was still being set up (Firefox: unnamed, disabled, no size) reads so, and a
// test presses only controls that read pressable in the snapshot it starts from.
struct Observation {
  std::unique_ptr<Axline> axline;
  json snapshot;
};

// The snapshot is null when none held the nodes within 60 s.
Observation observe(pid_t pid, unsigned long window, const std::vector<std::string>& names,
                    bool document = false) {
  Observation seen;
  bool found = eventually(
      [&] {
        if (seen.axline) {
          seen.axline->close_cleanly();
          std::this_thread::sleep_for(200ms);
        }
        seen.axline = std::make_unique<Axline>(pid, window);
        json answer = seen.axline->snapshot();
        if (!answer.value("ok", false)) return false;
        seen.snapshot = answer["result"];
        std::set<std::string> pressable;
        bool page = !document;
        for (const json& node : seen.snapshot["nodes"]) {
          if (node["name"].is_string() && node["actions"] == json({"AXPress"}))
            pressable.insert(node["name"].get<std::string>());
          page = page || (node["role"] == "AXWebArea" && node["enabled"] == true);
        }
        return page && std::all_of(names.begin(), names.end(),
                                   [&](const std::string& name) { return pressable.count(name); });
      },
      60s);
  if (!found) seen.snapshot = json();
  return seen;
}

// The node of `role` and `name` (a test failure when there is none).
const json& node_of(const json& snapshot, const std::string& role, const std::string& name) {
  static const json none;
  for (const json& node : snapshot["nodes"])
    if (node["role"] == role && node["name"] == name) return node;
  ADD_FAILURE() << "no " << role << " named " << name;
  return none;
}

// The tests' bodies are shared by both browsers, so what they use is public. `Managed` runs the
// browser under a reparenting window manager (openbox), which frames its windows.
template <Kind K, bool Managed = false>
class OnBrowser : public testing::Test {
 public:
  static void SetUpTestSuite() {
    if (linux_tests::missing_application(applications())) return;
    if (Managed) {
      window_manager_.emplace(std::vector<std::string>{AXLINE_OPENBOX_PATH, "--sm-disable"});
      if (!eventually(linux_tests::window_manager_running, 20s)) return;
    }
    browser_ = std::make_unique<Browser>(K);
    window_ = browser_->shown_window("axline page");
  }
  static void TearDownTestSuite() {
    browser_.reset();
    window_ = 0;
    if (window_manager_) window_manager_->terminate();
    window_manager_.reset();
  }

  void SetUp() override {
    AXLINE_NEEDS_APPLICATIONS(applications());
    ASSERT_TRUE(browser_) << "no window manager";
    ASSERT_NE(window_, 0u) << "the page was not shown; the browser said:\n" << browser_->log();
    // Every control a test presses reads pressable in the snapshot it presses from.
    seen_ =
        observe(browser_->pid(), window_,
                {"Say hello", "Feature", "Go to the end", "Report text", "Open a window"}, true);
    ASSERT_TRUE(seen_.axline);
    ASSERT_FALSE(seen_.snapshot.is_null()) << browser_->log();
  }

  // What the suite starts.
  static std::vector<linux_tests::Application> applications() {
    std::vector<linux_tests::Application> needed = {{"xdotool", AXLINE_XDOTOOL_PATH}};
    if (K == Kind::firefox) needed.push_back({"Firefox ESR", AXLINE_FIREFOX_PATH});
    if (K == Kind::chromium) needed.push_back({"Chromium", AXLINE_CHROMIUM_PATH});
    if (Managed) needed.push_back({"openbox", AXLINE_OPENBOX_PATH});
    return needed;
  }

  Axline& axline() { return *seen_.axline; }
  const json& snapshot() { return seen_.snapshot; }
  Browser& browser() { return *browser_; }

  static inline std::optional<Child> window_manager_;
  static inline std::unique_ptr<Browser> browser_;
  static inline unsigned long window_ = 0;
  Observation seen_;
};

using Firefox = OnBrowser<Kind::firefox>;
using Chromium = OnBrowser<Kind::chromium>;
using FirefoxUnderAWindowManager = OnBrowser<Kind::firefox, true>;
using ChromiumUnderAWindowManager = OnBrowser<Kind::chromium, true>;

// Snapshot, then press the button, the check box (both ways) and the link: the page says what it
// saw each time, and nothing else. Then inspect reads the window again, under its new title.
template <class Test>
void press_button_check_box_and_link(Test& test) {
  const json& nodes = test.snapshot()["nodes"];
  const json& window = nodes[0];
  EXPECT_EQ(window["role"], "AXWindow");
  EXPECT_EQ(window["name"], Browser::title(test.window_)) << "the accessible and X11 titles";
  EXPECT_EQ(node_of(test.snapshot(), "AXHeading", "axline page")["value"], "axline page");
  EXPECT_EQ(node_of(test.snapshot(), "AXWebArea", "axline page")["enabled"], true);

  const json hello = node_of(test.snapshot(), "AXButton", "Say hello");
  EXPECT_EQ(hello["enabled"], true);
  EXPECT_EQ(hello["actions"], json({"AXPress"}));
  EXPECT_GT(hello["bounds"]["width"].template get<double>(), 0);
  EXPECT_EQ(result_of(test.axline().press(hello["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_EQ(test.browser().next_report(test.window_), "hello");

  const json feature = node_of(test.snapshot(), "AXCheckBox", "Feature");
  EXPECT_EQ(feature["actions"], json({"AXPress"}));
  EXPECT_EQ(result_of(test.axline().press(feature["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_EQ(test.browser().next_report(test.window_), "checked");
  // A checked box offers its other action ("uncheck"), which presses it back.
  const json again = result_of(test.axline().inspect(feature["handle"]))["node"];
  EXPECT_EQ(again["actions"], json({"AXPress"}));
  EXPECT_EQ(result_of(test.axline().press(feature["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_EQ(test.browser().next_report(test.window_), "unchecked");

  const json link = node_of(test.snapshot(), "AXLink", "Go to the end");
  EXPECT_EQ(link["actions"], json({"AXPress"}));
  EXPECT_EQ(result_of(test.axline().press(link["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_EQ(test.browser().next_report(test.window_), "at #end");

  const json renamed = result_of(test.axline().inspect(window["handle"]))["node"];
  EXPECT_EQ(renamed["handle"], window["handle"]);
  EXPECT_EQ(renamed["name"], Browser::title(test.window_));
  EXPECT_NE(renamed["name"], window["name"]);
  test.axline().close_cleanly();
}

// Firefox's bridge serves Collection.GetTree: the page reads the same with bulk reads on and off.
TEST_F(Firefox, ReadsTheSameTreeWithBulkReadsOnAndOff) {
  AXLINE_EXPECT_SAME_TREE_BOTH_WAYS(browser().pid(), window_);
}

TEST_F(Firefox, PressTheButtonTheCheckBoxAndTheLinkAndThePageSaysSo) {
  press_button_check_box_and_link(*this);
}
TEST_F(Chromium, PressTheButtonTheCheckBoxAndTheLinkAndThePageSaysSo) {
  press_button_check_box_and_link(*this);
}

// The disabled button reads disabled, is refused, and the page never hears of it: its next
// report is the next press of another button.
template <class Test>
void disabled_button_is_refused(Test& test) {
  const json disabled = node_of(test.snapshot(), "AXButton", "Disabled");
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_EQ(disabled["actions"], json::array());
  EXPECT_EQ(code_of(test.axline().press(disabled["handle"])), "computer_capability_missing");
  result_of(test.axline().inspect(disabled["handle"]));
  EXPECT_EQ(code_of(test.axline().set_string(disabled["handle"], "AXValue", "x")),
            "computer_capability_missing");
  const json hello = node_of(test.snapshot(), "AXButton", "Say hello");
  EXPECT_EQ(result_of(test.axline().press(hello["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_EQ(test.browser().next_report(test.window_), "hello");
  test.axline().close_cleanly();
}

TEST_F(Firefox, TheDisabledButtonIsRefusedAndNeverPressed) {
  disabled_button_is_refused(*this);
}
TEST_F(Chromium, TheDisabledButtonIsRefusedAndNeverPressed) {
  disabled_button_is_refused(*this);
}

// No browser changes an input's text over AT-SPI except by typing, which axline never does:
// Gecko's EditableText takes a write and ignores it, so the write must answer "lost"; Chromium's
// input serves no EditableText, so it is not settable. Either way the page, asked by its own
// button, still holds its text, and axline reads that text.
TEST_F(Firefox, TheTextWriteIsLostAndThePageKeepsItsText) {
  const json name = node_of(snapshot(), "AXTextField", "Name");
  // Gecko serves EditableText and EDITABLE, so the field reads settable.
  EXPECT_EQ(name["settableStringAttributes"], json({"AXValue", "AXSelectedText"}));
  EXPECT_EQ(result_of(axline().set_string(name["handle"], "AXValue", "typed by axline")),
            json({{"outcome", "lost"}}));
  const json report = node_of(snapshot(), "AXButton", "Report text");
  EXPECT_EQ(result_of(axline().press(report["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_EQ(browser().next_report(window_), "text=original");
  EXPECT_EQ(result_of(axline().inspect(name["handle"]))["node"]["value"], "original");
  axline().close_cleanly();
}

TEST_F(Chromium, TheTextFieldIsNotSettableAndThePageKeepsItsText) {
  const json name = node_of(snapshot(), "AXTextField", "Name");
  EXPECT_EQ(name["value"], "original");
  EXPECT_EQ(name["enabled"], true);
  EXPECT_EQ(name["settableStringAttributes"], json::array());
  EXPECT_EQ(code_of(axline().set_string(name["handle"], "AXValue", "typed by axline")),
            "computer_capability_missing");
  const json report = node_of(snapshot(), "AXButton", "Report text");
  EXPECT_EQ(result_of(axline().press(report["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_EQ(browser().next_report(window_), "text=original");
  EXPECT_EQ(result_of(axline().inspect(name["handle"]))["node"]["value"], "original");
  axline().close_cleanly();
}

// Every id `xdotool search --pid` gives for the browser, hidden leader windows included, is
// either one of its top-level windows, and then axline serves exactly that window, or it is
// none, and then it is not found. With a second top-level window open, each of the two
// accessible windows resolves to its own X11 window, one to one; once it closes, its number
// serves nothing.
template <class Test>
void window_ids_resolve(Test& test) {
  Browser& browser = test.browser();
  const json open = node_of(test.snapshot(), "AXButton", "Open a window");
  // On a refusal, what the button reads now says whose answer it was.
  json pressed = test.axline().press(open["handle"]);
  EXPECT_EQ(pressed["result"], json({{"outcome", "dispatched"}}))
      << pressed << "\nthe snapshot read " << open << "\nread again "
      << test.axline().inspect(open["handle"]);
  const unsigned long second = browser.shown_window("axline second window");
  ASSERT_NE(second, 0u) << browser.log();
  ASSERT_NE(second, test.window_);

  const std::vector<unsigned long> all = browser.process_windows();
  const std::vector<unsigned long> shown = browser.process_windows(true);
  EXPECT_GT(all.size(), shown.size()) << "a hidden leader window besides the shown ones";
  EXPECT_EQ(std::set<unsigned long>(shown.begin(), shown.end()),
            (std::set<unsigned long>{test.window_, second}));
  // The main window was observed by the test's own axline; the second by a new one, which waits
  // for the second page's tree to be built.
  Observation in_second = observe(browser.pid(), second, {"Close this window"});
  ASSERT_TRUE(in_second.axline);
  for (unsigned long id : all) {
    if (std::find(shown.begin(), shown.end(), id) == shown.end()) {
      Axline axline(browser.pid(), id);
      EXPECT_EQ(code_of(axline.snapshot()), "computer_window_not_found") << id;
      axline.close_cleanly();
      continue;
    }
    const json& seen = id == second ? in_second.snapshot : test.snapshot();
    ASSERT_FALSE(seen.is_null()) << id;
    EXPECT_EQ(seen["window"], std::to_string(id));
    EXPECT_EQ(seen["nodes"][0]["role"], "AXWindow") << id;
    EXPECT_EQ(seen["nodes"][0]["name"], Browser::title(id)) << id;
  }
  // In this process, the backend's own numbers for the browser's top-level accessibles: one
  // each for the two windows, none twice. Chromium also lists two unnamed frames that have no
  // X11 window at all; they resolve to no number.
  std::vector<CGWindowID> numbers = linux_tests::window_numbers(browser.pid());
  std::erase(numbers, 0u);
  std::sort(numbers.begin(), numbers.end());
  std::vector<CGWindowID> expected = {static_cast<CGWindowID>(test.window_),
                                      static_cast<CGWindowID>(second)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(numbers, expected);

  const json close = node_of(in_second.snapshot, "AXButton", "Close this window");
  EXPECT_EQ(result_of(in_second.axline->press(close["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_TRUE(eventually(
      [&] {
        const std::vector<unsigned long> left = browser.process_windows(true);
        return std::find(left.begin(), left.end(), second) == left.end();
      },
      10s));
  EXPECT_EQ(code_of(in_second.axline->snapshot()), "computer_observation_stale");
  in_second.axline->close_cleanly();
  test.axline().close_cleanly();
}

TEST_F(Firefox, EveryWindowIdOfTheProcessResolvesToItsOwnTopLevel) {
  window_ids_resolve(*this);
}
TEST_F(Chromium, EveryWindowIdOfTheProcessResolvesToItsOwnTopLevel) {
  window_ids_resolve(*this);
}
// Under a window manager the X11 windows are framed: the accessible's extents are then nearer the
// client (Firefox below its title bar) or equal it (Chromium draws its own frame).
TEST_F(FirefoxUnderAWindowManager, EveryWindowIdOfTheProcessResolvesToItsOwnTopLevel) {
  window_ids_resolve(*this);
}
TEST_F(ChromiumUnderAWindowManager, EveryWindowIdOfTheProcessResolvesToItsOwnTopLevel) {
  window_ids_resolve(*this);
}

}  // namespace
