#include "src/mac_native/handles.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

namespace mac_native {
namespace {

class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(uint8_t byte) : byte_(byte) {}
  void fill(std::span<uint8_t> bytes) override {
    for (uint8_t& b : bytes) b = byte_;
  }

 private:
  uint8_t byte_;
};

TEST(Handles, VersionAndVariantBitsWhateverTheRandomBytes) {
  FixedRandom ones(0xFF);
  EXPECT_EQ(make_handle(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  FixedRandom zeros(0x00);
  EXPECT_EQ(make_handle(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(Handles, SystemRandomGivesDistinctLowerCaseUuids) {
  std::unique_ptr<RandomSource> random = system_random();
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string handle = make_handle(*random);
    EXPECT_TRUE(std::regex_match(handle, form)) << handle;
    seen.insert(handle);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// A source seeded the same way twice would repeat another session's handles; a fill that stops
// at a whole word would leave the tail of an odd-sized span as it was.
TEST(Handles, EachSystemSourceIsSeededAfreshAndFillsEveryByte) {
  std::unique_ptr<RandomSource> first = system_random();
  std::unique_ptr<RandomSource> second = system_random();
  EXPECT_NE(make_handle(*first), make_handle(*second));

  std::array<bool, 13> changed{};
  for (int round = 0; round < 64; ++round) {
    std::array<uint8_t, 13> bytes;
    bytes.fill(0xA5);
    first->fill(bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) changed[i] = changed[i] || bytes[i] != 0xA5;
  }
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_TRUE(changed[i]) << "byte " << i;
}

}  // namespace
}  // namespace mac_native
