// Window properties are read within their bound or not at all, whatever another client set.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform_linux/x11.h"
#include "platform_linux/x11_property.h"

namespace {

using platform_linux::x11::has_property;
using platform_linux::x11::read_bytes;
using platform_linux::x11::read_items;

// A process id no window of the desktop names but ours.
constexpr long kPid = 424242;

// A window of the test's own on the private desktop, for properties to be set on.
class X11PropertyTest : public testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    property_ = XInternAtom(display_, "AXLINE_TEST_PROPERTY", False);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  void set_bytes(Atom type, int format, const std::string& bytes) {
    XChangeProperty(display_, window_, property_, type, format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size() / static_cast<size_t>(format / 8)));
    XSync(display_, False);
  }
  void set_items(Atom type, const std::vector<long>& items) {
    XChangeProperty(display_, window_, property_, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
    XSync(display_, False);
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atom property_ = None;
};

TEST_F(X11PropertyTest, BytesAreReadUpToTheirBoundAndALongerPropertyIsRefused) {
  struct Case {
    const char* what;
    Atom type;
    int format;
    std::string bytes;
    std::optional<std::string> read;  // with a bound of 8 bytes, as type STRING
  };
  const std::vector<Case> cases = {
      {"empty", XA_STRING, 8, "", std::string()},
      {"within", XA_STRING, 8, "title", std::string("title")},
      {"exactly the bound", XA_STRING, 8, "12345678", std::string("12345678")},
      {"one byte over", XA_STRING, 8, "123456789", std::nullopt},
      {"far over", XA_STRING, 8, std::string(1 << 20, 'x'), std::nullopt},
      {"another type", XA_ATOM, 8, "title", std::nullopt},
      {"another format", XA_STRING, 16, "titl", std::nullopt},
  };
  for (const Case& c : cases) {
    set_bytes(c.type, c.format, c.bytes);
    EXPECT_EQ(read_bytes(display_, window_, property_, XA_STRING, 8), c.read) << c.what;
    EXPECT_TRUE(has_property(display_, window_, property_)) << c.what;
  }
  XDeleteProperty(display_, window_, property_);
  EXPECT_EQ(read_bytes(display_, window_, property_, XA_STRING, 8), std::nullopt);
  EXPECT_FALSE(has_property(display_, window_, property_));
}

TEST_F(X11PropertyTest, ItemsAreReadUpToTheirBoundAndALongerListIsRefused) {
  using Items = std::vector<unsigned long>;
  set_items(XA_WINDOW, {1, 2, 3});
  EXPECT_EQ(read_items(display_, window_, property_, XA_WINDOW, 3), Items({1, 2, 3}));
  EXPECT_EQ(read_items(display_, window_, property_, XA_WINDOW, 2), std::nullopt);
  EXPECT_EQ(read_items(display_, window_, property_, XA_CARDINAL, 3), std::nullopt);
  set_items(XA_WINDOW, std::vector<long>(1 << 18, 7));
  EXPECT_EQ(read_items(display_, window_, property_, XA_WINDOW, 4096), std::nullopt);
  set_bytes(XA_WINDOW, 8, "abcd");
  EXPECT_EQ(read_items(display_, window_, property_, XA_WINDOW, 4), std::nullopt);
}

// A title of a megabyte, set by another client on its own window with the target's process id,
// leaves the window listed, untitled.
TEST_F(X11PropertyTest, AHugeTitleIsNotReadAndTheWindowStillListed) {
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&kPid), 1);
  std::string huge(1 << 20, 't');
  Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(huge.data()),
                  static_cast<int>(huge.size()));
  XChangeProperty(display_, window_, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(huge.data()),
                  static_cast<int>(huge.size()));
  XSync(display_, False);
  bool listed = false;
  for (const auto& top : platform_linux::x11::list_toplevels()) {
    if (top.window != window_) continue;
    listed = true;
    EXPECT_EQ(top.pid, kPid);
    EXPECT_EQ(top.title, "");
  }
  EXPECT_TRUE(listed);
}

}  // namespace
