/*
 * Turns a get_tree reply into a flat list of views. parse_tree() bounds the text's size and
 * nesting before building the JSON, then collect() walks the containers depth first and hands each
 * childless node to view_of(), which checks its fields. A bad node costs only itself, while bad
 * text loses the whole reply.
 */
#include "platform_linux/windows/sway/tree.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace platform_linux::windows::sway {
namespace {

using nlohmann::json;

// The deepest nesting of arrays and objects in the text, counted before anything is built.
int nesting(std::string_view text) {
  // Brackets inside strings are skipped, so {"a":["[["]} has depth 2.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}')
      --depth;
  }
  return deepest;
}

std::optional<int> integer(const json& node, const char* key) {
  auto found = node.find(key);
  if (found == node.end() || !found->is_number_integer()) return std::nullopt;
  int64_t value = found->get<int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(value);
}

std::optional<Rect> rect_of(const json& node) {
  auto found = node.find("rect");
  if (found == node.end() || !found->is_object()) return std::nullopt;
  std::optional<int> x = integer(*found, "x"), y = integer(*found, "y"),
                     width = integer(*found, "width"), height = integer(*found, "height");
  if (!x || !y || !width || !height || *width < 0 || *height < 0) return std::nullopt;
  return Rect{*x, *y, *width, *height};
}

std::optional<View> view_of(const json& node) {
  auto type = node.find("type");
  if (type == node.end() || !type->is_string()) return std::nullopt;
  if (*type != "con" && *type != "floating_con") return std::nullopt;
  auto id = node.find("id");
  std::optional<int> pid = integer(node, "pid");
  std::optional<Rect> rect = rect_of(node);
  // The parser stores non-negative integers as unsigned, so a negative id fails here.
  if (id == node.end() || !id->is_number_unsigned() || !pid || *pid <= 0 || !rect)
    return std::nullopt;
  uint64_t con = id->get<uint64_t>();
  if (con == 0 || con > UINT32_MAX) return std::nullopt;
  View view;
  view.con_id = static_cast<unsigned long>(con);
  view.pid = static_cast<pid_t>(*pid);
  view.rect = *rect;
  if (auto name = node.find("name"); name != node.end() && name->is_string()) {
    view.title = name->get<std::string>();
    // An overlong title is emptied rather than cut, and the window stays listed.
    if (view.title.size() > kMaxTitleBytes) view.title.clear();
  }
  if (auto shell = node.find("shell"); shell != node.end() && shell->is_string())
    view.xwayland = *shell == "xwayland";
  if (auto window = node.find("window"); window != node.end() && window->is_number_unsigned()) {
    uint64_t x11 = window->get<uint64_t>();
    // An id out of range leaves 0, which drops an Xwayland view below.
    if (x11 > 0 && x11 <= UINT32_MAX) view.x11_window = static_cast<unsigned long>(x11);
  }
  // An Xwayland view is known by its X11 id only.
  if (view.xwayland && view.x11_window == 0) return std::nullopt;
  return view;
}

void collect(const json& node, int depth, std::vector<View>& views) {
  // Each tree level adds an object and an array to the text's nesting, so text within 64 reaches
  // node depth 31 at most; parse_tree()'s check bites first.
  if (!node.is_object() || depth > kMaxDepth) return;
  bool leaf = true;
  for (const char* key : {"nodes", "floating_nodes"}) {
    auto children = node.find(key);
    if (children == node.end() || !children->is_array()) continue;
    for (const json& child : *children) {
      // Any child, even one that yields no view, makes this node a container and not a window.
      leaf = false;
      if (views.size() >= kMaxViews) return;
      collect(child, depth + 1, views);
    }
  }
  if (!leaf) return;
  if (std::optional<View> view = view_of(node); view && views.size() < kMaxViews)
    views.push_back(std::move(*view));
}

}  // namespace

std::optional<std::vector<View>> parse_tree(std::string_view text) {
  if (text.size() > kMaxReplyBytes || nesting(text) > kMaxDepth) return std::nullopt;
  json tree = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text comes back as a discarded value. An object without
  // windows, such as {}, gives an empty list, not an absent one.
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  std::vector<View> views;
  collect(tree, 0, views);
  return views;
}

}  // namespace platform_linux::windows::sway
