# Built-in TLS trust anchors: the system CA bundle, embedded into the core at build time.
set(TARVONIC_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt
    CACHE FILEPATH "PEM bundle embedded as the built-in TLS roots")
if(NOT EXISTS ${TARVONIC_CA_BUNDLE})
  message(FATAL_ERROR "CA bundle ${TARVONIC_CA_BUNDLE} not found (package ca-certificates)")
endif()
set(TARVONIC_ROOTS_CPP ${CMAKE_CURRENT_BINARY_DIR}/builtin_roots_data.cpp)
add_custom_command(
  OUTPUT ${TARVONIC_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DBUNDLE=${TARVONIC_CA_BUNDLE} -DOUT=${TARVONIC_ROOTS_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_roots.cmake
  DEPENDS ${TARVONIC_CA_BUNDLE} ${CMAKE_CURRENT_LIST_DIR}/embed_roots.cmake
  COMMENT "Embedding the built-in TLS roots from ${TARVONIC_CA_BUNDLE}"
  VERBATIM)
target_sources(tarvonic_core PRIVATE ${TARVONIC_ROOTS_CPP})
