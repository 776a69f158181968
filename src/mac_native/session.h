// The whole state of the service: the target, the retained elements of the observation and one
// entry per observed node, and the operations the service loop calls on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_macos/ax/cache.h"
#include "platform_macos/ax/tree.h"
#include "src/mac_native/environment.h"
#include "src/mac_native/metadata.h"
#include "src/mac_wire/platform.h"

namespace mac_native {

struct Entry {
  std::optional<std::size_t> parent;  // position of the parent's entry; absent for the window
  std::string handle;
  // What was last observed of the node; a perform uses it up.
  std::optional<Metadata> metadata;
};

// Positions of `Session::entries` that count as present for one answer.
using PresentSet = std::vector<bool>;

class Session final : public mac_wire::Platform {
 public:
  Session(int32_t pid, uint32_t window, Environment environment = {});

  mac_wire::Json human_input() override;
  mac_wire::Answer snapshot() override;
  mac_wire::Answer inspect(const std::string& handle) override;
  mac_wire::Answer perform(const std::string& handle, mac_wire::Operation operation) override;

  // Files the walked nodes' elements in the cache (taking over their retains) and makes one
  // entry with a fresh handle per node.
  void initialize(const std::vector<platform_macos::ax::tree::AXNode>& nodes);

  // Position of the entry whose handle is exactly `handle`.
  std::optional<std::size_t> find_entry(std::string_view handle) const;

  // The node object of entry `position` with the given reading; children are the present
  // entries whose parent is `position`.
  mac_wire::Json wire(std::size_t position, const Metadata& reading,
                      const PresentSet& present) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool initialized() const { return initialized_; }

 private:
  // Finds the target window and walks it; false when no window belongs to the target.
  bool observe_window(std::vector<platform_macos::ax::tree::AXNode>& nodes) const;
  std::optional<Metadata> read_entry(std::size_t position) const;

  int32_t pid_;
  uint32_t window_;
  Environment environment_;
  platform_macos::ax::cache::ElementCache cache_;
  std::vector<Entry> entries_;
  bool initialized_ = false;
  // The last answered input instant and the clock reading it was worked out at.
  struct InputAnswer {
    double now_ms;
    double last_ms;
  };
  std::optional<InputAnswer> last_input_;
};

}  // namespace mac_native
