// Linked like the launcher for the glibc floor: shows, in this order, that
// the start-up code ran the constructors before main, and that atexit
// callbacks and then the destructors ran at the end.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

void Say(const char *text) {
  if (write(1, text, strlen(text)) < 0) _exit(3);
}

__attribute__((constructor)) void Constructor() { Say("constructor\n"); }
__attribute__((destructor)) void Destructor() { Say("destructor\n"); }
void AtExit() { Say("atexit\n"); }

}  // namespace

int main() {
  Say("main\n");
  atexit(AtExit);
  return 0;
}
