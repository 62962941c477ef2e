# The country database that the application ships and `make run` uses, made once per build
# folder from the pinned package (scripts/make-country-db.pl). The core's tests keep their own
# small fixture.
find_program(PERL_PROGRAM perl REQUIRED)
find_program(NPM_PROGRAM npm)
if(NOT NPM_PROGRAM)
  message(FATAL_ERROR "npm is missing: the country database is fetched with it (scripts/install-deps installs it)")
endif()
set(TARVONIC_COUNTRY_DB ${CMAKE_BINARY_DIR}/geoip/GeoIP2-Country.mmdb)
add_custom_command(OUTPUT ${TARVONIC_COUNTRY_DB}
  COMMAND ${PERL_PROGRAM} ${PROJECT_SOURCE_DIR}/scripts/make-country-db.pl ${TARVONIC_COUNTRY_DB}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-country-db.pl
  COMMENT "Making the country database GeoIP2-Country.mmdb"
  VERBATIM)
add_custom_target(country_db ALL DEPENDS ${TARVONIC_COUNTRY_DB})

# What the shipped file must answer for well-known public addresses.
add_test(NAME country_db_lookups
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/tests/country-db-lookups ${TARVONIC_COUNTRY_DB})
set_tests_properties(country_db_lookups PROPERTIES LABELS geoip TIMEOUT 60)
