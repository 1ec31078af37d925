# Worker threads for the runtime's zstd (3.15's compression.zstd).
#
# The interpreter links libzstd.so.1, built with ZSTD_MULTITHREAD; the static
# libzstd.a that the executable takes in its place is built without it
# (upstream's default for the static library, which Debian keeps), so
# nb_workers would have the bounds (0, 0) and every request for workers would
# fail. Where the archive found has no threads, the same library is built
# here with them, from Debian's source package of the installed version:
# fetched at configure time through apt (tools/fetch-debian-source), or taken
# from PYLAUNCH_ZSTD_SOURCE. The executable keeps needing glibc alone.
#
# Expects PYLAUNCH_STATIC_LIB_zstd (the archive found) and PYLAUNCH_PIE; sets
# PYLAUNCH_ZSTD_LIBRARY to what the executable links in its place and
# PYLAUNCH_ZSTD_WORKERS to whether that has worker threads, and
# PYLAUNCH_ZSTD_PACKAGE to the source package's directory where it is built.

option(PYLAUNCH_ZSTD_THREADS "Give the runtime's zstd worker threads as the interpreter's has, building libzstd from Debian's source package where the static archive has none" ON)
set(PYLAUNCH_ZSTD_SOURCE "" CACHE PATH "A directory holding Debian's libzstd source package (the .dsc and its files, as apt-get source --download-only leaves them); empty: fetched through apt at configure time")

set(PYLAUNCH_ZSTD_LIBRARY "${PYLAUNCH_STATIC_LIB_zstd}")
set(PYLAUNCH_ZSTD_PACKAGE "")
set(_zstd_archive "${PYLAUNCH_STATIC_LIB_zstd}")
execute_process(COMMAND "${CMAKE_NM}" -u "${_zstd_archive}" OUTPUT_VARIABLE _zstd_undefined ERROR_QUIET)
if(_zstd_undefined MATCHES "pthread_create")
  set(PYLAUNCH_ZSTD_WORKERS ON)
  return()
endif()
if(NOT PYLAUNCH_ZSTD_THREADS)
  set(PYLAUNCH_ZSTD_WORKERS OFF)
  message(STATUS "zstd: ${_zstd_archive} as it is, without worker threads (PYLAUNCH_ZSTD_THREADS=OFF)")
  return()
endif()
set(PYLAUNCH_ZSTD_WORKERS ON)
set(_zstd_remedy "give -DPYLAUNCH_ZSTD_SOURCE=DIR with Debian's libzstd source package of that version, or -DPYLAUNCH_ZSTD_THREADS=OFF to link the archive without worker threads")

