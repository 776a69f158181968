/* The loop-throughput baseline: the least a line service can do. Reads a line, writes a fixed
 * response of the size of axline's human_input answer and flushes it, until end of input. */
#include <stdio.h>

int main(void) {
  static const char response[] =
      "{\"ok\":true,\"request\":\"r0000001\",\"result\":{\"last_input_ms\":1797633400613.6436}}\n";
  static char line[16386];
  while (fgets(line, sizeof line, stdin) != NULL) {
    if (fputs(response, stdout) == EOF || fflush(stdout) == EOF) return 0;
  }
  return 0;
}
