// A lock-guarded map from a key to a snapshot value, with a randomly seeded hasher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace element_cache {

// Hash is called as hash(key, seed); the seed is drawn once per core so nothing can depend on
// (or be steered by) the map's layout.
template <typename Key, typename Value, typename Hash>
class ElementCacheCore {
 public:
  ElementCacheCore() : map_(0, Seeded{Hash{}, draw_seed()}) {}
  ElementCacheCore(const ElementCacheCore&) = delete;
  ElementCacheCore& operator=(const ElementCacheCore&) = delete;

  // Files `value` under `key`. A value filed there before is destroyed before the lock is
  // released, so its destruction is ordered after the new value is in place.
  void insert(Key key, Value value) const {
    Guard guard(*this);
    auto found = map_.find(key);
    if (found == map_.end()) {
      map_.emplace(std::move(key), std::move(value));
      guard.done();
      return;
    }
    Value old = std::exchange(found->second, std::move(value));
    { [[maybe_unused]] Value destroyed_here = std::move(old); }
    guard.done();
  }

  // Calls `read` once, under the lock, with the value filed under `key`; absent when none is.
  template <typename Read>
  auto with_snapshot(const Key& key, Read&& read) const
      -> std::optional<std::invoke_result_t<Read, const Value&>> {
    Guard guard(*this);
    auto found = map_.find(key);
    if (found == map_.end()) {
      guard.done();
      return std::nullopt;
    }
    std::optional<std::invoke_result_t<Read, const Value&>> result(
        std::invoke(std::forward<Read>(read), std::as_const(found->second)));
    guard.done();
    return result;
  }

 private:
  struct Seeded {
    Hash hash;
    std::size_t seed;
    std::size_t operator()(const Key& key) const { return hash(key, seed); }
  };

  static std::size_t draw_seed() {
    std::random_device device;
    const std::uint64_t high = device();
    return static_cast<std::size_t>((high << 32) ^ device());
  }

  // Holds the lock; if the holder leaves without calling done() (an exception escaped under the
  // lock), the map may be half-changed, so the lock is marked unusable for good.
  class Guard {
   public:
    explicit Guard(const ElementCacheCore& core) : core_(core), lock_(core.mutex_) {
      // An internal error: stop without a word, standard error is not ours to write.
      if (core_.unusable_) std::abort();
    }
    ~Guard() {
      if (!done_) core_.unusable_ = true;
    }
    void done() { done_ = true; }

   private:
    const ElementCacheCore& core_;
    std::lock_guard<std::mutex> lock_;
    bool done_ = false;
  };

  mutable std::mutex mutex_;
  mutable bool unusable_ = false;
  mutable std::unordered_map<Key, Value, Seeded> map_;
};

}  // namespace element_cache
