#include <string>
#include <utility>

#include "src/mac_native/session.h"

namespace mac_native {

using mac_wire::Answer;
using mac_wire::ErrorCode;
using mac_wire::JsonObject;

Answer Session::inspect(const std::string& handle) {
  if (!AXIsProcessTrusted()) return ErrorCode::permission_required;
  std::optional<std::size_t> position = find_entry(handle);
  if (!position) return ErrorCode::observation_stale;

  Budget budget(*environment_.steady);
  std::optional<Metadata> reading;
  {
    std::optional<platform_macos::ax::cache::RetainedElement> element =
        cache_.get_element_retained(pid_, window_, *position);
    if (!element) return ErrorCode::observation_stale;
    bound_calls();
    reading = read_whole(element->get(), budget);
  }
  // A reading cut short is not the node: answered and kept as if the node were gone.
  if (!reading) return ErrorCode::observation_stale;

  // Presence is judged by what is stored, the inspected entry's old slot included.
  PresentSet present(entries_.size());
  for (std::size_t j = 0; j < entries_.size(); ++j) present[j] = entries_[j].metadata.has_value();

  mac_wire::Json node = wire(*position, *reading, present);
  entries_[*position].metadata = std::move(reading);
  return JsonObject{{"node", std::move(node)}, {"pid", pid_}, {"window", std::to_string(window_)}};
}

}  // namespace mac_native
