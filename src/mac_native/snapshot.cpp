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

  std::vector<std::optional<Metadata>> readings;
  readings.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) readings.push_back(read_entry(i));
  if (readings.empty() || !readings[0]) return ErrorCode::observation_stale;

  PresentSet present(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) present[i] = readings[i].has_value();

  JsonArray nodes;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    if (readings[i]) nodes.push_back(wire(i, *readings[i], present));
  }
  for (std::size_t i = 0; i < readings.size(); ++i) entries_[i].metadata = std::move(readings[i]);

  return JsonObject{
      {"nodes", std::move(nodes)}, {"pid", pid_}, {"window", std::to_string(window_)}};
}

}  // namespace mac_native
