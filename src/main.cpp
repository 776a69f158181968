/*
 * Passes the command line to axline::run and exits with its status.
 */
#include "src/entry.h"

int main(int argc, char** argv) {
  return axline::run(argc, argv);
}
