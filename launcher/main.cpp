// The process entry point: finds the installation, starts the embedded
// runtime in frozen mode and runs the application's startup module.
#include "launcher.h"

#include <Python.h>
#include <locale.h>

namespace {

// A failed flush of the standard streams during finalisation means the
// application's output was lost; the runtime reports that with this status.
constexpr int kFinalizationFailedStatus = 120;

// The decoded command line. Both arrays hold the same pointers; the runtime
// is handed the first, the strings are released through the second.
struct Arguments {
  int count;
  int decoded;
  wchar_t **runtime;
  wchar_t **owned;
};

// Returns 0 with every argument decoded into args, or -1 after reporting the
// failure; either way args holds what was allocated, for ReleaseArguments.
int DecodeArguments(int argc, char **argv, Arguments *args) {
  size_t size = (static_cast<size_t>(argc) + 1) * sizeof(wchar_t *);
  args->count = argc;
  args->runtime = static_cast<wchar_t **>(PyMem_RawMalloc(size));
  if (args->runtime == nullptr) return FatalError("Out of memory converting arguments!");
  args->owned = static_cast<wchar_t **>(PyMem_RawMalloc(size));
  if (args->owned == nullptr) return FatalError("Out of memory converting arguments!");
  for (int i = 0; i < argc; i++) {
    args->runtime[i] = Py_DecodeLocale(argv[i], nullptr);
    if (args->runtime[i] == nullptr) return FatalError("Unable to convert argument to string!");
    args->owned[i] = args->runtime[i];
    args->decoded = i + 1;
  }
  args->runtime[argc] = nullptr;
  args->owned[argc] = nullptr;
  return 0;
}

// Releases the decoded strings and both arrays of args.
void ReleaseArguments(Arguments *args) {
  for (int i = 0; args->owned != nullptr && i < args->decoded; i++) PyMem_RawFree(args->owned[i]);
  PyMem_RawFree(args->owned);
  PyMem_RawFree(args->runtime);
}

// Returns the wide form of *path and releases the narrow one, or returns null
// after reporting the failure and leaves *path to the caller. The caller
// releases the result with PyMem_RawFree.
wchar_t *WidenPath(char **path) {
  wchar_t *wide = Py_DecodeLocale(*path, nullptr);
  if (wide == nullptr) {
    FatalError("Unable to convert path to string!");
    return nullptr;
  }
  PyMem_RawFree(*path);
  *path = nullptr;
  return wide;
}

// Returns 0 once the runtime runs with the installation's search path and the
// whole command line, or -1 after the failing step has reported itself.
int StartRuntime(const Arguments *args) {
  char *lib_dir = nullptr;
  char *sys_path = nullptr;
  wchar_t *program_name = nullptr;
  wchar_t *search_path = nullptr;

  char *executable = ResolveExecutablePath();
  if (executable != nullptr) lib_dir = ComputeLibDir(executable);
  if (lib_dir != nullptr) sys_path = ComputeSysPath(lib_dir);
  if (sys_path != nullptr) program_name = WidenPath(&executable);
  if (program_name != nullptr) search_path = WidenPath(&sys_path);
  bool started = search_path != nullptr;
  if (started) {
    Py_NoSiteFlag = 1;
    Py_FrozenFlag = 1;
    Py_IgnoreEnvironmentFlag = 1;
    // The legacy calls are the 3.11 runtime's exact form of this configuration.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Py_SetProgramName(program_name);
    Py_SetPath(search_path);
    Py_Initialize();
    PySys_SetArgvEx(args->count, args->runtime, 0);
#pragma GCC diagnostic pop
  }

  PyMem_RawFree(search_path);
  PyMem_RawFree(program_name);
  PyMem_RawFree(sys_path);
  PyMem_RawFree(lib_dir);
  PyMem_RawFree(executable);
  return started ? 0 : -1;
}

// Returns -1 after the runtime has printed the pending exception; for
// SystemExit the runtime ends the process there instead.
int PrintPendingError() {
  PyErr_Print();
  return -1;
}

// Returns 0 when calling callable without arguments returned normally, else
// -1 after printing the exception; the reference to callable is released.
int CallAndRelease(PyObject *callable) {
  PyObject *result = PyObject_CallObject(callable, nullptr);
  Py_DECREF(callable);
  if (result == nullptr) return PrintPendingError();
  Py_DECREF(result);
  return 0;
}

// Returns 0 when __startup__ imported and its init and then its run returned
// normally, else -1; run is looked up only once init has returned.
int RunStartupModule() {
  PyObject *module = PyImport_ImportModule("__startup__");
  if (module == nullptr) return PrintPendingError();
  PyObject *init = PyObject_GetAttrString(module, "init");
  int status = init != nullptr ? CallAndRelease(init) : PrintPendingError();
  if (status != 0) {
    Py_DECREF(module);
    return status;
  }
  PyObject *run = PyObject_GetAttrString(module, "run");
  Py_DECREF(module);
  if (run == nullptr) return PrintPendingError();
  return CallAndRelease(run);
}

// Returns status, or the runtime's own status for lost output when a launch
// that succeeded could not flush the standard streams; a runtime that never
// started is left alone.
int FinalizeRuntime(int status) {
  if (Py_FinalizeEx() < 0 && status == 0) return kFinalizationFailedStatus;
  return status;
}

}  // namespace

// Returns the launch status: 0 when init and run returned, -1 (exit status
// 255) after a failure, or 120 when a successful run's output could not be
// flushed. SystemExit and a failed initialisation end the process inside the
// runtime instead. main is the one symbol of the launcher that is exported.
__attribute__((visibility("default"))) int main(int argc, char **argv) {
  char *saved_locale = _PyMem_RawStrdup(setlocale(LC_ALL, nullptr));
  if (saved_locale == nullptr) return FatalError("Out of memory!");
  setlocale(LC_ALL, "");

  Arguments args = {};
  int status = DecodeArguments(argc, argv, &args);
  if (status == 0) {
    InvocationName = argv[0];
    status = StartRuntime(&args);
    if (status == 0) status = RunStartupModule();
    status = FinalizeRuntime(status);
  }

  ReleaseArguments(&args);
  setlocale(LC_ALL, saved_locale);
  PyMem_RawFree(saved_locale);
  return status;
}
