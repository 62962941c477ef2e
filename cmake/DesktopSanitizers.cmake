# The desktop side under a sanitizer (the asan-desktop preset): what this folder builds is
# instrumented, the core it links stays as the default build makes it.
set(ZYVRA_DESKTOP_SANITIZERS "" CACHE STRING "Sanitizers for host/ and ui/, as -fsanitize= takes them")
if(ZYVRA_DESKTOP_SANITIZERS)
  add_compile_options(-fsanitize=${ZYVRA_DESKTOP_SANITIZERS} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZYVRA_DESKTOP_SANITIZERS})
endif()
