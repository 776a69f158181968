/*
 * Checks how AT-SPI role numbers are turned into AX role names and traits. mac_role takes the
 * number, a multi-line flag and a top-level flag, and the expected table gives the name for a role
 * inside a window and for one directly below the application. One test walks that table and makes
 * sure it covers libatspi's numbering, and the next two spell out the cases where a flag changes
 * the name. The last two cover numbers past the end of the table and compare the trait marks with
 * fixed sets, in both directions.
 */
#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "platform_linux/roles.h"

namespace {

using platform_linux::is_checkable;
using platform_linux::is_text_entry;
using platform_linux::mac_role;
using platform_linux::role_count;

// In the rows below the two names differ in one way only: what reads AXGroup inside reads AXWindow
// at the top level. Other roles keep their name in both places, and the invalid role has an empty
// one.
struct RoleCase {
  AtspiRole role;         // libatspi's own numbering, so a slip in the table's numbers shows
  const char* inside;     // the name below the top level
  const char* top_level;  // the name of a child of the application
};

// Every role libatspi 2.46 defines, with the names it must read. The multi-line text role is
// the one row whose name depends on the multi-line state (below).
constexpr RoleCase kExpected[] = {
    {ATSPI_ROLE_INVALID, "", ""},
    {ATSPI_ROLE_ACCELERATOR_LABEL, "AXStaticText", "AXStaticText"},
    {ATSPI_ROLE_ALERT, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_ANIMATION, "AXImage", "AXImage"},
    {ATSPI_ROLE_ARROW, "AXUnknown", "AXUnknown"},
    {ATSPI_ROLE_CALENDAR, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_CANVAS, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox", "AXCheckBox"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem", "AXMenuItem"},
    {ATSPI_ROLE_COLOR_CHOOSER, "AXColorWell", "AXColorWell"},
    {ATSPI_ROLE_COLUMN_HEADER, "AXCell", "AXCell"},
    {ATSPI_ROLE_COMBO_BOX, "AXComboBox", "AXComboBox"},
    {ATSPI_ROLE_DATE_EDITOR, "AXDateField", "AXDateField"},
    {ATSPI_ROLE_DESKTOP_ICON, "AXImage", "AXImage"},
    {ATSPI_ROLE_DESKTOP_FRAME, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_DIAL, "AXSlider", "AXSlider"},
    {ATSPI_ROLE_DIALOG, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_DIRECTORY_PANE, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_DRAWING_AREA, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_FILE_CHOOSER, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_FILLER, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_FOCUS_TRAVERSABLE, "AXUnknown", "AXUnknown"},
    {ATSPI_ROLE_FONT_CHOOSER, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_FRAME, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_GLASS_PANE, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_HTML_CONTAINER, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_ICON, "AXImage", "AXImage"},
    {ATSPI_ROLE_IMAGE, "AXImage", "AXImage"},
    {ATSPI_ROLE_INTERNAL_FRAME, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_LABEL, "AXStaticText", "AXStaticText"},
    {ATSPI_ROLE_LAYERED_PANE, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_LIST, "AXList", "AXList"},
    {ATSPI_ROLE_LIST_ITEM, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_MENU, "AXMenu", "AXMenu"},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar", "AXMenuBar"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem", "AXMenuItem"},
    {ATSPI_ROLE_OPTION_PANE, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton", "AXRadioButton"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup", "AXTabGroup"},
    {ATSPI_ROLE_PANEL, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXTextField", "AXTextField"},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu", "AXMenu"},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator", "AXProgressIndicator"},
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton", "AXButton"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton", "AXRadioButton"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem", "AXMenuItem"},
    {ATSPI_ROLE_ROOT_PANE, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_ROW_HEADER, "AXCell", "AXCell"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar", "AXScrollBar"},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea", "AXScrollArea"},
    {ATSPI_ROLE_SEPARATOR, "AXSplitter", "AXSplitter"},
    {ATSPI_ROLE_SLIDER, "AXSlider", "AXSlider"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor", "AXIncrementor"},
    {ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup", "AXSplitGroup"},
    {ATSPI_ROLE_STATUS_BAR, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_TABLE, "AXTable", "AXTable"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell", "AXCell"},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, "AXCell", "AXCell"},
    {ATSPI_ROLE_TABLE_ROW_HEADER, "AXCell", "AXCell"},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, "AXMenuItem", "AXMenuItem"},
    {ATSPI_ROLE_TERMINAL, "AXTextArea", "AXTextArea"},
    {ATSPI_ROLE_TEXT, "AXTextField", "AXTextField"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox", "AXCheckBox"},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar", "AXToolbar"},
    {ATSPI_ROLE_TOOL_TIP, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_TREE, "AXOutline", "AXOutline"},
    {ATSPI_ROLE_TREE_TABLE, "AXTable", "AXTable"},
    {ATSPI_ROLE_UNKNOWN, "AXUnknown", "AXUnknown"},
    {ATSPI_ROLE_VIEWPORT, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_WINDOW, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_EXTENDED, "AXUnknown", "AXUnknown"},
    {ATSPI_ROLE_HEADER, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_FOOTER, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_PARAGRAPH, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_RULER, "AXRuler", "AXRuler"},
    {ATSPI_ROLE_APPLICATION, "AXApplication", "AXApplication"},
    {ATSPI_ROLE_AUTOCOMPLETE, "AXComboBox", "AXComboBox"},
    {ATSPI_ROLE_EDITBAR, "AXTextField", "AXTextField"},
    {ATSPI_ROLE_EMBEDDED, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_ENTRY, "AXTextField", "AXTextField"},
    {ATSPI_ROLE_CHART, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_CAPTION, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_HEADING, "AXHeading", "AXHeading"},
    {ATSPI_ROLE_PAGE, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_SECTION, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_REDUNDANT_OBJECT, "AXUnknown", "AXUnknown"},
    {ATSPI_ROLE_FORM, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_LINK, "AXLink", "AXLink"},
    {ATSPI_ROLE_INPUT_METHOD_WINDOW, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_TABLE_ROW, "AXRow", "AXRow"},
    {ATSPI_ROLE_TREE_ITEM, "AXRow", "AXRow"},
    {ATSPI_ROLE_DOCUMENT_SPREADSHEET, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_DOCUMENT_PRESENTATION, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea", "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_EMAIL, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_COMMENT, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_LIST_BOX, "AXList", "AXList"},
    {ATSPI_ROLE_GROUPING, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_IMAGE_MAP, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_NOTIFICATION, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_INFO_BAR, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_LEVEL_BAR, "AXLevelIndicator", "AXLevelIndicator"},
    {ATSPI_ROLE_TITLE_BAR, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_BLOCK_QUOTE, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_AUDIO, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_VIDEO, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_DEFINITION, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_ARTICLE, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_LANDMARK, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_LOG, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_MARQUEE, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_MATH, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_RATING, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_TIMER, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_STATIC, "AXStaticText", "AXStaticText"},
    {ATSPI_ROLE_MATH_FRACTION, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_MATH_ROOT, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_SUBSCRIPT, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_SUPERSCRIPT, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_DESCRIPTION_LIST, "AXList", "AXList"},
    {ATSPI_ROLE_DESCRIPTION_TERM, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_DESCRIPTION_VALUE, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_FOOTNOTE, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_CONTENT_DELETION, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_CONTENT_INSERTION, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_MARK, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_SUGGESTION, "AXGroup", "AXWindow"},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, "AXMenuButton", "AXMenuButton"},
};

TEST(RoleTable, EveryRoleReadsItsExactName) {
  // Collects the distinct role numbers met in the table, so that a row listed twice counts once.
  std::set<int> seen;
  for (const RoleCase& c : kExpected) {
    auto number = static_cast<uint32_t>(c.role);
    seen.insert(c.role);
    // The second argument is the multi-line flag and the third the top-level flag. Both are plain
    // booleans, so swapping them would still compile.
    EXPECT_EQ(mac_role(number, false, false), c.inside) << "role " << number;
    EXPECT_EQ(mac_role(number, false, true), c.top_level) << "top-level role " << number;
    // Only the text role may react to the multi-line flag, so it is left out here and has its own
    // test. For the others the flag must change nothing.
    if (c.role != ATSPI_ROLE_TEXT) {
      EXPECT_EQ(mac_role(number, true, false), c.inside) << "multi-line role " << number;
    }
  }
  // Every number libatspi defines is listed once above.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(ATSPI_ROLE_LAST_DEFINED));
}

TEST(RoleTable, TextIsAFieldOnOneLineAndAnAreaOnSeveral) {
  EXPECT_EQ(mac_role(ATSPI_ROLE_TEXT, false, false), "AXTextField");
  // The flag alone turns the field into an area, while the role number stays the same.
  EXPECT_EQ(mac_role(ATSPI_ROLE_TEXT, true, false), "AXTextArea");
  // An entry stays a field even when a toolkit calls it multi-line.
  EXPECT_EQ(mac_role(ATSPI_ROLE_ENTRY, true, false), "AXTextField");
}

TEST(RoleTable, OneWindowPerWindowTree) {
  // GTK's, Java's and the browsers' windows are frames and dialogs at the top level.
  EXPECT_EQ(mac_role(ATSPI_ROLE_FRAME, false, true), "AXWindow");
  // A dialog follows the same rule as a frame: the top-level flag makes it a window, and inside
  // another window it reads as a group.
  EXPECT_EQ(mac_role(ATSPI_ROLE_DIALOG, false, true), "AXWindow");
  // Qt 5 and 6 (measured with qt5ct and qt6ct): the window is a filler, and frames sit inside.
  EXPECT_EQ(mac_role(ATSPI_ROLE_FILLER, false, true), "AXWindow");
  // The same role as the first check with only the flag changed. If frames read AXWindow here too,
  // a toolkit that nests them would show several windows for one.
  EXPECT_EQ(mac_role(ATSPI_ROLE_FRAME, false, false), "AXGroup");
  // A top-level control keeps its role: only containers stand for the window.
  EXPECT_EQ(mac_role(ATSPI_ROLE_POPUP_MENU, false, true), "AXMenu");
  // A button directly below the application must not become a window, or it could no longer be
  // found as a button.
  EXPECT_EQ(mac_role(ATSPI_ROLE_PUSH_BUTTON, false, true), "AXButton");
  // Being at the top level does not give the invalid role a name. The empty string means no name
  // in both positions.
  EXPECT_EQ(mac_role(ATSPI_ROLE_INVALID, false, true), "");
}

TEST(RoleTable, NumbersBeyondTheTableNameNothing) {
  // 130 is the switch role of AT-SPI versions after libatspi 2.46 (where 130 ends the list).
  EXPECT_EQ(role_count(), 131u);
  // The header these tests are written for has no constant for this number, so it is written out.
  // It is the last row of the table and has no entry in the expected list above, which makes this
  // its only name check.
  EXPECT_EQ(mac_role(130, false, false), "AXCheckBox");
  EXPECT_TRUE(is_checkable(130));
  // 131 is the first number past a table of 131 rows, which run from 0 to 130, and the last value
  // is the largest a uint32_t can hold. Each must be turned away before the table is indexed.
  for (uint32_t number : {131u, 132u, 1000u, 65536u, std::numeric_limits<uint32_t>::max()}) {
    EXPECT_EQ(mac_role(number, false, false), "") << number;
    // Setting both flags shows that neither the multi-line rule nor the window rule gives a name
    // to an unknown number.
    EXPECT_EQ(mac_role(number, true, true), "") << number;
    EXPECT_FALSE(is_checkable(number)) << number;
    EXPECT_FALSE(is_text_entry(number)) << number;
  }
}

TEST(RoleTable, TraitsMarkExactlyTheTextEntriesCheckableControlsAndWindows) {
  // The trait does not follow from the name: a spin button reads AXIncrementor and an autocomplete
  // AXComboBox, yet both are text entries, while the plain combo box also reads AXComboBox and is
  // not one.
  const std::set<uint32_t> text_entries = {
      ATSPI_ROLE_TEXT,    ATSPI_ROLE_ENTRY,        ATSPI_ROLE_PASSWORD_TEXT, ATSPI_ROLE_SPIN_BUTTON,
      ATSPI_ROLE_EDITBAR, ATSPI_ROLE_AUTOCOMPLETE, ATSPI_ROLE_TERMINAL};
  // Here too the name is not enough. A page tab reads AXRadioButton like a radio button but is not
  // checkable. 130 is the switch role, which has no constant here.
  const std::set<uint32_t> checkable = {ATSPI_ROLE_CHECK_BOX,       ATSPI_ROLE_TOGGLE_BUTTON,
                                        ATSPI_ROLE_RADIO_BUTTON,    ATSPI_ROLE_CHECK_MENU_ITEM,
                                        ATSPI_ROLE_RADIO_MENU_ITEM, 130u};
  // This is a smaller set than the roles that read AXWindow at the top level. A filler or a panel
  // takes that name there without carrying the window trait, which belongs to the role and not to
  // its position.
  const std::set<uint32_t> windows = {ATSPI_ROLE_DIALOG, ATSPI_ROLE_FRAME, ATSPI_ROLE_WINDOW,
                                      ATSPI_ROLE_INPUT_METHOD_WINDOW};
  // Going through each row of the table, and not only the sets, catches a trait set on a role that
  // should not have it as well as one that is missing.
  for (uint32_t number = 0; number < role_count(); ++number) {
    // Traits are bit flags in one value, so the window bit is masked out and a row may carry
    // others beside it. The loop passes only numbers below role_count() to role_row.
    bool window = (platform_linux::role_row(number).traits & platform_linux::kWindow) != 0;
    // A set holds a number at most once, so count gives 1 for a member and 0 otherwise, and the
    // two booleans must agree for each role.
    EXPECT_EQ(window, windows.count(number) == 1) << "role " << number;
    EXPECT_EQ(is_text_entry(number), text_entries.count(number) == 1) << "role " << number;
    EXPECT_EQ(is_checkable(number), checkable.count(number) == 1) << "role " << number;
  }
}

}  // namespace
