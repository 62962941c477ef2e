// The four C entry points of the core.
#include <cstdlib>
#include <cstring>

#include "common/version.hpp"
#include "ffi/instance.hpp"
#include "tarvonic.h"

// The text is allocated with malloc, so a C caller can release it with free; null means the
// allocation failed.
extern "C" char* tarvonic_version(void) {
  auto* out = static_cast<char*>(std::malloc(tarvonic::kCoreVersion.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, tarvonic::kCoreVersion.data(), tarvonic::kCoreVersion.size());
  // The copy above takes only the characters, so the terminator goes into the one extra byte.
  out[tarvonic::kCoreVersion.size()] = '\0';
  return out;
}

// Blocks for the whole life of the instance: the status comes back only once the run has ended or
// failed to start.
extern "C" int32_t tarvonic_startup(uint16_t instance_id, const char* home_dir,
                                    const char* config_path, const char* key) {
  // A C caller may pass null; it is refused like any other unusable argument.
  if (home_dir == nullptr || config_path == nullptr || key == nullptr) {
    return tarvonic::ffi::kStatusConfig;
  }
  try {
    auto start = [](tarvonic::hub::StartArgs args, std::string k) {
      return tarvonic::hub::start_executor(std::move(args), std::move(k));
    };
    return tarvonic::ffi::startup(instance_id, home_dir, config_path, key, start);
  } catch (...) {
    // No exception may cross into C, so whatever is thrown becomes a status.
    return tarvonic::ffi::kStatusUnavailable;
  }
}

extern "C" int32_t tarvonic_shutdown(uint16_t instance_id) {
  try {
    return tarvonic::ffi::send_signal(instance_id, false);
  } catch (...) {
    // The same answer as for an id with no running instance.
    return 0;
  }
}

extern "C" int32_t tarvonic_reload(uint16_t instance_id) {
  try {
    return tarvonic::ffi::send_signal(instance_id, true);
  } catch (...) {
    return 0;
  }
}
