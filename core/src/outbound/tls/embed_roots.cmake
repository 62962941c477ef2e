# Script mode: writes every PEM certificate of the *.crt files in CA_DIR, in name order, into the
# C++ source OUT as one constant text.
file(GLOB files ${CA_DIR}/*.crt)
list(SORT files)
set(certs "")
foreach(f IN LISTS files)
  file(READ ${f} pem)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" found "${pem}")
  list(APPEND certs ${found})
endforeach()
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${CA_DIR}")
endif()
string(REPLACE ";" "\n" body "${certs}")
file(WRITE ${OUT} "// Generated from ${CA_DIR}; do not edit.\n"
                  "#include <cstddef>\n\n"
                  "namespace tarvonic::outbound::tls {\n\n"
                  "extern const char kBuiltinRootsPem[];\n"
                  "extern const std::size_t kBuiltinRootsPemSize;\n"
                  "extern const std::size_t kBuiltinRootsCount;\n\n"
                  "const char kBuiltinRootsPem[] = R\"pem(${body}\n)pem\";\n"
                  "const std::size_t kBuiltinRootsPemSize = sizeof(kBuiltinRootsPem) - 1;\n"
                  "const std::size_t kBuiltinRootsCount = ${count};\n\n"
                  "}  // namespace tarvonic::outbound::tls\n")
