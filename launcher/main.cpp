// The process entry point: finds the installation, starts the embedded
// runtime in frozen mode and runs the application's startup module.
#include "launcher.h"

#include <Python.h>
#include <locale.h>
#include <string.h>
#include <wchar.h>

#if PY_VERSION_HEX >= 0x030D0000
// Still exported by the runtime (it is part of its stable interface), no
// longer declared by its headers.
extern "C" PyAPI_FUNC(void) Py_SetPath(const wchar_t *);
#endif
#if PY_VERSION_HEX >= 0x030C0000
// Exported by the runtime for its interpreters module, declared only by its
// internal headers.
extern "C" PyAPI_FUNC(int) _PyInterpreterState_SetRunningMain(PyInterpreterState *);
extern "C" PyAPI_FUNC(void) _PyInterpreterState_SetNotRunningMain(PyInterpreterState *);
#endif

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

// Returns the wide form of the count zero-terminated entries at *sys_path,
// again back to back, and releases the narrow ones, or returns null after
// reporting the failure and leaves *sys_path to the caller. The caller
// releases the result with PyMem_RawFree.
wchar_t *WidenSearchPath(char **sys_path, size_t count) {
  size_t narrow_size = 0;
  for (size_t i = 0; i < count; i++) narrow_size += strlen(*sys_path + narrow_size) + 1;
  // No entry decodes to more wide characters than it has bytes.
  wchar_t *wide = static_cast<wchar_t *>(PyMem_RawMalloc(narrow_size * sizeof(wchar_t)));
  if (wide == nullptr) {
    FatalError("Unable to convert path to string!");
    return nullptr;
  }
  const char *entry = *sys_path;
  wchar_t *out = wide;
  for (size_t i = 0; i < count; i++, entry += strlen(entry) + 1) {
    size_t length;
    wchar_t *decoded = Py_DecodeLocale(entry, &length);
    // Checked all the same, as the copy must not outgrow the buffer.
    if (decoded != nullptr && length >= narrow_size - static_cast<size_t>(out - wide)) {
      PyMem_RawFree(decoded);
      decoded = nullptr;
    }
    if (decoded == nullptr) {
      PyMem_RawFree(wide);
      FatalError("Unable to convert path to string!");
      return nullptr;
    }
    wmemcpy(out, decoded, length + 1);
    out += length + 1;
    PyMem_RawFree(decoded);
  }
  PyMem_RawFree(*sys_path);
  *sys_path = nullptr;
  return wide;
}

// Returns -1 after the runtime has printed the pending exception; for
// SystemExit the runtime ends the process there instead.
int PrintPendingError() {
  PyErr_Print();
  return -1;
}

