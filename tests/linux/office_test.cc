// axline over pipes on LibreOffice Writer (Debian's, with its GTK 3 plugin): found from the
// soffice.bin process and a window id xdotool gives for it, driven on a document of ours, and
// confirmed by the document LibreOffice itself saves.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/linux/applications.h"
#include "tests/linux/axline_client.h"
#include "tests/linux/both_ways.h"
#include "tests/linux/fixture_app.h"

namespace {

using linux_tests::Axline;
using linux_tests::Child;
using linux_tests::code_of;
using linux_tests::eventually;
using linux_tests::json;
using linux_tests::result_of;
using linux_tests::run_to_end;
using namespace std::chrono_literals;

// A flat (single-file XML) text document of one paragraph: Writer saves it in place in the same
// format, without asking which format to keep.
constexpr const char* kDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3"
 office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text><text:p>original text</text:p></office:text></office:body>
</office:document>
)";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The name and parent process of /proc/PID/stat (the name may hold spaces and parentheses).
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
};

std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> all;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return all;
  while (dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
    std::string::size_type open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    ProcessEntry process;
    process.pid = static_cast<pid_t>(pid);
    process.name = stat.substr(open + 1, close - open - 1);
    process.parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    all.push_back(process);
  }
  return all;
}

// The X11 windows `xdotool search` finds for a process, with its other arguments first.
std::vector<unsigned long> xdotool_windows(const std::vector<std::string>& arguments, pid_t pid) {
  std::vector<std::string> argv = {AXLINE_XDOTOOL_PATH, "search"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.insert(argv.end(), {"--pid", std::to_string(pid)});
  linux_tests::Finished found = run_to_end(argv, {}, 10s);
  std::vector<unsigned long> windows;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) windows.push_back(std::stoul(line));
  return windows;
}

// Writer on a copy of kDocument, with a profile of its own that ends with it. The command
// `soffice` is a launcher (a script that becomes oosplash) which starts soffice.bin, the
// application itself, as its child.
class Writer {
 public:
  Writer() {
    std::string pattern = std::filesystem::temp_directory_path() / "axline-writer.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    std::filesystem::create_directory(directory_ + "/profile");
    document_ = directory_ + "/doc.fodt";
    std::ofstream(document_) << kDocument;
    // Its output is not read: a full pipe would stop the application.
    launcher_.emplace(
        std::vector<std::string>{
            "/bin/sh", "-c", "launcher=$1; shift; exec \"$launcher\" \"$@\" >/dev/null 2>&1", "sh",
            AXLINE_SOFFICE_PATH, "-env:UserInstallation=file://" + directory_ + "/profile",
            "--norestore", "--nologo", document_},
        std::vector<std::string>{"SAL_USE_VCLPLUGIN=gtk3"});
    // A fresh profile can make the first soffice.bin restart itself: wait for the one whose
    // window is shown.
    eventually(
        [&] {
          application_ = 0;
          for (const ProcessEntry& process : processes())
            if (process.parent == launcher_->pid() && process.name == "soffice.bin")
              application_ = process.pid;
          if (application_ == 0) return false;
          std::vector<unsigned long> shown = xdotool_windows({"--onlyvisible"}, application_);
          window_ = shown.size() == 1 ? shown[0] : 0;
          return window_ != 0;
        },
        90s);
  }

  ~Writer() {
    if (application_ != 0) {
      kill(application_, SIGTERM);
      if (!eventually([&] { return kill(application_, 0) != 0; }, 20s)) kill(application_, SIGKILL);
    }
    if (launcher_) launcher_->wait(20s);
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool ok() const { return application_ != 0 && window_ != 0; }
  pid_t launcher() const { return launcher_->pid(); }
  pid_t application() const { return application_; }
  unsigned long window() const { return window_; }
  const std::string& document() const { return document_; }

 private:
  std::string directory_;
  std::string document_;
  std::optional<Child> launcher_;
  pid_t application_ = 0;
  unsigned long window_ = 0;
};

// The first node of a snapshot with that role whose `key` is `wanted` (a test failure, and
// null, when there is none).
const json& node_where(const json& snapshot, const std::string& role, const char* key,
                       const std::string& wanted) {
  static const json none;
  for (const json& node : snapshot["nodes"])
    if (node["role"] == role && node.value(key, json()) == wanted) return node;
  ADD_FAILURE() << "no " << role << " whose " << key << " is " << wanted;
  return none;
}

// Whether the saved document holds `text` as a paragraph whose automatic style centres it.
bool saved_centred(const std::string& document, const std::string& text) {
  std::smatch paragraph;
  std::regex paragraph_pattern("<text:p text:style-name=\"([A-Za-z0-9]+)\">" + text + "</text:p>");
  if (!std::regex_search(document, paragraph, paragraph_pattern)) return false;
  std::regex style_pattern("<style:style style:name=\"" + paragraph[1].str() +
                           "\"[^>]*>\\s*<style:paragraph-properties[^>]*fo:text-align=\"center\"");
  return std::regex_search(document, style_pattern);
}

// One Writer for the whole suite: it takes seconds to start.
class AxlineOnWriter : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!linux_tests::missing_application(kApplications)) writer_ = new Writer();
  }
  static void TearDownTestSuite() {
    delete writer_;
    writer_ = nullptr;
  }
  void SetUp() override {
    AXLINE_NEEDS_APPLICATIONS(kApplications);
    ASSERT_TRUE(writer_->ok()) << "Writer's window did not appear";
  }

  static inline const std::vector<linux_tests::Application> kApplications = {
      {"LibreOffice (soffice)", AXLINE_SOFFICE_PATH}, {"xdotool", AXLINE_XDOTOOL_PATH}};

  static Writer* writer_;
};

