// A million mixed requests through the service loop against a window that keeps changing: at
// every request boundary the platform's live objects and retains are back at their baseline,
// every answer is one well-formed line for its request, and memory stays flat from round to
// round.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "bench/worlds.h"
#include "platform_cf/cf.h"
#include "src/mac_native/session.h"
#include "src/mac_wire/serve.h"

namespace {

using nlohmann::json;

// Every retain of every live object: what a leaked or lost retain would change.
long retain_total() {
  long total = 0;
  for (CFTypeRef ref : platform_cf::live_objects()) total += platform_cf::retain_count(ref);
  return total;
}

std::size_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

const std::set<std::string> kCodes = {"computer_permission_required", "computer_window_not_found",
                                      "computer_observation_stale", "computer_capability_missing",
                                      "computer_action_invalid"};

// Plays one round: hands the loop one request per read, and between two requests (the loop
// reads only once the previous answer is flushed) checks the ledger and changes the world.
class Round final : public mac_wire::ByteSource, public mac_wire::ByteSink {
 public:
  Round(bench::ChangingWindow& window, std::size_t requests, std::uint64_t seed)
      : window_(window), requests_(requests), random_(seed) {}

  mac_wire::ReadResult read(std::span<char> buffer) override {
    at_boundary();
    if (sent_ > requests_) return {mac_wire::ReadResult::Status::end, 0};
    const std::string line = next_request();
    EXPECT_LE(line.size(), buffer.size());
    std::copy(line.begin(), line.end(), buffer.begin());
    return {mac_wire::ReadResult::Status::data, line.size()};
  }

  bool write(std::string_view bytes) override {
    pending_.append(bytes);
    return true;
  }

  bool flush() override {
    check_answer(pending_);
    pending_.clear();
    return true;
  }

  std::size_t answered() const { return answered_; }
  std::size_t boundary_faults() const { return boundary_faults_; }
  std::size_t answer_faults() const { return answer_faults_; }
  std::size_t successes() const { return successes_; }
  const std::string& first_fault() const { return first_fault_; }
  const std::map<std::string, std::size_t>& outcomes() const { return outcomes_; }

 private:
  void fault(std::size_t& counter, std::string what) {
    if (counter++ == 0 && first_fault_.empty()) first_fault_ = std::move(what);
  }

  void at_boundary() {
    platform_sim::world().clear_calls();
    if (sent_ == 0) {
      live_baseline_ = platform_cf::live_count();
    } else {
      if (platform_cf::live_count() != live_baseline_ || platform_cf::fault_count() != 0) {
        fault(boundary_faults_, "request " + std::to_string(sent_ - 1) + ": " +
                                    std::to_string(platform_cf::live_count()) +
                                    " live objects, baseline " + std::to_string(live_baseline_) +
                                    "\n" + platform_cf::audit());
      }
      // The first snapshot files one retain per node in the cache; from then on every request
      // gives back what it took.
      if (sent_ == 1) {
        retain_baseline_ = retain_total();
      } else if (sent_ % 64 == 0 && retain_total() != retain_baseline_) {
        fault(boundary_faults_, "request " + std::to_string(sent_ - 1) + ": retains " +
                                    std::to_string(retain_total()) + ", baseline " +
                                    std::to_string(retain_baseline_));
      }
      window_.step();
    }
  }

