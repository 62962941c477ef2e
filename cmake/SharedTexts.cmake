# Texts that the host application and the UI library must spell alike.
include_guard(GLOBAL)

# Consumers link this target and include "zyvra/device_os.hpp".
add_library(zyvra_shared_texts INTERFACE)
target_include_directories(zyvra_shared_texts INTERFACE ${CMAKE_CURRENT_LIST_DIR}/include)
