// The platform's role name for an AT-SPI role.
#pragma once

#include <atspi/atspi-constants.h>

#include <string_view>

namespace platform_linux {

// The macOS role name ("AXButton", ...) that stands for `role`, paired as the W3C Core
// Accessibility API Mappings pair them; "AXGroup" for containers and "AXUnknown" for roles with
// no counterpart. Plain text is a text field on one line and a text area on several. Empty for
// ATSPI_ROLE_INVALID: an element whose role cannot be named is no node.
std::string_view mac_role(AtspiRole role, bool multi_line);

}  // namespace platform_linux