Writer* AxlineOnWriter::writer_ = nullptr;

TEST_F(AxlineOnWriter, TheApplicationProcessAndItsShownWindowResolveAndNothingElse) {
  Axline axline(writer_->application(), writer_->window());
  json answer = axline.first_snapshot(60s);
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(answer["result"]["window"], std::to_string(writer_->window()));
  EXPECT_EQ(answer["result"]["nodes"][0]["role"], "AXWindow");
  EXPECT_EQ(answer["result"]["nodes"][0]["name"], "doc.fodt - LibreOffice Writer");
  axline.close_cleanly();

  // The launcher has the same window on screen, but it is not on the accessibility bus.
  Axline launcher(writer_->launcher(), writer_->window());
  EXPECT_EQ(code_of(launcher.snapshot()), "computer_window_not_found");
  launcher.close_cleanly();

  // soffice.bin's other X11 windows (its client leader and VCL's hidden helpers) are no window
  // of its accessible tree.
  std::vector<unsigned long> all = xdotool_windows({}, writer_->application());
  EXPECT_GT(all.size(), 1u);
  for (unsigned long window : all) {
    if (window == writer_->window()) continue;
    Axline hidden(writer_->application(), window);
    EXPECT_EQ(code_of(hidden.snapshot()), "computer_window_not_found") << window;
    hidden.close_cleanly();
  }
}

// Writer's document manages its descendants, below which Collection.GetTree does not go: its
// paragraphs come from per-object reads, the rest from the tree. Both ways read the same.
TEST_F(AxlineOnWriter, ReadsTheSameTreeWithBulkReadsOnAndOff) {
  AXLINE_EXPECT_SAME_TREE_BOTH_WAYS(writer_->application(), writer_->window());
}

TEST_F(AxlineOnWriter, CentreAParagraphSetItsTextSaveAndReadTheSavedDocument) {
  Axline axline(writer_->application(), writer_->window());
  json first = axline.first_snapshot(60s);
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  first = first["result"];

  // The document and the toolbars are in the tree: closed menus do not take the node budget.
  const json paragraph = node_where(first, "AXGroup", "value", "original text");
  ASSERT_TRUE(paragraph.is_object());
  EXPECT_EQ(paragraph["enabled"], true);
  EXPECT_EQ(paragraph["settableStringAttributes"], json({"AXValue", "AXSelectedText"}));
  const json centre = node_where(first, "AXCheckBox", "name", "Center");
  EXPECT_EQ(centre["actions"], json({"AXPress"}));
  const json save = node_where(first, "AXButton", "name", "Save");
  EXPECT_EQ(save["actions"], json({"AXPress"}));
  for (const json& node : first["nodes"])
    EXPECT_FALSE(node["role"] == "AXMenuItem" && node["bounds"]["width"] == 0.0 &&
                 node["bounds"]["height"] == 0.0)
        << "a closed menu's item: " << node.dump();

  // Nothing is on the clipboard of a fresh desktop: Paste is greyed out, and refused.
  const json paste = node_where(first, "AXButton", "name", "Paste");
  EXPECT_EQ(paste["enabled"], false);
  EXPECT_EQ(code_of(axline.press(paste["handle"])), "computer_capability_missing");

  // The cursor is in the document's one paragraph, which "Center" aligns.
  EXPECT_EQ(result_of(axline.press(centre["handle"])), json({{"outcome", "dispatched"}}));
  EXPECT_EQ(result_of(axline.set_string(paragraph["handle"], "AXValue", "typed by axline")),
            json({{"outcome", "dispatched"}}));
  json inspected = result_of(axline.inspect(paragraph["handle"]));
  EXPECT_NE(inspected.dump().find("typed by axline"), std::string::npos) << inspected.dump();

  json saving = axline.press(save["handle"]);
  // Writing the text may have changed the button (its state of the document), which the press
  // would then refuse as stale: read it again first.
  if (saving.value("code", "") == "computer_observation_stale") {
    result_of(axline.inspect(save["handle"]));
    saving = axline.press(save["handle"]);
  }
  EXPECT_EQ(result_of(saving), json({{"outcome", "dispatched"}}));
  // LibreOffice's own word: the file it wrote holds the new text in a centred paragraph.
  std::string saved;
  EXPECT_TRUE(eventually(
      [&] {
        saved = read_file(writer_->document());
        return saved_centred(saved, "typed by axline");
      },
      30s))
      << saved.substr(0, 4000);
  axline.close_cleanly();
}

}  // namespace
