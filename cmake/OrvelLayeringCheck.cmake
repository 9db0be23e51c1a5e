# Run by the layering test (cmake -P): builds every probe in one build that
# keeps going past failures, then judges each probe by its own object file
# and compiler messages.
#   BUILD_DIR    the build tree
#   CONFIG       the configuration to build (may be empty)
#   KEEP_GOING   the native build tool's keep-going arguments
#   PROBES_FILE  sets PROBES, a list of "<id>|<header>|missing or builds|<object file>"
include(${PROBES_FILE})

set(probes "")
foreach(probe IN LISTS PROBES)
  string(REPLACE "|" ";" fields "${probe}")
  list(GET fields 3 object)
  # Every run compiles every probe anew.
  file(REMOVE ${object})
endforeach()

set(config_args "")
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} ${config_args} --target layering_probes --parallel 4
                        -- ${KEEP_GOING}
                OUTPUT_VARIABLE output ERROR_VARIABLE output)

set(failures "")
foreach(probe IN LISTS PROBES)
  string(REPLACE "|" ";" fields "${probe}")
  list(GET fields 0 id)
  list(GET fields 1 header)
  list(GET fields 2 expect)
  list(GET fields 3 object)
  string(REPLACE "." "\\." h "${header}")
  # GCC and Clang word a missing include differently.
  set(not_found "${id}\\.cpp:[0-9:]+ fatal error: (${h}: No such file|'${h}' file not found)")
  if(expect STREQUAL "missing")
    if(EXISTS ${object})
      list(APPEND failures "${id}: ${header} is visible where it must not be")
    elseif(NOT output MATCHES "${not_found}")
      list(APPEND failures "${id}: not built, but not because ${header} was not found")
    else()
      message(STATUS "${id}: ${header} not found, as it must be")
    endif()
  elseif(NOT EXISTS ${object})
    list(APPEND failures "${id}: does not build")
  else()
    message(STATUS "${id}: builds")
  endif()
endforeach()

if(failures)
  string(REPLACE ";" "\n" text "${failures}")
  message(FATAL_ERROR "${output}\nLayering broken:\n${text}")
endif()
