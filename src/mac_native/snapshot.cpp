#include <string>
#include <utility>

#include "platform_macos/ax/bindings.h"
#include "src/mac_native/session.h"
#include "src/mac_native/walk.h"

namespace mac_native {

namespace bindings = platform_macos::ax::bindings;
using mac_wire::Answer;
using mac_wire::ErrorCode;
using mac_wire::JsonArray;
using mac_wire::JsonObject;
using platform_macos::ax::Owned;
using platform_macos::ax::tree::AXNode;

namespace {

// Gives back the retain each node carries, for a walk that is not filed.
void release_nodes(std::vector<AXNode>& nodes) {
  for (AXNode& node : nodes) {
    if (node.element != nullptr) CFRelease(std::exchange(node.element, nullptr));
  }
  nodes.clear();
}

}  // namespace

bool Session::observe_window(std::vector<AXNode>& nodes, Budget& budget) const {
  Owned<AXUIElementRef> application(
      budget.call([&] { return AXUIElementCreateApplication(pid_); }));
  if (!application) return false;
  std::vector<Owned<AXUIElementRef>> windows =
      bindings::copy_ax_windows(application.get(), &budget);
  application.reset();

  bool walked = false;
  bool whole = false;
  for (Owned<AXUIElementRef>& window : windows) {
    if (!walked && belongs(window.get(), pid_, window_, &budget)) {
      Visited visited;
      walk(window.get(), pid_, window_, 0, std::nullopt, nodes, visited, &budget);
      walked = true;
      // A window still there after the walk was there for all of it: its elements were read,
      // not lost with an application that went away.
      whole = still_there(window.get(), budget);
    }
    window.reset();
  }
  return walked && whole;
}

bool Session::window_still_there(Budget& budget) const {
  std::optional<platform_macos::ax::cache::RetainedElement> window =
      cache_.get_element_retained(pid_, window_, 0);
  return window && still_there(window->get(), budget);
}

Answer Session::snapshot() {
  if (!AXIsProcessTrusted()) return ErrorCode::permission_required;
  Budget budget(*environment_.steady);
  if (!initialized_) {
    if (!AXIsProcessTrusted()) return ErrorCode::permission_required;
    bound_calls();
    std::vector<AXNode> nodes;
    const bool found = observe_window(nodes, budget);
    // A walk cut short, or of a window that went away, is not the window: filing it would keep
    // the part for good.
    if (!found || budget.cut_short()) {
      release_nodes(nodes);
      return ErrorCode::window_not_found;
    }
    initialize(nodes);
  }

  if (entries_.empty()) return ErrorCode::observation_stale;
  // Without the window the answer is stale and nothing is stored, so the other nodes are not read.
  std::optional<Metadata> window_reading = read_entry(0, budget);
  if (!window_reading || budget.cut_short()) return ErrorCode::observation_stale;
  // Nothing is stored before every node has been read: a refresh cut short stores nothing. Only
  // the readings that differ from the stored ones are held meanwhile, so a window that did not
  // change never has its old and new readings side by side.
  std::vector<std::pair<std::size_t, std::optional<Metadata>>> changed;
  if (entries_[0].metadata != window_reading) changed.emplace_back(0, std::move(window_reading));
  window_reading.reset();
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    std::optional<Metadata> reading = read_entry(i, budget);
    if (budget.cut_short()) return ErrorCode::observation_stale;
    if (entries_[i].metadata != reading) changed.emplace_back(i, std::move(reading));
  }
  // Nodes missing because the application went away meanwhile are no observation either.
  if (entries_.size() > 1 && !window_still_there(budget)) return ErrorCode::observation_stale;
  for (auto& [position, reading] : changed) entries_[position].metadata = std::move(reading);
  changed.clear();

  PresentSet present(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) present[i] = entries_[i].metadata.has_value();

  JsonArray nodes;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].metadata) nodes.push_back(wire(i, *entries_[i].metadata, present));
  }

  // Built member by member: an initializer list would copy the whole node list once more.
  JsonObject result;
  result.emplace("nodes", std::move(nodes));
  result.emplace("pid", pid_);
  result.emplace("window", std::to_string(window_));
  return result;
}

}  // namespace mac_native
