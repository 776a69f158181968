// The same window read by two fresh axline processes, one with every bulk read
// (AXLINE_BULK_READS=tree: Collection.GetTree and Cache.GetItems) and one without
// (AXLINE_BULK_READS=off): both must answer the same tree. Handles are the only thing that may
// differ, so each is replaced by its node's place in the snapshot before the two are compared.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "tests/linux/axline_client.h"

namespace linux_tests {

// `snapshot` (a result) with every handle, wherever it appears, replaced by "#N", N the place of
// its node in the list.
inline json without_handles(const json& snapshot) {
  std::map<std::string, std::string> places;
  if (snapshot.contains("nodes"))
    for (std::size_t i = 0; i < snapshot["nodes"].size(); ++i)
      places.emplace(snapshot["nodes"][i].value("handle", ""), "#" + std::to_string(i));
  auto rewrite = [&](auto& self, const json& value) -> json {
    if (value.is_string()) {
      auto found = places.find(value.get<std::string>());
      return found != places.end() ? json(found->second) : value;
    }
    if (value.is_array() || value.is_object()) {
      json copy = value;
      for (auto& [key, member] : copy.items()) member = self(self, member);
      return copy;
    }
    return value;
  };
  return rewrite(rewrite, snapshot);
}

// The first snapshot of `window` of process `pid`, read with bulk reads on and off, each by its
// own axline, without handles; a test failure when either did not answer. `environment` as for
// Axline.
struct BothWays {
  json on;
  json off;
};
inline BothWays read_both_ways(pid_t pid, unsigned long window,
                               std::vector<std::string> environment = {}) {
  BothWays both;
  for (bool bulk : {true, false}) {
    std::vector<std::string> with = environment;
    with.push_back(bulk ? "AXLINE_BULK_READS=tree" : "AXLINE_BULK_READS=off");
    Axline axline(pid, window, with);
    json answer = axline.first_snapshot(std::chrono::seconds(30));
    EXPECT_TRUE(answer.value("ok", false)) << (bulk ? "bulk: " : "per object: ") << answer.dump();
    axline.close_cleanly();
    (bulk ? both.on : both.off) = without_handles(answer.value("result", json()));
  }
  return both;
}

// Reads both ways until they agree, at most `attempts` times: a window whose content changes
// by itself between two reads (a clock, a caret) would differ once and then agree. What the last
// reads gave is answered.
inline BothWays agreeing_reads(pid_t pid, unsigned long window,
                               std::vector<std::string> environment = {}, int attempts = 2) {
  BothWays both;
  for (int i = 0; i < attempts; ++i) {
    both = read_both_ways(pid, window, environment);
    if (both.on == both.off) break;
  }
  return both;
}

}  // namespace linux_tests

// Both reads of one window give the same tree, and a real one.
#define AXLINE_EXPECT_SAME_TREE_BOTH_WAYS(pid, window, ...)                 \
  do {                                                                      \
    const ::linux_tests::BothWays axline_both =                             \
        ::linux_tests::agreeing_reads((pid), (window), ##__VA_ARGS__);      \
    ASSERT_TRUE(axline_both.on.contains("nodes")) << axline_both.on.dump(); \
    EXPECT_GT(axline_both.on["nodes"].size(), 1u);                          \
    EXPECT_EQ(axline_both.on.dump(1), axline_both.off.dump(1));             \
  } while (false)
