// KWin's window list read from a compositor of our own that misbehaves on purpose: too many
// windows, values out of range, a window gone while asked, silence, no list offered at all. The
// reader must answer within its deadline, with only sane windows, and never a part for the
// whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plasma-window-management-server-protocol.h"
#include "platform_linux/windows/kwin/plasma.h"
#include "tests/linux/own_compositor.h"

namespace {

using namespace std::chrono_literals;
namespace kwin = platform_linux::windows::kwin;

// What the compositor sends for one window when asked for it.
struct Script {
  uint32_t id = 0;
  std::string uuid;
  std::function<void(wl_resource*)> send;
};

struct Compositor {
  std::vector<Script> windows;
  bool offer = true;  // advertise the list at all
};

void destroy_request(wl_client*, wl_resource* resource) {
  wl_resource_destroy(resource);
}
// Only the destructor is ever asked of a window here.
const struct org_kde_plasma_window_interface kWindowRequests = [] {
  struct org_kde_plasma_window_interface requests {};
  requests.destroy = destroy_request;
  return requests;
}();

void get_window_by_uuid(wl_client* client, wl_resource* management, uint32_t id, const char* uuid) {
  auto* compositor = static_cast<Compositor*>(wl_resource_get_user_data(management));
  wl_resource* window = wl_resource_create(client, &org_kde_plasma_window_interface,
                                           wl_resource_get_version(management), id);
  wl_resource_set_implementation(window, &kWindowRequests, nullptr, nullptr);
  for (const Script& script : compositor->windows)
    if (script.uuid == uuid && script.send) script.send(window);
}
const struct org_kde_plasma_window_management_interface kManagementRequests = {
    .show_desktop = nullptr, .get_window = nullptr, .get_window_by_uuid = get_window_by_uuid};

void bind_management(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* compositor = static_cast<Compositor*>(data);
  wl_resource* management =
      wl_resource_create(client, &org_kde_plasma_window_management_interface, version, id);
  wl_resource_set_implementation(management, &kManagementRequests, compositor, nullptr);
  for (const Script& script : compositor->windows)
    org_kde_plasma_window_management_send_window_with_uuid(management, script.id,
                                                           script.uuid.c_str());
}

// A private runtime folder and socket for the reader to find, removed afterwards.
class OwnCompositor : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.ok()); }
  void TearDown() override {
    served_.stop();
    if (silent_ >= 0) close(silent_);
  }

  // Serves `compositor` on a thread until the test ends.
  void serve(Compositor* compositor) {
    ASSERT_TRUE(served_.start([compositor](wl_display* display) {
      if (compositor->offer)
        wl_global_create(display, &org_kde_plasma_window_management_interface, 16, compositor,
                         bind_management);
    }));
  }

  // A socket that takes connections and never reads from them.
  void listen_silently() {
    silent_ = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(silent_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = runtime_.socket_path();
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(silent_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(silent_, 4), 0);
  }

 private:
  linux_tests::PrivateWaylandRuntime runtime_{"/tmp/axline-kwin-test.XXXXXX"};
  linux_tests::ServedDisplay served_;
  int silent_ = -1;
};

std::function<void(wl_resource*)> window(const char* title, uint32_t pid, int32_t x, int32_t y,
                                         uint32_t width, uint32_t height) {
  return [=](wl_resource* resource) {
    if (title != nullptr) org_kde_plasma_window_send_title_changed(resource, title);
    org_kde_plasma_window_send_pid_changed(resource, pid);
    org_kde_plasma_window_send_geometry(resource, x, y, width, height);
    org_kde_plasma_window_send_initial_state(resource);
  };
}

TEST_F(OwnCompositor, ReadsEachWindowAndMarksWhatIsOutOfRange) {
  // The longest title a message can carry (libwayland bounds one at 4 KiB) is kept whole.
  const std::string long_title(4000, 'x');
  Compositor compositor;
  compositor.windows = {
      {1, "{a}", window("plain", 4242, 40, 30, 480, 560)},
      {2, "{b}", window(nullptr, 0, 0, 0, 0, 10)},
      {3, "{c}", window(long_title.c_str(), 0x80000000u, 0, 0, 1u << 20, 10)},
      {4, "{d}",
       [](wl_resource* resource) {
         window("gone", 7, 0, 0, 10, 10)(resource);
         org_kde_plasma_window_send_unmapped(resource);
       }},
      // Announced twice: asked once.
      {1, "{a}", nullptr},
  };
  serve(&compositor);
  kwin::Listing listing = kwin::plasma_windows(std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(listing.access, kwin::Access::kListed);
  ASSERT_EQ(listing.windows.size(), 4u);
  const kwin::PlasmaWindow& plain = listing.windows[0];
  EXPECT_EQ(plain.id, 1u);
  EXPECT_EQ(plain.uuid, "{a}");
  EXPECT_EQ(plain.title, "plain");
  EXPECT_TRUE(plain.has_pid);
  EXPECT_EQ(plain.pid, 4242);
  EXPECT_TRUE(plain.has_geometry);
  EXPECT_EQ(plain.geometry.x, 40);
  EXPECT_EQ(plain.geometry.height, 560);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(listing.windows[i].has_pid) << i;
    EXPECT_FALSE(listing.windows[i].has_geometry) << i;
  }
  EXPECT_EQ(listing.windows[1].title, "");
  EXPECT_EQ(listing.windows[2].title, long_title);
}

TEST_F(OwnCompositor, TooManyWindowsIsNoList) {
  Compositor compositor;
  for (uint32_t id = 1; id <= kwin::kMaxWindows + 1; ++id)
    compositor.windows.push_back({id, "{" + std::to_string(id) + "}", nullptr});
  serve(&compositor);
  EXPECT_EQ(kwin::plasma_windows(std::chrono::steady_clock::now() + 20s).access,
            kwin::Access::kUnanswered);
}

TEST_F(OwnCompositor, NoListOfferedIsRefused) {
  Compositor compositor;
  compositor.offer = false;
  serve(&compositor);
  kwin::Listing listing = kwin::plasma_windows(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(listing.access, kwin::Access::kRefused);
  EXPECT_TRUE(listing.windows.empty());
}

// A compositor that takes the connection and never answers holds the reader only until its
// deadline (without one, this would hang until ctest's timeout).
TEST_F(OwnCompositor, ASilentCompositorIsNoAnswerByTheDeadline) {
  listen_silently();
  if (HasFatalFailure()) return;
  kwin::Listing listing = kwin::plasma_windows(std::chrono::steady_clock::now() + 300ms);
  EXPECT_EQ(listing.access, kwin::Access::kUnanswered);
  EXPECT_TRUE(listing.windows.empty());
}

TEST_F(OwnCompositor, NoCompositorIsNoAnswer) {
  EXPECT_EQ(kwin::plasma_windows(std::chrono::steady_clock::now() + 10s).access,
            kwin::Access::kUnanswered);
}

}  // namespace
