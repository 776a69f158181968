// axline over pipes on gnome-text-editor (GTK 4, a header bar: it draws its own frame), on the
// private desktop without a window manager or compositor. GTK keeps a margin around such a frame
// inside its X11 window; the window's node must cover the window the server shows, and a header
// bar button must lie where a person's click finds it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/linux/applications.h"
#include "tests/linux/axline_client.h"
#include "tests/linux/fixture_app.h"
#include "tests/linux/xtest_input.h"

namespace {

using linux_tests::Axline;
using linux_tests::eventually;
using linux_tests::json;
using linux_tests::node_named;
using linux_tests::result_of;
using linux_tests::run_to_end;
using namespace std::chrono_literals;

constexpr double kSlack = 2;  // pixels

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The X11 windows `xdotool search --onlyvisible` finds for a process.
std::vector<unsigned long> shown_windows(pid_t pid) {
  linux_tests::Finished found = run_to_end(
      {AXLINE_XDOTOOL_PATH, "search", "--onlyvisible", "--pid", std::to_string(pid)}, {}, 10s);
  std::vector<unsigned long> windows;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) windows.push_back(std::stoul(line));
  return windows;
}

// gnome-text-editor on a new draft, with settings, data and state of its own that end with it.
// Its standard error goes to a file, read once it ends.
class TextEditor {
 public:
  TextEditor() {
    std::string pattern = std::filesystem::temp_directory_path() / "axline-editor.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    std::vector<std::string> environment = {"GDK_BACKEND=x11",
                                            "GSK_RENDERER=cairo",
                                            "GSETTINGS_BACKEND=memory",
                                            "XDG_CONFIG_HOME=" + directory_ + "/config",
                                            "XDG_DATA_HOME=" + directory_ + "/data",
                                            "XDG_STATE_HOME=" + directory_ + "/state",
                                            "XDG_CACHE_HOME=" + directory_ + "/cache"};
    child_.emplace(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$1\" --standalone >/dev/null 2>\"$2\"",
                                 "sh", AXLINE_TEXT_EDITOR_PATH, directory_ + "/stderr"},
        environment);
    eventually(
        [&] {
          std::vector<unsigned long> shown = shown_windows(child_->pid());
          window_ = shown.size() == 1 ? shown[0] : 0;
          return window_ != 0;
        },
        30s);
  }
  ~TextEditor() {
    if (child_) {
      kill(child_->pid(), SIGKILL);
      child_.reset();
    }
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }
  TextEditor(const TextEditor&) = delete;
  TextEditor& operator=(const TextEditor&) = delete;

  bool ok() const { return window_ != 0; }
  pid_t pid() const { return child_->pid(); }
  unsigned long window() const { return window_; }
  // Moves the window to (x, y) and waits, bounded, until the X server has it there: `shown` is
  // then its geometry.
  bool move_to(int x, int y, linux_tests::Geometry* shown) const {
    return linux_tests::move_window(window_, x, y) &&
           eventually(
               [&] {
                 return linux_tests::window_geometry(window_, shown) && shown->x == x &&
                        shown->y == y;
               },
               10s);
  }
  std::string standard_error() const { return read_file(directory_ + "/stderr"); }

 private:
  std::string directory_;
  std::optional<linux_tests::Child> child_;
  unsigned long window_ = 0;
};

// gnome-text-editor's window away from the screen's origin, where a missing offset could not
// hide (`shown_` is its geometry there), and axline's first snapshot of it.
class AxlineOnTextEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    AXLINE_NEEDS_APPLICATIONS({"gnome-text-editor", AXLINE_TEXT_EDITOR_PATH},
                              {"xdotool", AXLINE_XDOTOOL_PATH});
    editor_.emplace();
    ASSERT_TRUE(editor_->ok()) << "gnome-text-editor showed no window";
    ASSERT_TRUE(editor_->move_to(150, 90, &shown_));
    axline_.emplace(editor_->pid(), editor_->window());
    first_ = result_of(axline_->first_snapshot(30s));
    ASSERT_FALSE(first_.is_null());
  }

  std::optional<TextEditor> editor_;
  linux_tests::Geometry shown_;
  std::optional<Axline> axline_;
  json first_;
};

