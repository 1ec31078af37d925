// Shared by the stand-ins that wait until a deadline on one clock with a
// function that measures another.
#pragma once

#include <time.h>

// Returns deadline, a time on clock from, as the same moment on clock to,
// reckoned from both clocks' readings now; a deadline already past gives
// now on to. A step of either clock after this moves the moment.
__attribute__((visibility("hidden"))) struct timespec DeadlineOn(clockid_t to, clockid_t from,
                                                                 const struct timespec *deadline);
