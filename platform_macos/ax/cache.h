// Keeps the elements of an observation retained between requests, filed by (pid, window).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "element_cache/element_cache.h"
#include "platform_macos/ax/api.h"
#include "platform_macos/ax/tree.h"

namespace platform_macos::ax::cache {

struct CacheKey {
  int32_t pid = 0;
  uint32_t window = 0;
  bool operator==(const CacheKey&) const = default;
};

// The elements of one observation in node order. Owns one retain on every non-null element and
// releases each once, first to last, when destroyed.
class CachedSnapshot {
 public:
  explicit CachedSnapshot(std::vector<AXUIElementRef> elements);
  ~CachedSnapshot();
  CachedSnapshot(const CachedSnapshot&) = delete;
  CachedSnapshot& operator=(const CachedSnapshot&) = delete;
  CachedSnapshot(CachedSnapshot&& other) noexcept;
  CachedSnapshot& operator=(CachedSnapshot&& other) noexcept;

  const std::vector<AXUIElementRef>& elements() const { return elements_; }

 private:
  std::vector<AXUIElementRef> elements_;
};

// One element with one retain of its own, given back when the guard is destroyed.
class RetainedElement {
 public:
  explicit RetainedElement(AXUIElementRef element) : element_(element) {}  // adopts one retain
  ~RetainedElement();
  RetainedElement(const RetainedElement&) = delete;
  RetainedElement& operator=(const RetainedElement&) = delete;
  RetainedElement(RetainedElement&& other) noexcept;
  RetainedElement& operator=(RetainedElement&& other) noexcept;

  AXUIElementRef get() const { return element_; }

 private:
  AXUIElementRef element_ = nullptr;
};

class ElementCache {
 public:
  ElementCache();

  // Files the elements of the nodes that carry an element index under (pid, window), taking
  // over the retain each node carries, and releases the snapshot filed there before.
  void update(int32_t pid, uint32_t window, const std::vector<tree::AXNode>& nodes) const;

  // The element at `index` of the snapshot filed under (pid, window), with a retain of its own;
  // absent for an unknown key or an index past the end.
  std::optional<RetainedElement> get_element_retained(int32_t pid, uint32_t window,
                                                      std::size_t index) const;

 private:
  struct KeyHash {
    std::size_t operator()(const CacheKey& key, std::size_t seed) const;
  };
  element_cache::ElementCacheCore<CacheKey, CachedSnapshot, KeyHash> core_;
};

}  // namespace platform_macos::ax::cache
