// Whatever texts the application holds (quotes, backslashes, line feeds, control characters,
// U+2028 and U+2029, unpaired surrogates, texts at and past their bounds), every answer is
// exactly one valid, compact JSON line with its keys in byte order, and carries the texts
// exactly as bounded.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform_cf/cf.h"
#include "platform_sim/testing.h"
#include "src/mac_native/session.h"
#include "src/mac_wire/memory_io.h"
#include "src/mac_wire/serve.h"
#include "tests/support/sorted_json.h"
#include "unicode/utf.h"

namespace {

using nlohmann::ordered_json;
using platform_sim::Element;

constexpr pid_t kPid = 42;
constexpr CGWindowID kWindow = 7;

std::u16string repeat(std::u16string_view piece, std::size_t units) {
  std::u16string out;
  while (out.size() < units) out += piece;
  out.resize(units);
  return out;
}

std::u16string all_controls() {
  std::u16string out;
  for (char16_t c = 0; c < 0x20; ++c) out.push_back(c);
  out.push_back(0x7F);
  return out;
}

struct Hostile {
  const char* label;
  std::u16string units;
};

const std::vector<Hostile>& hostile_texts() {
  static const std::vector<Hostile> texts = {
      {"quotes and backslashes", u"say \"hi\" \\ C:\\path\\ \"\\\""},
      {"line feeds", u"one\ntwo\r\nthree\rfour\n"},
      {"every control character", all_controls()},
      {"nul inside", std::u16string(u"before") + u'\0' + u"after"},
      {"line and paragraph separators", u"a\u2028b\u2029c\u0085d"},
      {"unpaired high surrogate", std::u16string(u"x") + u'\xD800' + u"y"},
      {"unpaired low surrogate", std::u16string(u"x") + u'\xDC00' + u"y"},
      {"reversed pair", std::u16string(u"x") + u'\xDE00' + u'\xD83D' + u"y"},
      {"high surrogate at the end", std::u16string(u"end") + u'\xDBFF'},
      {"pair cut at the bound", repeat(u"a", 511) + u"\U0001F600"},
      {"512 quotes", repeat(u"\"", 512)},
      {"513 backslashes", repeat(u"\\", 513)},
      {"1024 line feeds", repeat(u"\n", 1024)},
      {"1025 control characters", repeat(u"\x01\x1f", 1025)},
      {"slash and delete", u"</script>\x7f/"},
      {"emoji and accents", u"\u00e9\u20ac\U0001F600\U0010FFFF"},
  };
  return texts;
}

// The text as the service must carry it: the first `bound` units, unpaired surrogates as U+FFFD.
std::string bounded(const std::u16string& units, std::size_t bound) {
  return unicode::utf8_from_utf16_lossy(std::u16string_view(units).substr(0, bound));
}

bool is_blank(const std::string& utf8) {
  return utf8.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

using test_support::sorted_everywhere;

// Exactly one line; valid JSON (strict UTF-8); compact and canonically escaped (the parser
// writes it back byte for byte: it escapes exactly the characters the wire does, and the test's
// numbers are written alike); keys sorted.
::testing::AssertionResult one_safe_line(const std::string& line, ordered_json& parsed) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
    return ::testing::AssertionFailure() << "not exactly one line";
  }
  const std::string body = line.substr(0, line.size() - 1);
  try {
    parsed = ordered_json::parse(body);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "invalid JSON: " << e.what();
  }
  if (parsed.dump() != body) {
    return ::testing::AssertionFailure() << "not compact or not canonical:\n" << body;
  }
  if (!sorted_everywhere(parsed)) return ::testing::AssertionFailure() << "keys out of order";
  return ::testing::AssertionSuccess();
}

class OutputSafety : public platform_sim::SimTest {
 protected:
  void TearDown() override {
    session_.reset();  // gives back what the cache holds before the audit
    SimTest::TearDown();
  }

  // Serves `requests` (one session for the whole test) and answers every response line, each
  // checked.
  std::vector<ordered_json> converse(const std::string& requests) {
    if (!session_) session_ = std::make_unique<mac_native::Session>(kPid, kWindow);
    mac_wire::MemorySource source(requests, 7);  // small reads, so lines arrive in pieces
    mac_wire::MemorySink sink;
    mac_wire::serve(*session_, source, sink);
    std::vector<ordered_json> answers;
    std::size_t start = 0;
    const std::string text = sink.text();
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "an unterminated answer";
      if (end == std::string::npos) break;
      ordered_json parsed;
      EXPECT_TRUE(one_safe_line(text.substr(start, end - start + 1), parsed));
      answers.push_back(parsed);
      start = end + 1;
    }
    EXPECT_EQ(answers.size(), sink.flushes()) << "one flush per answer";
    return answers;
  }

 private:
  std::unique_ptr<mac_native::Session> session_;
};

