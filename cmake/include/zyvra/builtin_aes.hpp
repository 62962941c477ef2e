#pragma once

#include <string_view>

// The values come from the build settings ZYVRA_BUILTIN_AES_KEY and ZYVRA_BUILTIN_AES_IV
// (cmake/BuiltinAes.cmake). They obfuscate text at rest and nothing more: they ship inside the
// program, so anyone holding it can read what they protect.
#if !defined(ZYVRA_BUILTIN_AES_KEY) || !defined(ZYVRA_BUILTIN_AES_IV)
#error "link the zyvra_builtin_aes target to get the built-in AES key and IV"
#endif

namespace zyvra {

inline constexpr std::string_view kBuiltinAesKey = ZYVRA_BUILTIN_AES_KEY;
inline constexpr std::string_view kBuiltinAesIv = ZYVRA_BUILTIN_AES_IV;

}  // namespace zyvra
