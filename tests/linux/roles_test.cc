#include <atspi/atspi.h>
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

struct RoleCase {
  AtspiRole role;  // libatspi's own numbering, so a slip in the table's numbers shows
  const char* expected;
};

// Every role libatspi 2.46 defines, with the name it must read. The multi-line text role is
// the one row whose name depends on the multi-line state (below).
constexpr RoleCase kExpected[] = {
    {ATSPI_ROLE_INVALID, ""},
    {ATSPI_ROLE_ACCELERATOR_LABEL, "AXStaticText"},
    {ATSPI_ROLE_ALERT, "AXGroup"},
    {ATSPI_ROLE_ANIMATION, "AXImage"},
    {ATSPI_ROLE_ARROW, "AXUnknown"},
    {ATSPI_ROLE_CALENDAR, "AXGroup"},
    {ATSPI_ROLE_CANVAS, "AXGroup"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_COLOR_CHOOSER, "AXColorWell"},
    {ATSPI_ROLE_COLUMN_HEADER, "AXCell"},
    {ATSPI_ROLE_COMBO_BOX, "AXComboBox"},
    {ATSPI_ROLE_DATE_EDITOR, "AXDateField"},
    {ATSPI_ROLE_DESKTOP_ICON, "AXImage"},
    {ATSPI_ROLE_DESKTOP_FRAME, "AXGroup"},
    {ATSPI_ROLE_DIAL, "AXSlider"},
    {ATSPI_ROLE_DIALOG, "AXWindow"},
    {ATSPI_ROLE_DIRECTORY_PANE, "AXGroup"},
    {ATSPI_ROLE_DRAWING_AREA, "AXGroup"},
    {ATSPI_ROLE_FILE_CHOOSER, "AXGroup"},
    {ATSPI_ROLE_FILLER, "AXGroup"},
    {ATSPI_ROLE_FOCUS_TRAVERSABLE, "AXUnknown"},
    {ATSPI_ROLE_FONT_CHOOSER, "AXGroup"},
    {ATSPI_ROLE_FRAME, "AXWindow"},
    {ATSPI_ROLE_GLASS_PANE, "AXGroup"},
    {ATSPI_ROLE_HTML_CONTAINER, "AXGroup"},
    {ATSPI_ROLE_ICON, "AXImage"},
    {ATSPI_ROLE_IMAGE, "AXImage"},
    {ATSPI_ROLE_INTERNAL_FRAME, "AXGroup"},
    {ATSPI_ROLE_LABEL, "AXStaticText"},
    {ATSPI_ROLE_LAYERED_PANE, "AXGroup"},
    {ATSPI_ROLE_LIST, "AXList"},
    {ATSPI_ROLE_LIST_ITEM, "AXGroup"},
    {ATSPI_ROLE_MENU, "AXMenu"},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_OPTION_PANE, "AXGroup"},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
    {ATSPI_ROLE_PANEL, "AXGroup"},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXTextField"},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu"},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_ROOT_PANE, "AXGroup"},
    {ATSPI_ROLE_ROW_HEADER, "AXCell"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
    {ATSPI_ROLE_SEPARATOR, "AXSplitter"},
    {ATSPI_ROLE_SLIDER, "AXSlider"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor"},
    {ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup"},
    {ATSPI_ROLE_STATUS_BAR, "AXGroup"},
    {ATSPI_ROLE_TABLE, "AXTable"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell"},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, "AXCell"},
    {ATSPI_ROLE_TABLE_ROW_HEADER, "AXCell"},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_TERMINAL, "AXTextArea"},
    {ATSPI_ROLE_TEXT, "AXTextField"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
    {ATSPI_ROLE_TOOL_TIP, "AXGroup"},
    {ATSPI_ROLE_TREE, "AXOutline"},
    {ATSPI_ROLE_TREE_TABLE, "AXTable"},
    {ATSPI_ROLE_UNKNOWN, "AXUnknown"},
    {ATSPI_ROLE_VIEWPORT, "AXGroup"},
    {ATSPI_ROLE_WINDOW, "AXWindow"},
    {ATSPI_ROLE_EXTENDED, "AXUnknown"},
    {ATSPI_ROLE_HEADER, "AXGroup"},
    {ATSPI_ROLE_FOOTER, "AXGroup"},
    {ATSPI_ROLE_PARAGRAPH, "AXGroup"},
    {ATSPI_ROLE_RULER, "AXRuler"},
    {ATSPI_ROLE_APPLICATION, "AXApplication"},
    {ATSPI_ROLE_AUTOCOMPLETE, "AXComboBox"},
    {ATSPI_ROLE_EDITBAR, "AXTextField"},
    {ATSPI_ROLE_EMBEDDED, "AXGroup"},
    {ATSPI_ROLE_ENTRY, "AXTextField"},
    {ATSPI_ROLE_CHART, "AXGroup"},
    {ATSPI_ROLE_CAPTION, "AXGroup"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "AXGroup"},
    {ATSPI_ROLE_HEADING, "AXHeading"},
    {ATSPI_ROLE_PAGE, "AXGroup"},
    {ATSPI_ROLE_SECTION, "AXGroup"},
    {ATSPI_ROLE_REDUNDANT_OBJECT, "AXUnknown"},
    {ATSPI_ROLE_FORM, "AXGroup"},
    {ATSPI_ROLE_LINK, "AXLink"},
    {ATSPI_ROLE_INPUT_METHOD_WINDOW, "AXWindow"},
    {ATSPI_ROLE_TABLE_ROW, "AXRow"},
    {ATSPI_ROLE_TREE_ITEM, "AXRow"},
    {ATSPI_ROLE_DOCUMENT_SPREADSHEET, "AXGroup"},
    {ATSPI_ROLE_DOCUMENT_PRESENTATION, "AXGroup"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "AXGroup"},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_EMAIL, "AXGroup"},
    {ATSPI_ROLE_COMMENT, "AXGroup"},
    {ATSPI_ROLE_LIST_BOX, "AXList"},
    {ATSPI_ROLE_GROUPING, "AXGroup"},
    {ATSPI_ROLE_IMAGE_MAP, "AXGroup"},
    {ATSPI_ROLE_NOTIFICATION, "AXGroup"},
    {ATSPI_ROLE_INFO_BAR, "AXGroup"},
    {ATSPI_ROLE_LEVEL_BAR, "AXLevelIndicator"},
    {ATSPI_ROLE_TITLE_BAR, "AXGroup"},
    {ATSPI_ROLE_BLOCK_QUOTE, "AXGroup"},
    {ATSPI_ROLE_AUDIO, "AXGroup"},
    {ATSPI_ROLE_VIDEO, "AXGroup"},
    {ATSPI_ROLE_DEFINITION, "AXGroup"},
    {ATSPI_ROLE_ARTICLE, "AXGroup"},
    {ATSPI_ROLE_LANDMARK, "AXGroup"},
    {ATSPI_ROLE_LOG, "AXGroup"},
    {ATSPI_ROLE_MARQUEE, "AXGroup"},
    {ATSPI_ROLE_MATH, "AXGroup"},
    {ATSPI_ROLE_RATING, "AXGroup"},
    {ATSPI_ROLE_TIMER, "AXGroup"},
    {ATSPI_ROLE_STATIC, "AXStaticText"},
    {ATSPI_ROLE_MATH_FRACTION, "AXGroup"},
    {ATSPI_ROLE_MATH_ROOT, "AXGroup"},
    {ATSPI_ROLE_SUBSCRIPT, "AXGroup"},
    {ATSPI_ROLE_SUPERSCRIPT, "AXGroup"},
    {ATSPI_ROLE_DESCRIPTION_LIST, "AXList"},
    {ATSPI_ROLE_DESCRIPTION_TERM, "AXGroup"},
    {ATSPI_ROLE_DESCRIPTION_VALUE, "AXGroup"},
    {ATSPI_ROLE_FOOTNOTE, "AXGroup"},
    {ATSPI_ROLE_CONTENT_DELETION, "AXGroup"},
    {ATSPI_ROLE_CONTENT_INSERTION, "AXGroup"},
    {ATSPI_ROLE_MARK, "AXGroup"},
    {ATSPI_ROLE_SUGGESTION, "AXGroup"},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, "AXMenuButton"},
};

TEST(RoleTable, EveryRoleReadsItsExactName) {
  std::set<int> seen;
  for (const RoleCase& c : kExpected) {
    auto number = static_cast<uint32_t>(c.role);
    seen.insert(c.role);
    EXPECT_EQ(mac_role(number, false), c.expected) << "role " << number;
    if (c.role != ATSPI_ROLE_TEXT) {
      EXPECT_EQ(mac_role(number, true), c.expected) << "multi-line role " << number;
    }
  }
  // Every number libatspi defines is listed once above.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(ATSPI_ROLE_LAST_DEFINED));
}

TEST(RoleTable, TextIsAFieldOnOneLineAndAnAreaOnSeveral) {
  EXPECT_EQ(mac_role(ATSPI_ROLE_TEXT, false), "AXTextField");
  EXPECT_EQ(mac_role(ATSPI_ROLE_TEXT, true), "AXTextArea");
  // An entry stays a field even when a toolkit calls it multi-line.
  EXPECT_EQ(mac_role(ATSPI_ROLE_ENTRY, true), "AXTextField");
}

TEST(RoleTable, NumbersBeyondTheTableNameNothing) {
  // 130 is the switch role of AT-SPI versions after libatspi 2.46 (where 130 ends the list).
  EXPECT_EQ(role_count(), 131u);
  EXPECT_EQ(mac_role(130, false), "AXCheckBox");
  EXPECT_TRUE(is_checkable(130));
  for (uint32_t number : {131u, 132u, 1000u, 65536u, std::numeric_limits<uint32_t>::max()}) {
    EXPECT_EQ(mac_role(number, false), "") << number;
    EXPECT_EQ(mac_role(number, true), "") << number;
    EXPECT_FALSE(is_checkable(number)) << number;
    EXPECT_FALSE(is_text_entry(number)) << number;
  }
}

TEST(RoleTable, TraitsMarkExactlyTheTextEntriesAndTheCheckableControls) {
  const std::set<uint32_t> text_entries = {
      ATSPI_ROLE_TEXT,    ATSPI_ROLE_ENTRY,        ATSPI_ROLE_PASSWORD_TEXT, ATSPI_ROLE_SPIN_BUTTON,
      ATSPI_ROLE_EDITBAR, ATSPI_ROLE_AUTOCOMPLETE, ATSPI_ROLE_TERMINAL};
  const std::set<uint32_t> checkable = {ATSPI_ROLE_CHECK_BOX,       ATSPI_ROLE_TOGGLE_BUTTON,
                                        ATSPI_ROLE_RADIO_BUTTON,    ATSPI_ROLE_CHECK_MENU_ITEM,
                                        ATSPI_ROLE_RADIO_MENU_ITEM, 130u};
  for (uint32_t number = 0; number < role_count(); ++number) {
    EXPECT_EQ(is_text_entry(number), text_entries.count(number) == 1) << "role " << number;
    EXPECT_EQ(is_checkable(number), checkable.count(number) == 1) << "role " << number;
  }
}

}  // namespace