TEST_F(OutputSafety, HostileTextsInEveryFieldMakeOneSafeLineEach) {
  Element& app = world().add_application(kPid);
  Element& window = app.add_window(kWindow)
                        .set("AXRole", "AXWindow")
                        .set("AXTitle", "Main")
                        .set_position(0, 0)
                        .set_size(2000, 2000)
                        .set("AXEnabled", true);
  // One control per text and field, told apart by its x position.
  enum Field { title, description, identifier, value, role, kFields };
  struct Expected {
    std::size_t text;
    Field field;
  };
  std::vector<Expected> placed;
  for (std::size_t t = 0; t < hostile_texts().size(); ++t) {
    const std::u16string& units = hostile_texts()[t].units;
    for (int f = 0; f < kFields; ++f) {
      const auto field = static_cast<Field>(f);
      Element& control = window.add_child()
                             .set_position(static_cast<double>(placed.size()), 1)
                             .set_size(10, 10)
                             .set("AXEnabled", true)
                             .set_actions({"AXPress"})
                             .set("AXRole", field == role ? platform_sim::Value(units)
                                                          : platform_sim::Value("AXButton"));
      if (field == title) control.set("AXTitle", units);
      if (field == description) control.set("AXTitle", " ").set("AXDescription", units);
      if (field == identifier) control.set("AXIdentifier", units);
      if (field == value) {
        control.set("AXTitle", "v").set("AXValue", units).set_settable("AXValue");
      }
      placed.push_back({t, field});
    }
  }

  std::string requests = R"({"op":"snapshot","request":"s1"})"
                         "\n";
  const std::vector<ordered_json> first = converse(requests);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0]["ok"].get<bool>()) << first[0].dump();
  const ordered_json& nodes = first[0]["result"]["nodes"];

  std::size_t checked = 0;
  for (const ordered_json& node : nodes) {
    if (node["role"] == "AXWindow") continue;
    const auto index = static_cast<std::size_t>(node["bounds"]["x"].get<double>());
    ASSERT_LT(index, placed.size());
    const Expected& e = placed[index];
    const Hostile& h = hostile_texts()[e.text];
    SCOPED_TRACE(std::string(h.label) + ", field " + std::to_string(e.field));
    switch (e.field) {
      case title:
      case description:
      case identifier:
        if (is_blank(bounded(h.units, 512))) {
          EXPECT_TRUE(node["name"].is_null());
        } else {
          EXPECT_EQ(node["name"], bounded(h.units, 512));
        }
        break;
      case value:
        EXPECT_EQ(node["value"], bounded(h.units, 1024));
        break;
      case role:
        EXPECT_EQ(node["role"], unicode::utf8_from_utf16_lossy(h.units));
        break;
      default:
        break;
    }
    ++checked;
  }
  // A role qualifies only when it is whole and exactly decodable; every other control is a node.
  std::size_t expected_nodes = 0;
  for (const Expected& e : placed) {
    const std::u16string& units = hostile_texts()[e.text].units;
    expected_nodes += e.field != role || (!units.empty() && units.size() <= 64 &&
                                          unicode::utf8_from_utf16_exact(units).has_value());
  }
  EXPECT_EQ(checked, expected_nodes);
}

TEST_F(OutputSafety, InspectsPerformsAndHostileRequestTextsToo) {
  Element& app = world().add_application(kPid);
  Element& window = app.add_window(kWindow)
                        .set("AXRole", "AXWindow")
                        .set("AXTitle", "Main")
                        .set_position(0, 0)
                        .set_size(100, 100)
                        .set("AXEnabled", true);
  for (const Hostile& h : hostile_texts()) {
    window.add_child()
        .set("AXRole", "AXTextField")
        .set("AXTitle", h.units)
        .set("AXValue", h.units)
        .set("AXSelectedText", h.units)
        .set_settable("AXValue")
        .set_settable("AXSelectedText")
        .set_position(1, 1)
        .set_size(10, 10)
        .set("AXEnabled", true);
  }
  std::string requests = R"({"op":"snapshot","request":"s"})"
                         "\n";
  std::vector<ordered_json> first = converse(requests);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0]["ok"].get<bool>());
  std::string conversation;
  std::size_t expected = 0;
  for (const ordered_json& node : first[0]["result"]["nodes"]) {
    const std::string handle = node["handle"];
    conversation += R"({"op":"inspect","request":"i","handle":")" + handle + "\"}\n";
    conversation +=
        R"({"op":"perform","request":"p","handle":")" + handle +
        R"(","operation":{"kind":"set_string","attribute":"AXValue","text":)" +
        nlohmann::json(node["value"].is_null() ? "" : node["value"].get<std::string>()).dump() +
        "}}\n";
    expected += 2;
  }
  // Handles the client made up, with escapes that decode to every hostile character.
  conversation += R"({"op":"inspect","request":"x","handle":"\"\\\n\u0000\u2028\ud83d\ude00"})"
                  "\n";
  conversation += R"({"op":"close","request":"c"})"
                  "\n";
  expected += 2;
  const std::vector<ordered_json> answers = converse(conversation);
  ASSERT_EQ(answers.size(), expected);
  std::size_t dispatched = 0;
  for (std::size_t i = 0; i + 2 < answers.size(); i += 2) {
    EXPECT_TRUE(answers[i]["ok"].get<bool>()) << answers[i].dump();  // the inspect
    dispatched +=
        answers[i + 1].dump() == R"({"ok":true,"request":"p","result":{"outcome":"dispatched"}})";
  }
  // Names past their bound make a node neither pressable nor settable; the others were set.
  EXPECT_GT(dispatched, hostile_texts().size() / 2);
  EXPECT_EQ(answers[answers.size() - 2]["code"], "computer_observation_stale");
  // What reached the platform is the request's text, decoded exactly.
  ASSERT_EQ(world().sets().size(), dispatched);
}

}  // namespace
