// libFuzzer target: a configuration file's text through the reader, plain or in the encrypted
// form (Base64, then AES-128-CBC with a fixed test key). Errors are values; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/loader.hpp"

namespace {

constexpr std::string_view kKey = "0123456789abcdef";

void read(std::string_view text) {
  auto config = tarvonic::app::Config::from_toml(text);
  if (!config) (void)config.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    read(text);
    return 0;
  }
  auto bytes = tarvonic::app::decode_config_base64(text);
  if (!bytes) return 0;
  auto plain = tarvonic::app::decrypt_config(*bytes, kKey);
  if (!plain) {
    (void)plain.error().text();
    return 0;
  }
  read(*plain);
  return 0;
}
