// Linked like the launcher for the glibc floor: shows, in this order, that
// the start-up code ran the constructors before main, and that atexit
// callbacks and then the destructors ran at the end.
//
// Given "glibc" or "stand-in" and then "return" or "exit", main also
// registers a thread_local destructor through the running glibc's
// __cxa_thread_atexit_impl or through the floor's stand-in, then an atexit
// callback, and ends as told; the output shows the order they ran in. It
// ends with 2 when it has no such function.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lacking.h"

#ifdef PYLAUNCH_GLIBC_LACKS___cxa_thread_atexit_impl
int ThreadAtExitWithoutGlibc(void (*destructor)(void *), void *object, void *dso_symbol);
#endif
extern "C" void *__dso_handle;

namespace {

void Say(const char *text) {
  if (write(1, text, strlen(text)) < 0) _exit(3);
}

__attribute__((constructor)) void Constructor() { Say("constructor\n"); }
__attribute__((destructor)) void Destructor() { Say("destructor\n"); }
void AtExit() { Say("atexit\n"); }
void ThreadLocalDestructor(void *) { Say("thread_local\n"); }

using ThreadAtExit = int (*)(void (*)(void *), void *, void *);

// Returns the function that which names, or null where there is none.
ThreadAtExit Registering(const char *which) {
  if (strcmp(which, "glibc") == 0)
    return reinterpret_cast<ThreadAtExit>(dlvsym(RTLD_NEXT, "__cxa_thread_atexit_impl", "GLIBC_2.18"));
#ifdef PYLAUNCH_GLIBC_LACKS___cxa_thread_atexit_impl
  if (strcmp(which, "stand-in") == 0) return ThreadAtExitWithoutGlibc;
#endif
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  Say("main\n");
  if (argc == 3) {
    ThreadAtExit registering = Registering(argv[1]);
    if (registering == nullptr) return 2;
    if (registering(ThreadLocalDestructor, nullptr, &__dso_handle) != 0) _exit(3);
  }
  atexit(AtExit);
  if (argc == 3 && strcmp(argv[2], "exit") == 0) exit(0);
  return 0;
}
