/* A shared library that an extension module needs; the decoy build answers
   differently, so a test sees which of the two the loader found. */
#ifdef PROBE_DECOY
#define PROBE_ANSWER 2
#else
#define PROBE_ANSWER 1
#endif

int probe_helper_answer(void) { return PROBE_ANSWER; }
