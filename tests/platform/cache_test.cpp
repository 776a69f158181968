// The element cache over the simulated platform, and the generic lock-guarded core beneath it.
#include "platform_macos/ax/cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "element_cache/element_cache.h"
#include "platform_cf/cf.h"
#include "platform_macos/ax/tree.h"
#include "platform_sim/testing.h"

namespace {

using platform_cf::retain_count;
using platform_macos::ax::cache::ElementCache;
using platform_macos::ax::tree::AXNode;
using platform_sim::Element;

// Checks the element cache through the retain counts of simulated elements, then the keyed core
// beneath it alone. The fixture opens one window with four children, and walk turns some of them
// into nodes that each carry one retain. update takes over the retain of each node it files, and a
// lookup answers a guard that holds one more for as long as the guard lives. The core tests use
// plain integers and a logging value to pin down the order of a replacement, when the read
// callback runs and what a throw under the lock leads to.
class CacheTest : public platform_sim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    window = &world().add_application(kPid).add_window(kWindow);
    for (int i = 0; i < 4; ++i) elements.push_back(&window->add_child());
  }

  // Nodes as the walk builds them: each element retained once, its position as element index.
  std::vector<AXNode> walk(const std::vector<Element*>& of) {
    std::vector<AXNode> nodes;
    for (Element* e : of) {
      AXNode node;
      node.element_index = nodes.size();
      // A node holds this retain as a bare reference and does not give it back when destroyed, so
      // the result of a walk must go to a cache or be released by hand.
      node.element = e->copy_ref();
      nodes.push_back(std::move(node));
    }
    return nodes;
  }

  static constexpr int32_t kPid = 41;
  static constexpr uint32_t kWindow = 9;
  Element* window = nullptr;
  std::vector<Element*> elements;
};

TEST_F(CacheTest, LookupsFindOnlyTheFiledKeyAndPositions) {
  ElementCache cache;
  EXPECT_FALSE(cache.get_element_retained(kPid, kWindow, 0)) << "before any update";

  cache.update(kPid, kWindow, walk({elements[0], elements[1], elements[2]}));
  // One retain is the world's, the other came from the walk and now belongs to the cache; a cache
  // that retained again would show 3.
  for (Element* e : {elements[0], elements[1], elements[2]}) EXPECT_EQ(retain_count(e->ref()), 2);

  EXPECT_FALSE(cache.get_element_retained(kPid + 1, kWindow, 0)) << "other pid";
  EXPECT_FALSE(cache.get_element_retained(kPid, kWindow + 1, 0)) << "other window";
  EXPECT_FALSE(cache.get_element_retained(kPid, kWindow, 3)) << "index n";
  // The largest index would wrap to 0 in a bounds check that first added one to it.
  EXPECT_FALSE(cache.get_element_retained(kPid, kWindow, SIZE_MAX));
  for (std::size_t i = 0; i < 3; ++i) {
    // Declared inside the loop, so its retain is given back before the next position is read.
    auto guard = cache.get_element_retained(kPid, kWindow, i);
    ASSERT_TRUE(guard) << i;
    EXPECT_EQ(guard->get(), elements[i]->ref()) << i;
    EXPECT_EQ(retain_count(guard->get()), 3) << "world, cache and guard";
  }
  for (Element* e : {elements[0], elements[1], elements[2]}) {
    EXPECT_EQ(retain_count(e->ref()), 2) << "each guard gave its retain back";
  }
}

TEST_F(CacheTest, GuardsMoveTheirRetain) {
  ElementCache cache;
  cache.update(kPid, kWindow, walk({elements[0]}));
  AXUIElementRef ref = elements[0]->ref();
  {
    auto guard = cache.get_element_retained(kPid, kWindow, 0);
    ASSERT_TRUE(guard);
    platform_macos::ax::cache::RetainedElement moved(std::move(*guard));
    EXPECT_EQ(guard->get(), nullptr);
    EXPECT_EQ(moved.get(), ref);
    EXPECT_EQ(retain_count(ref), 3);
    auto other = cache.get_element_retained(kPid, kWindow, 0);
    // The second guard brings the count to 4; dropping the retain moved held before brings it back
    // to 3. Overwriting the pointer alone would leave 4.
    moved = std::move(*other);  // gives back the retain it held, takes the other's
    EXPECT_EQ(retain_count(ref), 3);
  }
  EXPECT_EQ(retain_count(ref), 2);
}

