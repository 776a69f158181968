// An accessibility element: one object of the target application on the accessibility bus,
// behind a platform_cf object.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform_cf/cf.h"
#include "platform_linux/bus.h"
#include "platform_macos/ax/api.h"

namespace platform_linux {

class Element final : public platform_cf::Object {
 public:
  static constexpr CFTypeID kTypeID = platform_cf::kAXUIElementTypeID;

  // `depth`: levels below the element's window as it was reached (-1 for an application, 0 for a
  // window), so that children no walk would visit are never read.
  // `found_under`: the path of the parent it was found under, when known (see Bus::hold).
  Element(Remote remote, int depth, const std::string& found_under = "");
  ~Element() override;

  const Remote& remote() const { return remote_; }
  int depth() const { return depth_; }

  // Two elements are equal when they name the same remote object.
  bool equals(const Object& other) const override;
  std::string describe() const override;

 private:
  Remote remote_;  // names only: an element holds no reference of any library
  int depth_;
};

// A new element with one retain for the caller.
AXUIElementRef make_element(Remote remote, int depth, const std::string& found_under = "");

// The AX calls over one element. Owned results go to `out` only on success. A call that ran out
// of time, or one to an application that ran out of time earlier in the epoch, answers
// kAXErrorCannotComplete.
AXError copy_attribute(const Element& element, std::string_view name, CFTypeRef* out);
AXError copy_action_names(const Element& element, CFArrayRef* out);
AXError is_settable(const Element& element, std::string_view name, Boolean* out);
AXError set_attribute(const Element& element, std::string_view name, CFTypeRef value);
AXError perform_action(const Element& element, std::string_view action);
AXError process_id(const Element& element, pid_t* out);
AXError window_id(const Element& element, CGWindowID* out);

}  // namespace platform_linux
