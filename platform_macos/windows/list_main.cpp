// axline-windows on macOS: the session's windows, one JSON line each, so a caller learns which
// window number to give axline's --window. Exit status 0 with the list (an empty one too), 1 with
// one line on standard error when no window server answers.
#include <cstdio>

#include "platform_macos/windows/window_list.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fputs("usage: axline-windows\n", stderr);
    return 2;
  }
  platform_macos::windows::Listing listing = platform_macos::windows::listing();
  if (!listing.err.empty()) std::fputs(listing.err.c_str(), stderr);
  if (std::fwrite(listing.out.data(), 1, listing.out.size(), stdout) != listing.out.size() ||
      std::fflush(stdout) != 0)
    return 1;
  return listing.status;
}
