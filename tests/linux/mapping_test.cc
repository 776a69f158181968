/*
 * Pins the mapping rules in platform_linux/mapping.h to literal answers, with no accessibility bus
 * or running application involved. Most tests are tables: a row holds what an object would report
 * (action names, a role, state bits, a position, some text) and the answer expected from one
 * mapping function. The states() helper turns AT-SPI state constants into the bit sets that the
 * state rules take, so the numbering checks at the top underlie the later tables. The second half
 * feeds toolkit_rules' answer into unseen_child, tying the choice of a toolkit's "shown" state to
 * the rule that uses it. The tests share no mutable state and can run in any order.
 */
#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform_linux/mapping.h"

namespace {

using platform_linux::in_closed_menu;
using platform_linux::kPressNames;
using platform_linux::press_action;
using platform_linux::reads_checked;
using platform_linux::reads_enabled;
using platform_linux::screen_origin;
using platform_linux::seen_text;
using platform_linux::state_bits;
using platform_linux::StateBits;
using platform_linux::text_settable;
using platform_linux::window_relative_extents;

// Builds a state set by OR-ing in one bit per listed state, so order and duplicates make no
// difference and an empty list gives 0. The cast is there because state_bit is given a plain
// number, not the enum.
StateBits states(std::initializer_list<AtspiStateType> list) {
  StateBits bits = 0;
  for (AtspiStateType s : list) bits |= platform_linux::state_bit(static_cast<uint32_t>(s));
  return bits;
}

// The constants in platform_linux::state are compared with libatspi's own enum, because a wrong
// number would make a rule read a different state without any error. The casts keep both sides
// unsigned, since the enum constants would otherwise be compared as another type.
TEST(StateBits, NumbersAreLibatspisAndWordsJoinLowFirst) {
  EXPECT_EQ(platform_linux::state::kChecked, static_cast<uint32_t>(ATSPI_STATE_CHECKED));
  EXPECT_EQ(platform_linux::state::kDefunct, static_cast<uint32_t>(ATSPI_STATE_DEFUNCT));
  EXPECT_EQ(platform_linux::state::kEditable, static_cast<uint32_t>(ATSPI_STATE_EDITABLE));
  EXPECT_EQ(platform_linux::state::kEnabled, static_cast<uint32_t>(ATSPI_STATE_ENABLED));
  EXPECT_EQ(platform_linux::state::kMultiLine, static_cast<uint32_t>(ATSPI_STATE_MULTI_LINE));
  EXPECT_EQ(platform_linux::state::kPressed, static_cast<uint32_t>(ATSPI_STATE_PRESSED));
  EXPECT_EQ(platform_linux::state::kSensitive, static_cast<uint32_t>(ATSPI_STATE_SENSITIVE));
  EXPECT_EQ(platform_linux::state::kShowing, static_cast<uint32_t>(ATSPI_STATE_SHOWING));
  EXPECT_EQ(platform_linux::state::kIndeterminate,
            static_cast<uint32_t>(ATSPI_STATE_INDETERMINATE));
  // State 24 (SENSITIVE) is bit 24 of the first word, and state 32 (INDETERMINATE) is bit 0 of the
  // second. With the words swapped, the same input would come out as states 56 and 0.
  EXPECT_EQ(state_bits(1u << 24, 1u), states({ATSPI_STATE_SENSITIVE, ATSPI_STATE_INDETERMINATE}));
  // Numbers past the two words name no state.
  EXPECT_EQ(platform_linux::state_bit(64), 0u);
  // 64 and 4000000000 are both multiples of 64, so a shift whose count wrapped would yield bit 0
  // instead of nothing; in C++ a shift that wide is undefined anyway. The large number is also
  // negative when read as a signed 32-bit value, so a signed range check would let it through.
  EXPECT_EQ(platform_linux::state_bit(4000000000u), 0u);
}

// The table itself, row by row: adding, dropping or reordering a spelling is a decision.
TEST(PressNames, TableRows) {
  struct Row {
    const char* name;
    // A fallback is taken when the object offers no primary name, wherever it stands in the
    // object's list.
    bool fallback;
    // Set for a name that must not count as a press on a text entry. Of the two fallbacks
    // "activate" has it and "ShowMenu" does not.
    bool not_on_text_entry;
  };
  // Thirteen primary spellings come first, then the two fallbacks. "press" and "Press" are
  // separate rows because matching is case-sensitive. The order here does not rank the primary
  // names: for an object offering {"jump", "click"} the answer is "jump", although "click" is the
  // earlier row.
  const std::vector<Row> expected = {
      {"click", false, false},       {"press", false, false},  {"toggle", false, false},
      {"Press", false, false},       {"Toggle", false, false}, {"check", false, false},
      {"uncheck", false, false},     {"jump", false, false},   {"switch", false, false},
      {"open", false, false},        {"select", false, false}, {"push", false, false},
      {"togglePopup", false, false}, {"activate", true, true}, {"ShowMenu", true, false}};
  // Fatal on purpose: the loop below indexes kPressNames by the expected size, and would run past
  // its end if the table were shorter.
  ASSERT_EQ(kPressNames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(kPressNames[i].name, expected[i].name) << i;
    EXPECT_EQ(kPressNames[i].fallback, expected[i].fallback) << expected[i].name;
    EXPECT_EQ(kPressNames[i].not_on_text_entry, expected[i].not_on_text_entry) << expected[i].name;
  }
}

// One object as press_action sees it. The names are in the order the object lists its actions,
// which matters because the answer is a position in that list.
struct PressCase {
  const char* what;
  std::vector<std::string> names;
  // Held as a plain number so that a row can also pass 500, a value outside the enum's named
  // roles.
  uint32_t role;  // an AT-SPI role number
  // Whether the object offers EditableText. This bars "activate" even when the role is not a text
  // one, as the panel row shows.
  bool editable_text;
  // Zero-based index into names, or nullopt when none of them counts as a press. An index of 0 is
  // a real answer and must not be confused with absence.
  std::optional<std::size_t> expected;
};

// The rows fit a two-step choice: the first primary name in the object's order, otherwise the
// first fallback allowed for that object. {"ShowMenu", "Press"} gives 1, because a primary name
// beats an earlier fallback. {"activate", "ShowMenu"} on an ENTRY also gives 1, because "activate"
// is barred there and "ShowMenu" is not. With neither kind present, as for {"SetFocus",
// "Increase", "Decrease"}, there is no press.
TEST(PressNames, EachToolkitsControls) {
  // Names that are unknown or empty still take up a position: {"", "click"} gives 1, not 0.
  // Dropping them before the search would shift the index onto a different action. A translated
  // name such as "Klicken" matches nothing, so that button has no press.
  const std::vector<PressCase> cases = {
      // GTK 3 (measured with the fixture and gtk3-widget-factory)
      {"GTK 3 button", {"click"}, ATSPI_ROLE_PUSH_BUTTON, false, 0},
      {"GTK 3 combo box", {"press"}, ATSPI_ROLE_COMBO_BOX, false, 0},
      {"GTK 3 switch", {"toggle"}, ATSPI_ROLE_TOGGLE_BUTTON, false, 0},
      {"GTK 3 entry: activate is Return", {"activate"}, ATSPI_ROLE_TEXT, true, std::nullopt},
      {"GTK 3 expander", {"activate"}, ATSPI_ROLE_TOGGLE_BUTTON, false, 0},
      // GTK 4
      {"GTK 4 button", {"click"}, ATSPI_ROLE_PUSH_BUTTON, false, 0},
      {"GTK 4 switch", {"toggle"}, ATSPI_ROLE_TOGGLE_BUTTON, false, 0},
      {"GTK 4 entry, no EditableText", {"activate"}, ATSPI_ROLE_TEXT, false, std::nullopt},
      {"GTK 4 password entry", {"activate", "peek"}, ATSPI_ROLE_PASSWORD_TEXT, false, std::nullopt},
      // Qt 5.15 and 6.4 (measured with qt5ct and qt6ct)
      {"Qt button", {"Press", "SetFocus"}, ATSPI_ROLE_PUSH_BUTTON, false, 0},
      {"Qt check box", {"Toggle", "SetFocus"}, ATSPI_ROLE_CHECK_BOX, false, 0},
      {"Qt radio button", {"Toggle", "SetFocus"}, ATSPI_ROLE_RADIO_BUTTON, false, 0},
      {"Qt checkable list item", {"Toggle"}, ATSPI_ROLE_LIST_ITEM, false, 0},
      {"Qt tab", {"Press"}, ATSPI_ROLE_PAGE_TAB, false, 0},
      {"Qt combo box: Press over the earlier ShowMenu",
       {"ShowMenu", "Press"},
       ATSPI_ROLE_COMBO_BOX,
       false,
       1},
      {"ShowMenu alone", {"SetFocus", "ShowMenu"}, ATSPI_ROLE_PUSH_BUTTON, false, 1},
      {"Qt spin button",
       {"SetFocus", "Increase", "Decrease"},
       ATSPI_ROLE_SPIN_BUTTON,
       false,
       std::nullopt},
      {"Qt disabled button: no actions at all", {}, ATSPI_ROLE_PUSH_BUTTON, false, std::nullopt},
      // Gecko
      {"Gecko button", {"press"}, ATSPI_ROLE_PUSH_BUTTON, false, 0},
      {"Gecko unchecked check box", {"check"}, ATSPI_ROLE_CHECK_BOX, false, 0},
      {"Gecko checked check box", {"uncheck"}, ATSPI_ROLE_CHECK_BOX, false, 0},
      {"Gecko link", {"jump"}, ATSPI_ROLE_LINK, false, 0},
      {"Gecko tab", {"switch"}, ATSPI_ROLE_PAGE_TAB, false, 0},
      {"Gecko select", {"open"}, ATSPI_ROLE_COMBO_BOX, false, 0},
      {"Gecko option", {"select"}, ATSPI_ROLE_LIST_ITEM, false, 0},
      {"Gecko clickable", {"click"}, ATSPI_ROLE_SECTION, false, 0},
      // Chromium
      {"Chromium check box", {"check"}, ATSPI_ROLE_CHECK_BOX, false, 0},
      {"Chromium link", {"jump"}, ATSPI_ROLE_LINK, false, 0},
      {"Chromium button", {"press"}, ATSPI_ROLE_PUSH_BUTTON, false, 0},
      // LibreOffice (gtk3 plugin)
      {"LibreOffice button", {"click"}, ATSPI_ROLE_PUSH_BUTTON, false, 0},
      {"LibreOffice drop-down", {"push"}, ATSPI_ROLE_PUSH_BUTTON, false, 0},
      // Java ATK wrapper: Swing's descriptions, English locale (measured)
      {"Swing button", {"click"}, ATSPI_ROLE_PUSH_BUTTON, false, 0},
      {"Swing check box", {"click"}, ATSPI_ROLE_CHECK_BOX, false, 0},
      {"Swing text field's editor actions",
       {"page-up", "caret-forward", "select-line", "selection-next-word", "cut-to-clipboard"},
       ATSPI_ROLE_TEXT,
       true,
       std::nullopt},
      {"Swing combo box", {"togglePopup"}, ATSPI_ROLE_COMBO_BOX, false, 0},
      {"Swing button, German locale", {"Klicken"}, ATSPI_ROLE_PUSH_BUTTON, false, std::nullopt},
      // The rule itself
      {"case matters", {"PRESS", "Click", "TOGGLE"}, ATSPI_ROLE_PUSH_BUTTON, false, std::nullopt},
      {"the first primary name wins", {"jump", "click"}, ATSPI_ROLE_LINK, false, 0},
      {"a primary name beats an earlier activate",
       {"activate", "click"},
       ATSPI_ROLE_PUSH_BUTTON,
       false,
       1},
      {"the first fallback wins", {"ShowMenu", "activate"}, ATSPI_ROLE_PUSH_BUTTON, false, 0},
      {"activate on anything with EditableText",
       {"activate"},
       ATSPI_ROLE_PANEL,
       true,
       std::nullopt},
      {"ShowMenu on a text entry", {"activate", "ShowMenu"}, ATSPI_ROLE_ENTRY, false, 1},
      {"an unreadable name before a press", {"", "click"}, ATSPI_ROLE_PUSH_BUTTON, false, 1},
      {"no actions", {}, ATSPI_ROLE_PUSH_BUTTON, false, std::nullopt},
      {"role beyond the table", {"activate"}, 500u, false, 0},
  };
  // The row's description is printed on failure, and EXPECT rather than ASSERT lets the remaining
  // rows run, so one change in the rule shows every row it affects.
  for (const PressCase& c : cases)
    EXPECT_EQ(press_action(c.names, c.role, c.editable_text), c.expected) << c.what;
}

// One object's state set and whether a user should be able to operate it.
struct StateCase {
  const char* what;
  StateBits states;
  bool enabled;
};

// The rows fit this rule: not DEFUNCT, and either SENSITIVE or both ENABLED and EDITABLE.
// SENSITIVE alone is enough, since GTK 4 buttons and GTK 3 inconsistent check boxes come without
// ENABLED. ENABLED alone is not enough, but together with EDITABLE it is, which is what lets a
// Writer paragraph through. DEFUNCT overrides both ways in.
TEST(EnabledRule, WhatAPersonCanUse) {
  // Being on screen must not count as being usable: the insensitive GTK 3 button has exactly these
  // two bits and is expected to read as disabled.
  const StateBits shown = states({ATSPI_STATE_VISIBLE, ATSPI_STATE_SHOWING});
  const std::vector<StateCase> cases = {
      {"GTK 3 button", shown | states({ATSPI_STATE_ENABLED, ATSPI_STATE_SENSITIVE}), true},
      {"GTK 3 insensitive button", shown, false},
      {"GTK 3 inconsistent check box",
       shown | states({ATSPI_STATE_SENSITIVE, ATSPI_STATE_INDETERMINATE}), true},
      {"GTK 4 button", shown | states({ATSPI_STATE_SENSITIVE, ATSPI_STATE_FOCUSABLE}), true},
      {"GTK 4 insensitive button", shown | states({ATSPI_STATE_FOCUSABLE}), false},
      {"Qt 5 and 6 button", shown | states({ATSPI_STATE_ENABLED, ATSPI_STATE_SENSITIVE}), true},
      {"Qt 5 and 6 disabled button", states({ATSPI_STATE_FOCUSABLE, ATSPI_STATE_SHOWING}), false},
      {"Gecko, Chromium, LibreOffice, Java: enabled",
       shown | states({ATSPI_STATE_ENABLED, ATSPI_STATE_SENSITIVE}), true},
      {"enabled but not sensitive: reflects state, takes no input",
       shown | states({ATSPI_STATE_ENABLED}), false},
      {"LibreOffice Writer paragraph: enabled and editable, never sensitive",
       shown | states({ATSPI_STATE_ENABLED, ATSPI_STATE_EDITABLE, ATSPI_STATE_FOCUSABLE,
                       ATSPI_STATE_MULTI_LINE}),
       true},
      {"editable but neither enabled nor sensitive", shown | states({ATSPI_STATE_EDITABLE}), false},
      {"enabled, editable, defunct",
       states({ATSPI_STATE_ENABLED, ATSPI_STATE_EDITABLE, ATSPI_STATE_DEFUNCT}), false},
      {"defunct", states({ATSPI_STATE_ENABLED, ATSPI_STATE_SENSITIVE, ATSPI_STATE_DEFUNCT}), false},
      {"nothing at all", 0, false},
  };
  for (const StateCase& c : cases) EXPECT_EQ(reads_enabled(c.states), c.enabled) << c.what;
}

// Either state is enough by itself, so a toggle button that reports PRESSED reads like a ticked
// box. A half-ticked box (INDETERMINATE) reads as not checked, and CHECKABLE says that a box can
// be ticked, not that it is.
TEST(CheckedRule, CheckedOrPressed) {
  EXPECT_TRUE(reads_checked(states({ATSPI_STATE_CHECKED})));
  EXPECT_TRUE(reads_checked(states({ATSPI_STATE_PRESSED})));
  EXPECT_FALSE(reads_checked(states({ATSPI_STATE_INDETERMINATE, ATSPI_STATE_SENSITIVE})));
  EXPECT_FALSE(reads_checked(states({ATSPI_STATE_CHECKABLE})));
}

struct SettableCase {
  const char* what;
  StateBits states;
  // Whether the object offers the EditableText interface, which is separate from the EDITABLE
  // state bit. The rows include objects that have one without the other.
  bool editable_text;
  bool settable;
};

// Three things must hold together: the EDITABLE state, the EditableText interface, and no DEFUNCT.
// Chromium's input has the state but not the interface, and a read-only GTK 3 entry has the
// interface but not the state; neither can have its text set.
TEST(SettableRule, EditableTextThatSaysItIsEditable) {
  // Present in each row, so the outcomes differ through EDITABLE, DEFUNCT and the interface alone.
  const StateBits usable = states({ATSPI_STATE_ENABLED, ATSPI_STATE_SENSITIVE});
  const std::vector<SettableCase> cases = {
      {"GTK 3 entry", usable | states({ATSPI_STATE_EDITABLE}), true, true},
      {"GTK 3 entry set not editable", usable, true, false},
      {"label: no EditableText", usable, false, false},
      {"Qt line edit", usable | states({ATSPI_STATE_EDITABLE}), true, true},
      {"Chromium text input: editable, no EditableText", usable | states({ATSPI_STATE_EDITABLE}),
       false, false},
      {"defunct entry", usable | states({ATSPI_STATE_EDITABLE, ATSPI_STATE_DEFUNCT}), true, false},
  };
  for (const SettableCase& c : cases)
    EXPECT_EQ(text_settable(c.states, c.editable_text), c.settable) << c.what;
}

// True for the name "gtk" in either letter case with a major version of 4 or more. The major part
// is compared as a number: "10.0" counts as newer than 4, which a text comparison would get wrong.
// An empty version, one that does not start with a digit, or one too large for an integer type
// gives false, and so does a longer name such as "GTKX".
TEST(WindowRelativeExtents, ByToolkitAndMajorVersion) {
  struct Case {
    const char* toolkit;
    const char* version;
    // True when the toolkit gives positions measured from its window, so the window's origin has
    // to be added to get a screen position.
    bool relative;
  };
  const std::vector<Case> cases = {
      {"GTK", "4.8.3", true},     // GTK 4 as measured
      {"gtk", "3.24.38", false},  // GTK 3 (and LibreOffice's gtk3 plugin) as measured
      {"GTK", "4", true},           {"gtk", "5.0", true},
      {"GTK", "10.0", true},        {"GTK", "3.99.0", false},
      {"Qt", "5.15.8", false},      {"Gecko", "115.5.0", false},
      {"Chromium", "120.0", false}, {"GTK", "", false},
      {"GTK", "v4", false},         {"GTK", "99999999999999999999", false},
      {"GTKX", "4.8", false},       {"", "4.8", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(window_relative_extents(c.toolkit, c.version), c.relative)
        << c.toolkit << " " << c.version;
}

// Adds the offset to the position on each axis. INT32_MIN stands for "off screen", so it must not
// come out as a coordinate: the result is absent if either input coordinate or either sum equals
// it, or if a sum does not fit in 32 bits. One bad axis drops the whole pair.
TEST(ScreenOrigin, OffScreenAndOverflowingPositionsAreAbsent) {
  // As an input coordinate this must be tested before the addition: kMin + 1 is an ordinary value,
  // so a check on the sum alone would turn an off-screen object into one with a position.
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  using Origin = std::optional<std::pair<int32_t, int32_t>>;
  struct Case {
    const char* what;
    // The position an object reports, then the offset to add: 0, 0 when the extents are already on
    // screen, or the window's origin when they are relative to it.
    int32_t x, y, dx, dy;
    Origin expected;
  };
  // The limits are met from both sides: kMin + 1 moved by -1 lands on the marker and is absent,
  // while kMin + 2 moved by -1 gives kMin + 1 and is kept. An offset of kMin is not itself
  // refused: kMax + kMin is -1, a valid coordinate, whereas 0 + kMin is the marker again.
  const Case cases[] = {
      {"screen extents", 10, 20, 0, 0, std::make_pair(10, 20)},
      {"negative on a screen left of the first", -1280, 5, 0, 0, std::make_pair(-1280, 5)},
      {"x off screen", kMin, 5, 0, 0, std::nullopt},
      {"y off screen", 5, kMin, 0, 0, std::nullopt},
      {"x off screen stays so when moved", kMin, 0, 1, 0, std::nullopt},
      {"y off screen stays so when moved", 0, kMin, 0, 1, std::nullopt},
      {"one above off screen", kMin + 1, kMax, 0, 0, std::make_pair(kMin + 1, kMax)},
      {"window-relative", 10, 20, 100, 200, std::make_pair(110, 220)},
      {"moved to the corner", -5, -5, 5, 5, std::make_pair(0, 0)},
      {"extremes cancel", kMax, kMax, kMin, kMin, std::make_pair(-1, -1)},
      {"x sum past INT32_MAX", kMax, 0, 1, 0, std::nullopt},
      {"y sum past INT32_MAX", 0, kMax, 0, 1, std::nullopt},
      {"x sum exactly on INT32_MIN", kMin + 1, 0, -1, 0, std::nullopt},
      {"y sum exactly on INT32_MIN", 0, kMin + 1, 0, -1, std::nullopt},
      {"x sum one above INT32_MIN", kMin + 2, 0, -1, 0, std::make_pair(kMin + 1, 0)},
      {"y sum one above INT32_MIN", 0, kMin + 2, 0, -1, std::make_pair(0, kMin + 1)},
      {"window origin INT32_MIN", 0, 0, 0, kMin, std::nullopt},
      {"sum below INT32_MIN", kMin + 1, 0, kMin, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screen_origin(c.x, c.y, c.dx, c.dy), c.expected) << c.what;
  }
}

// U+FFFC stands in text where an embedded child object sits, so it is removed and everything else
// is kept byte for byte. Text made of nothing but these characters has no text of its own and
// gives nullopt.
TEST(SeenText, ObjectReplacementCharactersAreLeftOut) {
  struct Case {
    const char* what;
    std::string text;
    // nullopt and an empty string are different answers: an object whose text is really empty
    // keeps "", while one holding just child markers has none.
    std::optional<std::string> seen;
  };
  // The UTF-8 form of U+FFFC. Its neighbours U+FFFB and U+FFFD share the first two bytes, so the
  // match has to cover all three; the rows with those characters and with a cut-off sequence check
  // this.
  const std::string fffc = "\xEF\xBF\xBC";
  // Removal does not tidy up the spaces around a marker: "Read ", the marker and " now" become
  // "Read  now" with two spaces. A single space between two children is enough to count as text.
  const std::vector<Case> cases = {
      {"plain text", "Ready", "Ready"},
      {"empty text stays empty", "", ""},
      {"spaces stay", "  ", "  "},
      {"a container: one character per child", fffc + fffc + fffc, std::nullopt},
      {"one child", fffc, std::nullopt},
      {"text around a link", "Read " + fffc + " now", "Read  now"},
      {"children and a space", fffc + " " + fffc, " "},
      {"other characters of that block stay", "\xEF\xBF\xBD\xEF\xBF\xBB",
       "\xEF\xBF\xBD\xEF\xBF\xBB"},
      {"a cut-off sequence stays", "a\xEF\xBF", "a\xEF\xBF"},
      {"non-ASCII text", "gr\xC3\xBC\xC3\x9F" + fffc, "gr\xC3\xBC\xC3\x9F"},
  };
  for (const Case& c : cases) EXPECT_EQ(seen_text(c.text), c.seen) << c.what;
}

// An object is left out when it lacks SHOWING, its parent has SHOWING, and menus are involved
// through its own role or its parent's. A separator shows why the parent matters: hidden under a
// menu it is left out, hidden under a tool bar it stays. Children of a closed menu answer false,
// because the menu itself is where the cut is made.
TEST(ClosedMenus, LeftOutWhenNotShowingUnderAShowingParent) {
  const StateBits shown = states({ATSPI_STATE_VISIBLE, ATSPI_STATE_SHOWING});
  // VISIBLE without SHOWING, which is how several of the closed-menu rows report their items.
  // Others report no state at all, and both must be treated alike.
  const StateBits visible = states({ATSPI_STATE_VISIBLE});
  struct Case {
    const char* what;
    AtspiRole role;
    StateBits states;
    AtspiRole parent;
    // The parent needs SHOWING for a child's missing SHOWING to mean anything. Under GTK 4, where
    // controls inside a window do not carry it, the rule therefore leaves the child in.
    StateBits parent_states;
    bool left_out;
  };
  const std::vector<Case> cases = {
      // GTK 3 and LibreOffice (gtk3 plugin), measured
      {"menu bar title", ATSPI_ROLE_MENU, shown, ATSPI_ROLE_MENU_BAR, shown, false},
      {"item of a closed menu", ATSPI_ROLE_MENU_ITEM, visible, ATSPI_ROLE_MENU, shown, true},
      {"check item of a closed menu", ATSPI_ROLE_CHECK_MENU_ITEM, visible, ATSPI_ROLE_MENU, shown,
       true},
      {"radio item of a closed menu", ATSPI_ROLE_RADIO_MENU_ITEM, 0, ATSPI_ROLE_MENU, shown, true},
      {"separator of a closed menu", ATSPI_ROLE_SEPARATOR, visible, ATSPI_ROLE_MENU, shown, true},
      {"closed submenu", ATSPI_ROLE_MENU, visible, ATSPI_ROLE_MENU, shown, true},
      {"combo box's closed popup", ATSPI_ROLE_MENU, 0, ATSPI_ROLE_COMBO_BOX, shown, true},
      {"toggle button's closed menu items", ATSPI_ROLE_MENU_ITEM, visible, ATSPI_ROLE_TOGGLE_BUTTON,
       shown, true},
      {"closed popup menu", ATSPI_ROLE_POPUP_MENU, 0, ATSPI_ROLE_PANEL, shown, true},
      {"tear-off item", ATSPI_ROLE_TEAROFF_MENU_ITEM, 0, ATSPI_ROLE_MENU, shown, true},
      {"item of an open menu", ATSPI_ROLE_MENU_ITEM, shown, ATSPI_ROLE_MENU, shown, false},
      {"open popup", ATSPI_ROLE_MENU, shown, ATSPI_ROLE_COMBO_BOX, shown, false},
      // Not a menu: hidden controls elsewhere are the toolkit's to leave out
      {"hidden tool bar separator", ATSPI_ROLE_SEPARATOR, 0, ATSPI_ROLE_TOOL_BAR, shown, false},
      {"hidden button", ATSPI_ROLE_PUSH_BUTTON, visible, ATSPI_ROLE_PANEL, shown, false},
      // GTK 4 sets SHOWING on windows only: nothing below one is taken for closed
      {"GTK 4 menu bar item", ATSPI_ROLE_MENU_ITEM, visible, ATSPI_ROLE_MENU_BAR, visible, false},
      {"GTK 4 menu below a window's panel", ATSPI_ROLE_MENU, visible, ATSPI_ROLE_PANEL, visible,
       false},
      {"below a closed menu: its parent is not showing", ATSPI_ROLE_MENU_ITEM, 0, ATSPI_ROLE_MENU,
       visible, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(in_closed_menu(c.role, c.states, c.parent, c.parent_states), c.left_out) << c.what;
}

}  // namespace

namespace {

using platform_linux::toolkit_rules;
using platform_linux::unseen_child;

// Both answers change together: GTK from major version 4 gets window-relative extents and VISIBLE,
// and the other rows get screen extents and SHOWING. An unknown toolkit or a missing version falls
// back to the common pair.
TEST(Toolkits, ExtentsAndTheShownStateFollowTheToolkitsWord) {
  struct Case {
    const char* toolkit;
    const char* version;
    bool window_extents;
    // A state number, not a bit mask; unseen_child takes it in this form.
    uint32_t shown;
  };
  const std::vector<Case> cases = {
      {"GTK", "4.8.3", true, ATSPI_STATE_VISIBLE},     // GTK 4 as measured
      {"gtk", "3.24.38", false, ATSPI_STATE_SHOWING},  // GTK 3, LibreOffice's gtk3 plugin
      {"Qt", "6.4.2", false, ATSPI_STATE_SHOWING},
      {"Gecko", "115.5.0", false, ATSPI_STATE_SHOWING},
      {"Chromium", "120.0", false, ATSPI_STATE_SHOWING},
      {"GTK", "3.99.0", false, ATSPI_STATE_SHOWING},
      {"GTK", "", false, ATSPI_STATE_SHOWING},  // no version: the common rules
      {"", "", false, ATSPI_STATE_SHOWING},
  };
  for (const Case& c : cases) {
    platform_linux::ToolkitRules rules = toolkit_rules(c.toolkit, c.version);
    EXPECT_EQ(rules.window_extents, c.window_extents) << c.toolkit << " " << c.version;
    EXPECT_EQ(rules.shown, c.shown) << c.toolkit << " " << c.version;
  }
}

// A child is left out when it lacks the toolkit's "shown" state while its parent has it. If the
// parent lacks it too, the answer is false, since the parent was already judged against its own
// parent.
TEST(UnseenChildren, LeftOutWhenNotShownUnderAShownParent) {
  const StateBits showing = states({ATSPI_STATE_VISIBLE, ATSPI_STATE_SHOWING});
  const StateBits visible = states({ATSPI_STATE_VISIBLE});
  // Taken from toolkit_rules rather than written as constants, so these rows also fail if the two
  // functions stop fitting together.
  const uint32_t gtk3 = toolkit_rules("gtk", "3.24.38").shown;
  const uint32_t gtk4 = toolkit_rules("GTK", "4.8.3").shown;
  struct Case {
    const char* what;
    StateBits states;
    StateBits parent_states;
    uint32_t shown;
    bool left_out;
  };
  // A GTK 4 button below its window has VISIBLE while the window also has SHOWING. Judged by
  // SHOWING it would be left out; judged by VISIBLE it is kept, and a closed popover, which has
  // neither, is still dropped.
  const std::vector<Case> cases = {
      // GTK 3 (gedit, the fixture's third window), measured
      {"a shown button", showing, showing, gtk3, false},
      {"a closed popover below its shown window", visible, showing, gtk3, true},
      {"an unshown notebook page", 0, showing, gtk3, true},
      {"below an unshown parent: decided there", 0, visible, gtk3, false},
      {"a window's children when the window itself is not shown", visible, visible, gtk3, false},
      // GTK 4 marks only windows SHOWING: VISIBLE is what says shown
      {"a GTK 4 button below its window", visible, showing, gtk4, false},
      {"a GTK 4 button below a box", visible, visible, gtk4, false},
      {"a GTK 4 closed popover", 0, visible, gtk4, true},
      {"below a GTK 4 closed popover", 0, 0, gtk4, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(unseen_child(c.states, c.parent_states, c.shown), c.left_out) << c.what;
}

}  // namespace
