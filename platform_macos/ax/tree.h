// One node of the flattened accessibility tree of a window, as the walk builds it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform_macos/ax/api.h"
#include "platform_macos/ax/bindings.h"

namespace platform_macos::ax::tree {

struct AXNode {
  std::optional<std::size_t> element_index;  // position of the element in the element cache
  std::optional<std::size_t> parent;         // position of the parent node; absent for the window
  std::size_t depth = 0;
  // Carries one retain taken by the walk. The node never releases it: ElementCache::update takes
  // it over when the list is filed.
  AXUIElementRef element = nullptr;
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<bindings::ScreenRect> frame;
  std::vector<std::string> actions;
};

}  // namespace platform_macos::ax::tree
