/*
 * Flattens an accessibility tree into a list, each parent ahead of its children, by recursing from
 * an element into its children. The budget and size limits come first, then the visited set and
 * window membership, and metadata is read last. An element turned away at any step has its
 * children left unread.
 */
#include "src/mac_native/walk.h"

#include <utility>

#include "platform_macos/ax/bindings.h"
#include "platform_macos/ax/walk_limits.h"
#include "src/mac_native/metadata.h"

namespace mac_native {

namespace bindings = platform_macos::ax::bindings;
using platform_macos::ax::Owned;
using platform_macos::ax::tree::AXNode;

bool Visited::insert(AXUIElementRef element) {
  if (!addresses_.insert(element).second) return false;
  held_.emplace_back(static_cast<AXUIElementRef>(CFRetain(element)));
  return true;
}

void walk(AXUIElementRef element, int32_t pid, uint32_t window, std::size_t depth,
          std::optional<std::size_t> parent, std::vector<AXNode>& nodes, Visited& visited,
          platform_macos::ax::Budget* budget) {
  if (budget != nullptr && budget->cut_short()) return;
  if (depth > platform_macos::ax::kWalkDepth) return;
  if (nodes.size() >= platform_macos::ax::kWalkNodes) return;
  if (!visited.insert(element)) return;
  if (!belongs(element, pid, window, budget)) return;
  // The visited set compares addresses only; CFEqual also catches a distinct object that stands
  // for an element already listed.
  for (const AXNode& node : nodes) {
    if (CFEqual(node.element, element)) return;
  }
  std::optional<Metadata> reading = metadata(element, pid, window, budget);
  if (!reading) return;

  // Children refer to their parent by this index; `node` itself may dangle once their walks grow
  // the vector.
  std::size_t position = nodes.size();
  AXNode& node = nodes.emplace_back();
  node.element_index = position;
  node.parent = parent;
  node.depth = depth;
  node.element = static_cast<AXUIElementRef>(CFRetain(element));
  node.role = std::move(reading->role);
  node.name = std::move(reading->name);
  node.value = std::move(reading->value);
  node.frame = reading->bounds;
  if (reading->pressable) node.actions.emplace_back(kAXPress);

  for (Owned<AXUIElementRef>& child : bindings::copy_children(element, budget)) {
    walk(child.get(), pid, window, depth + 1, position, nodes, visited, budget);
    child.reset();
  }
}

}  // namespace mac_native