// Ends the process through the runtime's own report when status is a failure;
// a failed start exits 1, as the runtime does for its own failures.
void ExitOnFailure(PyStatus status) {
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

// Decides the runtime's text encoding from the user's LC_CTYPE as its own
// interpreter does, UTF-8 mode in the C and POSIX locales and, from 3.15,
// in every locale, or does not return: the runtime then reports why and
// exits 1. No variable is read for it and the locale is not coerced. It
// comes before anything is decoded, since arguments and paths decode in
// the encoding chosen here.
void PreInitializeRuntime() {
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.configure_locale = 1;
  preconfig.utf8_mode = -1;
  ExitOnFailure(Py_PreInitialize(&preconfig));
}

// Starts the runtime as a frozen application with exactly the count entries
// of search_path (zero-terminated, back to back) as its search path, or
// does not return: the runtime then reports why and exits 1. The settings
// are those that the 3.11 runtime's legacy calls make (no site, no PYTHON*
// variable, signal handlers installed), which newer runtimes no longer take
// from those calls. search_path may be joined into one string in place; the
// caller releases both strings.
void InitializeRuntime(const wchar_t *program_name, wchar_t *search_path, size_t count) {
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.isolated = 0;
  config.safe_path = 0;
  config.user_site_directory = 1;
  config.install_signal_handlers = 1;
  config.site_import = 0;
  PyStatus status = PyConfig_SetString(&config, &config.program_name, program_name);
  config.module_search_paths_set = 1;
  bool any_colon = false;
  wchar_t *entry = search_path;
  for (size_t i = 0; i < count && !PyStatus_Exception(status); i++, entry += wcslen(entry) + 1) {
    status = PyWideStringList_Append(&config.module_search_paths, entry);
    any_colon = any_colon || wcschr(entry, L':') != nullptr;
  }
  // The runtime's path computation reads no file beside the executable only
  // when it is given a global search path or a home. The global search path
  // also leaves the prefixes empty, but it is one string that the runtime
  // cuts at every ':' and replaces the configured entries with; an
  // installation whose own path holds a ':' gets a home instead, whose
  // prefixes SetCommandLine empties again.
  if (!any_colon) {
    wchar_t *end = search_path;
    for (size_t i = 0; i + 1 < count; i++) {
      end += wcslen(end);
      *end++ = L':';
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Py_SetPath(search_path);
#pragma GCC diagnostic pop
  } else if (!PyStatus_Exception(status)) {
    status = PyConfig_SetString(&config, &config.home, L"/:/");
  }
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  ExitOnFailure(status);
}

// Returns 0 with sys.executable the program name, empty prefixes and sys.argv
// holding every argument unchanged, or -1 after printing the exception; the search path is
// left as it is.
int SetCommandLine(const wchar_t *program_name, const Arguments *args) {
  // The runtime's path computation takes sys.executable from
  // PYTHONEXECUTABLE (or __PYVENV_LAUNCHER__) whatever its settings say, and
  // that is what multiprocessing would start.
  PyObject *executable = PyUnicode_FromWideChar(program_name, -1);
  if (executable == nullptr) return PrintPendingError();
  int set = PySys_SetObject("executable", executable);
  Py_DECREF(executable);
  if (set != 0) return PrintPendingError();
  // Empty, as the global search path leaves them, also where the runtime was
  // given a home instead.
  PyObject *empty = PyUnicode_FromString("");
  if (empty == nullptr) return PrintPendingError();
  static const char *const kPrefixes[] = {"prefix", "exec_prefix", "base_prefix", "base_exec_prefix"};
  for (const char *name : kPrefixes) {
    if (set == 0) set = PySys_SetObject(name, empty);
  }
  Py_DECREF(empty);
  if (set != 0) return PrintPendingError();

  PyObject *argv = PyList_New(args->count);
  if (argv == nullptr) return PrintPendingError();
  for (int i = 0; i < args->count; i++) {
    PyObject *item = PyUnicode_FromWideChar(args->runtime[i], -1);
    if (item == nullptr) {
      Py_DECREF(argv);
      return PrintPendingError();
    }
    PyList_SET_ITEM(argv, i, item);
  }
  set = PySys_SetObject("argv", argv);
  Py_DECREF(argv);
  return set == 0 ? 0 : PrintPendingError();
}

// Returns 0 when module needs no name or has been given the file that
// resolve (the frozen importer's own _resolve_filename) gives it: a frozen
// module whose loader state has an original name and no file yet. Returns -1
// with the exception pending otherwise.
int NameFrozenModule(PyObject *module, PyObject *importer, PyObject *resolve) {
  PyObject *spec = PyObject_GetAttrString(module, "__spec__");
  if (spec == nullptr) {
    PyErr_Clear();
    return 0;
  }
  int status = 0;
  PyObject *loader = PyObject_GetAttrString(spec, "loader");
  PyObject *state = loader == importer ? PyObject_GetAttrString(spec, "loader_state") : nullptr;
  PyObject *origname = state != nullptr && state != Py_None ? PyObject_GetAttrString(state, "origname") : nullptr;
  PyObject *filename = origname != nullptr ? PyObject_GetAttrString(state, "filename") : nullptr;
  PyErr_Clear();
  if (filename == Py_None && PyUnicode_Check(origname) && PyUnicode_GetLength(origname) > 0) {
    PyObject *name = PyObject_GetAttrString(spec, "name");
    PyObject *locations = PyObject_GetAttrString(spec, "submodule_search_locations");
    PyObject *resolved = name != nullptr && locations != nullptr
                             ? PyObject_CallFunctionObjArgs(resolve, origname, name, locations != Py_None ? Py_True : Py_False,
                                                            nullptr)
                             : nullptr;
    PyObject *file = nullptr, *package_dir = nullptr;
    status = resolved != nullptr && PyArg_ParseTuple(resolved, "OO", &file, &package_dir) ? 0 : -1;
    if (status == 0 && file != Py_None) {
      status = PyObject_SetAttrString(state, "filename", file) == 0 && PyObject_SetAttrString(module, "__file__", file) == 0 ? 0 : -1;
    }
    if (status == 0 && package_dir != Py_None && PyList_Check(locations)) {
      int present = PySequence_Contains(locations, package_dir);
      status = present < 0 || (present == 0 && PyList_Insert(locations, 0, package_dir) != 0) ? -1 : 0;
    }
    Py_XDECREF(resolved);
    Py_XDECREF(locations);
    Py_XDECREF(name);
  }
  Py_XDECREF(filename);
  Py_XDECREF(origname);
  Py_XDECREF(state);
  Py_XDECREF(loader);
  Py_DECREF(spec);
  return status;
}

// Gives the frozen standard-library modules the files that the
// interpreter's name in its own directory, as if they were kept in
// stdlib_dir: sys._stdlib_dir says so for those imported from now on, and
// those that the runtime imported while it initialised get the names that
// they would have had. The runtime's path computation leaves the place
// empty whenever the prefixes are, and nothing can be given to it. Returns
// 0, or -1 after printing the exception.
int NameStandardLibrary(const wchar_t *stdlib_dir) {
  PyObject *place = PyUnicode_FromWideChar(stdlib_dir, -1);
  if (place == nullptr) return PrintPendingError();
  int set = PySys_SetObject("_stdlib_dir", place);
  Py_DECREF(place);
  if (set != 0) return PrintPendingError();

  PyObject *bootstrap = PyImport_ImportModule("_frozen_importlib");
  PyObject *importer = bootstrap != nullptr ? PyObject_GetAttrString(bootstrap, "FrozenImporter") : nullptr;
  PyObject *resolve = importer != nullptr ? PyObject_GetAttrString(importer, "_resolve_filename") : nullptr;
  // A copy, as naming a module may import nothing but the loop must not
  // depend on that.
  PyObject *modules = resolve != nullptr ? PyDict_Copy(PyImport_GetModuleDict()) : nullptr;
  int status = modules != nullptr ? 0 : -1;
  PyObject *name, *module;
  for (Py_ssize_t at = 0; status == 0 && PyDict_Next(modules, &at, &name, &module);) {
    // Imported before the interpreter knows its directory, it has no file
    // there either.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "_frozen_importlib") == 0) continue;
    status = NameFrozenModule(module, importer, resolve);
  }
  Py_XDECREF(modules);
  Py_XDECREF(resolve);
  Py_XDECREF(importer);
  Py_XDECREF(bootstrap);
  return status == 0 ? 0 : PrintPendingError();
}

// Returns a raw-allocated copy of text, or null after reporting that memory
// ran out; the caller releases it with PyMem_RawFree.
wchar_t *CopyWide(const wchar_t *text) {
  size_t size = (wcslen(text) + 1) * sizeof(wchar_t);
  wchar_t *copy = static_cast<wchar_t *>(PyMem_RawMalloc(size));
  if (copy == nullptr) {
    FatalError("Unable to convert path to string!");
    return nullptr;
  }
  memcpy(copy, text, size);
  return copy;
}

// Returns 0 once the runtime runs with the installation's search path and the
// whole command line, or -1 after the failing step has reported itself.
int StartRuntime(const Arguments *args) {
  char *lib_dir = nullptr;
  char *sys_path = nullptr;
  wchar_t *program_name = nullptr;
  wchar_t *stdlib_dir = nullptr;
  wchar_t *search_path = nullptr;

  size_t entries = 0;
  char *executable = ResolveExecutablePath();
  int carried = executable != nullptr ? MapPayload(executable) : -1;
  if (carried == 1) carried = PreparePayloadImports(executable) == 0 ? 1 : -1;
  // A one file looks at nothing beside it: its search path is inside it.
  if (carried == 0) lib_dir = ComputeLibDir(executable);
  if (carried == 1) sys_path = ComputePayloadSysPath(executable, &entries);
  if (lib_dir != nullptr && PointLibcryptoAtItsModules(lib_dir) == 0) sys_path = ComputeSysPath(lib_dir, &entries);
  if (sys_path != nullptr) program_name = WidenPath(&executable);
  // The standard library of a one-file installation is inside the file.
  if (program_name != nullptr) stdlib_dir = carried == 1 ? CopyWide(program_name) : WidenPath(&lib_dir);
  if (stdlib_dir != nullptr) search_path = WidenSearchPath(&sys_path, entries);
  if (search_path != nullptr) InitializeRuntime(program_name, search_path, entries);
  int status = search_path != nullptr ? SetCommandLine(program_name, args) : -1;
  if (status == 0) status = NameStandardLibrary(stdlib_dir);

  PyMem_RawFree(search_path);
  PyMem_RawFree(stdlib_dir);
  PyMem_RawFree(program_name);
  PyMem_RawFree(sys_path);
  PyMem_RawFree(lib_dir);
  PyMem_RawFree(executable);
  return status;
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

// Returns 0 with this thread marked as the one that runs the main
// interpreter's program, as the runtime's own interpreter marks it while it
// runs a script (debuggers that attach to the process look for that
// thread), or -1 after printing the exception. Runtimes before 3.12 keep no
// such mark.
int MarkRunningMain() {
#if PY_VERSION_HEX >= 0x030C0000
  if (_PyInterpreterState_SetRunningMain(PyInterpreterState_Get()) != 0) return PrintPendingError();
#endif
  return 0;
}

// Takes the mark away again once the program has run, as the interpreter
// does before it finalises.
void UnmarkRunningMain() {
#if PY_VERSION_HEX >= 0x030C0000
  _PyInterpreterState_SetNotRunningMain(PyInterpreterState_Get());
#endif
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

// Returns a raw-allocated copy of text, or null when memory runs out; the
// caller releases it with PyMem_RawFree.
char *DuplicateString(const char *text) {
  size_t size = strlen(text) + 1;
  char *copy = static_cast<char *>(PyMem_RawMalloc(size));
  if (copy != nullptr) memcpy(copy, text, size);
  return copy;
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
  char *saved_locale = DuplicateString(setlocale(LC_ALL, nullptr));
  if (saved_locale == nullptr) return FatalError("Out of memory!");
  // Only the character type follows the environment, as under the runtime's
  // own interpreter: arguments and paths decode in the user's encoding, while
  // numbers, dates and collation stay C, as Python libraries and the C code
  // they call expect.
  setlocale(LC_CTYPE, "");
  PreInitializeRuntime();

  Arguments args = {};
  int status = DecodeArguments(argc, argv, &args);
  if (status == 0) {
    InvocationName = argv[0];
    status = StartRuntime(&args);
    if (status == 0) status = MarkRunningMain();
    if (status == 0) {
      status = RunStartupModule();
      UnmarkRunningMain();
    }
    status = FinalizeRuntime(status);
    UnmapPayload();
  }

  ReleaseArguments(&args);
  setlocale(LC_ALL, saved_locale);
  PyMem_RawFree(saved_locale);
  return status;
}
