/*
 * Tells whether a pid still names a live process, from its stat text, and fills a Window from what
 * a compositor reports.
 */
#include "platform_linux/windows/native.h"

#include <utility>

#include "platform_linux/startup.h"

namespace platform_linux::windows {

bool process_running(pid_t pid) {
  std::optional<std::string> stat = read_proc_stat(pid);
  return stat && !exited_from_stat(*stat);
}

Window native_window(unsigned long number, pid_t pid, std::string title, const Rect& frame,
                     const std::optional<Rect>& buffer, bool mapped) {
  Window window;
  window.number = number;
  window.pid = pid;
  window.title = std::move(title);
  window.bounds = frame;
  window.frame = frame;
  window.mapped = mapped;
  window.surface = buffer.value_or(frame);
  // With no buffer, surface is only the frame again, and this flag tells readers so.
  window.frame_only = !buffer;
  return window;
}

}  // namespace platform_linux::windows
