#include <gtest/gtest.h>

#include <string>

#include "platform_linux/roles.h"

namespace {

using platform_linux::mac_role;

TEST(MacRole, EveryDefinedRoleHasAPlatformName) {
  for (int value = 0; value < ATSPI_ROLE_LAST_DEFINED; ++value) {
    auto role = static_cast<AtspiRole>(value);
    std::string name(mac_role(role, false));
    if (role == ATSPI_ROLE_INVALID) {
      EXPECT_EQ(name, "");
    } else {
      EXPECT_EQ(name.rfind("AX", 0), 0u) << "role " << value << " gave '" << name << "'";
      EXPECT_GT(name.size(), 2u) << "role " << value;
    }
  }
}

TEST(MacRole, CommonControls) {
  struct Case {
    AtspiRole role;
    bool multi_line;
    const char* expected;
  };
  for (const Case& c :
       {Case{ATSPI_ROLE_PUSH_BUTTON, false, "AXButton"}, Case{ATSPI_ROLE_FRAME, false, "AXWindow"},
        Case{ATSPI_ROLE_TEXT, false, "AXTextField"}, Case{ATSPI_ROLE_TEXT, true, "AXTextArea"},
        Case{ATSPI_ROLE_LABEL, false, "AXStaticText"},
        Case{ATSPI_ROLE_CHECK_BOX, false, "AXCheckBox"}, Case{ATSPI_ROLE_PANEL, false, "AXGroup"},
        Case{ATSPI_ROLE_UNKNOWN, false, "AXUnknown"}})
    EXPECT_EQ(mac_role(c.role, c.multi_line), c.expected) << "role " << c.role;
}

}  // namespace