TEST_F(AxlineOnTextEditor, TheWindowCoversItsXWindowAndAHeaderBarButtonIsWhereAClickFindsIt) {
  const json& window = first_["nodes"][0];
  ASSERT_EQ(window.value("role", ""), "AXWindow");
  const json& bounds = window["bounds"];
  EXPECT_NEAR(bounds["x"].get<double>(), shown_.x, kSlack);
  EXPECT_NEAR(bounds["y"].get<double>(), shown_.y, kSlack);
  EXPECT_NEAR(bounds["width"].get<double>(), shown_.width, kSlack);
  EXPECT_NEAR(bounds["height"].get<double>(), shown_.height, kSlack);

  // The close button is a disc GTK paints in a colour of its own over the header bar: on the
  // screen, what differs from the header bar around the button's bounds is the button, and it
  // must fill those bounds. Read 5 px up and left, the disc would show that far right and down.
  const json& close = node_named(first_, "Close");
  ASSERT_FALSE(close.is_null());
  const json& button = close["bounds"];
  const int left = static_cast<int>(button["x"].get<double>());
  const int top = static_cast<int>(button["y"].get<double>());
  const int width = static_cast<int>(button["width"].get<double>());
  const int height = static_cast<int>(button["height"].get<double>());
  ASSERT_GT(width, 8);
  ASSERT_GT(height, 8);
  constexpr int kAround = 8;  // less than the gap to the next button and to the bar's edges
  const int grab_width = width + 2 * kAround;
  const int grab_height = height + 2 * kAround;
  std::vector<uint32_t> pixels =
      linux_tests::screen_pixels(left - kAround, top - kAround, grab_width, grab_height);
  ASSERT_EQ(pixels.size(), static_cast<size_t>(grab_width) * grab_height);
  const uint32_t bar = pixels[0];
  auto differs = [&](uint32_t pixel) {
    int apart = 0;
    for (int shift = 0; shift < 24; shift += 8)
      apart += std::abs(static_cast<int>((pixel >> shift) & 0xff) -
                        static_cast<int>((bar >> shift) & 0xff));
    return apart > 8;  // past the antialiasing at the disc's rim
  };
  int painted_left = grab_width, painted_top = grab_height, painted_right = -1, painted_bottom = -1;
  for (int row = 0; row < grab_height; ++row)
    for (int column = 0; column < grab_width; ++column)
      if (differs(pixels[static_cast<size_t>(row) * grab_width + column])) {
        painted_left = std::min(painted_left, column);
        painted_right = std::max(painted_right, column);
        painted_top = std::min(painted_top, row);
        painted_bottom = std::max(painted_bottom, row);
      }
  ASSERT_GE(painted_right, 0) << "nothing painted around the close button's bounds";
  EXPECT_NEAR(painted_left - kAround, 0, kSlack);
  EXPECT_NEAR(painted_top - kAround, 0, kSlack);
  EXPECT_NEAR(painted_right + 1 - kAround, width, kSlack);
  EXPECT_NEAR(painted_bottom + 1 - kAround, height, kSlack);

  // And it is the close button: a person's click at its centre closes the window.
  ASSERT_TRUE(linux_tests::fake_click(left + width / 2, top + height / 2));
  EXPECT_TRUE(
      eventually([&] { return !linux_tests::window_geometry(editor_->window(), &shown_); }, 10s))
      << "a click at the close button's centre did not close the window";

  axline_->close_cleanly();
  // Window coordinates are what GTK 4 answers without complaint: nothing of ours on its stderr.
  EXPECT_EQ(editor_->standard_error().find("Screen coordinates"), std::string::npos);
}

// Any X client may write _GTK_FRAME_EXTENTS on the window: a value that does not account for the
// margin between the server's window and GTK's top level, or is not four cardinals, changes
// nothing the snapshot says.
TEST_F(AxlineOnTextEditor, AForgedFrameExtentsThatDoesNotAddUpMovesNothing) {
  const json window = first_["nodes"][0]["bounds"];
  const json close = node_named(first_, "Close")["bounds"];
  ASSERT_EQ(
      window,
      json({{"x", shown_.x}, {"y", shown_.y}, {"width", shown_.width}, {"height", shown_.height}}));

  struct Forged {
    const char* what;
    const char* type;
    int format;
    std::vector<uint32_t> items;
  };
  const std::vector<Forged> forgeries = {
      {"sides that add up to less than the margin", "CARDINAL", 32, {3, 4, 3, 4}},
      {"sides wider than the margin", "CARDINAL", 32, {100, 100, 100, 100}},
      {"one side all up and left", "CARDINAL", 32, {10, 0, 10, 0x80000000u}},
      {"five cardinals", "CARDINAL", 32, {5, 5, 5, 5, 5}},
      {"three cardinals", "CARDINAL", 32, {5, 5, 5}},
      {"a string", "STRING", 8, {5, 5, 5, 5}},
      {"window ids", "WINDOW", 32, {0, 10, 0, 10}},
  };
  for (const Forged& forged : forgeries) {
    SCOPED_TRACE(forged.what);
    ASSERT_TRUE(linux_tests::set_property(editor_->window(), "_GTK_FRAME_EXTENTS", forged.type,
                                          forged.format, forged.items));
    json again = result_of(axline_->snapshot());
    ASSERT_FALSE(again.is_null());
    EXPECT_EQ(again["nodes"][0]["bounds"], window);
    EXPECT_EQ(node_named(again, "Close")["bounds"], close);
  }
  axline_->close_cleanly();
}

}  // namespace