TEST_F(CacheTest, EmptyUpdateFilesAnEmptySnapshot) {
  ElementCache cache;
  cache.update(kPid, kWindow, walk({elements[0], elements[1]}));
  // No nodes still means a new snapshot: positions from the earlier walk must stop answering
  // instead of lingering.
  cache.update(kPid, kWindow, {});
  EXPECT_FALSE(cache.get_element_retained(kPid, kWindow, 0));
  EXPECT_EQ(retain_count(elements[0]->ref()), 1) << "the replaced snapshot released";
  EXPECT_EQ(retain_count(elements[1]->ref()), 1);
}

TEST_F(CacheTest, NodesWithoutAnIndexAreSkippedWithoutAGap) {
  ElementCache cache;
  auto nodes = walk({elements[0], elements[1], elements[2]});
  // The nodes now carry the indices 0, none and 2. Lookups go by place among the filed nodes, not
  // by the stored number, so the third element answers at 1 and nothing answers at 2.
  nodes[1].element_index.reset();
  // Kept because the cache does not take this node's retain, which the test itself has to release
  // at the end.
  AXUIElementRef skipped = nodes[1].element;
  cache.update(kPid, kWindow, nodes);
  auto second = cache.get_element_retained(kPid, kWindow, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), elements[2]->ref());
  EXPECT_FALSE(cache.get_element_retained(kPid, kWindow, 2));
  EXPECT_EQ(retain_count(skipped), 2) << "a skipped node's element stays the caller's";
  CFRelease(skipped);
}

TEST_F(CacheTest, ReplacementReleasesEachOldElementOnce) {
  ElementCache cache;
  cache.update(kPid, kWindow, walk({elements[0], elements[1]}));
  // The second walk finds one old element again and a new one.
  cache.update(kPid, kWindow, walk({elements[1], elements[3]}));
  EXPECT_EQ(retain_count(elements[0]->ref()), 1);
  // This element goes from 2 to 3 when the second walk retains it, and back to 2 when the old
  // snapshot is dropped.
  EXPECT_EQ(retain_count(elements[1]->ref()), 2) << "old retain given back, new one kept";
  EXPECT_EQ(retain_count(elements[3]->ref()), 2);
  auto first = cache.get_element_retained(kPid, kWindow, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get(), elements[1]->ref());
  // The temporary guard lives until the end of the full expression, so the reference is still
  // retained while it is compared.
  EXPECT_EQ(cache.get_element_retained(kPid, kWindow, 1)->get(), elements[3]->ref());
}

// The second and third keys each differ from the first in one part only, so a key that ignored the
// pid or the window would overwrite the first entry.
TEST_F(CacheTest, KeysAreIndependent) {
  ElementCache cache;
  cache.update(kPid, kWindow, walk({elements[0]}));
  cache.update(kPid, kWindow + 1, walk({elements[1]}));
  cache.update(kPid + 1, kWindow, walk({elements[2]}));
  EXPECT_EQ(cache.get_element_retained(kPid, kWindow, 0)->get(), elements[0]->ref());
  EXPECT_EQ(cache.get_element_retained(kPid, kWindow + 1, 0)->get(), elements[1]->ref());
  EXPECT_EQ(cache.get_element_retained(kPid + 1, kWindow, 0)->get(), elements[2]->ref());
}

TEST_F(CacheTest, DestructionReleasesEverythingOnceAndNothingForNull) {
  {
    ElementCache cache;
    auto nodes = walk({elements[0], elements[1]});
    AXNode null_node;
    null_node.element_index = 2;
    nodes.push_back(null_node);
    cache.update(kPid, kWindow, nodes);
    nodes.clear();  // dropping the list touches no retain
    EXPECT_EQ(retain_count(elements[0]->ref()), 2);
    // The outer optional says whether the position exists, the guard's pointer what was filed
    // there, so a null reference must be told apart from a miss.
    auto null_guard = cache.get_element_retained(kPid, kWindow, 2);
    ASSERT_TRUE(null_guard) << "a filed null reference is a position like any other";
    EXPECT_EQ(null_guard->get(), nullptr);
  }
  EXPECT_EQ(retain_count(elements[0]->ref()), 1);
  EXPECT_EQ(retain_count(elements[1]->ref()), 1);
  // CFRelease(NULL) would be a ledger fault, reported by the fixture.
}

