#include "platform_linux/roles.h"

namespace platform_linux {

std::string_view mac_role(AtspiRole role, bool multi_line) {
  switch (role) {
    case ATSPI_ROLE_INVALID:
    case ATSPI_ROLE_LAST_DEFINED:
      return {};

    case ATSPI_ROLE_APPLICATION:
      return "AXApplication";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_INPUT_METHOD_WINDOW:
      return "AXWindow";

    case ATSPI_ROLE_PUSH_BUTTON:
      return "AXButton";
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return "AXMenuButton";
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_PAGE_TAB:
      return "AXRadioButton";
    case ATSPI_ROLE_COMBO_BOX:
    case ATSPI_ROLE_AUTOCOMPLETE:
      return "AXComboBox";
    case ATSPI_ROLE_LINK:
      return "AXLink";
    case ATSPI_ROLE_COLOR_CHOOSER:
      return "AXColorWell";
    case ATSPI_ROLE_DATE_EDITOR:
      return "AXDateField";

    case ATSPI_ROLE_TEXT:
      return multi_line ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
      return "AXTextField";
    case ATSPI_ROLE_TERMINAL:
      return "AXTextArea";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_ACCELERATOR_LABEL:
    case ATSPI_ROLE_STATIC:
      return "AXStaticText";
    case ATSPI_ROLE_HEADING:
      return "AXHeading";

    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_DIAL:
      return "AXSlider";
    case ATSPI_ROLE_SPIN_BUTTON:
      return "AXIncrementor";
    case ATSPI_ROLE_PROGRESS_BAR:
      return "AXProgressIndicator";
    case ATSPI_ROLE_LEVEL_BAR:
      return "AXLevelIndicator";
    case ATSPI_ROLE_SCROLL_BAR:
      return "AXScrollBar";
    case ATSPI_ROLE_SCROLL_PANE:
      return "AXScrollArea";
    case ATSPI_ROLE_SPLIT_PANE:
      return "AXSplitGroup";
    case ATSPI_ROLE_SEPARATOR:
      return "AXSplitter";
    case ATSPI_ROLE_RULER:
      return "AXRuler";

    case ATSPI_ROLE_MENU_BAR:
      return "AXMenuBar";
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return "AXMenu";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return "AXMenuItem";
    case ATSPI_ROLE_TOOL_BAR:
      return "AXToolbar";
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return "AXTabGroup";

    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
    case ATSPI_ROLE_DESCRIPTION_LIST:
      return "AXList";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
      return "AXTable";
    case ATSPI_ROLE_TREE:
      return "AXOutline";
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_TREE_ITEM:
      return "AXRow";
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
      return "AXCell";

    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_ANIMATION:
    case ATSPI_ROLE_DESKTOP_ICON:
      return "AXImage";
    case ATSPI_ROLE_DOCUMENT_WEB:
      return "AXWebArea";

    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_DIRECTORY_PANE:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_FONT_CHOOSER:
    case ATSPI_ROLE_DESKTOP_FRAME:
    case ATSPI_ROLE_CANVAS:
    case ATSPI_ROLE_DRAWING_AREA:
    case ATSPI_ROLE_CALENDAR:
    case ATSPI_ROLE_HTML_CONTAINER:
    case ATSPI_ROLE_EMBEDDED:
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_INFO_BAR:
    case ATSPI_ROLE_NOTIFICATION:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_TOOL_TIP:
    case ATSPI_ROLE_TITLE_BAR:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_HEADER:
    case ATSPI_ROLE_FOOTER:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_PAGE:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_CHART:
    case ATSPI_ROLE_IMAGE_MAP:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_COMMENT:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_AUDIO:
    case ATSPI_ROLE_VIDEO:
    case ATSPI_ROLE_DEFINITION:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_LOG:
    case ATSPI_ROLE_MARQUEE:
    case ATSPI_ROLE_MATH:
    case ATSPI_ROLE_MATH_FRACTION:
    case ATSPI_ROLE_MATH_ROOT:
    case ATSPI_ROLE_SUBSCRIPT:
    case ATSPI_ROLE_SUPERSCRIPT:
    case ATSPI_ROLE_RATING:
    case ATSPI_ROLE_TIMER:
    case ATSPI_ROLE_DESCRIPTION_TERM:
    case ATSPI_ROLE_DESCRIPTION_VALUE:
    case ATSPI_ROLE_FOOTNOTE:
    case ATSPI_ROLE_CONTENT_DELETION:
    case ATSPI_ROLE_CONTENT_INSERTION:
    case ATSPI_ROLE_MARK:
    case ATSPI_ROLE_SUGGESTION:
      return "AXGroup";

    case ATSPI_ROLE_ARROW:
    case ATSPI_ROLE_FOCUS_TRAVERSABLE:
    case ATSPI_ROLE_EXTENDED:
    case ATSPI_ROLE_REDUNDANT_OBJECT:
    case ATSPI_ROLE_UNKNOWN:
      return "AXUnknown";
  }
  // A role newer than this table.
  return "AXUnknown";
}

}  // namespace platform_linux
