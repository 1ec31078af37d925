# Finds a static Python 3.11 to 3.15 runtime and describes it as the
# interface target python_runtime (include directory, the archive, the system
# libraries it needs). The archive itself is also offered as
# python_runtime_archive so that the executable can link it whole.

# Without a choice a 3.11 is taken, even when a newer python3 comes first on
# PATH: it is the runtime the launcher's behaviour is defined on.
if(NOT DEFINED Python3_EXECUTABLE)
  find_package(Python3 3.11...<3.12 QUIET COMPONENTS Interpreter)
endif()
if(NOT Python3_Interpreter_FOUND)
  find_package(Python3 3.11...<3.16 COMPONENTS Interpreter)
endif()
if(NOT Python3_Interpreter_FOUND AND Python3_EXECUTABLE)
  message(FATAL_ERROR "pylaunch needs a Python 3.11 to 3.15 runtime, but ${Python3_EXECUTABLE} is not such an interpreter")
elseif(NOT Python3_Interpreter_FOUND)
  message(FATAL_ERROR "pylaunch needs a Python 3.11 to 3.15 interpreter with a static runtime archive; none was found (choose one with -DPython3_EXECUTABLE=/path/to/python3.X)")
endif()
if(NOT Python3_VERSION_MAJOR EQUAL 3 OR Python3_VERSION_MINOR LESS 11 OR Python3_VERSION_MINOR GREATER 15)
  message(FATAL_ERROR "pylaunch needs a Python 3.11 to 3.15 runtime, but ${Python3_EXECUTABLE} is Python ${Python3_VERSION}")
endif()
set(PYLAUNCH_PYTHON_VERSION "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")

execute_process(
  COMMAND "${Python3_EXECUTABLE}" -I -c
    "import sys, sysconfig as s; v = s.get_config_var; print(';'.join(str(v(k) or '') for k in ('LIBPL', 'LIBRARY', 'INCLUDEPY', 'LIBS', 'SYSLIBS', 'MODLIBS')) + ';' + s.get_paths()['stdlib'] + ';' + (v('DESTSHARED') or '') + ';' + sys.executable + ';' + str(int('zlib' in sys.builtin_module_names)))"
  OUTPUT_VARIABLE _py_vars
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _py_rc)
if(NOT _py_rc EQUAL 0)
  message(FATAL_ERROR "pylaunch could not ask ${Python3_EXECUTABLE} for its sysconfig")
endif()
list(GET _py_vars 0 _py_libpl)
list(GET _py_vars 1 _py_library)
list(GET _py_vars 2 PYLAUNCH_PYTHON_INCLUDE)
list(GET _py_vars 3 _py_libs)
list(GET _py_vars 4 _py_syslibs)
list(GET _py_vars 5 _py_modlibs)
list(GET _py_vars 6 PYLAUNCH_PYTHON_STDLIB)
list(GET _py_vars 7 PYLAUNCH_PYTHON_DYNLOAD)
# The interpreter itself, not a wrapper script that may stand in its place.
list(GET _py_vars 8 PYLAUNCH_PYTHON)
list(GET _py_vars 9 PYLAUNCH_PYTHON_ZLIB_BUILTIN)

set(PYLAUNCH_PYTHON_ARCHIVE "${_py_libpl}/${_py_library}")
# The runtime's own interpreter main, for measuring against the same archive.
set(PYLAUNCH_PYTHON_MAIN_OBJECT "${_py_libpl}/python.o")
if(NOT _py_library MATCHES "\\.a$" OR NOT EXISTS "${PYLAUNCH_PYTHON_ARCHIVE}")
  message(FATAL_ERROR "pylaunch needs a static runtime archive, but ${Python3_EXECUTABLE} has none (looked for ${PYLAUNCH_PYTHON_ARCHIVE})")
endif()

# Only the libraries themselves are taken from the runtime's link line: its -L
# and -Wl,-rpath entries point into the build machine and must not reach the
# executable.
separate_arguments(_py_flags UNIX_COMMAND "${_py_libs} ${_py_syslibs} ${_py_modlibs}")
set(PYLAUNCH_PYTHON_SYSLIBS "")
foreach(_flag IN LISTS _py_flags)
  if(_flag MATCHES "^-l." OR _flag STREQUAL "-pthread")
    list(APPEND PYLAUNCH_PYTHON_SYSLIBS "${_flag}")
  endif()
endforeach()
list(REMOVE_DUPLICATES PYLAUNCH_PYTHON_SYSLIBS)

# What a configure or build problem with this runtime is reported as.
set(PYLAUNCH_RUNTIME_NAME "the Python ${Python3_VERSION} runtime of ${Python3_EXECUTABLE} (archive ${PYLAUNCH_PYTHON_ARCHIVE})")

