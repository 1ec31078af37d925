# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DBUILT=... -DPYTHON=... -DBUILD_TYPE=... -P reproducible.cmake
# Builds the launcher again from a copy of the sources in another directory
# and fails unless the result is byte for byte the executable already built.
# A libzstd built from Debian's source package is built again too, in the
# copy's build directory, from the same package (ZSTD_SOURCE).
if(SANITIZE)
  # Sanitizer instrumentation records each source file's path in the image.
  message(STATUS "skipped: sanitizer builds carry their source paths")
  return()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/elsewhere")
# What the build reads and installs, and nothing else of the tree: a
# working tree may also hold what a developer put there (a system root whose
# /dev/full would copy without end).
set(entries "")
foreach(entry CMakeLists.txt README.md docs cmake launcher glibc runtime tools tests examples bench)
  if(EXISTS "${SOURCE_DIR}/${entry}")
    list(APPEND entries "${SOURCE_DIR}/${entry}")
  endif()
endforeach()
file(COPY ${entries} DESTINATION "${WORK_DIR}/elsewhere")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${WORK_DIR}/elsewhere" -B "${WORK_DIR}/build"
          "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DPython3_EXECUTABLE=${PYTHON}" -DBUILD_TESTING=OFF
          "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
          "-DPYLAUNCH_SANITIZE=${SANITIZE}" "-DPYLAUNCH_HARDENING=${HARDENING}" "-DPYLAUNCH_GLIBC_FLOOR=${GLIBC_FLOOR}"
          "-DPYLAUNCH_INSTALL_DEBUG_FILE=${INSTALL_DEBUG_FILE}"
          "-DPYLAUNCH_ZSTD_THREADS=${ZSTD_THREADS}" "-DPYLAUNCH_ZSTD_SOURCE=${ZSTD_SOURCE}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the copy failed")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/build" --target pylaunch -j2
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the copy failed")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${BUILT}" "${WORK_DIR}/build/pylaunch" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BUILT} and ${WORK_DIR}/build/pylaunch, built from ${SOURCE_DIR} and ${WORK_DIR}/elsewhere, differ")
endif()
# And so are the files that the install step strips.
foreach(_build original copy)
  if(_build STREQUAL "original")
    set(_dir "${BINARY_DIR}")
  else()
    set(_dir "${WORK_DIR}/build")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${_dir}" --prefix "${WORK_DIR}/${_build}" --strip
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installing the ${_build} build failed")
  endif()
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK_DIR}/original/bin/pylaunch" "${WORK_DIR}/copy/bin/pylaunch"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the stripped installed files of ${SOURCE_DIR} and ${WORK_DIR}/elsewhere differ")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "identical: ${BUILT} and the build from ${WORK_DIR}/elsewhere, also installed and stripped")
