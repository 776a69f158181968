// Makes one platform call per argument and prints its answer, so tests can watch what a fresh
// process does (and does not do) with a given environment: "idle", "trusted".
#include <cstdio>
#include <cstring>

#include "platform_macos/ax/api.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "idle") == 0) {
      std::printf("idle %g\n", CGEventSourceSecondsSinceLastEventType(
                                   kCGEventSourceStateHIDSystemState, kCGAnyInputEventType));
    } else if (std::strcmp(argv[i], "trusted") == 0) {
      std::printf("trusted %d\n", AXIsProcessTrusted() != 0 ? 1 : 0);
    } else {
      return 2;
    }
  }
  return 0;
}