# The libraries outside glibc that the runtime's link line names (Debian's
# zlib and expat, 3.15's zstd) go into the executable from their static
# archives, their symbols kept out of its dynamic symbol table: so the file
# needs glibc alone, and glibc's floor is the only one it has.
set(_glibc_libraries c m pthread dl util rt)
set(_debian_package_z zlib1g-dev)
set(_debian_package_expat libexpat1-dev)
set(_debian_package_zstd libzstd-dev)
set(PYLAUNCH_PYTHON_STATIC_LIBS "")
set(PYLAUNCH_PYTHON_STATIC_NAMES "")
set(_glibc_flags "")
foreach(_flag IN LISTS PYLAUNCH_PYTHON_SYSLIBS)
  if(_flag MATCHES "^-l(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST _glibc_libraries)
    set(_name "${CMAKE_MATCH_1}")
    find_library(PYLAUNCH_STATIC_LIB_${_name} NAMES "lib${_name}.a")
    if(NOT PYLAUNCH_STATIC_LIB_${_name})
      if(DEFINED _debian_package_${_name})
        set(_from " (Debian package ${_debian_package_${_name}})")
      else()
        set(_from "")
      endif()
      message(FATAL_ERROR "pylaunch: ${PYLAUNCH_RUNTIME_NAME} links -l${_name}, which goes into the executable from its static library lib${_name}.a${_from}; this machine has none")
    endif()
    list(APPEND PYLAUNCH_PYTHON_STATIC_LIBS "${PYLAUNCH_STATIC_LIB_${_name}}")
    list(APPEND PYLAUNCH_PYTHON_STATIC_NAMES "lib${_name}.a")
  else()
    list(APPEND _glibc_flags "${_flag}")
  endif()
endforeach()
set(PYLAUNCH_PYTHON_SYSLIBS ${_glibc_flags})

# Debian's 3.14 and 3.15 archives call the HACL* hash functions of their
# built-in hash modules without containing them (Debian links them into its
# interpreter alone); runtime/ stands in for them.
execute_process(COMMAND "${CMAKE_NM}" -u "${PYLAUNCH_PYTHON_ARCHIVE}" OUTPUT_VARIABLE _undefined ERROR_QUIET)
string(FIND "${_undefined}" "_Py_LibHacl_Hacl_Hash_" _hacl_at)
if(_hacl_at GREATER -1)
  set(PYLAUNCH_HASH_STAND_INS ON)
else()
  set(PYLAUNCH_HASH_STAND_INS OFF)
endif()

# A runtime archive built without position-independent code cannot go into a
# position-independent executable; find out by linking it whole once.
set(_probe_dir "${CMAKE_BINARY_DIR}/pie-probe")
file(WRITE "${_probe_dir}/probe.c" "int main(void) { return 0; }\n")
# Only what the archive's code is compiled as counts here, not what it
# leaves to other libraries.
execute_process(
  COMMAND "${CMAKE_C_COMPILER}" -pie -fPIE "${_probe_dir}/probe.c" -o "${_probe_dir}/probe"
          -Wl,--whole-archive "${PYLAUNCH_PYTHON_ARCHIVE}" -Wl,--no-whole-archive
          -Wl,--unresolved-symbols=ignore-all ${PYLAUNCH_PYTHON_SYSLIBS}
  RESULT_VARIABLE _pie_rc OUTPUT_QUIET ERROR_QUIET)
if(_pie_rc EQUAL 0)
  set(PYLAUNCH_PIE ON)
  set(_pie_option -pie)
else()
  set(PYLAUNCH_PIE OFF)
  set(_pie_option -no-pie)
endif()
file(REMOVE_RECURSE "${_probe_dir}")

# 3.15's zstd with worker threads, as the interpreter has it.
set(PYLAUNCH_ZSTD_WORKERS OFF)
if("libzstd.a" IN_LIST PYLAUNCH_PYTHON_STATIC_NAMES)
  include("${CMAKE_CURRENT_LIST_DIR}/Zstd.cmake")
  set(_static_libs "")
  foreach(_lib IN LISTS PYLAUNCH_PYTHON_STATIC_LIBS)
    if(_lib STREQUAL PYLAUNCH_STATIC_LIB_zstd)
      set(_lib "${PYLAUNCH_ZSTD_LIBRARY}")
    endif()
    list(APPEND _static_libs "${_lib}")
  endforeach()
  set(PYLAUNCH_PYTHON_STATIC_LIBS ${_static_libs})
endif()

message(STATUS "Python runtime: ${Python3_EXECUTABLE} (${Python3_VERSION}), archive ${PYLAUNCH_PYTHON_ARCHIVE}, position-independent: ${PYLAUNCH_PIE}, system libraries: ${PYLAUNCH_PYTHON_SYSLIBS}, linked in: ${PYLAUNCH_PYTHON_STATIC_NAMES}, hash stand-ins: ${PYLAUNCH_HASH_STAND_INS}, zstd worker threads: ${PYLAUNCH_ZSTD_WORKERS}")

add_library(python_runtime_archive STATIC IMPORTED GLOBAL)
set_target_properties(python_runtime_archive PROPERTIES IMPORTED_LOCATION "${PYLAUNCH_PYTHON_ARCHIVE}")

add_library(python_runtime INTERFACE)
target_include_directories(python_runtime SYSTEM INTERFACE "${PYLAUNCH_PYTHON_INCLUDE}")
target_link_libraries(python_runtime INTERFACE ${PYLAUNCH_PYTHON_STATIC_LIBS} ${PYLAUNCH_PYTHON_SYSLIBS})
# GCC's unwinder too (3.15's JIT registers the unwind tables of the code it
# writes, __register_frame), from libgcc_eh.a rather than libgcc_s.so.1.
list(APPEND PYLAUNCH_PYTHON_STATIC_NAMES libgcc.a libgcc_eh.a)
string(JOIN ":" _excluded ${PYLAUNCH_PYTHON_STATIC_NAMES})
target_link_options(python_runtime INTERFACE -static-libgcc "LINKER:--exclude-libs=${_excluded}")
target_link_options(python_runtime INTERFACE ${_pie_option})
