// An accessibility element: one AT-SPI accessible behind a platform_cf object.
#pragma once

#include <atspi/atspi.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform_cf/cf.h"
#include "platform_macos/ax/api.h"

namespace platform_linux {

class Element final : public platform_cf::Object {
 public:
  static constexpr CFTypeID kTypeID = platform_cf::kAXUIElementTypeID;

  // Takes over one reference on `accessible`.
  explicit Element(AtspiAccessible* accessible);

  // Borrowed; valid while this element lives.
  AtspiAccessible* accessible() const { return accessible_; }

  // Two elements are equal when they name the same remote object.
  bool equals(const Object& other) const override;
  std::string describe() const override;
  void dispose() override;

 private:
  AtspiAccessible* accessible_;  // one GObject reference, given back in dispose()
  std::string bus_name_;         // copied: libatspi forgets them when the application goes
  std::string path_;
};

// A new element for `accessible` (whose reference it takes over), with one retain for the caller.
AXUIElementRef make_element(AtspiAccessible* accessible);

// The AX calls over one element. Each starts by making the element's cached values fresh for
// this epoch. Owned results go to `out` only on success.
AXError copy_attribute(const Element& element, std::string_view name, CFTypeRef* out);
AXError copy_action_names(const Element& element, CFArrayRef* out);
AXError is_settable(const Element& element, std::string_view name, Boolean* out);
AXError set_attribute(const Element& element, std::string_view name, CFTypeRef value);
AXError perform_action(const Element& element, std::string_view action);
AXError process_id(const Element& element, pid_t* out);
AXError window_id(const Element& element, CGWindowID* out);

}  // namespace platform_linux
