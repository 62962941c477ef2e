// libFuzzer target: a configuration file through the loader as the start-up reads it: the file,
// the TOML reader, the outbounds built from it and every rule target checked against them. The
// first byte picks the plain form or the encrypted one.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/loader.hpp"

namespace {

constexpr const char* kKey = "0123456789abcdef";

// The file the loader reads, one per process, removed at exit.
const std::string& input_path() {
  static const std::string path = [] {
    auto p =
        std::filesystem::temp_directory_path() / ("load_config_fuzz." + std::to_string(::getpid()));
    std::atexit([] { std::filesystem::remove(input_path()); });
    return p.string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  {
    std::ofstream out(input_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto config = tarvonic::app::load_config(input_path(), (data[0] & 1) != 0 ? kKey : "");
  if (!config) (void)config.error().text();
  return 0;
}
