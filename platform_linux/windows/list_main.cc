// axline-windows: the session's windows, one JSON line each, so a caller learns which window
// number to give axline's --window. Exit status 0 with the list (an empty one too), 1 with one
// line on standard error when no window system answers.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform_linux/windows/windows.h"
#include "platform_linux/x11_property.h"
#include "src/mac_wire/json.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fputs("usage: axline-windows\n", stderr);
    return 2;
  }
  platform_linux::windows::WindowSystem& session = platform_linux::windows::session();
  std::optional<std::vector<platform_linux::windows::Window>> windows =
      session.list(platform_linux::x11::call_deadline());
  if (!windows) {
    std::fprintf(stderr, "axline-windows: %s\n", session.unanswered().c_str());
    return 1;
  }
  std::string out;
  for (const platform_linux::windows::Window& window : *windows) {
    // Only what a person can see, and only with an owner the window system vouches for.
    if (!window.mapped || window.pid <= 0) continue;
    using mac_wire::Json;
    using mac_wire::JsonObject;
    JsonObject bounds{{"x", Json(window.bounds.x)},
                      {"y", Json(window.bounds.y)},
                      {"width", Json(window.bounds.width)},
                      {"height", Json(window.bounds.height)}};
    JsonObject line{{"pid", Json(static_cast<int64_t>(window.pid))},
                    {"window", Json(std::to_string(window.number))},
                    {"title", Json(window.title)},
                    {"bounds", Json(std::move(bounds))}};
    mac_wire::write_json(Json(std::move(line)), out);
    out += '\n';
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return 1;
  return 0;
}
