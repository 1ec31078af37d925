// Built into sanitizer builds only. The runtime keeps some of its objects
// alive until the process ends, by design; those leaks are its own, so leak
// checking is confined to what the launcher allocates (all of it raw).
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
  // Substrings: some builds of the runtime inline the underscored forms.
  return "leak:PyObject_Malloc\nleak:PyObject_Calloc\nleak:PyObject_Realloc\n";
}

// The suppressed leaks are expected; listing them on every run would add
// output that the application did not write.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_options() {
  return "print_suppressions=0";
}
