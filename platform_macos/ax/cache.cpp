/*
 * Holds references to accessibility elements between requests and passes on ownership of their
 * retains. An update moves the references of an observation's nodes into a snapshot, which the
 * core files by key. A lookup adds a retain and wraps it in a guard, so the element outlives a
 * later update that releases its snapshot.
 */
#include "platform_macos/ax/cache.h"

#include <utility>

namespace platform_macos::ax::cache {

CachedSnapshot::CachedSnapshot(std::vector<AXUIElementRef> elements)
    : elements_(std::move(elements)) {}

CachedSnapshot::~CachedSnapshot() {
  for (AXUIElementRef element : elements_) {
    if (element != nullptr) CFRelease(element);
  }
}

CachedSnapshot::CachedSnapshot(CachedSnapshot&& other) noexcept
    : elements_(std::exchange(other.elements_, {})) {}

CachedSnapshot& CachedSnapshot::operator=(CachedSnapshot&& other) noexcept {
  if (this != &other) {
    // The old references move into a local and are released at the end of this block, once the new
    // ones are in place.
    CachedSnapshot old(std::move(*this));
    elements_ = std::exchange(other.elements_, {});
  }
  return *this;
}

RetainedElement::~RetainedElement() {
  if (element_ != nullptr) CFRelease(element_);
}

RetainedElement::RetainedElement(RetainedElement&& other) noexcept
    : element_(std::exchange(other.element_, nullptr)) {}

RetainedElement& RetainedElement::operator=(RetainedElement&& other) noexcept {
  // Without this check a self-move would release the element and then keep the dead reference.
  if (this != &other) {
    if (element_ != nullptr) CFRelease(element_);
    element_ = std::exchange(other.element_, nullptr);
  }
  return *this;
}

std::size_t ElementCache::KeyHash::operator()(const CacheKey& key, std::size_t seed) const {
  // splitmix64 over the seed, then pid, then window.
  const auto mix = [](std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  };
  // The unsigned cast stops sign extension: pid -1 enters as 0xFFFFFFFF, leaving the upper bits
  // alone.
  std::uint64_t h = mix(seed ^ static_cast<std::uint32_t>(key.pid));
  h = mix(h ^ key.window);
  return static_cast<std::size_t>(h);
}

ElementCache::ElementCache() = default;

void ElementCache::update(int32_t pid, uint32_t window,
                          const std::vector<tree::AXNode>& nodes) const {
  std::vector<AXUIElementRef> elements;
  elements.reserve(nodes.size());
  for (const tree::AXNode& node : nodes) {
    // Skipped nodes take no slot, so lookups match element_index only if it counts up from 0 in
    // node order.
    if (node.element_index) elements.push_back(node.element);
  }
  core_.insert(CacheKey{pid, window}, CachedSnapshot(std::move(elements)));
}

std::optional<RetainedElement> ElementCache::get_element_retained(int32_t pid, uint32_t window,
                                                                  std::size_t index) const {
  auto found = core_.with_snapshot(
      CacheKey{pid, window},
      [index](const CachedSnapshot& snapshot) -> std::optional<RetainedElement> {
        const auto& elements = snapshot.elements();
        if (index >= elements.size()) return std::nullopt;
        AXUIElementRef element = elements[index];
        // Retained while the snapshot still holds its own retain; a null element yields a guard
        // holding null, not an absent result.
        if (element != nullptr) CFRetain(element);
        return RetainedElement(element);
      });
  if (!found) return std::nullopt;
  return std::move(*found);
}

}  // namespace platform_macos::ax::cache
