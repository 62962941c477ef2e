# Built-in TLS trust anchors: the public roots the distribution ships (package ca-certificates),
# embedded into the core at build time. Never the machine's /etc/ssl/certs bundle: that one also
# carries whatever CAs were added locally, interception CAs included.
set(TARVONIC_CA_DIR /usr/share/ca-certificates/mozilla
    CACHE PATH "Folder of PEM root certificates embedded as the built-in TLS roots")
file(GLOB TARVONIC_CA_FILES CONFIGURE_DEPENDS ${TARVONIC_CA_DIR}/*.crt)
if(NOT TARVONIC_CA_FILES)
  message(FATAL_ERROR "no root certificates in ${TARVONIC_CA_DIR} (package ca-certificates)")
endif()
set(TARVONIC_ROOTS_CPP ${CMAKE_CURRENT_BINARY_DIR}/builtin_roots_data.cpp)
add_custom_command(
  OUTPUT ${TARVONIC_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DCA_DIR=${TARVONIC_CA_DIR} -DOUT=${TARVONIC_ROOTS_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_roots.cmake
  DEPENDS ${TARVONIC_CA_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed_roots.cmake
  COMMENT "Embedding the built-in TLS roots from ${TARVONIC_CA_DIR}"
  VERBATIM)
target_sources(tarvonic_core PRIVATE ${TARVONIC_ROOTS_CPP})
# The bundle is one literal, far past the length the standard promises; both compilers take it.
set_source_files_properties(${TARVONIC_ROOTS_CPP} PROPERTIES
  COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:Clang>:-Wno-overlength-strings>")
