# `cmake --install` into a folder of its own: the application beside everything it ships, the
# command and the launcher entry pointing at it. Run with -DBUILD_DIR=... -DWORK_DIR=... and
# -DLABEL= the daemon's identifier.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE installed OUTPUT_QUIET TIMEOUT 120)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()
set(label ${LABEL})
foreach(shipped Zyvra ${label} ${label}.info.json ${label}.socket ${label}.service
                zyvra-helper-install)
  if(NOT EXISTS ${prefix}/lib/zyvra/${shipped})
    message(FATAL_ERROR "not installed beside the application: ${shipped}")
  endif()
endforeach()
file(REAL_PATH ${prefix}/bin/Zyvra command)
file(REAL_PATH ${prefix}/lib/zyvra/Zyvra application)
if(NOT command STREQUAL application)
  message(FATAL_ERROR "bin/Zyvra does not lead to the application: ${command}")
endif()
file(READ ${prefix}/share/applications/zyvra.desktop entry)
if(NOT entry MATCHES "\nExec=${prefix}/bin/Zyvra %u\n")
  message(FATAL_ERROR "the launcher entry does not start the installed application:\n${entry}")
endif()
file(REMOVE_RECURSE ${prefix})
