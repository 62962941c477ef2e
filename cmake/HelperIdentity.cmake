# Writes the daemon's identifier and version into the header the C++ reads them from, and into
# its systemd units, which are named after it.
set(ZYVRA_HELPER_UNITS_DIR ${CMAKE_BINARY_DIR}/daemon/systemd)
foreach(unit socket service)
  configure_file(${PROJECT_SOURCE_DIR}/daemon/systemd/helper.${unit}.in
                 ${ZYVRA_HELPER_UNITS_DIR}/${ZYVRA_HELPER_IDENTIFIER}.${unit} @ONLY)
endforeach()
set(_identity_dir ${CMAKE_BINARY_DIR}/generated/helper_identity)
configure_file(${PROJECT_SOURCE_DIR}/cmake/helper_identity.hpp.in
               ${_identity_dir}/zyvra/helper_identity.hpp @ONLY)
add_library(zyvra_helper_identity INTERFACE)
target_include_directories(zyvra_helper_identity INTERFACE ${_identity_dir})
