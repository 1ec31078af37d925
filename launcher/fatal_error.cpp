#include "launcher.h"

#include <stdio.h>

const char *InvocationName = nullptr;

// Returns -1; stderr is unbuffered, so the line is out before anything else
// can happen to the process.
int FatalError(const char *message) {
  fprintf(stderr, "Fatal error: %s\n", message);
  return -1;
}
