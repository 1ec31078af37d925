# Part of the install step: with --strip, the debug information of the built
# launcher goes to bin/.debug/pylaunch.debug, where a debugger looks for the
# file that the stripped launcher names in its .gnu_debuglink.
if(NOT CMAKE_INSTALL_DO_STRIP)
  return()
endif()
if(IS_ABSOLUTE "${PYLAUNCH_BINDIR}")
  set(_bin "$ENV{DESTDIR}${PYLAUNCH_BINDIR}")
else()
  set(_bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${PYLAUNCH_BINDIR}")
endif()
file(MAKE_DIRECTORY "${_bin}/.debug")
message(STATUS "Installing: ${_bin}/.debug/pylaunch.debug")
execute_process(COMMAND "${PYLAUNCH_OBJCOPY}" --only-keep-debug "${PYLAUNCH_BUILT}" "${_bin}/.debug/pylaunch.debug"
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${PYLAUNCH_OBJCOPY}" "--add-gnu-debuglink=${_bin}/.debug/pylaunch.debug" "${_bin}/pylaunch"
                COMMAND_ERROR_IS_FATAL ANY)