TEST_F(CacheTest, GoneElementsStayFiledAndRetained) {
  ElementCache cache;
  // With fresh references the world holds no retain on what it hands out, so the counts here are
  // one lower than in the other tests.
  world().set_fresh_references(true);
  cache.update(kPid, kWindow, walk({elements[0]}));
  auto guard = cache.get_element_retained(kPid, kWindow, 0);
  ASSERT_TRUE(guard);
  AXUIElementRef held = guard->get();
  EXPECT_EQ(retain_count(held), 2) << "the fresh reference: cache and guard";
  window->close();
  EXPECT_EQ(retain_count(held), 2) << "a closed window does not free what the cache holds";
}

// ---- ElementCacheCore ----

struct IntHash {
  std::size_t operator()(int key, std::size_t seed) const { return std::hash<int>{}(key) ^ seed; }
};

// Records when it is put in place and when a live value is destroyed.
struct Tracked {
  std::vector<std::string>* log = nullptr;
  std::string name;
  Tracked(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  // Taking the log pointer away from the source silences it, so a moved-from shell adds no "out"
  // line when it is destroyed.
  Tracked(Tracked&& other) noexcept
      : log(std::exchange(other.log, nullptr)), name(std::move(other.name)) {}
  Tracked& operator=(Tracked&& other) noexcept {
    // The value overwritten here vanishes without an "out" line. A core that merely assigned the
    // new value over the old one would log "in new" alone and fail the test, so the old value has
    // to be moved out first.
    log = std::exchange(other.log, nullptr);
    name = std::move(other.name);
    if (log != nullptr) log->push_back("in " + name);
    return *this;
  }
  ~Tracked() {
    if (log != nullptr) log->push_back("out " + name);
  }
};

TEST(ElementCacheCoreTest, ReplacedValueIsDestroyedAfterTheNewOneIsIn) {
  std::vector<std::string> log;
  element_cache::ElementCacheCore<int, Tracked, IntHash> core;
  core.insert(1, Tracked(&log, "old"));
  // Drops whatever the first insert logged, leaving only the replacement to compare.
  log.clear();
  core.insert(1, Tracked(&log, "new"));
  EXPECT_EQ(log, (std::vector<std::string>{"in new", "out old"}));
  EXPECT_EQ(core.with_snapshot(1, [](const Tracked& t) { return t.name; }), "new");
  EXPECT_EQ(core.with_snapshot(2, [](const Tracked& t) { return t.name; }), std::nullopt);
}

TEST(ElementCacheCoreTest, ReadIsCalledOnceUnderTheKeyOnly) {
  element_cache::ElementCacheCore<int, int, IntHash> core;
  int calls = 0;
  EXPECT_FALSE(core.with_snapshot(5, [&](const int&) { return ++calls; }));
  EXPECT_EQ(calls, 0);
  core.insert(5, 50);
  // The hit adds the incremented counter to the stored value, 50 + 1 = 51; a second run of the
  // callback would show in calls.
  EXPECT_EQ(core.with_snapshot(5, [&](const int& v) { return v + ++calls; }), 51);
  EXPECT_EQ(calls, 1);
}

TEST(ElementCacheCoreDeathTest, LockLeftAbnormallyIsUnusableForGood) {
  // Each death statement runs in a child process, so the core in this process never sees the throw
  // and the calls at the end still go through.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  element_cache::ElementCacheCore<int, int, IntHash> core;
  core.insert(1, 1);
  // The exception leaves with_snapshot while the lock is held and is caught out here, so the throw
  // by itself does not end the process; the next use of the core has to.
  const auto stop_under_lock = [&] {
    try {
      core.with_snapshot(1, [](const int&) -> int { throw std::runtime_error("stopped"); });
    } catch (const std::runtime_error&) {
    }
  };
  EXPECT_DEATH(
      {
        stop_under_lock();
        core.insert(2, 2);
      },
      "");
  EXPECT_DEATH(
      {
        stop_under_lock();
        core.with_snapshot(1, [](const int& v) { return v; });
      },
      "");
  // Without the abnormal stop the same calls go through.
  core.insert(2, 2);
  EXPECT_EQ(core.with_snapshot(2, [](const int& v) { return v; }), 2);
}

}  // namespace
