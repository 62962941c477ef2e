# Script mode: writes the PEM bundle BUNDLE into the C++ source OUT as one constant text.
file(READ ${BUNDLE} pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${BUNDLE}")
endif()
string(REPLACE ";" "\n" body "${certs}")
file(WRITE ${OUT} "// Generated from ${BUNDLE}; do not edit.\n"
                  "#include <cstddef>\n\n"
                  "namespace tarvonic::outbound::tls {\n\n"
                  "extern const char kBuiltinRootsPem[];\n"
                  "extern const std::size_t kBuiltinRootsPemSize;\n"
                  "extern const std::size_t kBuiltinRootsCount;\n\n"
                  "const char kBuiltinRootsPem[] = R\"pem(${body}\n)pem\";\n"
                  "const std::size_t kBuiltinRootsPemSize = sizeof(kBuiltinRootsPem) - 1;\n"
                  "const std::size_t kBuiltinRootsCount = ${count};\n\n"
                  "}  // namespace tarvonic::outbound::tls\n")
