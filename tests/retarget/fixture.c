// A library built against the build machine's glibc for tools/retarget.py:
// references newer than the floor that the floor has in an older version
// (exp, pthread_sigmask), one that only the launcher provides (close_range),
// one as old as the floor (printf); with REFUSED_ABI one whose newer version
// changed the function (glob), with REFUSED_MISSING one that nobody has.
#define _GNU_SOURCE
#include <glob.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

double fixture_exp(double x) { return exp(x); }

int fixture_close_above(unsigned first) { return close_range(first, ~0U, 0); }

int fixture_blocked(sigset_t *set) { return pthread_sigmask(SIG_BLOCK, NULL, set); }

int fixture_say(const char *text, int n) { return printf("%s %d\n", text, n); }

#ifdef REFUSED_ABI
int fixture_glob(const char *pattern, glob_t *found) { return glob(pattern, 0, NULL, found); }
#endif

#ifdef REFUSED_MISSING
const char *fixture_errno_name(int error) { return strerrorname_np(error); }
#endif
