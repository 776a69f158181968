// What the application changes between two requests is what the second one reads, however much
// the first one asked ahead and kept: the backend keeps its reads for one request only.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform_cf/cf.h"
#include "platform_macos/ax/api.h"
#include "platform_macos/ax/owned.h"
#include "tests/linux/applications.h"
#include "tests/linux/ax_reads.h"
#include "tests/linux/fixture_app.h"

namespace {

using linux_tests::attribute;
using linux_tests::Element;
using linux_tests::eventually;
using linux_tests::FixtureApp;
using platform_macos::ax::Owned;
using namespace std::chrono_literals;

std::vector<Element> children(AXUIElementRef element, std::string_view name = "AXChildren") {
  return linux_tests::elements(element, name);
}

// What a node reads of an element, as one text: title, value, enabled, position, size and the
// number of children.
std::string reading(AXUIElementRef element) {
  std::string out;
  for (const char* name : {"AXTitle", "AXValue"}) {
    Owned<CFTypeRef> value = attribute(element, name);
    out += std::string(name) + "=" +
           (value ? platform_cf::string_utf8(value.get()).value_or("(not a string)") : "-") + " ";
  }
  Owned<CFTypeRef> enabled = attribute(element, "AXEnabled");
  out += std::string("AXEnabled=") + (enabled.get() == kCFBooleanTrue ? "1" : "0") + " ";
  CGPoint point{};
  CGSize size{};
  Owned<CFTypeRef> position = attribute(element, "AXPosition");
  Owned<CFTypeRef> extent = attribute(element, "AXSize");
  if (position)
    AXValueGetValue(static_cast<AXValueRef>(position.get()), kAXValueCGPointType, &point);
  if (extent) AXValueGetValue(static_cast<AXValueRef>(extent.get()), kAXValueCGSizeType, &size);
  out += "at " + std::to_string(point.x) + "," + std::to_string(point.y) + " size " +
         std::to_string(size.width) + "x" + std::to_string(size.height);
  out += " children " + std::to_string(children(element).size());
  return out;
}

// Every element of the window in walk order, read the way a snapshot reads them: each container's
// children are asked for, which asks ahead for everything reading them needs.
void walk(AXUIElementRef element, std::vector<Element>& all, std::vector<std::string>& readings) {
  all.emplace_back(static_cast<AXUIElementRef>(CFRetain(element)));
  readings.push_back(reading(element));
  for (Element& child : children(element)) walk(child.get(), all, readings);
}

// Whether the element is the one the fixture tags `key`: its identifier (GTK 3), its description
// (GTK 4 has no identifiers) or, for GTK 4's entry, its name (the widget's type name).
bool tagged(AXUIElementRef element, const std::string& key) {
  for (const char* name : {"AXIdentifier", "AXDescription", "AXTitle"}) {
    Owned<CFTypeRef> value = attribute(element, name);
    if (value && platform_cf::string_utf8(value.get()) == key) return true;
  }
  return false;
}

struct Fixture {
  const char* name;
  std::string path;
  std::vector<std::string> environment;
  const char* entry;  // the entry's tag
};

class Freshness : public testing::TestWithParam<Fixture> {};

std::string fixture_name(const testing::TestParamInfo<Fixture>& fixture) {
  return fixture.param.name;
}

TEST_P(Freshness, EachChangeOfTheApplicationIsReadByTheRequestSentRightAfterIt) {
  AXLINE_NEEDS_APPLICATIONS({std::string("the ") + GetParam().name + " fixture", GetParam().path});
  FixtureApp app(GetParam().path, GetParam().environment);
  ASSERT_TRUE(app.ok()) << "the fixture did not show its windows";
  Element main;
  ASSERT_TRUE(eventually(
      [&] {
        if (!AXIsProcessTrusted()) return false;
        Element application(AXUIElementCreateApplication(app.pid()));
        if (!application) return false;
        for (Element& window : children(application.get(), "AXWindows")) {
          CGWindowID number = 0;
          if (_AXUIElementGetWindow(window.get(), &number) == kAXErrorSuccess &&
              number == app.main_window())
            main = std::move(window);
        }
        return static_cast<bool>(main);
      },
      20s));

  struct Case {
    const char* command;
    const char* id;        // the element whose reading changes
    const char* expected;  // a part of its new reading
  };
  const Case cases[] = {
      {"relabel", "relabel-button", "AXTitle=Renamed "},
      {"disable", "relabel-button", "AXEnabled=0"},
      {"type", GetParam().entry, "AXValue=typed by the application "},
      {"move", "relabel-button", ""},  // the position differs
      {"add", "added-box", ""},        // one child more
      {"remove", "added-box", ""},     // one child less
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The first request reads the whole window, as a snapshot does.
    ASSERT_TRUE(AXIsProcessTrusted());
    std::vector<Element> all;
    std::vector<std::string> before;
    walk(main.get(), all, before);
    std::size_t at = all.size();
    for (std::size_t i = 0; i < all.size() && at == all.size(); ++i)
      if (tagged(all[i].get(), c.id)) at = i;
    ASSERT_LT(at, all.size()) << "no element " << c.id;
    const std::size_t children_before = children(all[at].get()).size();
    // Then the application changes, and the next request follows its acknowledgement at once.
    ASSERT_TRUE(app.command(c.command));
    ASSERT_TRUE(AXIsProcessTrusted());
    std::vector<std::string> after;
    for (Element& element : all) after.push_back(reading(element.get()));
    EXPECT_NE(after[at], before[at]);
    EXPECT_NE(after[at].find(c.expected), std::string::npos) << after[at];
    if (std::string_view(c.command) == "add" || std::string_view(c.command) == "remove") {
      const int more = std::string_view(c.command) == "add" ? 1 : -1;
      EXPECT_EQ(static_cast<int>(children(all[at].get()).size()),
                static_cast<int>(children_before) + more);
    }
    // Nothing else reads differently where the change moves nothing: every kept reply went to
    // the call it answers.
    if (std::string_view(c.command) == "disable" || std::string_view(c.command) == "type") {
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (i == at) continue;
        EXPECT_EQ(after[i], before[i]) << "element " << i;
      }
    }
  }
  EXPECT_EQ(platform_cf::fault_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Freshness,
                         testing::Values(Fixture{"gtk3", AXLINE_FIXTURE_PATH, {}, "name-entry"},
                                         Fixture{"gtk4",
                                                 AXLINE_GTK4_FIXTURE_PATH,
                                                 {"GDK_BACKEND=x11", "GSK_RENDERER=cairo"},
                                                 "GtkEntry"}),
                         fixture_name);

}  // namespace
