// The launcher's side of a one-file installation: its own file mapped
// read-only and shared, and the built-in module _pylaunch_payload through
// which the payload's importer (the embedder's frozen encodings, which the
// runtime imports first) reads the members straight from the mapping. Each
// member is hashed the first time it is read; damage ends the process.
#include <Python.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <marshal.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "launcher.h"
#include "payload.h"

// Sealing of memory files, which glibc's headers name from 2.27 only.
#ifndef F_ADD_SEALS
#define F_ADD_SEALS 1033
#define F_SEAL_SEAL 0x0001
#define F_SEAL_SHRINK 0x0002
#define F_SEAL_GROW 0x0004
#define F_SEAL_WRITE 0x0008
#endif

namespace {

// The mapping of the executable and what was found in it; set once before
// the runtime starts, read by the module's functions while it runs.
const unsigned char *mapped_file = nullptr;
size_t mapped_size = 0;
Payload payload = {};
char *executable_path = nullptr;
_frozen frozen_importer[2] = {};
// One byte a member, set once its bytes hashed as the index says; threads
// of a runtime without the GIL may set one at the same time, to the same.
unsigned char *intact = nullptr;
// What SIGBUS did before the mapping was made.
struct sigaction bus_before = {};
bool bus_handled = false;
// The part of this image that is being copied into memory, if any.
const unsigned char *copying = nullptr;
size_t copying_size = 0;

// The member that holds the importer's bytecode.
constexpr char kImporterMember[] = "__pylaunch__/importer.pyc";
// A .pyc image's header before the marshalled code.
constexpr size_t kBytecodeHeader = 16;

// Returns true when the member at position at hashes as the index says;
// each member is hashed once, the first time it is read.
bool IsIntact(uint32_t at, const Member &member) {
  if (__atomic_load_n(&intact[at], __ATOMIC_RELAXED) != 0) return true;
  if (PayloadHash(member.bytes, member.size) != member.hash) return false;
  __atomic_store_n(&intact[at], 1, __ATOMIC_RELAXED);
  return true;
}

// Ends the process with status 255 after one line that names the damaged
// member: a module or a library read wrongly could run anything, and an
// exception would be taken by code that goes on without the module. What
// the application wrote so far is flushed first.
[[noreturn]] void EndOnDamage(const Member &member) {
  static const char *const kStreams[] = {"stdout", "stderr"};
  for (const char *name : kStreams) {
    PyObject *stream = PySys_GetObject(name);
    PyObject *flushed = stream != nullptr && stream != Py_None ? PyObject_CallMethod(stream, "flush", nullptr) : nullptr;
    Py_XDECREF(flushed);
    PyErr_Clear();
  }
  char message[320];
  int shown = member.name_length < 256 ? static_cast<int>(member.name_length) : 256;
  snprintf(message, sizeof message, "Payload of executable has a damaged member %.*s!", shown, member.name);
  FatalError(message);
  _exit(255);
}

// Returns the position of the member that name (a str) names, or -1 with
// no exception when there is none, or -2 with the exception pending.
int64_t MemberOfName(PyObject *name) {
  PyObject *bytes = PyUnicode_EncodeFSDefault(name);
  if (bytes == nullptr) return -2;
  int64_t at = FindMember(&payload, PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return at;
}

// find(name): (kind, size) of the member name, or None.
PyObject *Find(PyObject *, PyObject *name) {
  int64_t at = MemberOfName(name);
  if (at == -2) return nullptr;
  if (at < 0) Py_RETURN_NONE;
  Member member = MemberAt(&payload, static_cast<uint32_t>(at));
  return Py_BuildValue("(in)", member.kind, static_cast<Py_ssize_t>(member.size));
}

// Returns true with *member set to the member that name names, its bytes
// checked, or false with an exception pending (FileNotFoundError when there
// is none); does not return when the member is damaged.
bool Lookup(PyObject *name, Member *member) {
  int64_t at = MemberOfName(name);
  if (at == -2) return false;
  if (at < 0) {
    PyErr_Format(PyExc_FileNotFoundError, "No member %R in the executable", name);
    return false;
  }
  *member = MemberAt(&payload, static_cast<uint32_t>(at));
  if (!IsIntact(static_cast<uint32_t>(at), *member)) EndOnDamage(*member);
  return true;
}

// code(name): the code object of the bytecode member name.
PyObject *Code(PyObject *, PyObject *name) {
  Member member;
  if (!Lookup(name, &member)) return nullptr;
  if (member.kind != kMemberModule || member.size < kBytecodeHeader) {
    PyErr_Format(PyExc_ImportError, "Member %R of the executable is no bytecode", name);
    return nullptr;
  }
  return PyMarshal_ReadObjectFromString(reinterpret_cast<const char *>(member.bytes) + kBytecodeHeader,
                                        static_cast<Py_ssize_t>(member.size - kBytecodeHeader));
}

// data(name): a read-only memoryview of the member's bytes in the mapping.
PyObject *Data(PyObject *, PyObject *name) {
  Member member;
  if (!Lookup(name, &member)) return nullptr;
  return PyMemoryView_FromMemory(const_cast<char *>(reinterpret_cast<const char *>(member.bytes)),
                                 static_cast<Py_ssize_t>(member.size), PyBUF_READ);
}

// children(prefix): the names that follow prefix in the members' names, up
// to the next '/', each once; prefix ends in '/' or is empty.
PyObject *Children(PyObject *, PyObject *prefix) {
  PyObject *bytes = PyUnicode_EncodeFSDefault(prefix);
  if (bytes == nullptr) return nullptr;
  const char *start = PyBytes_AS_STRING(bytes);
  size_t length = static_cast<size_t>(PyBytes_GET_SIZE(bytes));
  PyObject *children = PyList_New(0);
  const char *last = nullptr;
  size_t last_length = 0;
  for (uint32_t at = LowerBound(&payload, start, length); children != nullptr && at < payload.count; at++) {
    Member member = MemberAt(&payload, at);
    if (member.name_length <= length || memcmp(member.name, start, length) != 0) break;
    const char *child = member.name + length;
    const char *slash = static_cast<const char *>(memchr(child, '/', member.name_length - length));
    size_t child_length = slash != nullptr ? static_cast<size_t>(slash - child) : member.name_length - length;
    if (last != nullptr && last_length == child_length && memcmp(last, child, child_length) == 0) continue;
    last = child;
    last_length = child_length;
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(child, static_cast<Py_ssize_t>(child_length));
    if (text == nullptr || PyList_Append(children, text) != 0) Py_CLEAR(children);
    Py_XDECREF(text);
  }
  Py_DECREF(bytes);
  return children;
}

// starts(prefix): whether a member's name starts with prefix, so that a
// module that is not in a place is told after one look-up.
PyObject *Starts(PyObject *, PyObject *prefix) {
  PyObject *bytes = PyUnicode_EncodeFSDefault(prefix);
  if (bytes == nullptr) return nullptr;
  const char *start = PyBytes_AS_STRING(bytes);
  size_t length = static_cast<size_t>(PyBytes_GET_SIZE(bytes));
  uint32_t at = LowerBound(&payload, start, length);
  Member member = at < payload.count ? MemberAt(&payload, at) : Member{};
  bool starts = at < payload.count && member.name_length >= length && memcmp(member.name, start, length) == 0;
  Py_DECREF(bytes);
  return PyBool_FromLong(starts);
}

// The number below which no memory file is numbered: the dynamic loader
// knows an object by the path it was loaded from and hands back the one
// already loaded for a path it has seen, so no /proc/self/fd/N is ever given
// to it twice, even once the descriptor was closed (by the application, say)
// and the system gives its number out again. Read and raised under the GIL.
int next_memory_number = 0;

// Returns a new descriptor, close-on-exec, of an anonymous memory file called
// name that holds the size bytes at bytes, numbered above every one made
// before; or -1 with errno set. The caller closes it. The system call is made
// directly, as glibc before 2.27 has no wrapper.
int MakeMemoryFile(const char *name, const unsigned char *bytes, size_t size) {
  constexpr unsigned kCloseOnExec = 1;  // MFD_CLOEXEC
  int fd = static_cast<int>(syscall(SYS_memfd_create, name, kCloseOnExec));
  if (fd < 0) return -1;
  for (size_t done = 0; done < size;) {
    ssize_t wrote = write(fd, bytes + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      int why = wrote < 0 ? errno : ENOSPC;
      close(fd);
      errno = why;
      return -1;
    }
    done += static_cast<size_t>(wrote);
  }
  if (fd < next_memory_number) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, next_memory_number);
    int why = errno;
    close(fd);
    errno = why;
    fd = moved;
    if (fd < 0) return -1;
  }
  next_memory_number = fd + 1;
  return fd;
}

