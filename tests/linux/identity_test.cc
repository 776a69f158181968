// The target is a process, not a pid: once the pid names another process (the kernel hands a
// pid to a new process once the old one is gone), the backend answers for none.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "platform_linux/bus.h"
#include "platform_linux/startup.h"
#include "platform_macos/ax/api.h"
#include "platform_macos/ax/owned.h"
#include "src/mac_native/session.h"
#include "tests/linux/ax_reads.h"
#include "tests/linux/fixture_app.h"

namespace {

using linux_tests::elements;
using linux_tests::eventually;
using linux_tests::FixtureApp;
using platform_macos::ax::Owned;
using namespace std::chrono_literals;

// The stat text with its start time (field 22) put `shift` ticks later: what /proc shows once a
// new process has the pid.
std::optional<std::string> shifted(std::optional<std::string> stat, long shift) {
  if (!stat || shift == 0) return stat;
  std::size_t at = stat->rfind(')');
  if (at == std::string::npos) return stat;
  for (int field = 2; field < 22; ++field) {
    at = stat->find(' ', at + 1);
    if (at == std::string::npos) return stat;
  }
  std::size_t end = stat->find(' ', at + 1);
  std::string ticks = stat->substr(at + 1, end - at - 1);
  return stat->substr(0, at + 1) + std::to_string(std::stoll(ticks) + shift) + stat->substr(end);
}

class Identity : public testing::Test {
 protected:
  void SetUp() override {
    platform_linux::Bus::get().set_stat_reader(
        [this](pid_t pid) { return shifted(platform_linux::read_proc_stat(pid), shift_); });
  }
  void TearDown() override {
    platform_linux::Bus::get().set_stat_reader(platform_linux::read_proc_stat);
  }
  long shift_ = 0;
};

TEST_F(Identity, APidGivenToAnotherProcessHasNoApplication) {
  FixtureApp fixture;
  ASSERT_TRUE(fixture.ok());
  const pid_t pid = fixture.pid();
  Owned<AXUIElementRef> application;
  ASSERT_TRUE(eventually(
      [&] {
        if (!AXIsProcessTrusted()) return false;
        application = Owned<AXUIElementRef>(AXUIElementCreateApplication(pid));
        return application && !elements(application.get(), "AXWindows").empty();
      },
      10s));
  std::vector<linux_tests::Element> windows = elements(application.get(), "AXWindows");
  ASSERT_FALSE(windows.empty());
  pid_t owner = 0;
  EXPECT_EQ(AXUIElementGetPid(windows[0].get(), &owner), kAXErrorSuccess);
  EXPECT_EQ(owner, pid);

  // The same pid, a process that started later: nothing of it is the target's.
  shift_ = 1;
  ASSERT_TRUE(AXIsProcessTrusted());
  EXPECT_NE(AXUIElementGetPid(application.get(), &owner), kAXErrorSuccess);
  EXPECT_NE(AXUIElementGetPid(windows[0].get(), &owner), kAXErrorSuccess);
  CGWindowID number = 0;
  EXPECT_NE(_AXUIElementGetWindow(windows[0].get(), &number), kAXErrorSuccess);
  Owned<AXUIElementRef> again(AXUIElementCreateApplication(pid));
  EXPECT_FALSE(again) << "an application for a process that is not the one first met";

  // What is remembered is the first process, not the last one seen.
  shift_ = 0;
  ASSERT_TRUE(AXIsProcessTrusted());
  EXPECT_EQ(AXUIElementGetPid(windows[0].get(), &owner), kAXErrorSuccess);
  EXPECT_EQ(_AXUIElementGetWindow(windows[0].get(), &number), kAXErrorSuccess);
  EXPECT_TRUE(number == fixture.main_window() || number == fixture.second_window()) << number;
  again = Owned<AXUIElementRef>(AXUIElementCreateApplication(pid));
  EXPECT_TRUE(again);
}

// The process is the one the pid named when the session began: a pid given to another process
// between the start and the first snapshot names no target.
TEST_F(Identity, APidReusedBeforeTheFirstSnapshotHasNoWindow) {
  FixtureApp fixture;
  ASSERT_TRUE(fixture.ok());
  const pid_t pid = fixture.pid();
  // On the bus and served first, so what follows is about the process, not the registration.
  ASSERT_TRUE(eventually(
      [&] {
        mac_native::Session control(pid, static_cast<uint32_t>(fixture.main_window()));
        return std::holds_alternative<mac_wire::Json>(control.snapshot());
      },
      10s));
  bool gone = false;
  auto reader = [&](pid_t asked) -> std::optional<std::string> {
    if (gone) return std::nullopt;
    return shifted(platform_linux::read_proc_stat(asked), shift_);
  };
  platform_linux::Bus::get().set_stat_reader(reader);

  mac_native::Session session(pid, static_cast<uint32_t>(fixture.main_window()));
  session.begin();
  shift_ = 1;
  mac_wire::Answer answer = session.snapshot();
  ASSERT_TRUE(std::holds_alternative<mac_wire::ErrorCode>(answer));
  EXPECT_EQ(std::get<mac_wire::ErrorCode>(answer), mac_wire::ErrorCode::window_not_found);
  EXPECT_FALSE(session.initialized());
  // The process met at the start is served once its pid names it again.
  shift_ = 0;
  EXPECT_TRUE(std::holds_alternative<mac_wire::Json>(session.snapshot()));

  // A pid that named no process as the session began names none for the session, whatever
  // process has it by the first snapshot.
  platform_linux::Bus::get().set_stat_reader(reader);
  mac_native::Session late(pid, static_cast<uint32_t>(fixture.main_window()));
  gone = true;
  late.begin();
  gone = false;
  answer = late.snapshot();
  ASSERT_TRUE(std::holds_alternative<mac_wire::ErrorCode>(answer));
  EXPECT_EQ(std::get<mac_wire::ErrorCode>(answer), mac_wire::ErrorCode::window_not_found);
}

}  // namespace