  std::string next_request() {
    const std::size_t i = sent_++;
    expected_id_ = "r" + std::to_string(i);
    const std::string id = "\"" + expected_id_ + "\"";
    if (i == requests_) return R"({"op":"close","request":)" + id + "}\n";
    const auto roll = i == 0 ? 0 : static_cast<unsigned>(random_() % 100);
    const std::string handle =
        handles_.empty() ? std::string("none") : handles_[random_() % handles_.size()];
    kind_ = roll < 1 ? "snapshot" : roll < 42 ? "inspect" : roll < 80 ? "perform" : "human_input";
    if (roll < 1) return R"({"op":"snapshot","request":)" + id + "}\n";
    if (roll < 37) {
      return R"({"op":"inspect","request":)" + id + R"(,"handle":")" + handle + "\"}\n";
    }
    if (roll < 42) {
      return R"(["inspect",)" + id + R"(,"00000000-0000-4000-8000-00000000000)" +
             std::to_string(roll % 10) + "\"]\n";
    }
    if (roll < 67) {
      return R"({"op":"perform","request":)" + id + R"(,"handle":")" + handle +
             R"(","operation":{"kind":"action","action":"AXPress"}})"
             "\n";
    }
    if (roll < 80) {
      const char* attribute = roll % 2 == 0 ? "AXValue" : "AXSelectedText";
      return R"({"op":"perform","request":)" + id + R"(,"handle":")" + handle +
             R"(","operation":{"kind":"set_string","attribute":")" + attribute +
             R"(","text":"typed \")" + std::to_string(i) +
             R"(\" \u00e9\n"}})"
             "\n";
    }
    return R"({"op":"human_input","request":)" + id + "}\n";
  }

  void check_answer(const std::string& line) {
    ++answered_;
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
      fault(answer_faults_, "not one line: " + line);
      return;
    }
    const json answer = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded() || !answer.is_object() ||
        answer.value("request", "") != expected_id_ || !answer.contains("ok") ||
        !answer["ok"].is_boolean()) {
      fault(answer_faults_, "malformed answer to " + expected_id_ + ": " + line);
      return;
    }
    if (!answer["ok"].get<bool>()) {
      if (!answer.contains("code") || !kCodes.count(answer["code"].get<std::string>())) {
        fault(answer_faults_, "unknown failure: " + line);
      } else {
        ++outcomes_[answer["code"].get<std::string>()];
        ++outcomes_[kind_ + " " + answer["code"].get<std::string>()];
      }
      return;
    }
    ++successes_;
    const json& result = answer["result"];
    if (result.contains("outcome")) ++outcomes_[result["outcome"].get<std::string>()];
    if (result.contains("nodes")) ++outcomes_["snapshot"];
    if (result.contains("nodes")) {
      for (const json& node : result["nodes"]) {
        const std::string handle = node["handle"].get<std::string>();
        if (std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
          handles_.push_back(handle);
        }
      }
    }
  }

  bench::ChangingWindow& window_;
  std::size_t requests_;
  std::mt19937_64 random_;
  std::size_t sent_ = 0;
  std::string expected_id_;
  std::string kind_;
  std::vector<std::string> handles_;
  std::string pending_;
  std::size_t live_baseline_ = 0;
  long retain_baseline_ = 0;
  std::size_t answered_ = 0;
  std::size_t successes_ = 0;
  std::size_t boundary_faults_ = 0;
  std::size_t answer_faults_ = 0;
  std::string first_fault_;
  std::map<std::string, std::size_t> outcomes_;
};

// Under the sanitizers (a debug build some thirty times slower) a short run, and no judgement of
// memory, which their shadow and quarantine dominate: the million runs in the optimised build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(Soak, AMillionMixedRequestsOnAChangingWindow) {
  constexpr std::size_t kRounds = kSanitized ? 3 : 10;
  constexpr std::size_t kRequestsPerRound = kSanitized ? 15'000 : 100'000;
  std::vector<std::size_t> resident;
  std::size_t answered = 0;
  std::map<std::string, std::size_t> outcomes;
  for (std::size_t round = 0; round < kRounds; ++round) {
    platform_sim::World& world = platform_sim::world();
    world.reset();
    bench::ChangingWindow window(world, /*seed=*/round + 1);
    Round play(window, kRequestsPerRound, /*seed=*/1000 + round);
    {
      mac_native::Session session(bench::kPid, bench::kWindow);
      mac_wire::serve(session, play, play);
    }
    // The close request is answered too.
    EXPECT_EQ(play.answered(), kRequestsPerRound + 1) << "round " << round;
    EXPECT_EQ(play.boundary_faults(), 0u) << "round " << round << ": " << play.first_fault();
    EXPECT_EQ(play.answer_faults(), 0u) << "round " << round << ": " << play.first_fault();
    // A round in which nothing succeeded would prove little.
    EXPECT_GT(play.successes(), kRequestsPerRound / 4) << "round " << round;
    EXPECT_EQ(world.finish(), "") << "round " << round;
    answered += play.answered();
    for (const auto& [kind, n] : play.outcomes()) outcomes[kind] += n;
    resident.push_back(resident_bytes());
    if (HasFailure()) break;
  }
  EXPECT_EQ(answered, kRounds * (kRequestsPerRound + 1));
  // The window's changes must have reached every kind of answer.
  for (const char* kind : {"snapshot", "dispatched", "lost", "computer_observation_stale",
                           "computer_capability_missing"}) {
    EXPECT_GT(outcomes[kind], 0u) << kind;
  }
  std::string tally;
  for (const auto& [kind, n] : outcomes) tally += kind + " " + std::to_string(n) + ", ";
  std::printf("answers: %s\n", tally.c_str());
  std::string trace;
  for (std::size_t r : resident) trace += std::to_string(r / 1024) + " KiB ";
  std::printf("resident after each round: %s\n", trace.c_str());
  if (kSanitized) return;
  // The first rounds settle the allocator; after them the process must not grow.
  ASSERT_GE(resident.size(), 3u);
  const std::size_t settled = resident[1];
  const std::size_t highest = *std::max_element(resident.begin() + 2, resident.end());
  EXPECT_LE(highest, settled + 1024 * 1024) << "resident after each round: " << trace;
}

}  // namespace
