// The one-time depth-first walk of a window's accessibility tree into a flat node list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform_macos/ax/api.h"
#include "platform_macos/ax/budget.h"
#include "platform_macos/ax/owned.h"
#include "platform_macos/ax/tree.h"

namespace mac_native {

// Elements already met in one walk, by address. Each is kept retained until the walk ends, so a
// released element's address cannot be reused by a distinct element and mistaken for it.
class Visited {
 public:
  // True when the element was not met before (it is then retained until this set is destroyed).
  bool insert(AXUIElementRef element);

 private:
  std::unordered_set<const void*> addresses_;
  std::vector<platform_macos::ax::Owned<AXUIElementRef>> held_;
};

// Appends the qualifying elements under `element` (borrowed) to `nodes` in pre-order, each with
// one retain of its own. Once `budget` is cut short the walk goes no further, and the list is
// not the whole window.
void walk(AXUIElementRef element, int32_t pid, uint32_t window, std::size_t depth,
          std::optional<std::size_t> parent, std::vector<platform_macos::ax::tree::AXNode>& nodes,
          Visited& visited, platform_macos::ax::Budget* budget = nullptr);

}  // namespace mac_native
