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

  // Names the target to the platform as the session begins, before any request: a platform that
  // tells a process by more than its pid (on Linux, its start time too) learns now which process
  // the pid names, so a process given the pid later is never taken for the target. Nothing is
  // asked of the target, and the element is let go at once.
  void begin();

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
  // Before the first call to the target: every call waits kCallTimeoutSeconds at most.
  void bound_calls();
  // Finds the target window and walks it; false when no window belongs to the target.
  bool observe_window(std::vector<platform_macos::ax::tree::AXNode>& nodes, Budget& budget) const;
  std::optional<Metadata> read_entry(std::size_t position, Budget& budget) const;
  // Whether `element` still belongs to the target window, asked after reading it: true means it
  // did not go away meanwhile, so its reads did not fail for that reason.
  bool still_there(AXUIElementRef element, Budget& budget) const;
  // The same for the window element, asked after every node has been read.
  bool window_still_there(Budget& budget) const;
  // A fresh reading of `element` made whole: nothing when the budget was cut short or when the
  // element went away while it was read.
  std::optional<Metadata> read_whole(AXUIElementRef element, Budget& budget) const;

  int32_t pid_;
  uint32_t window_;
  Environment environment_;
  platform_macos::ax::cache::ElementCache cache_;
  std::vector<Entry> entries_;
  bool initialized_ = false;
  bool calls_bounded_ = false;  // the messaging timeout is set
  // The last answered input instant and the clock reading it was worked out at.
  struct InputAnswer {
    double now_ms;
    double last_ms;
  };
  std::optional<InputAnswer> last_input_;
};

}  // namespace mac_native
