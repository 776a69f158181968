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

bool Session::observe_window(std::vector<AXNode>& nodes) const {
  Owned<AXUIElementRef> application(AXUIElementCreateApplication(pid_));
  if (!application) return false;
  std::vector<Owned<AXUIElementRef>> windows = bindings::copy_ax_windows(application.get());
  application.reset();

  bool walked = false;
  for (Owned<AXUIElementRef>& window : windows) {
    if (!walked && belongs(window.get(), pid_, window_)) {
      Visited visited;
      walk(window.get(), pid_, window_, 0, std::nullopt, nodes, visited);
      walked = true;
    }
    window.reset();
  }
  return walked;
}

Answer Session::snapshot() {
  if (!AXIsProcessTrusted()) return ErrorCode::permission_required;
  if (!initialized_) {
    if (!AXIsProcessTrusted()) return ErrorCode::permission_required;
    std::vector<AXNode> nodes;
    if (!observe_window(nodes)) return ErrorCode::window_not_found;
    initialize(nodes);
  }

  if (entries_.empty()) return ErrorCode::observation_stale;
  // Without the window the answer is stale and nothing is stored, so the other nodes are not read.
  std::optional<Metadata> window_reading = read_entry(0);
  if (!window_reading) return ErrorCode::observation_stale;
  // With the window present the refresh succeeds, so each fresh reading replaces its slot at
  // once: the old and the new readings of the whole window are never held side by side.
  entries_[0].metadata = std::move(window_reading);
  for (std::size_t i = 1; i < entries_.size(); ++i) entries_[i].metadata = read_entry(i);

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
