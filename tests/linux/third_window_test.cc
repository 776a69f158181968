// axline over pipes on the GTK 3 fixture's third window: password fields, whose text reads only
// as mask characters, and content a person cannot see (a closed popover, a notebook page never
// shown), which the walk leaves out.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/linux/axline_client.h"
#include "tests/linux/fixture_app.h"

namespace {

using linux_tests::Axline;
using linux_tests::FixtureApp;
using linux_tests::json;
using linux_tests::node_named;
using linux_tests::result_of;
using namespace std::chrono_literals;

// The X11 id of the third window, once the fixture has opened it; 0 when it did not.
unsigned long open_third_window(FixtureApp& app) {
  std::optional<std::string> line = app.command("third");
  if (!line || line->rfind("READY window=third", 0) != 0)
    line = app.wait_for("READY window=third", 10s);
  if (!line) return 0;
  std::size_t at = line->find("xid=");
  return at == std::string::npos ? 0 : std::stoul(line->substr(at + 4));
}

bool has_node_named(const json& snapshot, const std::string& name) {
  for (const json& node : snapshot["nodes"])
    if (node["name"] == name) return true;
  return false;
}

class ThirdWindow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.ok());
    window_ = open_third_window(app_);
    ASSERT_NE(window_, 0u);
  }
  FixtureApp app_;
  unsigned long window_ = 0;
};

TEST_F(ThirdWindow, APasswordWriteIsDispatchedWhenAppliedAndLostWhenIgnored) {
  Axline axline(app_.pid(), window_);
  json first = axline.first_snapshot(20s);
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  first = first["result"];
  const json password = node_named(first, "Password");
  const json ignoring = node_named(first, "Ignores secrets");
  ASSERT_EQ(password["role"], "AXTextField");
  // The value a person sees: masks, one per character ("hunter2").
  EXPECT_EQ(g_utf8_strlen(password["value"].get<std::string>().c_str(), -1), 7);
  EXPECT_NE(password["value"], "hunter2");
  EXPECT_EQ(password["settableStringAttributes"], json({"AXValue", "AXSelectedText"}));

  struct Write {
    const char* what;
    const json& node;
    std::string text;
    const char* outcome;
    std::optional<std::string> holds;  // what the application then reports, for the password
  };
  const std::vector<Write> writes = {
      {"a longer text", password, "open sesame", "dispatched", "open sesame"},
      {"as long as the text before", password, "sesame open", "dispatched", "sesame open"},
      {"non-ASCII, counted in characters", password,
       "gr\xC3\xBC\xC3\x9F"
       "e",
       "dispatched",
       "gr\xC3\xBC\xC3\x9F"
       "e"},
      {"emptied", password, "", "dispatched", ""},
      {"ignored, as long as the text before", ignoring, "abcd", "lost", std::nullopt},
      {"ignored, longer", ignoring, "a longer text", "lost", std::nullopt},
  };
  for (const Write& write : writes) {
    // Each write uses up the node's reading: it is read again first.
    EXPECT_TRUE(axline.inspect(write.node["handle"]).value("ok", false)) << write.what;
    EXPECT_EQ(result_of(axline.set_string(write.node["handle"], "AXValue", write.text)),
              json({{"outcome", write.outcome}}))
        << write.what;
    if (write.holds) {
      EXPECT_EQ(app_.command("password"), "PASSWORD " + *write.holds) << write.what;
    }
  }
  axline.close_cleanly();
}

TEST_F(ThirdWindow, WhatNoPersonCanSeeIsLeftOut) {
  Axline axline(app_.pid(), window_);
  json first = axline.first_snapshot(20s);
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  first = first["result"];
  // The menu button and the page shown are there, sized; the closed popover's buttons and the
  // rows of the page never shown are not.
  const json more = node_named(first, "More");
  EXPECT_GT(more["bounds"]["width"].get<double>(), 0.0);
  EXPECT_TRUE(has_node_named(first, "Password"));
  for (const char* unseen : {"Popover one", "Popover two", "Rows", "Row one"})
    EXPECT_FALSE(has_node_named(first, unseen)) << unseen;
  // Of the long list, whose children are all 300 items (it manages its descendants), the rows a
  // person sees, from the first, sized; none from further down.
  std::size_t cells = 0;
  for (const json& node : first["nodes"])
    if (node["role"] == "AXCell" && node["name"].is_string() &&
        node["name"].get<std::string>().rfind("Item ", 0) == 0)
      ++cells;
  EXPECT_GE(cells, 2u);
  EXPECT_LT(cells, 20u);
  EXPECT_GT(node_named(first, "Item 0")["bounds"]["height"].get<double>(), 0.0);
  EXPECT_FALSE(has_node_named(first, "Item 100"));
  EXPECT_FALSE(has_node_named(first, "Item 299"));
  axline.close_cleanly();
}

}  // namespace
