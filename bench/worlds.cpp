/*
 * Builds the simulated windows that the benchmarks observe, and changes one of them step by step.
 * Each control is derived from its running number: role, name length, where the name is stored,
 * value and enabled flag come from remainders of that number, so a window is built the same way
 * each time. The changing window remembers its groups and controls in building order, and its
 * steps use a control's index to find the group and role it started with. Randomness enters only
 * in those steps, through a seeded generator.
 */
#include "bench/worlds.h"

#include <array>
#include <limits>
#include <string>

namespace bench {
namespace {

using platform_sim::Element;
using platform_sim::Value;
using platform_sim::World;

// Exactly `units` UTF-16 units: ASCII with accented letters, a euro sign and surrogate pairs
// mixed in, never ending in half a pair.
std::u16string text_of(std::size_t units, std::size_t seed) {
  static constexpr std::array<char16_t, 6> kSingles = {u'a',      u'Z',      u' ',
                                                       u'\u00e9', u'\u20ac', u'7'};
  std::u16string out;
  out.reserve(units);
  std::size_t i = seed;
  while (out.size() < units) {
    // A pair goes in only when both halves fit, which keeps the length exact: with seed 0 and 6
    // units, the sixth pass would start a pair but has room for one unit, so it adds '7' instead.
    if (i % 11 == 5 && out.size() + 2 <= units) {
      out.push_back(u'\xD83D');  // U+1F600 as a surrogate pair
      out.push_back(u'\xDE00');
    } else {
      out.push_back(kSingles[i % kSingles.size()]);
    }
    ++i;
  }
  out.front() = u'N';  // never blank
  return out;
}

// There are as many roles as name lengths, so each role has one fixed length within a table: in
// the wide window a button's name has 512 units, a menu item's 513 and a link's 600.
constexpr std::array<const char*, 8> kRoles = {"AXButton",   "AXTextField", "AXStaticText",
                                               "AXCheckBox", "AXCell",      "AXRadioButton",
                                               "AXMenuItem", "AXLink"};

// Name lengths near the 512-unit bound; the last two are cut, so those controls are neither
// pressable nor settable.
constexpr std::array<std::size_t, 8> kNameUnits = {512, 511, 500, 64, 1, 510, 513, 600};
// Five lengths against eight roles: text fields, at k = 1, 9, 17, 25, 33, take entries 1, 4, 2, 0,
// 3 and so meet every length.
constexpr std::array<std::size_t, 5> kValueUnits = {1024, 1023, 1000, 1025, 0};

// Short texts, as most controls have; now and then one near or over its bound.
constexpr std::array<std::size_t, 8> kShortNameUnits = {8, 12, 5, 20, 1, 16, 513, 9};
constexpr std::array<std::size_t, 5> kShortValueUnits = {6, 0, 30, 1025, 11};

// For k = 1 with long texts this makes an enabled text field with a blank title, a description of
// 511 units, a value of 1023 units and a selected text of 1 unit. Cells match none of the role
// branches below and get neither value nor actions.
void fill_control(Element& control, std::size_t k, double x, double y, bool long_texts) {
  const auto& name_units = long_texts ? kNameUnits : kShortNameUnits;
  const auto& value_units = long_texts ? kValueUnits : kShortValueUnits;
  const char* role = kRoles[k % kRoles.size()];
  control.set("AXRole", role).set_position(x, y).set_size(90, 22).set("AXEnabled", k % 13 != 0);
  const std::u16string name = text_of(name_units[k % name_units.size()], k);
  // The name moves between three attributes, so a reader has to look past a missing or blank title
  // to find it.
  switch (k % 3) {
    case 0:
      control.set("AXTitle", name);
      break;
    case 1:
      control.set("AXTitle", "   ").set("AXDescription", name);
      break;
    default:
      control.set("AXIdentifier", name);
  }
  const std::string_view r(role);
  if (r == "AXTextField") {
    control.set("AXValue", text_of(value_units[k % value_units.size()], k + 3))
        .set("AXSelectedText", text_of(k % 40, k))
        .set_settable("AXValue")
        .set_settable("AXSelectedText");
  } else if (r == "AXStaticText") {
    control.set("AXValue", text_of(value_units[(k + 1) % value_units.size()], k));
  } else if (r == "AXCheckBox") {
    control.set("AXValue", static_cast<int>(k % 2)).set_actions({"AXPress"});
  } else if (r == "AXButton" || r == "AXRadioButton" || r == "AXMenuItem" || r == "AXLink") {
    // The press is listed second, so code that looked only at the first action would miss it.
    control.set_actions({"AXShowMenu", "AXPress"});
  }
}

}  // namespace

// The count is 1 window + 7 groups + 7 * 72 controls = 512; changing either loop bound breaks the
// checks that expect exactly that number.
Element& build_wide_window(World& world, pid_t pid, CGWindowID window) {
  Element& app = world.add_application(pid);
  Element& win = app.add_window(window)
                     .set("AXRole", "AXWindow")
                     .set("AXTitle", text_of(120, 1))
                     .set_position(0, 0)
                     .set_size(1600, 1200)
                     .set("AXEnabled", true);
  std::size_t k = 0;
  for (std::size_t g = 0; g < 7; ++g) {
    Element& group = win.add_child()
                         .set("AXRole", "AXGroup")
                         .set("AXDescription", text_of(30 + g, g))
                         .set_position(10, 10 + 160.0 * static_cast<double>(g))
                         .set_size(1580, 150)
                         .set("AXEnabled", true);
    // k runs on across the groups, from 0 to 503, so groups do not repeat each other. Controls
    // stand in rows of 16: c = 37 in the first group is column 5, row 2, at x = 495, y = 80.
    for (std::size_t c = 0; c < 72; ++c, ++k) {
      fill_control(group.add_child(), k, 20 + 95.0 * static_cast<double>(c % 16),
                   20 + 160.0 * static_cast<double>(g) + 30.0 * static_cast<double>(c / 16), true);
    }
  }
  return win;
}

ChangingWindow::ChangingWindow(World& world, std::uint64_t seed, pid_t pid, CGWindowID window)
    : random_(seed) {
  Element& app = world.add_application(pid);
  window_ = &app.add_window(window)
                 .set("AXRole", "AXWindow")
                 .set("AXTitle", "Changing")
                 .set_position(0, 0)
                 .set_size(800, 600)
                 .set("AXEnabled", true);
  // It takes the window number after the observed one, so that number must not be in use by
  // another window of the application.
  elsewhere_ = &app.add_window(window + 1)
                    .set("AXRole", "AXWindow")
                    .set("AXTitle", "Elsewhere")
                    .set_position(900, 0)
                    .set_size(300, 300)
                    .set("AXEnabled", true);
  std::size_t k = 0;
  for (std::size_t g = 0; g < 4; ++g) {
    Element& group = window_->add_child()
                         .set("AXRole", "AXGroup")
                         .set("AXTitle", "Group " + std::to_string(g))
                         .set_position(10, 10 + 140.0 * static_cast<double>(g))
                         .set_size(780, 130)
                         .set("AXEnabled", true);
    groups_.push_back(&group);
    for (std::size_t c = 0; c < 9; ++c, ++k) {
      Element& control = group.add_child();
      // k equals the control's index in controls_, which is what lets step() work out its role and
      // group again.
      fill_control(control, k, 20 + 85.0 * static_cast<double>(c),
                   20 + 140.0 * static_cast<double>(g), false);
      controls_.push_back(&control);
    }
  }
}

void ChangingWindow::step() {
  ++steps_;
  // Gives 0 to n - 1; n must not be 0.
  const auto pick = [this](std::size_t n) {
    return static_cast<std::size_t>(random_() % static_cast<std::uint64_t>(n));
  };
  const std::size_t index = pick(controls_.size());
  Element& control = *controls_[index];
  // Nine controls were added per group, so index 22 belongs to group 2. The 9 has to match the
  // constructor's inner loop.
  Element& home = *groups_[index / 9];
  if (pick(2) == 0) {  // comes back whole, so that most controls qualify most of the time
    // A control already at home is not attached again, which would move it to the end of its
    // group. Title, value, enabled flag and position stay as earlier steps left them.
    if (control.parent() != &home) home.attach(control);
    control.set("AXRole", kRoles[index % kRoles.size()]).clear_failures();
    return;
  }
  switch (pick(11)) {
    case 0:  // vanishes from the tree, or comes back at the end of its group
      // No parent means detached. A control that is in the other window has a parent, so it is
      // detached too and returns home from there.
      if (control.parent() == nullptr) {
        home.attach(control);
      } else {
        control.detach();
      }
      break;
    case 1:  // stops qualifying, or qualifies again
      if (control.get("AXRole")) {
        control.unset("AXRole");
      } else {
        control.set("AXRole", kRoles[index % kRoles.size()]);
      }
      break;
    case 2:
      // The step count seeds the text, so two draws of the same length usually still differ in
      // content.
      control.set("AXTitle", text_of(kShortNameUnits[pick(kShortNameUnits.size())], steps_));
      break;
    case 3:
      control.set("AXValue", text_of(kShortValueUnits[pick(kShortValueUnits.size())], steps_));
      break;
    case 4:
      control.set("AXEnabled", pick(3) != 0);
      break;
    case 5:  // reads fail for a while
      if (pick(2) == 0) {
        control.clear_failures();
      } else {
        static constexpr std::array<const char*, 5> kAttributes = {
            "AXRole", "AXTitle", "AXPosition", "AXEnabled", "AXWindow"};
        control.fail_read(kAttributes[pick(kAttributes.size())],
                          pick(2) == 0 ? platform_sim::kAXErrorCannotComplete
                                       : platform_sim::kAXErrorInvalidUIElement);
      }
      break;
    case 6:
      // One draw in three scripts a failure; the others script 0, which also ends an earlier
      // failure.
      control.on_perform("AXPress", pick(3) == 0 ? platform_sim::kAXErrorCannotComplete : 0);
      break;
    case 7:
      control.on_set("AXValue", pick(3) == 0 ? platform_sim::kAXErrorFailure : 0);
      break;
    case 8:  // moves to the other window of the application, or back
      if (control.parent() == elsewhere_) {
        home.attach(control);
      } else {
        elsewhere_->attach(control);
      }
      break;
    case 9:
      if (pick(4) == 0) {
        // Not-a-number and, below, a negative width are deliberate bad geometry for the reader to
        // cope with.
        control.set_position(std::numeric_limits<double>::quiet_NaN(), 5);
      } else {
        control.set_position(static_cast<double>(pick(800)), static_cast<double>(pick(600)));
        control.set_size(pick(5) == 0 ? -1.0 : 90.0, 22);
      }
      break;
    default:  // the window itself is unreadable for a moment, or readable again
      // Steps that mend a control never touch the window, so only this case can make it readable
      // again. About one step in 176 (1/2 * 1/11 * 1/8) makes it unreadable, and seven in eight of
      // the later visits here undo that.
      if (pick(8) == 0) {
        window_->fail_read("AXRole", platform_sim::kAXErrorCannotComplete);
      } else {
        window_->clear_failures();
      }
  }
}

}  // namespace bench
