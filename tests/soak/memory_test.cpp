// How much memory a snapshot of a full 512-node window holds, counted at every allocation: a
// later snapshot holds no more than its answer beyond the readings it keeps, and an answer
// written out is not held by the output afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>

#include "bench/worlds.h"
#include "platform_cf/cf.h"
#include "src/mac_native/session.h"
#include "src/mac_wire/io.h"
#include "src/mac_wire/json.h"

namespace {

std::atomic<long> g_live{0};
std::atomic<long> g_peak{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const long now = g_live += static_cast<long>(malloc_usable_size(p));
  long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  g_live -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}

// Live heap now, and the peak from here on.
long start_peak() {
  g_peak = g_live.load();
  return g_live.load();
}

}  // namespace

void* operator new(std::size_t size) {
  return counted(size);
}
void* operator new[](std::size_t size) {
  return counted(size);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}

namespace {

class SnapshotMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_sim::World& world = platform_sim::world();
    world.reset();
    platform_cf::set_quarantine_limit(0);  // released objects freed at once, as on the platform
    bench::build_wide_window(world);
  }
  void TearDown() override { EXPECT_EQ(platform_sim::world().finish(), ""); }
};

TEST_F(SnapshotMemory, ALaterSnapshotHoldsNoMoreThanItsAnswerBeyondWhatItKeeps) {
  platform_sim::World& world = platform_sim::world();
  mac_native::Session session(bench::kPid, bench::kWindow);
  ASSERT_TRUE(std::holds_alternative<mac_wire::Json>(session.snapshot()));
  ASSERT_EQ(session.entries().size(), 512u);
  world.clear_calls();
  // One refresh first, so the call log has the capacity a refresh needs before we count.
  session.snapshot();
  world.clear_calls();

  const long before = start_peak();
  mac_wire::Answer answer = session.snapshot();
  const long peak = g_peak.load();
  const long after = g_live.load();
  ASSERT_TRUE(std::holds_alternative<mac_wire::Json>(answer));
  const long answer_bytes = after - before;  // the answer; the stored readings stay as large
  // Beyond the answer, no more than a node's reading and the platform's passing objects: the old
  // and the new readings of all 512 nodes (well over a megabyte here) are never held together.
  EXPECT_LT(peak - after, 256 * 1024)
      << "answer " << answer_bytes << " bytes, peak above it " << peak - after << " bytes";
  EXPECT_GT(answer_bytes, 512 * 1024);  // names and values near their bounds: a large answer
}

TEST_F(SnapshotMemory, AnAnswerWrittenOutIsNotHeldAfterItsFlush) {
  const int null_fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  {
    mac_wire::FdSink sink(null_fd);
    const std::string answer(900 * 1024, 'x');
    const long before = start_peak();
    ASSERT_TRUE(sink.write(answer));
    ASSERT_TRUE(sink.flush());
    EXPECT_LT(g_live.load() - before, 64 * 1024 + 1);
  }
  close(null_fd);
}

}  // namespace
