# The built-in AES key and IV that the host application and the UI library share, so text that
# one side encrypts with them the other side can read. They only obfuscate: anyone holding the
# program holds them too, so nothing that needs secrecy may rely on them.
include_guard(GLOBAL)

set(ZYVRA_BUILTIN_AES_KEY "qw3rp8lm2zk7vx1n" CACHE STRING
    "Built-in AES key of host and UI library (16, 24 or 32 characters; obfuscation only)")
set(ZYVRA_BUILTIN_AES_IV "b8wq4mzt0hc6rk2p" CACHE STRING
    "Built-in AES IV of host and UI library (16 characters; obfuscation only)")

string(LENGTH "${ZYVRA_BUILTIN_AES_KEY}" _zyvra_key_length)
string(LENGTH "${ZYVRA_BUILTIN_AES_IV}" _zyvra_iv_length)
if(NOT _zyvra_key_length MATCHES "^(16|24|32)$")
  message(FATAL_ERROR "ZYVRA_BUILTIN_AES_KEY must have 16, 24 or 32 characters")
endif()
if(NOT _zyvra_iv_length EQUAL 16)
  message(FATAL_ERROR "ZYVRA_BUILTIN_AES_IV must have 16 characters")
endif()
if(ZYVRA_BUILTIN_AES_KEY MATCHES "[\"\\\\]" OR ZYVRA_BUILTIN_AES_IV MATCHES "[\"\\\\]")
  message(FATAL_ERROR "ZYVRA_BUILTIN_AES_KEY and ZYVRA_BUILTIN_AES_IV may not hold quotes or backslashes")
endif()

# Consumers link this target and include "zyvra/builtin_aes.hpp".
add_library(zyvra_builtin_aes INTERFACE)
target_compile_definitions(zyvra_builtin_aes INTERFACE
  ZYVRA_BUILTIN_AES_KEY="${ZYVRA_BUILTIN_AES_KEY}"
  ZYVRA_BUILTIN_AES_IV="${ZYVRA_BUILTIN_AES_IV}")
target_include_directories(zyvra_builtin_aes INTERFACE ${CMAKE_CURRENT_LIST_DIR}/include)