// memory_file(name): a new descriptor of an anonymous memory file holding
// the member name, whose /proc/self/fd path no object was loaded from
// before; the caller closes it once the object is loaded.
PyObject *MemoryFile(PyObject *, PyObject *name) {
  Member member;
  if (!Lookup(name, &member)) return nullptr;
  PyObject *bytes = PyUnicode_EncodeFSDefault(name);
  if (bytes == nullptr) return nullptr;
  const char *slash = strrchr(PyBytes_AS_STRING(bytes), '/');
  int fd = MakeMemoryFile(slash != nullptr ? slash + 1 : PyBytes_AS_STRING(bytes), member.bytes, member.size);
  Py_DECREF(bytes);
  if (fd < 0) return PyErr_SetFromErrno(PyExc_OSError);
  return PyLong_FromLong(fd);
}

// load_library(path): loads the shared library at path for the process, so
// that the loader finds it by its SONAME for what needs it later.
PyObject *LoadLibrary(PyObject *, PyObject *path) {
  PyObject *bytes = PyUnicode_EncodeFSDefault(path);
  if (bytes == nullptr) return nullptr;
  void *handle = dlopen(PyBytes_AS_STRING(bytes), RTLD_NOW | RTLD_LOCAL);
  Py_DECREF(bytes);
  if (handle == nullptr) {
    const char *why = dlerror();
    PyErr_SetString(PyExc_OSError, why != nullptr ? why : "dlopen failed");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// add_provider(libcrypto, name, module): makes the OpenSSL provider module
// (loaded from the path module) a built-in provider called name of the
// libcrypto already loaded from the path libcrypto, so that loading the
// provider by name opens no file.
PyObject *AddProvider(PyObject *, PyObject *args) {
  const char *library, *name, *module;
  if (!PyArg_ParseTuple(args, "sss", &library, &name, &module)) return nullptr;
  using AddBuiltin = int (*)(void *, const char *, void *);
  void *crypto = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  auto add = crypto != nullptr ? reinterpret_cast<AddBuiltin>(dlsym(crypto, "OSSL_PROVIDER_add_builtin")) : nullptr;
  void *provider = add != nullptr ? dlopen(module, RTLD_NOW | RTLD_LOCAL) : nullptr;
  void *init = provider != nullptr ? dlsym(provider, "OSSL_provider_init") : nullptr;
  if (init == nullptr) {
    const char *why = dlerror();
    PyErr_SetString(PyExc_OSError, why != nullptr ? why : "no OSSL_PROVIDER_add_builtin in libcrypto");
    return nullptr;
  }
  if (add(nullptr, name, init) != 1) {
    PyErr_SetString(PyExc_OSError, "OSSL_PROVIDER_add_builtin failed");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// sealed(name): a new read-only descriptor, close-on-exec, of an anonymous
// memory file holding the member name, sealed against every change, for a
// program that opens the member as a file; the caller closes it.
PyObject *Sealed(PyObject *, PyObject *name) {
  Member member;
  if (!Lookup(name, &member)) return nullptr;
  constexpr unsigned kFlags = 1 | 2;  // MFD_CLOEXEC | MFD_ALLOW_SEALING
  int fd = static_cast<int>(syscall(SYS_memfd_create, "member", kFlags));
  if (fd < 0) return PyErr_SetFromErrno(PyExc_OSError);
  for (size_t done = 0; done < member.size;) {
    ssize_t wrote = write(fd, member.bytes + done, member.size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      int why = wrote < 0 ? errno : ENOSPC;
      close(fd);
      errno = why;
      return PyErr_SetFromErrno(PyExc_OSError);
    }
    done += static_cast<size_t>(wrote);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      lseek(fd, 0, SEEK_SET) != 0) {
    int why = errno;
    close(fd);
    errno = why;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  // Opened again read-only, so that the descriptor says so as a file opened
  // for reading does; where /proc is missing the sealed one serves.
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int reading = open(path, O_RDONLY | O_CLOEXEC);
  if (reading >= 0) {
    close(fd);
    fd = reading;
  }
  return PyLong_FromLong(fd);
}

// position(prefix): where the first member whose name is prefix or
// follows it stands in the index, which numbers what a program sees.
PyObject *Position(PyObject *, PyObject *prefix) {
  PyObject *bytes = PyUnicode_EncodeFSDefault(prefix);
  if (bytes == nullptr) return nullptr;
  uint32_t at = LowerBound(&payload, PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return PyLong_FromUnsignedLong(at);
}

// Returns true when path (a str, bytes or path-like object) is the
// executable's own path or below it; what names no path is not.
bool NamesInsideFile(PyObject *path) {
  const char *text = nullptr;
  Py_ssize_t length = 0;
  PyObject *held = nullptr;
  if (PyUnicode_CheckExact(path)) {
    text = PyUnicode_AsUTF8AndSize(path, &length);
  } else if (PyBytes_CheckExact(path)) {
    text = PyBytes_AS_STRING(path);
    length = PyBytes_GET_SIZE(path);
  } else if (!PyLong_Check(path) && path != Py_None) {
    held = PyOS_FSPath(path);
    if (held != nullptr && PyUnicode_Check(held)) {
      text = PyUnicode_AsUTF8AndSize(held, &length);
    } else if (held != nullptr && PyBytes_Check(held)) {
      text = PyBytes_AS_STRING(held);
      length = PyBytes_GET_SIZE(held);
    }
  }
  if (text == nullptr) {
    // Not a path here (or not one in UTF-8): the call says so itself.
    PyErr_Clear();
    Py_XDECREF(held);
    return false;
  }
  size_t top = strlen(executable_path), size = static_cast<size_t>(length);
  bool inside = size >= top && memcmp(text, executable_path, top) == 0 && (size == top || text[top] == '/');
  Py_XDECREF(held);
  return inside;
}

// Leaves the pending exception without its traceback: a file below the
// executable that cannot be opened is reported from the caller's line, as
// the system's call reports it, not from the frames that served it.
void DropTraceback() {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject *raised = PyErr_GetRaisedException();
  PyException_SetTraceback(raised, Py_None);
  PyErr_SetRaisedException(raised);
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Py_XDECREF(traceback);
  if (value != nullptr && PyExceptionInstance_Check(value)) PyException_SetTraceback(value, Py_None);
  PyErr_Restore(type, value, nullptr);
#endif
}

// The gate of a function that takes paths: its self is the tuple
// (original, handler, tag, first, count). A call whose positional
// arguments first..first+count-1 and keyword arguments name no path
// inside the file goes straight to original; any other goes to
// handler(tag, original, *args, **kwargs).
PyObject *Gated(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject *original = PyTuple_GET_ITEM(self, 0);
  Py_ssize_t first = PyLong_AsSsize_t(PyTuple_GET_ITEM(self, 3));
  Py_ssize_t last = first + PyLong_AsSsize_t(PyTuple_GET_ITEM(self, 4));
  bool inside = false;
  for (Py_ssize_t i = first; i < nargs && i < last && !inside; i++) inside = NamesInsideFile(args[i]);
  Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < keywords && !inside; i++) inside = NamesInsideFile(args[nargs + i]);
  if (!inside) return PyObject_Vectorcall(original, args, static_cast<size_t>(nargs), kwnames);
  Py_ssize_t total = nargs + keywords + 2;
  PyObject **full = static_cast<PyObject **>(PyMem_Malloc(static_cast<size_t>(total) * sizeof(PyObject *)));
  if (full == nullptr) return PyErr_NoMemory();
  full[0] = PyTuple_GET_ITEM(self, 2);
  full[1] = original;
  for (Py_ssize_t i = 0; i < nargs + keywords; i++) full[i + 2] = args[i];
  PyObject *result = PyObject_Vectorcall(PyTuple_GET_ITEM(self, 1), full, static_cast<size_t>(nargs + 2), kwnames);
  PyMem_Free(full);
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_OSError)) DropTraceback();
  return result;
}

// Returns a new built-in function that calls original (a built-in function
// or method) as it is called, unless it is given a path inside the file
// (see Gated): then handler(tag, original, *args, **kwargs). It has
// original's name, module, signature and text, so that it stands in
// original's place (pickle and inspect find it there). Its method
// definition lives as long as the process. Returns nullptr with an
// exception pending on failure.
// A gate's method definition, chained from kept_definitions so that the
// definitions stay reachable after finalisation has freed their functions.
struct KeptDefinition {
  PyMethodDef definition;
  KeptDefinition *next;
};
KeptDefinition *kept_definitions = nullptr;

PyObject *MakeGate(PyObject *original, PyObject *handler, PyObject *tag, long first, long count) {
  PyMethodDef *own = nullptr;
  PyObject *module = nullptr;
  if (PyCFunction_Check(original)) {
    own = reinterpret_cast<PyCFunctionObject *>(original)->m_ml;
    module = reinterpret_cast<PyCFunctionObject *>(original)->m_module;
  } else if (Py_IS_TYPE(original, &PyMethodDescr_Type)) {
    own = reinterpret_cast<PyMethodDescrObject *>(original)->d_method;
  }
  if (own == nullptr) {
    PyErr_SetString(PyExc_TypeError, "gate() takes a built-in function or method");
    return nullptr;
  }
  auto *kept = static_cast<KeptDefinition *>(PyMem_RawCalloc(1, sizeof(KeptDefinition)));
  if (kept == nullptr) return PyErr_NoMemory();
  kept->definition = {own->ml_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Gated)),
                      METH_FASTCALL | METH_KEYWORDS, own->ml_doc};
  PyObject *self = Py_BuildValue("(OOOll)", original, handler, tag, first, count);
  PyObject *gate = self != nullptr ? PyCFunction_NewEx(&kept->definition, self, module) : nullptr;
  Py_XDECREF(self);
  if (gate == nullptr) {
    PyMem_RawFree(kept);
  } else {
    kept->next = kept_definitions;
    kept_definitions = kept;
  }
  return gate;
}

// gate(original, handler, tag, first, count): MakeGate's function.
PyObject *Gate(PyObject *, PyObject *args) {
  PyObject *original, *handler, *tag;
  long first, count;
  if (!PyArg_ParseTuple(args, "OOOll", &original, &handler, &tag, &first, &count)) return nullptr;
  return MakeGate(original, handler, tag, first, count);
}

// The runtime's functions that take paths, gated at start: the module,
// the function, the handler's tag (the files module's method that serves
// it) and the positions of its path arguments.
struct GatedFunction {
  const char *module, *name, *tag;
  long first, count;
};
constexpr GatedFunction kGatedFunctions[] = {
    {"_io", "open", "open", 0, 1},          {"posix", "open", "os_open", 0, 1},
    {"posix", "stat", "stat_call", 0, 1},   {"posix", "lstat", "stat_call", 0, 1},
    {"posix", "access", "access", 0, 1},    {"posix", "listdir", "listdir", 0, 1},
    {"posix", "scandir", "scandir", 0, 1},  {"posix", "readlink", "readlink", 0, 1},
    {"posix", "mkdir", "creating", 0, 1},   {"posix", "mkfifo", "creating", 0, 1},
    {"posix", "mknod", "creating", 0, 1},   {"posix", "symlink", "symlink", 1, 1},
    {"posix", "rmdir", "changing", 0, 1},   {"posix", "unlink", "changing", 0, 1},
    {"posix", "remove", "changing", 0, 1},  {"posix", "chmod", "changing", 0, 1},
    {"posix", "chown", "changing", 0, 1},   {"posix", "lchown", "changing", 0, 1},
    {"posix", "utime", "changing", 0, 1},   {"posix", "truncate", "changing", 0, 1},
    {"posix", "rename", "moving", 0, 2},    {"posix", "replace", "moving", 0, 2},
    {"posix", "link", "moving", 0, 2},
};

// gate_paths(handler): gates the functions of kGatedFunctions in their
// modules (imported already) for handler.
PyObject *GatePaths(PyObject *, PyObject *handler) {
  for (const GatedFunction &entry : kGatedFunctions) {
    PyObject *name = PyUnicode_FromString(entry.module);
    PyObject *module = name != nullptr ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    PyObject *original = module != nullptr ? PyObject_GetAttrString(module, entry.name) : nullptr;
    PyObject *tag = original != nullptr ? PyUnicode_InternFromString(entry.tag) : nullptr;
    PyObject *gate = tag != nullptr ? MakeGate(original, handler, tag, entry.first, entry.count) : nullptr;
    int set = gate != nullptr ? PyObject_SetAttrString(module, entry.name, gate) : -1;
    Py_XDECREF(gate);
    Py_XDECREF(tag);
    Py_XDECREF(original);
    Py_XDECREF(module);
    if (set != 0) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "%s is not imported", entry.module);
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"find", Find, METH_O, "find(name): (kind, size) of the member name, or None"},
    {"code", Code, METH_O, "code(name): the code object of a bytecode member"},
    {"data", Data, METH_O, "data(name): a read-only view of the member's bytes"},
    {"children", Children, METH_O, "children(prefix): the names below prefix, one level"},
    {"starts", Starts, METH_O, "starts(prefix): whether a member's name starts with prefix"},
    {"memory_file", MemoryFile, METH_O, "memory_file(name): a descriptor of a memory file holding a member"},
    {"load_library", LoadLibrary, METH_O, "load_library(path): loads a shared library for the process"},
    {"add_provider", AddProvider, METH_VARARGS, "add_provider(libcrypto, name, module): a built-in OpenSSL provider"},
    {"sealed", Sealed, METH_O, "sealed(name): a read-only descriptor of a sealed memory file holding a member"},
    {"position", Position, METH_O, "position(prefix): where the first member at or after prefix stands"},
    {"gate", Gate, METH_VARARGS, "gate(original, handler, tag, first, count): original, paths inside to handler"},
    {"gate_paths", GatePaths, METH_O, "gate_paths(handler): the runtime's functions that take paths, gated"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_pylaunch_payload", "The payload of this executable.", -1,
                       kMethods, nullptr, nullptr, nullptr, nullptr};

PyObject *InitPayloadModule() {
  PyObject *module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  PyObject *executable = PyUnicode_DecodeFSDefault(executable_path);
  if (executable == nullptr || PyModule_AddObject(module, "executable", executable) != 0 ||
      PyModule_AddIntConstant(module, "MODULE", kMemberModule) != 0 ||
      PyModule_AddIntConstant(module, "EXTENSION", kMemberExtension) != 0 ||
      PyModule_AddIntConstant(module, "LIBRARY", kMemberLibrary) != 0) {
    Py_XDECREF(executable);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

// The audit events whose first argument is a path that is opened or listed.
constexpr const char *kPathEvents[] = {"open", "os.listdir", "os.scandir"};

// An audit hook: returns 0 to let the event go on, or -1 with a
// FileNotFoundError pending when it opens or lists a path below the
// executable's own. Places inside the file name no directory, so the
// system would say ENOTDIR; code that looks for a file beside its
// __file__ expects to be told that there is none, as in any installation.
int RefuseOpeningInsideFile(const char *event, PyObject *args, void *) {
  bool opens = false;
  for (const char *name : kPathEvents) opens = opens || strcmp(event, name) == 0;
  if (!opens || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
  PyObject *path = PyTuple_GET_ITEM(args, 0);
  if (path == Py_None || PyLong_Check(path)) return 0;
  // What cannot be made a path here fails where it is opened, as ever.
  PyObject *fspath = PyOS_FSPath(path);
  PyObject *bytes = fspath == nullptr            ? nullptr
                    : PyUnicode_Check(fspath) ? PyUnicode_EncodeFSDefault(fspath)
                                                : (Py_INCREF(fspath), fspath);
  Py_XDECREF(fspath);
  if (bytes == nullptr || !PyBytes_Check(bytes)) {
    Py_XDECREF(bytes);
    PyErr_Clear();
    return 0;
  }
  size_t length = static_cast<size_t>(PyBytes_GET_SIZE(bytes));
  size_t top = strlen(executable_path);
  bool inside = length > top && memcmp(PyBytes_AS_STRING(bytes), executable_path, top) == 0 &&
                PyBytes_AS_STRING(bytes)[top] == '/';
  Py_DECREF(bytes);
  if (!inside) return 0;
  errno = ENOENT;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  return -1;
}

// Returns true when the file open at fd ends in the payload's magic.
bool EndsInTrailer(int fd, off_t size) {
  unsigned char end[8];
  if (size < static_cast<off_t>(kTrailerSize)) return false;
  return pread(fd, end, sizeof end, size - static_cast<off_t>(sizeof end)) == static_cast<ssize_t>(sizeof end) &&
         memcmp(end, "PYLPAYLD", sizeof end) == 0;
}

// The packager turns the last character of this text into '1' in the
// launcher's image of every one file it writes: a one file whose payload is
// gone (cut off, or dropped by strip, which keeps only the sections) knows
// that it is one, and says so instead of starting without its modules.
// Volatile, so that the value is read from the image.
__attribute__((used)) volatile const char kOnefileMark[] = "PYLAUNCH-ONEFILE-MARK:0";

// Returns true when the packager marked this image as a one file's.
bool MarkedOnefile() { return kOnefileMark[sizeof kOnefileMark - 2] == '1'; }

// The ELF header of this image, where the static linker placed it.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

// Returns a descriptor (close-on-exec) of the file whose mapping holds this
// image's ELF header, or -1 with errno set; the caller closes it. The
// dynamic loader, run as a program (ld.so FILE), opened that file itself,
// and /proc/self/exe is the loader: the file is taken from the process's
// mappings, opened by its path there and kept only when its device and
// inode are those of the mapping.
int OpenMappedImage() {
  FILE *maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return -1;
  const uintptr_t header = reinterpret_cast<uintptr_t>(&__ehdr_start);
  char line[PATH_MAX + 128];
  int fd = -1;
  errno = ENOENT;
  while (fd < 0 && fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start, end, inode;
    unsigned major_number, minor_number;
    int path_at = 0;
    if (sscanf(line, "%lx-%lx %*s %*s %x:%x %lu %n", &start, &end, &major_number, &minor_number, &inode, &path_at) != 5 ||
        header < start || header >= end || path_at == 0 || line[path_at] != '/')
      continue;
    line[strcspn(line, "\n")] = '\0';
    fd = open(line + path_at, O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && (fstat(fd, &info) != 0 || info.st_ino != inode || major(info.st_dev) != major_number ||
                    minor(info.st_dev) != minor_number)) {
      close(fd);
      fd = -1;
      errno = ESTALE;
    }
    break;
  }
  int why = errno;
  fclose(maps);
  errno = why;
  return fd;
}

// Returns true when the file open at fd starts with this image's ELF header
// and program headers, as the file that the kernel started does; the
// dynamic loader's own, when it was run as a program, does not. (The loader
// then gives the auxiliary vector the program's headers, so it cannot tell.)
bool HoldsThisImage(int fd) {
  const unsigned char *image = reinterpret_cast<const unsigned char *>(&__ehdr_start);
  size_t size = __ehdr_start.e_phoff + size_t{__ehdr_start.e_phnum} * __ehdr_start.e_phentsize;
  unsigned char start[4096];
  if (__ehdr_start.e_phoff < sizeof(ElfW(Ehdr)) || size > sizeof start) return false;
  return pread(fd, start, size, 0) == static_cast<ssize_t>(size) && memcmp(start, image, size) == 0;
}

// Returns a descriptor (close-on-exec) of the file that this process runs,
// or -1 with errno set; the caller closes it. The path that argv[0] led to
// (executable) may name another file by now (replaced, or another copy of
// the launcher under exec -a): the payload is read from the very file whose
// launcher runs, which the kernel keeps as /proc/self/exe when it started
// this one. Only where /proc is not mounted is the path all there is.
int OpenRunningFile(const char *executable, bool *through_loader) {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  *through_loader = fd >= 0 && !HoldsThisImage(fd);
  if (*through_loader) {
    close(fd);
    fd = OpenMappedImage();
  }
  struct stat proc;
  if (fd < 0 && errno == ENOENT && stat("/proc/self", &proc) != 0) fd = open(executable, O_RDONLY | O_CLOEXEC);
  return fd;
}

// A SIGBUS handler: a read of a page of the mapping that the file no longer
// holds (cut off while the process runs, which the kernel allows when the
// dynamic loader was run as a program) ends the process with one line and
// status 255. Any other SIGBUS is the action's from before: it is restored,
// and the access faults again under it. Only async-signal-safe calls.
void EndOnLostPage(int, siginfo_t *info, void *) {
  const unsigned char *at = static_cast<const unsigned char *>(info->si_addr);
  if ((mapped_file != nullptr && at >= mapped_file && at < mapped_file + mapped_size) ||
      (copying != nullptr && at >= copying && at < copying + copying_size)) {
    static const char kMessage[] = "Fatal error: Payload of executable was cut off while running!\n";
    ssize_t wrote = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)wrote;
    _exit(255);
  }
  sigaction(SIGBUS, &bus_before, nullptr);
}

// Returns 0 once SIGBUS on the mapping is handled, or -1 after reporting.
int HandleLostPages() {
  struct sigaction action = {};
  action.sa_sigaction = EndOnLostPage;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &bus_before) != 0) return FatalError("Unable to map executable to read its payload!");
  bus_handled = true;
  return 0;
}

// Copies words 64-bit words from from to to, word by word rather than
// through memcpy: the image's data holds the red zones that a sanitizer
// build poisons around its globals.
__attribute__((no_sanitize("address"))) void CopyWords(uint64_t *to, const volatile uint64_t *from, size_t words) {
  for (size_t at = 0; at < words; at++) to[at] = from[at];
}

// Returns 0 once every readable private mapping of the file open at fd (the
// launcher's own image, mapped by the dynamic loader run as a program) is
// replaced by a copy in anonymous memory with the same protection, or -1
// after reporting why not. The kernel lets a file that it did not start be
// cut off while it runs, and takes the pages of the launcher's code with
// it; a copy stays.
int KeepImageInMemory(int fd) {
  struct stat info;
  FILE *maps = fstat(fd, &info) == 0 ? fopen("/proc/self/maps", "re") : nullptr;
  if (maps == nullptr) return FatalError("Unable to copy executable into memory!");
  // Gathered first: the list changes as the mappings are replaced.
  struct Range {
    uintptr_t start, end;
    int protection;
  } ranges[64];
  size_t count = 0;
  bool complete = true;
  char line[PATH_MAX + 128];
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start, end, inode;
    unsigned major_number, minor_number;
    char permissions[5];
    if (sscanf(line, "%lx-%lx %4s %*s %x:%x %lu", &start, &end, permissions, &major_number, &minor_number, &inode) != 6 ||
        inode != info.st_ino || major_number != major(info.st_dev) || minor_number != minor(info.st_dev) ||
        permissions[0] != 'r' || permissions[3] != 'p')
      continue;
    if (count == sizeof ranges / sizeof ranges[0]) {
      complete = false;
      break;
    }
    ranges[count++] = {start, end, PROT_READ | (permissions[1] == 'w' ? PROT_WRITE : 0) | (permissions[2] == 'x' ? PROT_EXEC : 0)};
  }
  fclose(maps);
  if (!complete) return FatalError("Unable to copy executable into memory!");
  for (size_t i = 0; i < count; i++) {
    size_t length = ranges[i].end - ranges[i].start;
    void *copy = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return FatalError("Unable to copy executable into memory!");
    copying = reinterpret_cast<const unsigned char *>(ranges[i].start);
    copying_size = length;
    CopyWords(static_cast<uint64_t *>(copy), reinterpret_cast<const volatile uint64_t *>(ranges[i].start),
              length / sizeof(uint64_t));
    bool moved = mprotect(copy, length, ranges[i].protection) == 0 &&
                 mremap(copy, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void *>(ranges[i].start)) !=
                     MAP_FAILED;
    // Cleared after the move too: the copy may hold it as it was.
    copying = nullptr;
    if (!moved) {
      munmap(copy, length);
      return FatalError("Unable to copy executable into memory!");
    }
  }
  return 0;
}

}  // namespace

