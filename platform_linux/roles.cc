/*
 * Maps AT-SPI role numbers to macOS role names and trait bits through one constant table. A row's
 * position is its role number, so the order of the rows carries the meaning and the number beside
 * each row is only a label. role_row does the bounds check, and both mac_role and the inline trait
 * tests in the header go through it. mac_role then adjusts the row's name by two facts the table
 * cannot hold: the multi-line state and whether the element sits at the top level. Nothing here
 * changes at run time, so calls may come in any order.
 */
#include "platform_linux/roles.h"

#include <array>

namespace platform_linux {
namespace {

// Indexed by the AT-SPI role number; each row names its role. 0 to 129 are the roles of AT-SPI
// 2.46; 130 is the switch role that later versions add.
constexpr RoleRow kRoles[] = {
    {{}, {}, 0},                                // 0 invalid
    {"AXStaticText", {}, 0},                    // 1 accelerator_label
    {"AXGroup", {}, 0},                         // 2 alert
    {"AXImage", {}, 0},                         // 3 animation
    {"AXUnknown", {}, 0},                       // 4 arrow
    {"AXGroup", {}, 0},                         // 5 calendar
    {"AXGroup", {}, 0},                         // 6 canvas
    {"AXCheckBox", {}, kCheckable},             // 7 check_box
    {"AXMenuItem", {}, kCheckable},             // 8 check_menu_item
    {"AXColorWell", {}, 0},                     // 9 color_chooser
    {"AXCell", {}, 0},                          // 10 column_header
    {"AXComboBox", {}, 0},                      // 11 combo_box
    {"AXDateField", {}, 0},                     // 12 date_editor
    {"AXImage", {}, 0},                         // 13 desktop_icon
    {"AXGroup", {}, 0},                         // 14 desktop_frame
    {"AXSlider", {}, 0},                        // 15 dial
    {"AXWindow", {}, kWindow},                  // 16 dialog
    {"AXGroup", {}, 0},                         // 17 directory_pane
    {"AXGroup", {}, 0},                         // 18 drawing_area
    {"AXGroup", {}, 0},                         // 19 file_chooser
    {"AXGroup", {}, 0},                         // 20 filler
    {"AXUnknown", {}, 0},                       // 21 focus_traversable
    {"AXGroup", {}, 0},                         // 22 font_chooser
    {"AXWindow", {}, kWindow},                  // 23 frame
    {"AXGroup", {}, 0},                         // 24 glass_pane
    {"AXGroup", {}, 0},                         // 25 html_container
    {"AXImage", {}, 0},                         // 26 icon
    {"AXImage", {}, 0},                         // 27 image
    {"AXGroup", {}, 0},                         // 28 internal_frame
    {"AXStaticText", {}, 0},                    // 29 label
    {"AXGroup", {}, 0},                         // 30 layered_pane
    {"AXList", {}, 0},                          // 31 list
    {"AXGroup", {}, 0},                         // 32 list_item
    {"AXMenu", {}, 0},                          // 33 menu
    {"AXMenuBar", {}, 0},                       // 34 menu_bar
    {"AXMenuItem", {}, 0},                      // 35 menu_item
    {"AXGroup", {}, 0},                         // 36 option_pane
    {"AXRadioButton", {}, 0},                   // 37 page_tab
    {"AXTabGroup", {}, 0},                      // 38 page_tab_list
    {"AXGroup", {}, 0},                         // 39 panel
    {"AXTextField", {}, kTextEntry},            // 40 password_text
    {"AXMenu", {}, 0},                          // 41 popup_menu
    {"AXProgressIndicator", {}, 0},             // 42 progress_bar
    {"AXButton", {}, 0},                        // 43 push_button
    {"AXRadioButton", {}, kCheckable},          // 44 radio_button
    {"AXMenuItem", {}, kCheckable},             // 45 radio_menu_item
    {"AXGroup", {}, 0},                         // 46 root_pane
    {"AXCell", {}, 0},                          // 47 row_header
    {"AXScrollBar", {}, 0},                     // 48 scroll_bar
    {"AXScrollArea", {}, 0},                    // 49 scroll_pane
    {"AXSplitter", {}, 0},                      // 50 separator
    {"AXSlider", {}, 0},                        // 51 slider
    {"AXIncrementor", {}, kTextEntry},          // 52 spin_button
    {"AXSplitGroup", {}, 0},                    // 53 split_pane
    {"AXGroup", {}, 0},                         // 54 status_bar
    {"AXTable", {}, 0},                         // 55 table
    {"AXCell", {}, 0},                          // 56 table_cell
    {"AXCell", {}, 0},                          // 57 table_column_header
    {"AXCell", {}, 0},                          // 58 table_row_header
    {"AXMenuItem", {}, 0},                      // 59 tearoff_menu_item
    {"AXTextArea", {}, kTextEntry},             // 60 terminal
    {"AXTextField", "AXTextArea", kTextEntry},  // 61 text
    {"AXCheckBox", {}, kCheckable},             // 62 toggle_button
    {"AXToolbar", {}, 0},                       // 63 tool_bar
    {"AXGroup", {}, 0},                         // 64 tool_tip
    {"AXOutline", {}, 0},                       // 65 tree
    {"AXTable", {}, 0},                         // 66 tree_table
    {"AXUnknown", {}, 0},                       // 67 unknown
    {"AXGroup", {}, 0},                         // 68 viewport
    {"AXWindow", {}, kWindow},                  // 69 window
    {"AXUnknown", {}, 0},                       // 70 extended
    {"AXGroup", {}, 0},                         // 71 header
    {"AXGroup", {}, 0},                         // 72 footer
    {"AXGroup", {}, 0},                         // 73 paragraph
    {"AXRuler", {}, 0},                         // 74 ruler
    {"AXApplication", {}, 0},                   // 75 application
    {"AXComboBox", {}, kTextEntry},             // 76 autocomplete
    {"AXTextField", {}, kTextEntry},            // 77 editbar
    {"AXGroup", {}, 0},                         // 78 embedded
    {"AXTextField", {}, kTextEntry},            // 79 entry
    {"AXGroup", {}, 0},                         // 80 chart
    {"AXGroup", {}, 0},                         // 81 caption
    {"AXGroup", {}, 0},                         // 82 document_frame
    {"AXHeading", {}, 0},                       // 83 heading
    {"AXGroup", {}, 0},                         // 84 page
    {"AXGroup", {}, 0},                         // 85 section
    {"AXUnknown", {}, 0},                       // 86 redundant_object
    {"AXGroup", {}, 0},                         // 87 form
    {"AXLink", {}, 0},                          // 88 link
    {"AXWindow", {}, kWindow},                  // 89 input_method_window
    {"AXRow", {}, 0},                           // 90 table_row
    {"AXRow", {}, 0},                           // 91 tree_item
    {"AXGroup", {}, 0},                         // 92 document_spreadsheet
    {"AXGroup", {}, 0},                         // 93 document_presentation
    {"AXGroup", {}, 0},                         // 94 document_text
    {"AXWebArea", {}, 0},                       // 95 document_web
    {"AXGroup", {}, 0},                         // 96 document_email
    {"AXGroup", {}, 0},                         // 97 comment
    {"AXList", {}, 0},                          // 98 list_box
    {"AXGroup", {}, 0},                         // 99 grouping
    {"AXGroup", {}, 0},                         // 100 image_map
    {"AXGroup", {}, 0},                         // 101 notification
    {"AXGroup", {}, 0},                         // 102 info_bar
    {"AXLevelIndicator", {}, 0},                // 103 level_bar
    {"AXGroup", {}, 0},                         // 104 title_bar
    {"AXGroup", {}, 0},                         // 105 block_quote
    {"AXGroup", {}, 0},                         // 106 audio
    {"AXGroup", {}, 0},                         // 107 video
    {"AXGroup", {}, 0},                         // 108 definition
    {"AXGroup", {}, 0},                         // 109 article
    {"AXGroup", {}, 0},                         // 110 landmark
    {"AXGroup", {}, 0},                         // 111 log
    {"AXGroup", {}, 0},                         // 112 marquee
    {"AXGroup", {}, 0},                         // 113 math
    {"AXGroup", {}, 0},                         // 114 rating
    {"AXGroup", {}, 0},                         // 115 timer
    {"AXStaticText", {}, 0},                    // 116 static
    {"AXGroup", {}, 0},                         // 117 math_fraction
    {"AXGroup", {}, 0},                         // 118 math_root
    {"AXGroup", {}, 0},                         // 119 subscript
    {"AXGroup", {}, 0},                         // 120 superscript
    {"AXList", {}, 0},                          // 121 description_list
    {"AXGroup", {}, 0},                         // 122 description_term
    {"AXGroup", {}, 0},                         // 123 description_value
    {"AXGroup", {}, 0},                         // 124 footnote
    {"AXGroup", {}, 0},                         // 125 content_deletion
    {"AXGroup", {}, 0},                         // 126 content_insertion
    {"AXGroup", {}, 0},                         // 127 mark
    {"AXGroup", {}, 0},                         // 128 suggestion
    {"AXMenuButton", {}, 0},                    // 129 push_button_menu
    {"AXCheckBox", {}, kCheckable},             // 130 switch
};

// Catches a row added or dropped in the middle, which would shift the later roles onto their
// neighbours' names. It counts rows only: two swapped rows still compile, so compare the numbers
// beside the rows after an edit. A role 131 would go at the end, and the count here would become
// 132.
static_assert(std::size(kRoles) == 131, "one row per role number, 0 to 130");

// Holds the same content as row 0: empty names and no traits. It has static storage, so role_row
// can hand out a reference to it that stays valid.
constexpr RoleRow kNoRole{};

}  // namespace

// Counted from the array itself, so it follows the table: with 131 rows the highest number that
// has a row is 130.
std::size_t role_count() {
  return std::size(kRoles);
}

// Both outcomes refer to constant static data, so a caller may keep the reference and has no null
// case to handle. A number beyond the table looks the same as role 0, and is_text_entry and
// is_checkable are false for both.
const RoleRow& role_row(uint32_t role) {
  // The number is unsigned, so one comparison covers the whole range: 130 gives the switch row,
  // while 131 and 4294967295 give the empty row. It has to come before the indexing, since reading
  // past the array is undefined behavior.
  return role < std::size(kRoles) ? kRoles[role] : kNoRole;
}

// The first rule that matches wins: position in the tree, then the multi-line state, then the
// plain table name. For example, role 39 (panel) gives AXWindow at the top level and AXGroup below
// it, and role 61 (text) gives AXTextArea with multi_line and AXTextField without. The returned
// view is empty or points at a string literal, so it outlives the call.
std::string_view mac_role(uint32_t role, bool multi_line, bool top_level) {
  const RoleRow& row = role_row(role);
  // This tests the name and not a trait, so renaming a row to or from AXGroup also changes what it
  // becomes at the top level. Rows with other names keep them there: popup_menu (41) stays AXMenu.
  // The empty name does not match, so an invalid role is not turned into a window.
  if (top_level && row.name == "AXGroup") return "AXWindow";
  // The traits are bits, so the mask finds kWindow whatever else a row carries. A frame (23)
  // inside another window becomes AXGroup here and is not promoted back, since the rule above
  // needs top_level and this one needs its opposite.
  if (!top_level && (row.traits & kWindow) != 0) return "AXGroup";
  // Only text (61) has a second name; entry (79) stays AXTextField even with multi_line set.
  // Without the test for an empty second name, the other rows would lose their names as soon as
  // the state was set, and their elements would stop being nodes.
  if (multi_line && !row.multi_line_name.empty()) return row.multi_line_name;
  return row.name;
}

}  // namespace platform_linux
