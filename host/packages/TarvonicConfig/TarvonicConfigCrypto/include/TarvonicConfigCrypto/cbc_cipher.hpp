#pragma once

// AES-CBC with PKCS#7 padding over OpenSSL, the one routine every encrypting caller shares. The
// key's length picks the variant (16, 24 or 32 bytes); the IV must be 16 bytes. Text encodings
// (Base64 and how strictly it is read) are left to the callers.

#include <string>
#include <string_view>

#include "TarvonicConfig/config_error.hpp"

namespace zyvra::tarvonic_config {

// A `CipherError` naming the bad length when the key is not 16, 24 or 32 bytes or the IV is not
// 16 bytes.
Result<void> checkCbcKeyAndIV(std::string_view key, std::string_view iv);

// One pass in either direction. Fails with a `CipherError` for a bad key or IV, input too long
// for the library, or cipher text that does not decrypt (length or padding); its reason names
// the step and OpenSSL's own text.
Result<std::string> cbcCipher(bool encrypt, std::string_view input, std::string_view key,
                              std::string_view iv);

}  // namespace zyvra::tarvonic_config