int MapPayload(const char *executable) {
  // A file that cannot be read (execute-only, say) carries nothing that
  // could be run from it, and starts as it always has, unless it was made
  // a one file.
  bool through_loader = false;
  int fd = OpenRunningFile(executable, &through_loader);
  if (fd < 0) return MarkedOnefile() ? FatalError("Unable to map executable to read its payload!") : 0;
  struct stat info;
  if (fstat(fd, &info) != 0 || !EndsInTrailer(fd, info.st_size)) {
    close(fd);
    return MarkedOnefile() ? FatalError("Payload of executable was removed or cut off!") : 0;
  }
  if (HandleLostPages() != 0 || (through_loader && KeepImageInMemory(fd) != 0)) {
    close(fd);
    UnmapPayload();
    return -1;
  }
  // Shared and read-only: every process of the same file reads the same
  // pages, and nothing can be changed through the mapping.
  void *file = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (file == MAP_FAILED) {
    UnmapPayload();
    return FatalError("Unable to map executable to read its payload!");
  }
  mapped_file = static_cast<const unsigned char *>(file);
  mapped_size = static_cast<size_t>(info.st_size);
  int found = ReadPayload(mapped_file, mapped_size, &payload);
  if (found == 1) {
    intact = static_cast<unsigned char *>(PyMem_RawCalloc(payload.count > 0 ? payload.count : 1, 1));
    if (intact == nullptr) found = FatalError("Out of memory reading the payload!");
  }
  if (found <= 0) UnmapPayload();
  return found;
}

