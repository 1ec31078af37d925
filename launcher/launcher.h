// The launcher's shared helpers and its installation layout routines.
#pragma once

#include <stddef.h>

// argv[0] exactly as the process received it (not a copy); main sets it
// before any layout routine runs, and null stands for an empty argument list.
extern const char *InvocationName;

// Writes "Fatal error: <message>" and a newline to stderr; returns -1, the
// launch status of a failure, so that callers can pass it straight on.
int FatalError(const char *message);

// Each routine returns a new string from the runtime's raw allocator, which
// the caller releases with PyMem_RawFree, or null after it has reported its
// own failure through FatalError.
char *ResolveExecutablePath();
char *ComputeLibDir(const char *executable_path);
// ComputeSysPath's result is *entry_count zero-terminated entries back to
// back, since the installation's own path may hold a ':'.
char *ComputeSysPath(const char *lib_dir, size_t *entry_count);
// The same for the library.dat text given (null: none) instead of read.
char *ComposeSysPath(const char *lib_dir, const char *text, size_t length, size_t *entry_count);

// Returns 0, or -1 after reporting its failure; see layout.cpp.
int PointLibcryptoAtItsModules(const char *lib_dir);

// One-file installations (payload_module.cpp). MapPayload returns 1 once
// the payload at the end of the running file (where /proc does not say
// which it is, the file at executable) is mapped and checked, 0 when
// the file carries none, or -1 after reporting what is wrong with it.
// PreparePayloadImports, called before the runtime starts, makes the
// payload's importer the first module that the runtime imports; it returns
// 0, or -1 after reporting its failure. UnmapPayload releases both, once
// the runtime has been finalised.
int MapPayload(const char *executable);
int PreparePayloadImports(const char *executable);
// A one file's ComputeSysPath: inside the file, from its library.dat member.
char *ComputePayloadSysPath(const char *executable, size_t *entry_count);
void UnmapPayload();
