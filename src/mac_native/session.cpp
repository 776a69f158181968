/*
 * Ties handles to live elements by position: walked node, cached element and entry share one
 * index. initialize() sets up that correspondence, find_entry() turns a handle into a position,
 * and the read functions read the element under the request's budget. wire() turns a reading into
 * the node object of an answer. bound_calls() has to run before the first read, or a call to the
 * target is not held to the timeout.
 */
#include "src/mac_native/session.h"

#include <utility>

#include "src/mac_native/handles.h"

namespace mac_native {

using mac_wire::Json;
using mac_wire::JsonArray;
using mac_wire::JsonObject;
using platform_macos::ax::tree::AXNode;

Session::Session(int32_t pid, uint32_t window, Environment environment)
    : pid_(pid), window_(window), environment_(std::move(environment)) {}

void Session::initialize(const std::vector<AXNode>& nodes) {
  cache_.update(pid_, window_, nodes);
  std::vector<Entry> entries;
  entries.reserve(nodes.size());
  // Handles are drawn anew, so those from an earlier observation no longer resolve, and metadata
  // starts empty, which perform() answers as stale until a reading is stored.
  for (const AXNode& node : nodes) {
    entries.push_back(Entry{node.parent, make_handle(*environment_.random), std::nullopt});
  }
  entries_ = std::move(entries);
  initialized_ = true;
}

std::optional<std::size_t> Session::find_entry(std::string_view handle) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].handle == handle) return i;
  }
  return std::nullopt;
}

// Does not check the budget: a reading cut short can come back looking complete, so the caller
// must test cut_short() itself.
std::optional<Metadata> Session::read_entry(std::size_t position, Budget& budget) const {
  std::optional<platform_macos::ax::cache::RetainedElement> element =
      cache_.get_element_retained(pid_, window_, position);
  if (!element) return std::nullopt;
  return metadata(element->get(), pid_, window_, &budget);
}

// An element that vanishes midway leaves gaps that look like missing attributes, so membership is
// asked once more after the reading.
std::optional<Metadata> Session::read_whole(AXUIElementRef element, Budget& budget) const {
  std::optional<Metadata> reading = metadata(element, pid_, window_, &budget);
  if (!reading || budget.cut_short()) return std::nullopt;
  if (!still_there(element, budget)) return std::nullopt;
  return reading;
}

bool Session::still_there(AXUIElementRef element, Budget& budget) const {
  // The trust check first, because it makes the platform ask afresh: a platform may answer a
  // question it was already asked in this request from what it learned then, and would not see
  // an application that went away since.
  return AXIsProcessTrusted() && belongs(element, pid_, window_, &budget) && !budget.cut_short();
}

void Session::begin() {
  platform_macos::ax::Owned<AXUIElementRef> application(AXUIElementCreateApplication(pid_));
}

void Session::bound_calls() {
  if (calls_bounded_) return;
  // A timeout set on the system-wide element applies to the whole process, so one success is
  // enough and calls_bounded_ remembers it.
  platform_macos::ax::Owned<AXUIElementRef> system_wide(AXUIElementCreateSystemWide());
  // Tried again before the next request should the platform refuse.
  calls_bounded_ =
      system_wide &&
      AXUIElementSetMessagingTimeout(system_wide.get(),
                                     static_cast<float>(platform_macos::ax::kCallTimeoutSeconds)) ==
          kAXErrorSuccess;
}

// `position` must be a valid index, as it is not checked. With parents {none, 0, 0, 1} and present
// {true, true, false, true}, position 0 lists only the handle of entry 1.
Json Session::wire(std::size_t position, const Metadata& reading, const PresentSet& present) const {
  JsonArray children;
  for (std::size_t j = 0; j < entries_.size(); ++j) {
    if (entries_[j].parent == position && j < present.size() && present[j]) {
      children.emplace_back(entries_[j].handle);
    }
  }
  JsonArray actions;
  if (reading.pressable) actions.emplace_back(kAXPress);
  JsonArray settable;
  for (std::string_view name : reading.settable_attributes) settable.emplace_back(name);

  JsonObject bounds{{"x", reading.bounds.x},
                    {"y", reading.bounds.y},
                    {"width", reading.bounds.width},
                    {"height", reading.bounds.height}};
  JsonObject node{
      {"actions", std::move(actions)},
      {"bounds", std::move(bounds)},
      {"children", std::move(children)},
      {"enabled", reading.enabled},
      {"focusRequired", JsonArray{}},
      {"handle", entries_[position].handle},
      {"name", reading.name ? Json(*reading.name) : Json(nullptr)},
      {"role", reading.role},
      {"settableStringAttributes", std::move(settable)},
      {"value", reading.value ? Json(*reading.value) : Json(nullptr)},
  };
  return node;
}

}  // namespace mac_native