int PreparePayloadImports(const char *executable) {
  int64_t at = FindMember(&payload, kImporterMember, sizeof kImporterMember - 1);
  Member importer = at >= 0 ? MemberAt(&payload, static_cast<uint32_t>(at)) : Member{};
  if (at < 0 || importer.kind != kMemberModule || importer.size < kBytecodeHeader ||
      importer.size - kBytecodeHeader > static_cast<size_t>(INT32_MAX))
    return FatalError("Payload of executable holds no importer!");
  // The runtime reads the frozen importer straight from the mapping.
  if (!IsIntact(static_cast<uint32_t>(at), importer)) return FatalError("Payload of executable has a damaged importer!");
  size_t length = strlen(executable) + 1;
  executable_path = static_cast<char *>(PyMem_RawMalloc(length));
  if (executable_path == nullptr) return FatalError("Out of memory reading the payload!");
  memcpy(executable_path, executable, length);
  if (PyImport_AppendInittab("_pylaunch_payload", InitPayloadModule) != 0 ||
      PySys_AddAuditHook(RefuseOpeningInsideFile, nullptr) != 0)
    return FatalError("Out of memory reading the payload!");
  // The embedder's frozen modules are looked for before the runtime's own
  // and before the search path: the runtime imports encodings first, and
  // the payload's importer takes its place.
  frozen_importer[0].name = "encodings";
  frozen_importer[0].code = importer.bytes + kBytecodeHeader;
  frozen_importer[0].size = static_cast<int>(importer.size - kBytecodeHeader);
  frozen_importer[0].is_package = 1;
  PyImport_FrozenModules = frozen_importer;
  return 0;
}

char *ComputePayloadSysPath(const char *executable, size_t *entry_count) {
  constexpr char kLibraryDat[] = "library.dat";
  int64_t at = FindMember(&payload, kLibraryDat, sizeof kLibraryDat - 1);
  Member dat = at >= 0 ? MemberAt(&payload, static_cast<uint32_t>(at)) : Member{};
  if (at >= 0 && !IsIntact(static_cast<uint32_t>(at), dat)) {
    FatalError("Payload of executable has a damaged library.dat!");
    return nullptr;
  }
  return ComposeSysPath(executable, at >= 0 ? reinterpret_cast<const char *>(dat.bytes) : nullptr, dat.size,
                        entry_count);
}

void UnmapPayload() {
  if (bus_handled) sigaction(SIGBUS, &bus_before, nullptr);
  bus_handled = false;
  if (mapped_file != nullptr) munmap(const_cast<unsigned char *>(mapped_file), mapped_size);
  PyMem_RawFree(intact);
  intact = nullptr;
  mapped_file = nullptr;
  mapped_size = 0;
  payload = Payload{};
  PyMem_RawFree(executable_path);
  executable_path = nullptr;
}
