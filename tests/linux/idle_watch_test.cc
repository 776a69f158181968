// The Wayland idle watch against a compositor of our own that goes away and comes back: once its
// connection ends no instant of it is answered, and the next question watches the new one.
#include <gtest/gtest.h>
#include <wayland-server.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "ext-idle-notify-v1-server-protocol.h"
#include "platform_linux/windows/wayland/idle.h"
#include "tests/linux/fixture_app.h"
#include "tests/linux/own_compositor.h"

namespace {

using namespace std::chrono_literals;
using platform_linux::windows::wayland::IdleWatch;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A seat and ext-idle-notify-v1 on WAYLAND_DISPLAY, served on a thread of its own. Each
// notification asked for is told at once that the seat went idle, or, with `input`, that input
// came.
class IdleCompositor {
 public:
  explicit IdleCompositor(bool input) : input_(input) {}
  ~IdleCompositor() { stop(); }

  bool start() {
    return served_.start([this](wl_display* display) {
      wl_global_create(display, &wl_seat_interface, 1, this, bind_seat);
      wl_global_create(display, &ext_idle_notifier_v1_interface, 1, this, bind_notifier);
    });
  }
  // Ends every connection and removes the socket.
  void stop() { served_.stop(); }
  int notifications() const { return notifications_; }

 private:
  static void destroy(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
  static void get_notification(wl_client* client, wl_resource* notifier, uint32_t id, uint32_t,
                               wl_resource*) {
    auto* self = static_cast<IdleCompositor*>(wl_resource_get_user_data(notifier));
    wl_resource* notification =
        wl_resource_create(client, &ext_idle_notification_v1_interface, 1, id);
    static const struct ext_idle_notification_v1_interface kNotification = {destroy};
    wl_resource_set_implementation(notification, &kNotification, nullptr, nullptr);
    ++self->notifications_;
    if (self->input_)
      ext_idle_notification_v1_send_resumed(notification);
    else
      ext_idle_notification_v1_send_idled(notification);
  }
  static void bind_notifier(wl_client* client, void* data, uint32_t, uint32_t id) {
    wl_resource* notifier = wl_resource_create(client, &ext_idle_notifier_v1_interface, 1, id);
    static const struct ext_idle_notifier_v1_interface kNotifier = {destroy, get_notification};
    wl_resource_set_implementation(notifier, &kNotifier, data, nullptr);
  }
  static void bind_seat(wl_client* client, void*, uint32_t, uint32_t id) {
    wl_resource* seat = wl_resource_create(client, &wl_seat_interface, 1, id);
    static const struct wl_seat_interface kSeat = {nullptr, nullptr, nullptr, nullptr};
    wl_resource_set_implementation(seat, &kSeat, nullptr, nullptr);
  }

  bool input_;
  linux_tests::ServedDisplay served_;
  std::atomic<int> notifications_{0};
};

// A private runtime folder for the socket, and the environment put back afterwards.
class IdleWatchRestart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.ok()); }

 private:
  linux_tests::PrivateWaylandRuntime runtime_{"/tmp/axline-idle-test.XXXXXX"};
};

TEST_F(IdleWatchRestart, AnswersNothingOnceTheCompositorWentAndWatchesItWhenBack) {
  IdleWatch watch;
  // Before any compositor: nothing to tell.
  EXPECT_FALSE(watch.last_input_ms());

  // Idle since the watch began: an instant before the question.
  double first = 0;
  {
    IdleCompositor compositor(false);
    ASSERT_TRUE(compositor.start());
    const double asked = wall_ms();
    std::optional<double> idle;
    ASSERT_TRUE(
        linux_tests::eventually([&] { return (idle = watch.last_input_ms()).has_value(); }, 10s));
    first = *idle;
    EXPECT_LT(first, asked);
    EXPECT_EQ(watch.last_input_ms(), first);
    EXPECT_EQ(compositor.notifications(), 1);
  }

  // Gone: no instant of it is answered.
  EXPECT_TRUE(linux_tests::eventually([&] { return !watch.last_input_ms().has_value(); }, 10s));

  // Back, with input since: the new compositor's answer, never the instant of the old one.
  IdleCompositor again(true);
  const double restarted = wall_ms();
  ASSERT_TRUE(again.start());
  std::optional<double> now;
  ASSERT_TRUE(
      linux_tests::eventually([&] { return (now = watch.last_input_ms()).has_value(); }, 10s));
  EXPECT_GE(*now, restarted);
  EXPECT_GT(*now, first);
  EXPECT_EQ(again.notifications(), 1);
}

}  // namespace
