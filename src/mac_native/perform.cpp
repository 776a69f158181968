/*
 * Performs one action or text change on a node already observed. The handle leads to an entry, its
 * stored metadata is taken out, and a fresh reading of the retained element must match it before
 * anything is sent. A request refused before the call gets an error code; once the call is made
 * the answer is an outcome. The fresh reading is not stored, so another perform() needs a new
 * observation first.
 */
#include <algorithm>
#include <utility>

#include "platform_macos/ax/bindings.h"
#include "src/mac_native/session.h"
#include "src/mac_native/text.h"
#include "unicode/utf.h"

namespace mac_native {

namespace bindings = platform_macos::ax::bindings;
using mac_wire::Answer;
using mac_wire::ErrorCode;
using mac_wire::JsonObject;

namespace {

constexpr std::size_t kMaxSetTextUnits = 2000;

// Both rectangles must share an area, not just an edge; a zero-sized one overlaps nothing.
bool overlap(const Bounds& a, const Bounds& b) {
  // With `a` spanning x 0 to 10 and `b` starting at x 10, this compares 10 > 10 and is false.
  bool x = std::min(a.x + a.width, b.x + b.width) > std::max(a.x, b.x);
  bool y = std::min(a.y + a.height, b.y + b.height) > std::max(a.y, b.y);
  return x && y;
}

// Value and enabled state are not compared, so a node whose text has changed, or that moved only
// partly off its old place, still matches.
bool same_element(const Metadata& stored, const Metadata& fresh) {
  return stored.role == fresh.role && stored.name == fresh.name &&
         overlap(stored.bounds, fresh.bounds);
}

}  // namespace

Answer Session::perform(const std::string& handle, mac_wire::Operation operation) {
  if (!AXIsProcessTrusted()) return ErrorCode::permission_required;
  std::optional<std::size_t> position = find_entry(handle);
  if (!position) return ErrorCode::observation_stale;

  // The stored reading is used up whatever the outcome: the next action needs a new observation.
  std::optional<Metadata> stored = std::exchange(entries_[*position].metadata, std::nullopt);
  if (!stored) return ErrorCode::observation_stale;

  std::optional<platform_macos::ax::cache::RetainedElement> element =
      cache_.get_element_retained(pid_, window_, *position);
  if (!element) return ErrorCode::observation_stale;
  Budget budget(*environment_.steady);
  bound_calls();
  // A reading cut short proves nothing about the element.
  std::optional<Metadata> fresh = read_whole(element->get(), budget);
  if (!fresh) return ErrorCode::observation_stale;
  if (!same_element(*stored, *fresh)) return ErrorCode::observation_stale;
  if (!fresh->name_complete || !fresh->enabled) return ErrorCode::capability_missing;

  AXError error = kAXErrorSuccess;
  if (std::holds_alternative<mac_wire::Action>(operation)) {
    if (!fresh->pressable) return ErrorCode::capability_missing;
    error = bindings::perform_action(
        element->get(), mac_wire::name_of(std::get<mac_wire::Action>(operation).action), &budget);
  } else {
    auto& set = std::get<mac_wire::SetString>(operation);
    std::string_view attribute = mac_wire::name_of(set.attribute);
    // Checked only after the stored reading was used up, so refused text costs the observation
    // too; 2000 units pass, 2001 do not.
    if (unicode::utf16_length(set.text) > kMaxSetTextUnits) return ErrorCode::action_invalid;
    // Only the selected text refuses an empty string here; an empty AXValue goes on to the
    // settable check.
    if (set.text.empty() && set.attribute == mac_wire::StringAttribute::ax_selected_text) {
      return ErrorCode::action_invalid;
    }
    const std::vector<std::string_view>& settable = fresh->settable_attributes;
    if (std::find(settable.begin(), settable.end(), attribute) == settable.end()) {
      return ErrorCode::capability_missing;
    }
    error = bindings::set_string_attr(element->get(), attribute, set.text, &budget);
  }
  return JsonObject{{"outcome", error == kAXErrorSuccess ? "dispatched" : "lost"}};
}

}  // namespace mac_native