# The headers the build sees are those of the archive's version; the library
# built must be of that version too.
find_path(PYLAUNCH_ZSTD_INCLUDE_DIR zstd.h)
# Returns MAJOR.MINOR.RELEASE as zstd.h at path declares it, in out.
function(_pylaunch_zstd_header_version path out)
  file(STRINGS "${path}" _lines REGEX "^#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) +[0-9]+")
  set(_parts "")
  foreach(_part MAJOR MINOR RELEASE)
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^#define ZSTD_VERSION_${_part} +([0-9]+)")
        list(APPEND _parts "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  string(JOIN "." _version ${_parts})
  set(${out} "${_version}" PARENT_SCOPE)
endfunction()
if(NOT PYLAUNCH_ZSTD_INCLUDE_DIR)
  message(FATAL_ERROR "pylaunch: ${_zstd_archive} has no worker threads, and zstd.h, which tells its version, is not found (Debian package libzstd-dev)")
endif()
_pylaunch_zstd_header_version("${PYLAUNCH_ZSTD_INCLUDE_DIR}/zstd.h" _zstd_version)

set(_zstd_package "${PYLAUNCH_ZSTD_SOURCE}")
if(NOT _zstd_package)
  # The Debian source package and version that the archive was built from.
  file(REAL_PATH "${_zstd_archive}" _zstd_real)
  execute_process(COMMAND dpkg-query -S "${_zstd_archive}" OUTPUT_VARIABLE _owner RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    execute_process(COMMAND dpkg-query -S "${_zstd_real}" OUTPUT_VARIABLE _owner RESULT_VARIABLE _rc ERROR_QUIET)
  endif()
  if(_rc EQUAL 0 AND _owner MATCHES "^([^:, ]+)")
    execute_process(COMMAND dpkg-query -W "-f=\${source:Package} \${source:Version}" "${CMAKE_MATCH_1}"
                    OUTPUT_VARIABLE _source RESULT_VARIABLE _rc ERROR_QUIET)
  endif()
  if(NOT _rc EQUAL 0 OR NOT _source MATCHES "^([^ ]+) ([^ ]+)$")
    message(FATAL_ERROR "pylaunch: ${_zstd_archive} has no worker threads, and no Debian package that it comes from is known here; ${_zstd_remedy}")
  endif()
  set(_source_name "${CMAKE_MATCH_1}")
  set(_source_version "${CMAKE_MATCH_2}")
  set(_zstd_package "${CMAKE_BINARY_DIR}/zstd-source-package")
  message(STATUS "zstd: ${_zstd_archive} has no worker threads; fetching Debian's source package ${_source_name} ${_source_version}")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/tools/fetch-debian-source" "${_source_name}" "${_source_version}" "${_zstd_package}"
                  RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "pylaunch: ${_zstd_archive} has no worker threads, and Debian's source package ${_source_name} ${_source_version} could not be fetched through apt (above); ${_zstd_remedy}")
  endif()
endif()

# The package's .dsc, and each file it names checked against its SHA-256.
file(GLOB _dsc "${_zstd_package}/*.dsc")
list(LENGTH _dsc _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "pylaunch: ${_zstd_package} holds ${_count} .dsc files, not one source package; ${_zstd_remedy}")
endif()
file(STRINGS "${_dsc}" _dsc_lines)
set(_in_sums OFF)
set(_zstd_files "")
foreach(_line IN LISTS _dsc_lines)
  if(_line MATCHES "^Checksums-Sha256:")
    set(_in_sums ON)
  elseif(_in_sums AND _line MATCHES "^ ([0-9a-f]+) [0-9]+ ([^ /]+)$")
    set(_name "${CMAKE_MATCH_2}")
    set(_want "${CMAKE_MATCH_1}")
    if(NOT EXISTS "${_zstd_package}/${_name}")
      message(FATAL_ERROR "pylaunch: ${_zstd_package} lacks ${_name}, which ${_dsc} names")
    endif()
    file(SHA256 "${_zstd_package}/${_name}" _have)
    if(NOT _have STREQUAL _want)
      message(FATAL_ERROR "pylaunch: ${_zstd_package}/${_name} is not the file that ${_dsc} names (SHA-256 ${_have}, not ${_want})")
    endif()
    list(APPEND _zstd_files "${_name}")
  else()
    set(_in_sums OFF)
  endif()
endforeach()
set(_orig "")
set(_debian "")
foreach(_name IN LISTS _zstd_files)
  if(_name MATCHES "\\.orig\\.tar\\.[a-z0-9]+$")
    set(_orig "${_zstd_package}/${_name}")
  elseif(_name MATCHES "\\.debian\\.tar\\.[a-z0-9]+$")
    set(_debian "${_zstd_package}/${_name}")
  endif()
endforeach()
if(NOT _orig)
  message(FATAL_ERROR "pylaunch: ${_dsc} names no upstream tarball (.orig.tar.*)")
endif()

# Unpacked afresh whenever the package changes.
set(_zstd_tree "${CMAKE_BINARY_DIR}/zstd-source")
file(SHA256 "${_dsc}" _dsc_sum)
set(_unpacked "")
if(EXISTS "${_zstd_tree}/unpacked.sha256")
  file(READ "${_zstd_tree}/unpacked.sha256" _unpacked)
endif()
if(NOT _unpacked STREQUAL _dsc_sum)
  file(REMOVE_RECURSE "${_zstd_tree}")
  file(ARCHIVE_EXTRACT INPUT "${_orig}" DESTINATION "${_zstd_tree}/upstream")
  if(_debian)
    file(ARCHIVE_EXTRACT INPUT "${_debian}" DESTINATION "${_zstd_tree}")
  endif()
  file(WRITE "${_zstd_tree}/unpacked.sha256" "${_dsc_sum}")
endif()
file(GLOB _zstd_header "${_zstd_tree}/upstream/*/lib/zstd.h")
list(LENGTH _zstd_header _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "pylaunch: ${_orig} does not hold zstd's sources (one lib/zstd.h)")
endif()
get_filename_component(_zstd_lib "${_zstd_header}" DIRECTORY)
_pylaunch_zstd_header_version("${_zstd_header}" _tree_version)
if(NOT _tree_version STREQUAL _zstd_version)
  message(FATAL_ERROR "pylaunch: ${_dsc} is zstd ${_tree_version}, but the installed headers (${PYLAUNCH_ZSTD_INCLUDE_DIR}/zstd.h) are of ${_zstd_version}; ${_zstd_remedy}")
endif()
# Debian's library is upstream's lib/ as it is; a patch of Debian's that
# changed it would be left out here, so none may.
if(EXISTS "${_zstd_tree}/debian/patches/series")
  file(STRINGS "${_zstd_tree}/debian/patches/series" _series REGEX "^[^#]")
  foreach(_patch IN LISTS _series)
    string(REGEX REPLACE " .*" "" _patch "${_patch}")
    file(STRINGS "${_zstd_tree}/debian/patches/${_patch}" _changed REGEX "^\\+\\+\\+ ([^/ ]+/)?lib/")
    if(_changed)
      message(FATAL_ERROR "pylaunch: Debian's patch ${_patch} of ${_dsc} changes zstd's library sources (${_changed}), which this build takes unpatched; ${_zstd_remedy}")
    endif()
  endforeach()
endif()

# What upstream's lib/Makefile builds libzstd.a from, with the definitions it
# and Debian build it with, and ZSTD_MULTITHREAD as for its shared library.
enable_language(ASM)
file(GLOB _zstd_sources
  "${_zstd_lib}/common/*.c" "${_zstd_lib}/compress/*.c" "${_zstd_lib}/decompress/*.c"
  "${_zstd_lib}/decompress/*_amd64.S" "${_zstd_lib}/dictBuilder/*.c" "${_zstd_lib}/legacy/zstd_v0[5-7].c")
list(SORT _zstd_sources)
add_library(pylaunch_zstd STATIC ${_zstd_sources})
# Named as the archive it stands for, which --exclude-libs names.
set_target_properties(pylaunch_zstd PROPERTIES
  OUTPUT_NAME zstd
  ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/zstd"
  POSITION_INDEPENDENT_CODE ${PYLAUNCH_PIE})
target_compile_definitions(pylaunch_zstd PRIVATE
  ZSTD_MULTITHREAD XXH_NAMESPACE=ZSTD_ ZSTD_LEGACY_SUPPORT=5 DEBUGLEVEL=0)
target_compile_options(pylaunch_zstd PRIVATE "-ffile-prefix-map=${_zstd_tree}/=" -Wa,--noexecstack)
if(PYLAUNCH_HARDENING)
  target_compile_options(pylaunch_zstd PRIVATE $<$<COMPILE_LANGUAGE:C>:-fstack-protector-strong>)
  target_compile_definitions(pylaunch_zstd PRIVATE $<$<AND:$<COMPILE_LANGUAGE:C>,$<NOT:$<CONFIG:Debug>>>:_FORTIFY_SOURCE=2>)
endif()
set(PYLAUNCH_ZSTD_LIBRARY pylaunch_zstd)
set(PYLAUNCH_ZSTD_PACKAGE "${_zstd_package}")
message(STATUS "zstd: ${_zstd_version} with worker threads, built from ${_dsc}")
